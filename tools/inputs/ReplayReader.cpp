#include "inputs/ReplayReader.h"

#include "errors/Errors.h"
#include "output/Numbers.h"
#include "run/Signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace HorvaneTool {

char const kReplayHeader[] = "event,a,b,c,d,e";

namespace ReplayInput {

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

namespace {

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

// An event line, trimmed, neither blank nor a comment.
void readEventFields(std::string_view line, U64 lineNo, std::string const& name, EventStore& events)
{
    std::string const where = name + ":" + std::to_string(lineNo);
    std::vector<std::string_view> const f = fields(line);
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

} // namespace

void readEventLine(std::string_view text, U64 lineNo, std::string const& name, EventStore& events)
{
    std::string_view const line = trimmed(text);
    if (!line.empty() && line.front() != '#')
        readEventFields(line, lineNo, name, events);
}

bool readEvents(int fd, std::string const& name, EventStore& events)
{
    auto const in = std::make_unique<LineReader>(fd, name);
    U64 lineNo = 0;
    bool header = false;
    std::string_view text;
    for (;;) {
        LineReader::Got const got = in->next(text, lineNo + 1);
        if (got == LineReader::Got::stopped)
            return false;
        if (got == LineReader::Got::end)
            break;
        ++lineNo;
        std::string_view const line = trimmed(text);
        if (line.empty() || line.front() == '#')
            continue;
        if (header) {
            readEventFields(line, lineNo, name, events);
            continue;
        }
        if (line != kReplayHeader)
            throw UsageError(name + ":" + std::to_string(lineNo) + ": expected the header line '" + kReplayHeader +
                             "', got " + quotedInput(line));
        header = true;
    }
    if (!header)
        throw UsageError(name + ":" + std::to_string(lineNo + 1) + ": expected the header line '" + kReplayHeader +
                         "', got the end of the file");
    return true;
}

} // namespace ReplayInput
} // namespace HorvaneTool
