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

// The columns must stay in step with the fprintf that writes a query's row in replayMain.
char const kReplayOutputHeader[] = "line,query,local_ns,result_ns";

namespace {

using ReplayInput::Event;
using ReplayInput::EventStore;
using ReplayInput::Kind;

// What the command is asked for: the input, where its results go, and the
// options every command shares.
struct ReplayOptions {
    CommonOptions common;
    std::string outPath;
    std::string path;
};

// The options of `horvane replay`, the input among them, with its outputs
// checked; false where the command is done without a run (its help printed).
bool parseReplayOptions(CommandArgs args, ReplayOptions& o)
{
    OptionParser parser("replay FILE [OPTIONS]",
                        "Replays FILE, a CSV of record writes and queries, into the state machine and writes each\n"
                        "query's result as CSV to standard output (or --out FILE). FILE '-' is standard input.\n"
                        "The same file gives the same output on every machine.");
    parser.option("--out", "FILE", "write the results to FILE instead of standard output",
                  [&](std::string_view v) { o.outPath = v; });
    addCommonOptions(parser, o.common);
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
        return false;
    if (positional->empty())
        throw UsageError("replay needs FILE");

    o.path = positional->front();
    if (o.outPath.empty() || o.outPath == "-") {
        if (o.common.csvPath == "-")
            throw UsageError("--csv -: standard output carries the results; give --out FILE for them");
    }
    checkOutputPaths({{"FILE", o.path, NamedPath::Kind::input},
                      {"--out", o.outPath, NamedPath::Kind::outputOrStdout},
                      {"--csv", o.common.csvPath, NamedPath::Kind::outputOrStdout},
                      {"--plot", o.common.plotPath}});
    return true;
}

// The input's events, read whole before any is played; false where a stop
// signal came first (said on standard error; nothing is replayed then).
bool readInput(std::string const& path, EventStore& events)
{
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
    bool complete = false;
    if (!stopRequested()) {
        complete = ReplayInput::readEvents(path == "-" ? STDIN_FILENO : file.get(), name, events);
    }
    if (!complete) {
        std::fprintf(stderr, "horvane replay: interrupted by %s while reading %s; nothing was replayed\n",
                     signalName(stopSignal()).c_str(), name.c_str());
        return false;
    }
    return true;
}

// One replay: the events played into the state machine in their order, a
// row of the run for each sample, a line of the results for each query.
class ReplayRun {
public:
    explicit ReplayRun(ReplayOptions const& o)
        : run_("replay", o.common, 0), host_(run_.host()),
          out_(o.outPath.empty() ? "the results" : "--out", o.outPath.empty() ? std::string("-") : o.outPath, true)
    {
        out_.noteWrite(std::fprintf(out_.stream(), "%s\n", kReplayOutputHeader) >= 0);
    }

    // Plays the events from the first on, until the last or a stop signal.
    void play(EventStore const& events)
    {
        events.forEach([&](Event const& ev) {
            if (stopRequested())
                return false;
            playEvent(ev);
            return true;
        });
    }

    // The results committed and the run's end; the command's exit status.
    int finish()
    {
        out_.commit();
        return run_.finish("");
    }

private:
    void playEvent(Event const& ev)
    {
        switch (ev.kind) {
        case Kind::sample:
            playSample(ev);
            break;
        case Kind::config:
            host_.enabledIs(ev.v[0].u != 0);
            if (ev.v[0].u == 0)
                sinceReset_ = 0;
            break;
        case Kind::currentds:
            host_.currentDsIs(ev.v[0].u != 0, {ev.v[1].u, ev.v[2].u, ev.v[3].s, ev.v[4].d});
            break;
        case Kind::timeprops:
            host_.timePropertiesIs(ev.v[0].u != 0, ev.v[1].u != 0, static_cast<U16>(ev.v[2].u));
            break;
        case Kind::ptptime:
        case Kind::utctime:
            answerQuery(ev);
            break;
        }
    }

    // A sample into the model, its row with the model's error on it from
    // before the sample.
    void playSample(Event const& ev)
    {
        SampleRow row;
        row.index = samples_;
        row.fpgaTime = ev.v[0].u;
        row.systemTime = ev.v[1].u;
        if (samples_ == 0)
            firstSystem_ = row.systemTime;
        row.timeS = static_cast<double>(static_cast<S64>(row.systemTime - firstSystem_)) * 1e-9;
        // The model skips a pair with a zero time: nothing to predict.
        if (sinceReset_ > 0 && row.fpgaTime != 0 && row.systemTime != 0)
            row.errorNs = static_cast<S64>(host_.modelPtpTime(row.fpgaTime) - row.systemTime);
        host_.sampleIs(row.fpgaTime, row.systemTime);
        ++samples_;
        ++sinceReset_;
        row.model = host_.model();
        row.warm = sinceReset_ >= 2;
        run_.rowIs(row);
    }

    // A ptptime or utctime query, its result a line of the results.
    void answerQuery(Event const& ev)
    {
        U64 const local = ev.v[0].u;
        U64 const result = ev.kind == Kind::ptptime ? host_.ptpTime(local) : host_.utcTime(local);
        out_.noteWrite(std::fprintf(out_.stream(), "%llu,%s,%llu,%llu\n", static_cast<unsigned long long>(ev.line),
                                    ev.name, static_cast<unsigned long long>(local),
                                    static_cast<unsigned long long>(result)) >= 0);
    }

    Run run_;
    Host& host_;
    OutputFile out_;
    U64 samples_ = 0;
    U64 sinceReset_ = 0;
    U64 firstSystem_ = 0;
};

} // namespace

int replayMain(CommandArgs args)
{
    ReplayOptions o;
    if (!parseReplayOptions(args, o))
        return 0;
    EventStore events;
    if (!readInput(o.path, events))
        return 128 + stopSignal();
    ReplayRun replay(o);
    replay.play(events);
    return replay.finish();
}

} // namespace HorvaneTool
