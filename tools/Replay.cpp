/*
 * Replays a CSV of recorded events into the state machine and prints one result row per query. The
 * input is first parsed in full into a list of Event values, with the table in eventForms()
 * deciding which names, argument counts and types are accepted. replayMain then walks that list in
 * file order, passing writes and queries to the Host and each sample's row to the Run. Order
 * matters throughout, since a query's answer depends on the writes before it.
 */
#include "Replay.h"

#include "Numbers.h"
#include "Run.h"
#include "Signals.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>

namespace HorvaneTool {

// The letters a to e stand for up to five arguments. A row gives just the fields its event takes,
// without padding: "sample,1,2,,," has five fields after the name and is refused.
char const kReplayHeader[] = "event,a,b,c,d,e";
char const kReplayOutputHeader[] = "line,query,local_ns,result_ns";

namespace {

enum class Kind { sample, config, currentds, timeprops, ptptime, utctime };

enum class ArgType { ns, signedNs, flag, skew, seconds16 };

struct FieldForm {
    char const* name;
    ArgType type;
};

struct EventForm {
    char const* name;
    Kind kind;
    std::vector<FieldForm> args;
};

// Drives the parsing and the error messages alike. The position of an argument here is its index
// in Event::v, which replayMain reads by number, so reordering arguments means changing the switch
// there too. No form may have more arguments than v has places, which is five, the number
// currentds uses.
std::vector<EventForm> const& eventForms()
{
    static std::vector<EventForm> const forms = {
        {"sample", Kind::sample, {{"FPGA_NS", ArgType::ns}, {"SYSTEM_NS", ArgType::ns}}},
        {"config", Kind::config, {{"ENABLED", ArgType::flag}}},
        {"currentds",
         Kind::currentds,
         {{"ACTIVE", ArgType::flag},
          {"REAL_LAST_SYNC_NS", ArgType::ns},
          {"LAST_SYNC_NS", ArgType::ns},
          {"OFFSET_FROM_HW_NS", ArgType::signedNs},
          {"SKEW", ArgType::skew}}},
        {"timeprops",
         Kind::timeprops,
         {{"PTP_TIMESCALE", ArgType::flag}, {"OFFSET_VALID", ArgType::flag}, {"OFFSET_S", ArgType::seconds16}}},
        {"ptptime", Kind::ptptime, {{"LOCAL_NS", ArgType::ns}}},
        {"utctime", Kind::utctime, {{"LOCAL_NS", ArgType::ns}}},
    };
    return forms;
}

// One argument, in the member its type uses.
struct Value {
    // Used for ns, flag and seconds16 arguments; signedNs goes into s and skew into d. The members
    // not used stay 0.
    U64 u = 0;
    S64 s = 0;
    double d = 0;
};

struct Event {
    // The line number in the input, which the output repeats so that a result can be matched to
    // its query.
    unsigned line;
    Kind kind;
    char const* name;
    Value v[5];
};

// Returns a view into the caller's text, which must outlive it. Dropping '\r' at the end lets
// files with CRLF line ends through, as getline removes just the '\n'.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Gives one field more than there are commas, so the result is never empty and f[0] exists for the
// caller. An empty field is kept: "config," gives "config" and "", which counts as one argument
// and goes to the number parser. Quotes have no special meaning.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t const comma = line.find(',');
        out.push_back(trimmed(line.substr(0, comma)));
        if (comma == std::string_view::npos)
            return out;
        line.remove_prefix(comma + 1);
    }
}

// Lets parseArg handle parsers of different value types in one line each. The value is stored even
// when there is a problem, so the caller must test the returned text before using it.
template <class T>
std::string take(Parsed<T> parsed, T& into)
{
    into = parsed.value;
    return parsed.problem;
}

Value parseArg(FieldForm const& arg, std::string_view text, std::string const& where)
{
    constexpr U64 kU64Max = std::numeric_limits<U64>::max();
    constexpr double kRealMax = std::numeric_limits<double>::max();
    Value v;
    std::string problem;
    char const* expected = "";
    switch (arg.type) {
    case ArgType::ns:
        problem = take(parseUnsigned(text, 0, kU64Max, "ns"), v.u);
        expected = "an integer in ns, 0 to 18446744073709551615";
        break;
    case ArgType::signedNs:
        problem = take(parseSigned(text, std::numeric_limits<S64>::min(), std::numeric_limits<S64>::max(), "ns"), v.s);
        expected = "a signed integer in ns";
        break;
    case ArgType::flag:
        problem = take(parseUnsigned(text, 0, 1, ""), v.u);
        expected = "0 or 1";
        break;
    case ArgType::skew:
        problem = take(parseReal(text, -kRealMax, kRealMax, ""), v.d);
        expected = "a number (master ns per hardware ns, e.g. 1.0000125)";
        break;
    case ArgType::seconds16:
        problem = take(parseUnsigned(text, 0, 65535, "seconds"), v.u);
        expected = "an integer in seconds, 0 to 65535";
        break;
    }
    if (!problem.empty())
        throw UsageError(where + ": expected " + arg.name + ", " + expected + ": " + problem);
    return v;
}

std::string eventNames()
{
    std::string names;
    for (EventForm const& e : eventForms())
        names += (names.empty() ? "" : ", ") + std::string(e.name);
    return names;
}

// Reads and checks the whole input before anything runs, so that a bad line
// gives its error and no partial output.
std::vector<Event> readEvents(std::istream& in, std::string const& name)
{
    std::vector<Event> events;
    std::string text;
    unsigned lineNo = 0;
    bool header = false;
    while (std::getline(in, text)) {
        ++lineNo;
        // This view and the fields cut from it point into text, which the next getline overwrites.
        // What an Event keeps is numbers and a name from the static table, so nothing refers to
        // the old line.
        std::string_view const line = trimmed(text);
        if (line.empty() || line.front() == '#')
            continue;
        std::string const where = name + ":" + std::to_string(lineNo);
        std::vector<std::string_view> const f = fields(line);
        if (!header) {
            if (line != kReplayHeader)
                throw UsageError(where + ": expected the header line '" + kReplayHeader + "', got '" +
                                 std::string(line) + "'");
            header = true;
            continue;
        }
        EventForm const* form = nullptr;
        for (EventForm const& e : eventForms())
            if (f[0] == e.name)
                form = &e;
        if (!form)
            throw UsageError(where + ": expected an event (" + eventNames() + "), got '" + std::string(f[0]) + "'");
        // The event name is itself a field, hence the minus 1. Passing this check is what makes
        // f[i + 1] valid in the loop below.
        if (f.size() - 1 != form->args.size()) {
            std::string names;
            for (FieldForm const& a : form->args)
                names += (names.empty() ? "" : ",") + std::string(a.name);
            throw UsageError(where + ": expected " + std::to_string(form->args.size()) + " field" +
                             (form->args.size() == 1 ? "" : "s") + " after '" + form->name + "' (" + names + "), got " +
                             std::to_string(f.size() - 1));
        }
        Event ev{lineNo, form->kind, form->name, {}};
        for (std::size_t i = 0; i < form->args.size(); ++i)
            ev.v[i] = parseArg(form->args[i], f[i + 1], where);
        events.push_back(ev);
    }
    // The loop ends in the same way at the end of the file and on a read error. Without this test,
    // input cut short by an error would be replayed as if it were complete.
    if (in.bad())
        throw UsageError("cannot read '" + name + "'");
    if (!header)
        throw UsageError(name + ":" + std::to_string(lineNo + 1) + ": expected the header line '" + kReplayHeader +
                         "', got the end of the file");
    return events;
}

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
    // Parsing is finished before the Run opens its files and before --out is opened, which empties
    // an existing file. A bad input line therefore leaves earlier results in place.
    std::vector<Event> events;
    if (path == "-") {
        events = readEvents(std::cin, "<stdin>");
    } else {
        std::ifstream in(path);
        if (!in)
            throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
        events = readEvents(in, path);
    }

    Run run("replay", common, 0);
    Host& host = run.host();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> outFile(nullptr, std::fclose);
    std::FILE* out = stdout;
    if (!outPath.empty()) {
        // The 'e' asks for close-on-exec, so a child process does not inherit the results file.
        outFile.reset(std::fopen(outPath.c_str(), "we"));
        if (!outFile)
            throw UsageError("--out: cannot write '" + outPath + "': " + std::strerror(errno));
        out = outFile.get();
    }
    std::fprintf(out, "%s\n", kReplayOutputHeader);
    U64 samples = 0;
    // Counts samples since the model was last disabled, while samples counts over the whole replay
    // and numbers the rows.
    U64 sinceReset = 0;
    U64 firstSystem = 0;
    for (Event const& ev : events) {
        // A stop request ends only the loop: the results so far are still flushed, and run.finish
        // gives the exit status for the signal.
        if (stopRequested())
            break;
        switch (ev.kind) {
        case Kind::sample: {
            SampleRow row;
            row.index = samples;
            row.fpgaTime = ev.v[0].u;
            row.systemTime = ev.v[1].u;
            if (samples == 0)
                firstSystem = row.systemTime;
            // The unsigned difference is read as signed, so a system time before the first one
            // gives a negative time: 1500000000 after a first 2000000000 becomes -0.5 s, not a
            // huge number.
            row.timeS = static_cast<double>(static_cast<S64>(row.systemTime - firstSystem)) * 1e-9;
            // The model skips a pair with a zero time: nothing to predict.
            if (sinceReset > 0 && row.fpgaTime != 0 && row.systemTime != 0)
                row.errorNs = static_cast<S64>(host.modelPtpTime(row.fpgaTime) - row.systemTime);
            // Must come after the error is worked out: once the model has this pair, its answer
            // would no longer be a prediction. For a predicted 1000150 and a system time of
            // 1000000 the error is 150 ns.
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
            // Disabling resets the model, so the next sample has nothing to be predicted from and
            // gets no error. The row index and the time origin carry on, and enabling leaves the
            // count alone.
            if (ev.v[0].u == 0)
                sinceReset = 0;
            break;
        case Kind::currentds:
            host.currentDsIs(ev.v[0].u != 0, {ev.v[1].u, ev.v[2].u, ev.v[3].s, ev.v[4].d});
            break;
        case Kind::timeprops:
            // The cast loses nothing, because parseArg has limited OFFSET_S to 65535.
            host.timePropertiesIs(ev.v[0].u != 0, ev.v[1].u != 0, static_cast<U16>(ev.v[2].u));
            break;
        case Kind::ptptime:
        case Kind::utctime: {
            U64 const local = ev.v[0].u;
            U64 const result = ev.kind == Kind::ptptime ? host.ptpTime(local) : host.utcTime(local);
            std::fprintf(out, "%u,%s,%llu,%llu\n", ev.line, ev.name, static_cast<unsigned long long>(local),
                         static_cast<unsigned long long>(result));
            break;
        }
        }
    }
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier.
    bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    // fclose stands first in the expression so that it runs even when a failure is already known.
    // release() gives up ownership, which keeps outFile from closing the stream a second time.
    if (outFile)
        failed = std::fclose(outFile.release()) != 0 || failed;
    if (failed)
        throw RunError("writing the results failed");
    // The empty summary keeps standard output to the CSV rows alone.
    return run.finish("");
}

} // namespace HorvaneTool
