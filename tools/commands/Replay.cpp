#include "commands/Replay.h"

#include "os/Owned.h"
#include "output/Numbers.h"
#include "run/Run.h"
#include "run/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

namespace HorvaneTool {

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
    U64 u = 0;
    S64 s = 0;
    double d = 0;
};

struct Event {
    U64 line;
    Kind kind;
    char const* name;
    Value v[5];
};

// The checked events, packed: per event one word holding its line number
// (high 56 bits) and form (low 8), then one 64-bit word per field (a U64,
// an S64's two's complement, a double's bits). A deque, so that growing
// never copies what it holds: 24 bytes for a sample line, whose text takes
// at least 11, and typically less than the line's own text.
class EventStore {
public:
    void add(U64 line, std::size_t form, Value const* values)
    {
        words_.push_back(line << 8 | form);
        for (std::size_t i = 0; i < eventForms()[form].args.size(); ++i)
            words_.push_back(encode(eventForms()[form].args[i].type, values[i]));
    }
    // Calls `f(Event const&)` for each event in order, while `f` returns true.
    template <class F>
    void forEach(F const& f) const
    {
        for (std::size_t i = 0; i < words_.size();) {
            EventForm const& form = eventForms()[words_[i] & 0xff];
            Event ev{words_[i] >> 8, form.kind, form.name, {}};
            for (std::size_t k = 0; k < form.args.size(); ++k)
                ev.v[k] = decode(form.args[k].type, words_[i + 1 + k]);
            i += 1 + form.args.size();
            if (!f(ev))
                return;
        }
    }

private:
    static U64 encode(ArgType type, Value const& v)
    {
        if (type == ArgType::signedNs)
            return static_cast<U64>(v.s);
        if (type == ArgType::skew)
            return std::bit_cast<U64>(v.d);
        return v.u;
    }
    static Value decode(ArgType type, U64 word)
    {
        Value v;
        if (type == ArgType::signedNs)
            v.s = static_cast<S64>(word);
        else if (type == ArgType::skew)
            v.d = std::bit_cast<double>(word);
        else
            v.u = word;
        return v;
    }

    std::deque<U64> words_;
};

// A line longer than this (without its newline) is bad input: the longest
// event with 20-digit fields takes about 120 bytes.
constexpr std::size_t kMaxLineBytes = 4096;

// Lines of the input, read with read(2) into a fixed buffer: memory stays
// bounded whatever comes (a file without newlines such as /dev/zero ends
// with an error after kMaxLineBytes), and a stop signal ends a read that
// waits for input that may never come (a FIFO, a terminal): the handler has
// no SA_RESTART, so read() returns EINTR, where stdio would retry.
class LineReader {
public:
    enum class Got { line, end, stopped };

    LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    // The next line, without its newline. UsageError for a line over the
    // bound or a read error.
    Got next(std::string_view& line, U64 lineNo)
    {
        for (;;) {
            char const* const from = buf_ + begin_;
            char const* const nl = static_cast<char const*>(std::memchr(from, '\n', end_ - begin_));
            std::size_t const length = nl ? static_cast<std::size_t>(nl - from) : end_ - begin_;
            if (length > kMaxLineBytes)
                throw UsageError(name_ + ":" + std::to_string(lineNo) + ": expected a line of at most " +
                                 std::to_string(kMaxLineBytes) + " bytes, got a longer one");
            if (nl || (eof_ && length > 0)) {
                line = std::string_view(from, length);
                begin_ += length + (nl ? 1 : 0);
                return Got::line;
            }
            if (eof_)
                return Got::end;
            // Keep the partial line at the front and fill the rest.
            std::memmove(buf_, from, length);
            begin_ = 0;
            end_ = length;
            if (stopRequested() || !waitReadable())
                return Got::stopped;
            ssize_t const n = read(fd_, buf_ + end_, sizeof buf_ - end_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw UsageError("cannot read '" + name_ + "': " + std::strerror(errno));
            if (n == 0)
                eof_ = true;
            end_ += static_cast<std::size_t>(n);
        }
    }

private:
    // Waits until a read will not block; false when a stop signal came. A
    // signal that lands just before poll() would be missed by a blocking
    // wait, so the wait wakes every 200 ms to look at the flag.
    bool waitReadable() const
    {
        pollfd p = {fd_, POLLIN, 0};
        for (;;) {
            int const rc = poll(&p, 1, 200);
            if (rc > 0 || (rc < 0 && errno != EINTR))
                return true; // read() reports the error, if any
            if (stopRequested())
                return false;
        }
    }

    int fd_;
    std::string name_;
    char buf_[65536];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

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
// gives its error and no partial output. False when a stop signal came
// while reading.
bool readEvents(LineReader& in, std::string const& name, EventStore& events)
{
    U64 lineNo = 0;
    bool header = false;
    std::string_view text;
    for (;;) {
        LineReader::Got const got = in.next(text, lineNo + 1);
        if (got == LineReader::Got::stopped)
            return false;
        if (got == LineReader::Got::end)
            break;
        ++lineNo;
        std::string_view const line = trimmed(text);
        if (line.empty() || line.front() == '#')
            continue;
        std::string const where = name + ":" + std::to_string(lineNo);
        std::vector<std::string_view> const f = fields(line);
        if (!header) {
            if (line != kReplayHeader)
                throw UsageError(where + ": expected the header line '" + kReplayHeader + "', got " +
                                 quotedInput(line));
            header = true;
            continue;
        }
        std::size_t form = eventForms().size();
        for (std::size_t i = 0; i < eventForms().size(); ++i)
            if (f[0] == eventForms()[i].name)
                form = i;
        if (form == eventForms().size())
            throw UsageError(where + ": expected an event (" + eventNames() + "), got " + quotedInput(f[0]));
        EventForm const& e = eventForms()[form];
        if (f.size() - 1 != e.args.size()) {
            std::string names;
            for (FieldForm const& a : e.args)
                names.append(names.empty() ? "" : ",").append(a.name);
            // Built once, for the message that ends the run.
            // NOLINTBEGIN(performance-inefficient-string-concatenation)
            throw UsageError(where + ": expected " + std::to_string(e.args.size()) + " field" +
                             (e.args.size() == 1 ? "" : "s") + " after '" + e.name + "' (" + names + "), got " +
                             std::to_string(f.size() - 1));
            // NOLINTEND(performance-inefficient-string-concatenation)
        }
        Value values[5];
        for (std::size_t i = 0; i < e.args.size(); ++i)
            values[i] = parseArg(e.args[i], f[i + 1], where);
        events.add(lineNo, form, values);
    }
    if (!header)
        throw UsageError(name + ":" + std::to_string(lineNo + 1) + ": expected the header line '" + kReplayHeader +
                         "', got the end of the file");
    return true;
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
    if (outPath.empty() || outPath == "-") {
        if (common.csvPath == "-")
            throw UsageError("--csv -: standard output carries the results; give --out FILE for them");
    }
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
        auto const in = std::make_unique<LineReader>(path == "-" ? STDIN_FILENO : file.get(), name);
        complete = readEvents(*in, name, events);
    }
    if (!complete) {
        std::fprintf(stderr, "horvane replay: interrupted by %s while reading %s; nothing was replayed\n",
                     strsignal(stopSignal()), name.c_str());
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
