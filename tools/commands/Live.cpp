#include "commands/Live.h"

#include "clocks/ClockFloor.h"
#include "clocks/Clocks.h"
#include "os/Owned.h"
#include "output/Numbers.h"
#include "run/Run.h"
#include "run/Signals.h"

#include <cmath>

namespace HorvaneTool {

int liveMain(CommandArgs args)
{
    CommonOptions common;
    std::string clockPath;
    double rateHz = 8;
    double durationS = 10;
    double driftPpm = 0;
    U64 maxPairNs = 1000;
    U64 reads = kDefaultPairReads;

    OptionParser parser("[live] [OPTIONS]",
                        "Drives the state machine in real time with this machine's clocks: CLOCK_MONOTONIC_RAW (or\n"
                        "a PTP hardware clock device) stands in for the FPGA clock, CLOCK_REALTIME is the system\n"
                        "clock. Each sample reads the hardware clock before and after the system clock, --reads\n"
                        "times back to back, and takes the read with the shortest bracket and its midpoint.\n"
                        "Halfway to the next sample a fresh pair is read the same way and the model's ptpTime of\n"
                        "its hardware reading is compared with its system reading. What `horvane` alone runs.");
    parser.option("--clock", "DEVICE", "use this PTP hardware clock (e.g. /dev/ptp0) instead of CLOCK_MONOTONIC_RAW",
                  [&](std::string_view v) { clockPath = v; });
    parser.real("--rate", "HZ", "samples per second, in Hz", rateHz, 0.01, 1000, "Hz");
    parser.real("--duration", "SECONDS", "how long to run, in seconds", durationS, 0.001, 1e6, "seconds");
    parser.unsignedInteger("--max-pair-ns", "NS",
                           "drop a pair whose two hardware reads lie further apart than this, in ns", maxPairNs, 1,
                           1'000'000'000, "ns");
    parser.unsignedInteger("--reads", "N",
                           "take each pair as the best of N back-to-back reads, the one with the shortest bracket",
                           reads, 1, kMaxPairReads, "");
    parser.real("--drift-ppm", "PPM", "add this synthetic rate to the hardware readings, in ppm", driftPpm, -1000, 1000,
                "ppm");
    addCommonOptions(parser, common);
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
        return 0;
    checkOutputPaths({{"--csv", common.csvPath, NamedPath::Kind::outputOrStdout}, {"--plot", common.plotPath}});
    requireSampleCount(durationS, rateHz);

    HwClock const hw(clockPath, CLOCK_MONOTONIC_RAW, "CLOCK_MONOTONIC_RAW");
    ModelFloor modelFloor;
    ReadFloor readFloor(hw.id(), maxPairNs, reads);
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
        S64 const since = static_cast<S64>(h - hwBase);
        return h + static_cast<U64>(std::llround(static_cast<double>(since) * driftPpm * 1e-6));
    };
    auto const readAccepted = [&](PairReading& out) {
        out = readPair(hw.id(), reads);
        // A read that went back has no spread to speak of; it is dropped.
        if (out.spreadNs != kNoBracket)
            pairSpreads.add(static_cast<S64>(out.spreadNs));
        if (out.spreadNs > maxPairNs) {
            ++dropped;
            return false;
        }
        out.hwMid = drifted(out.hwMid);
        return true;
    };

    double const intervalNs = Kel::kNsPerSecond / rateHz;
    double const durationNs = durationS * Kel::kNsPerSecond;
    U64 const start = readClock(CLOCK_MONOTONIC);
    U64 written = 0;
    for (U64 k = 0;; ++k) {
        double const offset = static_cast<double>(k) * intervalNs;
        if (offset >= durationNs || !sleepUntil(start + static_cast<U64>(std::llround(offset))))
            break;
        PairReading sample;
        if (!readAccepted(sample))
            continue;
        run.host().sampleIs(sample.hwMid, sample.system);
        modelFloor.sampleIs(sample.hwMid, sample.system);
        SampleRow row;
        row.index = written++;
        row.timeS = static_cast<double>(readClock(CLOCK_MONOTONIC) - start) * 1e-9;
        row.fpgaTime = sample.hwMid;
        row.systemTime = sample.system;
        row.model = run.host().model();
        row.warm = written >= 2;
        // The query halfway to the next sample, when that is still inside
        // the duration: at a low rate the run would otherwise outlast it by
        // half an interval (50 s at 0.01 Hz).
        double const queryOffset = offset + intervalNs / 2;
        PairReading query;
        if (queryOffset < durationNs && sleepUntil(start + static_cast<U64>(std::llround(queryOffset))) &&
            readAccepted(query)) {
            row.errorNs = static_cast<S64>(run.host().ptpTime(query.hwMid) - query.system);
            // The floor covers the queries that the error figures cover.
            if (row.warm)
                modelFloor.queryIs(query.hwMid, query.system);
        }
        run.rowIs(row);
        readFloor.measure();
    }

    // The run lasts its duration, also when the last sample or query came
    // well before its end.
    sleepUntil(start + static_cast<U64>(std::llround(durationNs)));

    SummaryLine line = run.summaryStart();
    line.add("dropped", dropped).add("pair_median_ns", pairSpreads.quantile(0.5)).add("pair_max_ns", pairSpreads.max());
    modelFloor.addTo(line, run.errors());
    readFloor.addTo(line);
    return run.finish(line.text());
}

} // namespace HorvaneTool
