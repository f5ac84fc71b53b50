/*
 * Samples a hardware clock and the system clock on a fixed schedule and feeds each accepted pair
 * to the host's state machine. Half an interval later it reads a second pair and records how far
 * the model's time is from the system clock. Pairs that took too long to read are counted and
 * discarded, and a stop signal breaks out of the sleeps so that the summary is still written.
 * Every clock value is held in unsigned nanoseconds, and differences are cast to signed.
 */
#include "Live.h"

#include "ClockFloor.h"
#include "Numbers.h"
#include "Run.h"
#include "Signals.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace HorvaneTool {
namespace {

// The dynamic clock id of an open PTP hardware clock device (the kernel's
// rule, as linuxptp spells it).
clockid_t fdToClockid(int fd) { return static_cast<clockid_t>((~static_cast<clockid_t>(fd) << 3) | 3); }

U64 toNs(timespec const& ts) { return static_cast<U64>(ts.tv_sec) * 1'000'000'000u + static_cast<U64>(ts.tv_nsec); }

// The hardware clock: CLOCK_MONOTONIC_RAW, or a PTP clock device opened
// read-only (reading needs no write access).
class HwClock {
public:
    explicit HwClock(std::string const& path)
    {
        // An empty path keeps the member defaults: the raw monotonic clock, and descriptor -1,
        // which the destructor leaves alone.
        if (path.empty())
            return;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw UsageError("--clock: cannot open '" + path + "': " + std::strerror(errno));
        struct stat st = {};
        timespec ts = {};
        id_ = fdToClockid(fd_);
        // A trial read is part of the test, since a character device need not be a clock. The
        // descriptor is closed by hand because a destructor does not run when its constructor
        // throws.
        if (fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode) || clock_gettime(id_, &ts) != 0) {
            close(fd_);
            throw UsageError("--clock: '" + path + "' is not a PTP hardware clock (a /dev/ptpN device)");
        }
        name_ = path;
    }
    ~HwClock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Copying is ruled out because two owners would close the same descriptor.
    HwClock(HwClock const&) = delete;
    HwClock& operator=(HwClock const&) = delete;

    clockid_t id() const { return id_; }
    std::string const& name() const { return name_; }

private:
    int fd_ = -1;
    clockid_t id_ = CLOCK_MONOTONIC_RAW;
    std::string name_ = "CLOCK_MONOTONIC_RAW";
};

U64 readClock(clockid_t id)
{
    timespec ts = {};
    if (clock_gettime(id, &ts) != 0)
        throw RunError(std::string("clock_gettime: ") + std::strerror(errno));
    return toNs(ts);
}

struct PairReading {
    U64 hwMid = 0; // midpoint of the two hardware reads
    U64 system = 0;
    U64 spreadNs = 0; // the second hardware read minus the first
};

// The system clock read between two hardware reads.
PairReading readPair(clockid_t hw)
{
    // The two hardware reads bracket the system read, so their midpoint estimates the hardware
    // time at that instant. Reads of 1000 and 1300 give a spread of 300 and a midpoint of 1150, at
    // most 150 ns from the true moment.
    U64 const before = readClock(hw);
    U64 const system = readClock(CLOCK_REALTIME);
    U64 const after = readClock(hw);
    // A clock that stepped back between the reads gives 0 instead of a huge unsigned value.
    U64 const spread = after >= before ? after - before : 0;
    return {before + spread / 2, system, spread};
}

// Sleeps until `deadlineNs` of CLOCK_MONOTONIC; false when a stop signal came.
bool sleepUntil(U64 deadlineNs)
{
    timespec ts = {static_cast<time_t>(deadlineNs / 1'000'000'000u), static_cast<long>(deadlineNs % 1'000'000'000u)};
    while (!stopRequested()) {
        // The deadline is absolute, so resuming after an unrelated signal does not lengthen the
        // wait. The error comes back as the return value, not through errno.
        int const rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0)
            return !stopRequested();
        if (rc != EINTR)
            throw RunError(std::string("clock_nanosleep: ") + std::strerror(rc));
    }
    return false;
}

} // namespace

int liveMain(CommandArgs args)
{
    CommonOptions common;
    std::string clockPath;
    double rateHz = 8;
    double durationS = 10;
    double driftPpm = 0;
    U64 maxPairNs = 1000;

    OptionParser parser("[live] [OPTIONS]",
                        "Drives the state machine in real time with this machine's clocks: CLOCK_MONOTONIC_RAW (or\n"
                        "a PTP hardware clock device) stands in for the FPGA clock, CLOCK_REALTIME is the system\n"
                        "clock. Each sample reads the hardware clock before and after the system clock and takes\n"
                        "the midpoint. Halfway to the next sample a fresh pair is read and the model's ptpTime of\n"
                        "its hardware reading is compared with its system reading. What `horvane` alone runs.");
    parser.option("--clock", "DEVICE", "use this PTP hardware clock (e.g. /dev/ptp0) instead of CLOCK_MONOTONIC_RAW",
                  [&](std::string_view v) { clockPath = v; });
    parser.real("--rate", "HZ", "samples per second, in Hz", rateHz, 0.01, 1000, "Hz");
    parser.real("--duration", "SECONDS", "how long to run, in seconds", durationS, 0.001, 1e6, "seconds");
    parser.unsignedInteger("--max-pair-ns", "NS",
                           "drop a pair whose two hardware reads lie further apart than this, in ns", maxPairNs, 1,
                           1'000'000'000, "ns");
    parser.real("--drift-ppm", "PPM", "add this synthetic rate to the hardware readings, in ppm", driftPpm, -1000, 1000,
                "ppm");
    addCommonOptions(parser, common);
    parser.epilogue("The summary line: samples written, the model's skew (system ns per hardware ns, as ppm\n"
                    "away from 1), the median, p99 and maximum absolute prediction error in ns (once the model\n"
                    "has had a skew sample), pairs dropped, and the median and maximum time in ns between the\n"
                    "two hardware reads of a pair; then the clock-read floor (median and p99 in ns): two pairs\n"
                    "read back to back without the library, their system difference less their hardware one.\n"
                    "Ctrl-C ends the run early with the summary.\n\n"
                    "example: horvane live --duration 30 --rate 16 --plot live.svg\n");
    if (!parser.parseCommand(args, 0))
        return 0;
    requireSampleCount(durationS, rateHz);

    // Declared before the clock floor, which uses its clock id, so the device is closed only after
    // that object is gone.
    HwClock const hw(clockPath);
    ClockFloor clockFloor(hw.id(), maxPairNs);
    Run run("live", common, 1.0);
    std::fprintf(stderr, "horvane live: %s against CLOCK_REALTIME, %s Hz for %s s, library %s\n", hw.name().c_str(),
                 realText(rateHz).c_str(), realText(durationS).c_str(), run.library().path().c_str());

    ErrorSeries pairSpreads;
    U64 dropped = 0;
    bool haveBase = false;
    U64 hwBase = 0;
    // The synthetic rate, applied from the first reading on.
    auto const drifted = [&](U64 h) {
        if (!haveBase) {
            hwBase = h;
            haveBase = true;
        }
        // Signed, so a reading earlier than the base gives a negative interval. At 100 ppm, a
        // reading 1,000,000,000 ns after the base gains 100,000 ns; a negative correction still
        // works because unsigned addition wraps.
        S64 const since = static_cast<S64>(h - hwBase);
        return h + static_cast<U64>(std::llround(static_cast<double>(since) * driftPpm * 1e-6));
    };
    auto const readAccepted = [&](PairReading& out) {
        out = readPair(hw.id());
        // Recorded before the limit is checked, so the pair statistics in the summary include
        // dropped pairs.
        pairSpreads.add(static_cast<S64>(out.spreadNs));
        if (out.spreadNs > maxPairNs) {
            ++dropped;
            return false;
        }
        // Drift is applied to accepted pairs only, so the first accepted one sets the base and is
        // itself unchanged.
        out.hwMid = drifted(out.hwMid);
        return true;
    };

    double const intervalNs = 1e9 / rateHz;
    double const durationNs = durationS * 1e9;
    U64 const start = readClock(CLOCK_MONOTONIC);
    U64 written = 0;
    for (U64 k = 0;; ++k) {
        // Each deadline is computed from the start, not from the previous wake-up, so lateness
        // does not accumulate. At 8 Hz the interval is 125 ms and k = 3 falls at 375 ms; a 10 s
        // run ends at k = 80, after slots 0 to 79.
        double const offset = static_cast<double>(k) * intervalNs;
        if (offset >= durationNs || !sleepUntil(start + static_cast<U64>(std::llround(offset))))
            break;
        PairReading sample;
        // A dropped sample gives up its slot: no row, no model update, and the index does not
        // advance.
        if (!readAccepted(sample))
            continue;
        run.host().sampleIs(sample.hwMid, sample.system);
        SampleRow row;
        row.index = written++;
        row.timeS = static_cast<double>(readClock(CLOCK_MONOTONIC) - start) * 1e-9;
        row.fpgaTime = sample.hwMid;
        row.systemTime = sample.system;
        // Captured before the query below, so the row shows the model as this sample left it.
        row.model = run.host().model();
        // True from the second accepted sample on, as one sample alone cannot give a rate.
        row.warm = written >= 2;
        PairReading query;
        // At 8 Hz this is 62.5 ms after the sample's slot. If a stop signal arrives or the query
        // pair is dropped, errorNs keeps its initial state and the row is still written.
        if (sleepUntil(start + static_cast<U64>(std::llround(offset + intervalNs / 2))) && readAccepted(query))
            row.errorNs = static_cast<S64>(run.host().ptpTime(query.hwMid) - query.system);
        run.rowIs(row);
        // Runs once the row is done, so its extra clock reads do not fall between a sample and its
        // query.
        clockFloor.measure();
    }

    SummaryLine line = run.summaryStart();
    line.add("dropped", dropped).add("pair_median_ns", pairSpreads.quantile(0.5)).add("pair_max_ns", pairSpreads.max());
    clockFloor.addTo(line);
    return run.finish(line.text());
}

} // namespace HorvaneTool
