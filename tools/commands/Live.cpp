#include "commands/Live.h"

#include "clocks/ClockFloor.h"
#include "clocks/Clocks.h"
#include "os/Owned.h"
#include "output/Numbers.h"
#include "run/Run.h"
#include "run/Signals.h"

#include <cmath>

namespace HorvaneTool {

namespace {

// What the command is asked for, with its defaults.
struct LiveOptions {
    CommonOptions common;
    std::string clockPath;
    double rateHz = 8;
    double durationS = 10;
    double driftPpm = 0;
    U64 maxPairNs = 1000;
    U64 reads = kDefaultPairReads;
};

// The options of `horvane live`; false where the command is done without a
// run (its help printed).
bool parseLiveOptions(CommandArgs args, LiveOptions& o)
{
    OptionParser parser("[live] [OPTIONS]",
                        "Drives the state machine in real time with this machine's clocks: CLOCK_MONOTONIC_RAW (or\n"
                        "a PTP hardware clock device) stands in for the FPGA clock, CLOCK_REALTIME is the system\n"
                        "clock. Each sample reads the hardware clock before and after the system clock, --reads\n"
                        "times back to back, and takes the read with the shortest bracket and its midpoint.\n"
                        "Halfway to the next sample a fresh pair is read the same way and the model's ptpTime of\n"
                        "its hardware reading is compared with its system reading. What `horvane` alone runs.");
    parser.option("--clock", "DEVICE",
                  std::string("the clock that stands in for the FPGA clock: ") + kClockValues +
                      " (the default CLOCK_MONOTONIC_RAW)",
                  [&](std::string_view v) { o.clockPath = v; });
    parser.real("--rate", "HZ", "samples per second, in Hz", o.rateHz, 0.01, 1000, "Hz");
    parser.real("--duration", "SECONDS", "how long to run, in seconds", o.durationS, 0.001, 1e6, "seconds");
    parser.unsignedInteger("--max-pair-ns", "NS",
                           "drop a pair whose two hardware reads lie further apart than this, in ns", o.maxPairNs, 1,
                           1'000'000'000, "ns");
    parser.unsignedInteger("--reads", "N",
                           "take each pair as the best of N back-to-back reads, the one with the shortest bracket",
                           o.reads, 1, kMaxPairReads, "");
    parser.real("--drift-ppm", "PPM", "add this synthetic rate to the hardware readings, in ppm", o.driftPpm, -1000,
                1000, "ppm");
    addCommonOptions(parser, o.common);
    parser.epilogue("The summary line: samples written, the model's skew (system ns per hardware ns, as ppm\n"
                    "away from 1), the median, p99 and maximum absolute prediction error in ns (once the model\n"
                    "has had a skew sample), pairs dropped, and the median and maximum time in ns between the\n"
                    "two hardware reads of a pair; then the floor (median and p99 in ns): the error a model\n"
                    "with the exact rate would show with the same reads, each query predicted from its sample\n"
                    "with the slope of the run's samples around it, so the reads' noise and the system\n"
                    "clock's own wander alone; the error's median and p99 over the floor's; and the read floor\n"
                    "(median and p99 in ns): two pairs read back to back without the library, their system\n"
                    "difference less their hardware one. Ctrl-C ends the run early with the summary.\n\n"
                    "example: horvane live --duration 30 --rate 16 --plot live.svg\n");
    if (!parser.parseCommand(args, 0))
        return false;
    checkOutputPaths({{"--csv", o.common.csvPath, NamedPath::Kind::outputOrStdout}, {"--plot", o.common.plotPath}});
    requireSampleCount(o.durationS, o.rateHz);
    return true;
}

// One live run: the pairs read from the hardware clock against
// CLOCK_REALTIME, the model they feed, the two floors beside it, and what is
// counted on the way for the summary.
class LiveRun {
public:
    explicit LiveRun(LiveOptions const& o)
        : o_(o), hw_(o.clockPath, CLOCK_MONOTONIC_RAW, "CLOCK_MONOTONIC_RAW"),
          readFloor_(hw_.id(), o.maxPairNs, o.reads), run_("live", o.common, 1.0)
    {
        std::fprintf(stderr, "horvane live: %s against CLOCK_REALTIME, %s Hz for %s s, library %s\n",
                     hw_.name().c_str(), realText(o.rateHz).c_str(), realText(o.durationS).c_str(),
                     run_.library().path().c_str());
    }

    // Samples at the rate from the start on, each with its query halfway to
    // the next, until the duration is over or the run is interrupted; then
    // waits out the rest of the duration.
    void loop()
    {
        intervalNs_ = Kel::kNsPerSecond / o_.rateHz;
        durationNs_ = o_.durationS * Kel::kNsPerSecond;
        start_ = readClock(CLOCK_MONOTONIC);
        for (U64 k = 0;; ++k) {
            double const offset = static_cast<double>(k) * intervalNs_;
            if (offset >= durationNs_ || !sleepUntil(start_ + static_cast<U64>(std::llround(offset))))
                break;
            sampleAt(offset);
        }
        // The run lasts its duration, also when the last sample or query came
        // well before its end.
        sleepUntil(start_ + static_cast<U64>(std::llround(durationNs_)));
    }

    // The summary line and the run's end; the command's exit status.
    int finish()
    {
        SummaryLine line = run_.summaryStart();
        line.add("dropped", dropped_)
            .add("pair_median_ns", pairSpreads_.count() ? std::optional(pairSpreads_.quantile(0.5)) : std::nullopt)
            .add("pair_max_ns", pairSpreads_.count() ? std::optional(pairSpreads_.max()) : std::nullopt);
        modelFloor_.addTo(line, run_.errors());
        readFloor_.addTo(line);
        return run_.finish(line.text());
    }

private:
    // The synthetic rate, applied from the first reading on.
    U64 drifted(U64 h)
    {
        if (!haveBase_) {
            hwBase_ = h;
            haveBase_ = true;
        }
        S64 const since = static_cast<S64>(h - hwBase_);
        return h + static_cast<U64>(std::llround(static_cast<double>(since) * o_.driftPpm * 1e-6));
    }

    // A pair read as the best of the reads; false where it is dropped.
    bool readAccepted(PairReading& out)
    {
        out = readPair(hw_.id(), o_.reads);
        // A read that went back has no spread to speak of; it is dropped.
        if (out.spreadNs != kNoBracket)
            pairSpreads_.add(static_cast<S64>(out.spreadNs));
        if (out.spreadNs > o_.maxPairNs) {
            ++dropped_;
            return false;
        }
        out.hwMid = drifted(out.hwMid);
        return true;
    }

    // The sample due at `offset` ns after the start: fed to the model and
    // the floor, its row written with the error of its query.
    void sampleAt(double offset)
    {
        PairReading sample;
        if (!readAccepted(sample))
            return;
        run_.host().sampleIs(sample.hwMid, sample.system);
        modelFloor_.sampleIs(sample.hwMid, sample.system);
        SampleRow row;
        row.index = written_++;
        row.timeS = static_cast<double>(readClock(CLOCK_MONOTONIC) - start_) * 1e-9;
        row.fpgaTime = sample.hwMid;
        row.systemTime = sample.system;
        row.model = run_.host().model();
        row.warm = written_ >= 2;
        // The query halfway to the next sample, when that is still inside
        // the duration: at a low rate the run would otherwise outlast it by
        // half an interval (50 s at 0.01 Hz).
        double const queryOffset = offset + intervalNs_ / 2;
        PairReading query;
        if (queryOffset < durationNs_ && sleepUntil(start_ + static_cast<U64>(std::llround(queryOffset))) &&
            readAccepted(query)) {
            row.errorNs = static_cast<S64>(run_.host().ptpTime(query.hwMid) - query.system);
            // The floor covers the queries that the error figures cover.
            if (row.warm)
                modelFloor_.queryIs(query.hwMid, query.system);
        }
        run_.rowIs(row);
        readFloor_.measure();
    }

    LiveOptions const& o_;
    HwClock const hw_;
    ModelFloor modelFloor_;
    ReadFloor readFloor_;
    Run run_;
    ErrorSeries pairSpreads_;
    U64 dropped_ = 0;
    bool haveBase_ = false;
    U64 hwBase_ = 0;
    double intervalNs_ = 0;
    double durationNs_ = 0;
    U64 start_ = 0;
    U64 written_ = 0;
};

} // namespace

int liveMain(CommandArgs args)
{
    LiveOptions o;
    if (!parseLiveOptions(args, o))
        return 0;
    LiveRun run(o);
    run.loop();
    return run.finish();
}

} // namespace HorvaneTool
