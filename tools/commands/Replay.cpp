#include "commands/Replay.h"

#include "inputs/ReplayReader.h"
#include "os/Owned.h"
#include "output/Numbers.h"
#include "run/Run.h"
#include "run/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace HorvaneTool {

char const kReplayOutputHeader[] = "line,query,local_ns,result_ns";

namespace {

using ReplayInput::Event;
using ReplayInput::EventStore;
using ReplayInput::Kind;

} // namespace

int replayMain(CommandArgs args)
{
    CommonOptions common;
    std::string outPath;
    OptionParser parser("replay FILE [OPTIONS]",
                        "Replays FILE, a CSV of record writes and queries, into the state machine and writes each\n"
                        "query's result as CSV to standard output (or --out FILE). FILE '-' is standard input.\n"
                        "The same file gives the same output on every machine.");
    parser.option("--out", "FILE", "write the results to FILE instead of standard output",
                  [&](std::string_view v) { outPath = v; });
    addCommonOptions(parser, common);
    parser.epilogue("input: the header line 'event,a,b,c,d,e', then one event a line; blank lines and lines\n"
                    "starting with '#' are skipped. Times are integer ns, flags 0 or 1.\n"
                    "  sample,FPGA_NS,SYSTEM_NS       a sample pair into Ptp::HwTime\n"
                    "  config,ENABLED                 `enabled` of Ptp::Config (0 resets the model)\n"
                    "  currentds,ACTIVE,REAL_LAST_SYNC_NS,LAST_SYNC_NS,OFFSET_FROM_HW_NS,SKEW\n"
                    "                                 Ptp::CurrentDS, and currentDsActive of Ptp::Status\n"
                    "  timeprops,PTP_TIMESCALE,OFFSET_VALID,OFFSET_S\n"
                    "                                 Ptp::TimePropertiesDS (OFFSET_S: 0 to 65535 seconds)\n"
                    "  ptptime,LOCAL_NS               query ptpTime\n"
                    "  utctime,LOCAL_NS               query utcTime\n"
                    "output: the header line 'line,query,local_ns,result_ns', then one row per query.\n"
                    "With --csv, error_ns of a sample is the model's ptpTime of its FPGA time, taken just\n"
                    "before the sample, minus its system time.\n\n"
                    "example: horvane replay tools/samples/basic.csv\n");
    std::optional<std::vector<std::string>> const positional = parser.parseCommand(args, 1);
    if (!positional)
        return 0;
    if (positional->empty())
        throw UsageError("replay needs FILE");

    std::string const& path = positional->front();
    if (outPath.empty() || outPath == "-") {
        if (common.csvPath == "-")
            throw UsageError("--csv -: standard output carries the results; give --out FILE for them");
    }
    checkOutputPaths({{"FILE", path, NamedPath::Kind::input},
                      {"--out", outPath, NamedPath::Kind::outputOrStdout},
                      {"--csv", common.csvPath, NamedPath::Kind::outputOrStdout},
                      {"--plot", common.plotPath}});
    UniqueFd file;
    if (path != "-") {
        // A FIFO waits here for its writer; a stop signal ends the wait.
        do
            file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        while (!file && errno == EINTR && !stopRequested());
        if (!file && !stopRequested())
            throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
    }
    std::string const name = path == "-" ? std::string("<stdin>") : path;
    EventStore events;
    bool complete = false;
    if (!stopRequested()) {
        complete = ReplayInput::readEvents(path == "-" ? STDIN_FILENO : file.get(), name, events);
    }
    if (!complete) {
        std::fprintf(stderr, "horvane replay: interrupted by %s while reading %s; nothing was replayed\n",
                     signalName(stopSignal()).c_str(), name.c_str());
        return 128 + stopSignal();
    }
    file.reset();

    Run run("replay", common, 0);
    Host& host = run.host();
    OutputFile out(outPath.empty() ? "the results" : "--out", outPath.empty() ? std::string("-") : outPath, true);
    out.noteWrite(std::fprintf(out.stream(), "%s\n", kReplayOutputHeader) >= 0);
    U64 samples = 0;
    U64 sinceReset = 0;
    U64 firstSystem = 0;
    events.forEach([&](Event const& ev) {
        if (stopRequested())
            return false;
        switch (ev.kind) {
        case Kind::sample: {
            SampleRow row;
            row.index = samples;
            row.fpgaTime = ev.v[0].u;
            row.systemTime = ev.v[1].u;
            if (samples == 0)
                firstSystem = row.systemTime;
            row.timeS = static_cast<double>(static_cast<S64>(row.systemTime - firstSystem)) * 1e-9;
            // The model skips a pair with a zero time: nothing to predict.
            if (sinceReset > 0 && row.fpgaTime != 0 && row.systemTime != 0)
                row.errorNs = static_cast<S64>(host.modelPtpTime(row.fpgaTime) - row.systemTime);
            host.sampleIs(row.fpgaTime, row.systemTime);
            ++samples;
            ++sinceReset;
            row.model = host.model();
            row.warm = sinceReset >= 2;
            run.rowIs(row);
            break;
        }
        case Kind::config:
            host.enabledIs(ev.v[0].u != 0);
            if (ev.v[0].u == 0)
                sinceReset = 0;
            break;
        case Kind::currentds:
            host.currentDsIs(ev.v[0].u != 0, {ev.v[1].u, ev.v[2].u, ev.v[3].s, ev.v[4].d});
            break;
        case Kind::timeprops:
            host.timePropertiesIs(ev.v[0].u != 0, ev.v[1].u != 0, static_cast<U16>(ev.v[2].u));
            break;
        case Kind::ptptime:
        case Kind::utctime: {
            U64 const local = ev.v[0].u;
            U64 const result = ev.kind == Kind::ptptime ? host.ptpTime(local) : host.utcTime(local);
            out.noteWrite(std::fprintf(out.stream(), "%llu,%s,%llu,%llu\n", static_cast<unsigned long long>(ev.line),
                                       ev.name, static_cast<unsigned long long>(local),
                                       static_cast<unsigned long long>(result)) >= 0);
            break;
        }
        }
        return true;
    });
    out.commit();
    return run.finish("");
}

} // namespace HorvaneTool
