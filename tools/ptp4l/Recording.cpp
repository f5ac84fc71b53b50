/*
 * Turns the polls of a run into lines of text and back, so that the run can be replayed. A writer
 * puts out recordingHead once and then one recordLine per poll; readRecording takes the same
 * order, checking the magic, filling the settings from the second line and passing each later line
 * to parseRecordLine. kSettings drives both directions of the settings line: textOf and readInto
 * visit an entry's member pointer, whose type picks the text form. decode then parses a poll's raw
 * bytes into the rules' input.
 */
#include "ptp4l/Recording.h"

#include "errors/Errors.h"
#include "output/Numbers.h"
#include "ptp4l/Ptp4lText.h"

#include <charconv>
#include <istream>
#include <map>
#include <stdexcept>
#include <type_traits>

namespace HorvaneTool::Ptp4l {
namespace {

// Two lowercase digits a byte, high half first: the bytes 0a ff give "0aff". Empty input gives
// "-", so that a field on a line is never blank; unhex turns it back into nothing.
std::string hexOf(std::string_view bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char const c : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and index before the table.
        auto const b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

std::string hexOf(std::vector<U8> const& bytes)
{
    return hexOf(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

// The reverse of hexOf. Fails on an odd number of digits and on a character that is not a hex
// digit; an empty text decodes to no bytes, as "-" does.
std::optional<std::string> unhex(std::string_view text)
{
    if (text == "-")
        return std::string();
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto const [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        // from_chars stops quietly at the first bad character: "4g" parses as 4 with `end` one
        // short, so the position has to be checked too.
        if (ec != std::errc() || end != text.data() + i + 2)
            return std::nullopt;
        out += static_cast<char>(v);
    }
    return out;
}

// Splits at every single space and keeps empty fields, so a doubled or trailing space changes the
// field count and the callers' checks notice it. An empty line gives one empty field. The views
// point into `line` and are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= line.size()) {
        std::size_t const space = line.find(' ', at);
        std::size_t const end = space == std::string_view::npos ? line.size() : space;
        out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Accepts plain decimal digits that fill the whole text. A sign, trailing characters or a number
// above 2^64 - 1 give false.
bool number(std::string_view text, U64* value)
{
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The "run" line: settings as key=value, text values in hex.
std::string runLine(std::map<std::string, std::string> const& settings)
{
    std::string line = "run";
    // The map iterates in key order, so the line is sorted by key and not in the order of
    // kSettings. Reading looks keys up by name and does not depend on the order.
    for (auto const& [key, value] : settings) {
        line += ' ';
        line += key;
        line += '=';
        line += hexOf(value);
    }
    return line;
}

std::optional<std::map<std::string, std::string>> parseRunLine(std::string_view line, std::string* problem)
{
    std::vector<std::string_view> const f = fields(line);
    if (f.empty() || f[0] != "run") {
        *problem = "the second line is not the run's settings";
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    for (std::size_t i = 1; i < f.size(); ++i) {
        std::size_t const eq = f[i].find('=');
        std::optional<std::string> const value =
            eq == std::string_view::npos ? std::nullopt : unhex(f[i].substr(eq + 1));
        if (!value) {
            *problem = "a setting is not KEY=HEX";
            return std::nullopt;
        }
        // A repeated key keeps its last value. Keys are not checked against kSettings here;
        // readRecording looks up only those it knows.
        out[std::string(f[i].substr(0, eq))] = *value;
    }
    return out;
}

// The UsageError of a fault of the recording `path`: "--replay: PATH" and
// `parts`.
template <class... Parts>
UsageError replayError(std::string const& path, Parts const&... parts)
{
    // The fold appends the parts from left to right, each as a string or a C string, so numbers
    // must go through std::to_string first.
    std::string text = "--replay: " + path;
    (text += ... += parts);
    return UsageError(text);
}

// A setting's value as the "run" line carries it.
std::string textOf(RunSettings const& s, Setting const& setting)
{
    // The member's type chooses the form, and readInto must accept what is written here. Types
    // without a branch of their own, the two integer ones, end at std::to_string.
    return std::visit(
        [&s](auto const member) -> std::string {
            auto const& value = s.*member;
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>)
                return value;
            else if constexpr (std::is_same_v<T, bool>)
                return value ? "1" : "0";
            else if constexpr (std::is_same_v<T, double>)
                return realText(value);
            else if constexpr (std::is_same_v<T, OffsetFilter>)
                return offsetFilterName(value);
            else if constexpr (std::is_same_v<T, SystemClock>)
                return systemClockName(value);
            else
                return std::to_string(value);
        },
        setting.member);
}

// Reads a setting's text into `s`; the problem otherwise.
std::string readInto(RunSettings& s, Setting const& setting, std::string const& text)
{
    // Returns an empty string on success. Numbers are held to the range in the table entry, the
    // same one the options use, so an edited recording can't bring in a value outside it.
    return std::visit(
        [&](auto const member) -> std::string {
            auto& value = s.*member;
            using T = std::remove_cvref_t<decltype(value)>;
            // Stores the value only when it parsed, so a bad text leaves the setting as it was.
            auto const take = [&value](auto const& parsed) {
                if (parsed.ok())
                    value = static_cast<T>(parsed.value);
                return parsed.problem;
            };
            if constexpr (std::is_same_v<T, std::string>) {
                value = text;
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                return take(parseUnsigned(text, 0, 1, ""));
            } else if constexpr (std::is_same_v<T, U64>) {
                return take(parseUnsigned(text, static_cast<U64>(setting.min), static_cast<U64>(setting.max), ""));
            } else if constexpr (std::is_same_v<T, S64>) {
                return take(parseSigned(text, static_cast<S64>(setting.min), static_cast<S64>(setting.max), ""));
            } else if constexpr (std::is_same_v<T, double>) {
                return take(parseReal(text, setting.min, setting.max, ""));
            } else if constexpr (std::is_same_v<T, SystemClock>) {
                std::optional<SystemClock> const c = systemClockOf(text);
                if (!c)
                    return "'" + text + "' is neither utc nor ptp";
                value = *c;
                return {};
            } else {
                // The last branch stands for OffsetFilter. A type added to Setting::Member needs a
                // branch above this one.
                std::optional<OffsetFilter> const f = offsetFilterOf(text);
                if (!f)
                    return "'" + text + "' is neither trend nor raw";
                value = *f;
                return {};
            }
        },
        setting.member);
}

} // namespace

// Writes no newline; the caller has to add it, because readRecording takes a line without one as
// cut short.
std::string recordLine(RawPoll const& p)
{
    std::string line = p.answered ? "poll" : "fail";
    // parseRecordLine reads these six by position, so the order here and in its `numbers` must
    // change together.
    for (U64 const v : {p.monotonicNs, p.localNs, p.systemNs, p.spreadNs, p.staleReplies, p.strayDatagrams}) {
        line += ' ';
        line += std::to_string(v);
    }
    if (p.answered) {
        for (auto const& d : p.data) {
            line += ' ';
            line += hexOf(d);
        }
        // "-" for a refused one: the field stands, so that the line's
        // width tells the recording's age.
        line += ' ';
        line += p.parentData ? hexOf(*p.parentData) : std::string("-");
    } else {
        line += ' ';
        line += std::to_string(static_cast<int>(p.fault));
        line += ' ';
        line += hexOf(p.error);
    }
    return line;
}

std::optional<RawPoll> parseRecordLine(std::string_view line, std::string* problem)
{
    std::vector<std::string_view> const f = fields(line);
    RawPoll p;
    if (f.empty() || (f[0] != "poll" && f[0] != "fail")) {
        *problem = "not a poll line";
        return std::nullopt;
    }
    p.answered = f[0] == "poll";
    // A poll line of 11 fields is one of a recording made before PARENT_DATA_SET.
    if (p.answered ? f.size() != 11u && f.size() != 12u : f.size() != 9u) {
        *problem = "a " + std::string(f[0]) + " line has " + std::to_string(f.size()) + " fields";
        return std::nullopt;
    }
    U64* const numbers[] = {&p.monotonicNs, &p.localNs, &p.systemNs, &p.spreadNs, &p.staleReplies, &p.strayDatagrams};
    for (std::size_t i = 0; i < std::size(numbers); ++i)
        if (!number(f[1 + i], numbers[i])) {
            *problem = "field " + std::to_string(i + 2) + " is not a count";
            return std::nullopt;
        }
    if (p.answered) {
        for (std::size_t i = 0; i < 4; ++i) {
            // The limit applies to the decoded bytes, half the number of hex digits.
            std::optional<std::string> const bytes = unhex(f[7 + i]);
            if (!bytes || bytes->size() > kMaxMessageSize) {
                *problem = "field " + std::to_string(8 + i) + " is not hex data";
                return std::nullopt;
            }
            p.data[i].assign(bytes->begin(), bytes->end());
        }
        // A "-" and an 11-field line both leave parentData unset, and decode then skips the parent
        // data set.
        if (f.size() == 12 && f[11] != "-") {
            std::optional<std::string> const bytes = unhex(f[11]);
            if (!bytes || bytes->size() > kMaxMessageSize) {
                *problem = "field 12 is not hex data";
                return std::nullopt;
            }
            p.parentData.emplace(bytes->begin(), bytes->end());
        }
    } else {
        U64 fault = 0;
        std::optional<std::string> const text = unhex(f[8]);
        // The number is checked before the cast to ReplyFault. repliesDiffer is the upper limit,
        // so a fault numbered above it would be written by recordLine but refused here until this
        // test is changed.
        if (!number(f[7], &fault) || fault > static_cast<U64>(ReplyFault::repliesDiffer) || fault == 0 || !text) {
            *problem = "a fail line needs a fault number and hex text";
            return std::nullopt;
        }
        p.fault = static_cast<ReplyFault>(fault);
        p.error = *text;
    }
    return p;
}

// The keys are part of the file format: renaming one makes existing recordings fail for a missing
// setting, and so does a new entry unless readRecording handles its absence. Entries without an
// option carry no range. The top of max_offset keeps two opposite offsets 2 * 4.6e9 s = 9.2e18 ns
// apart, just below 2^63, about 9.223e18.
std::array<Setting, 12> const kSettings = {{
    {"uds", &RunSettings::socketPath},
    {"domain", &RunSettings::domainNumber, "--domain", 0, 255, ""},
    {"transport_specific", &RunSettings::transportSpecific, "--transport-specific", 0, 15, ""},
    {"clock", &RunSettings::clockName},
    {"realtime", &RunSettings::realtime},
    {"rate", &RunSettings::rateHz, "--rate", 0.01, 100, "Hz"},
    {"max_sync_age", &RunSettings::maxSyncAgeIntervals, "--max-sync-age", 1, 1000, "intervals"},
    // Two offsets' difference stays within 64 bits of ns.
    {"max_offset", &RunSettings::maxOffsetS, "--max-offset", 1e-6, 4.6e9, "s"},
    {"ptp4l_utc_offset", &RunSettings::ptp4lUtcOffsetS, "--ptp4l-utc-offset", -32768, 32767, "s"},
    {"rate_window", &RunSettings::rateWindowS, "--rate-window", 2, 3600, "s"},
    {"offset", &RunSettings::offset},
    {"system_clock", &RunSettings::systemClock},
}};

// An unknown key is a mistake in the calling code and not in a user's input, hence logic_error
// instead of UsageError. The reference is to the table's own entry and stays valid.
Setting const& settingOf(std::string_view key)
{
    for (Setting const& setting : kSettings)
        if (key == setting.key)
            return setting;
    throw std::logic_error("no setting " + std::string(key));
}

// Every entry of kSettings is written, defaults included, so a replay does not depend on the
// defaults of the program that reads it.
std::string recordingHead(RunSettings const& settings)
{
    std::map<std::string, std::string> values;
    for (Setting const& setting : kSettings)
        values[setting.key] = textOf(settings, setting);
    return std::string(kRecordingMagic) + "\n" + runLine(values) + "\n";
}

// Settings are stored one by one in table order, so when this throws, those before the bad one
// have already been replaced in `settings`.
std::vector<RawPoll> readRecording(std::istream& in, std::string const& path, RunSettings& settings,
                                   RecordingNotes* notes)
{
    std::string line;
    // The whole line must match, so a carriage return left by a changed line ending is refused as
    // well.
    if (!std::getline(in, line) || line != kRecordingMagic)
        throw replayError(path, " is not a recording of horvane ptp4l");
    std::string problem;
    std::optional<std::map<std::string, std::string>> values;
    if (!std::getline(in, line) || !(values = parseRunLine(line, &problem)))
        throw replayError(path, " line 2: ", problem);
    for (Setting const& setting : kSettings) {
        auto const it = values->find(setting.key);
        if (it == values->end()) {
            // Recordings made before the choice existed carry none: the
            // command line's (default trend) applies.
            if (std::holds_alternative<OffsetFilter RunSettings::*>(setting.member))
                continue;
            // They measured the system clock against PTP time.
            if (std::holds_alternative<SystemClock RunSettings::*>(setting.member)) {
                // This has to be set explicitly, since RunSettings starts with utc and the replay
                // would otherwise measure against the other clock.
                settings.systemClock = SystemClock::ptp;
                continue;
            }
            throw replayError(path, " has no setting ", setting.key);
        }
        // Lets the caller tell a recorded offset choice from one that `settings` already held.
        if (notes && std::holds_alternative<OffsetFilter RunSettings::*>(setting.member))
            notes->offsetRecorded = true;
        std::string const bad = readInto(settings, setting, it->second);
        if (!bad.empty())
            throw replayError(path, ": ", setting.key, ": ", bad);
    }
    std::vector<RawPoll> polls;
    for (std::size_t number = 3; std::getline(in, line); ++number) {
        // A line is whole only with its newline: the run writes each poll's
        // line at once, so a last line without one is where the writer
        // stopped (killed, crashed, the disk full), even where what is there
        // would parse.
        if (in.eof()) {
            if (!notes)
                throw replayError(path, " line ", std::to_string(number), ": cut short (no newline)");
            // The partial line is dropped without being parsed, and the whole polls before it are
            // still returned.
            notes->cutShort =
                "line " + std::to_string(number) + " is cut short (the run that wrote it ended inside it)";
            break;
        }
        std::optional<RawPoll> p = parseRecordLine(line, &problem);
        if (!p)
            throw replayError(path, " line ", std::to_string(number), ": ", problem);
        polls.push_back(std::move(*p));
    }
    return polls;
}

// The rules' input of a poll: its data decoded by the client's parsers.
PollInput decode(RawPoll const& raw)
{
    // An answered poll ends with either all its replies or the first parse error, never with some
    // of the replies.
    PollInput in;
    in.localNs = raw.localNs;
    in.bracketNs = raw.spreadNs;
    if (!raw.answered) {
        in.error = raw.error;
        // The fault is passed on as a flag of its own, so that the rules need not recognise it
        // from the error's text.
        in.repliesDiffer = raw.fault == ReplyFault::repliesDiffer;
        return in;
    }
    PollReplies r;
    auto const take = [&in](auto const& parsed, auto& into) {
        // Later data sets are still parsed after a failure, but only the first error is kept.
        if (!parsed) {
            if (in.error.empty())
                in.error = parsed.error();
            return;
        }
        into = *parsed;
    };
    take(parseTimeStatusNp(raw.data[0]), r.timeStatus);
    take(parseTimeProperties(raw.data[1]), r.timeProperties);
    take(parsePortDataSet(raw.data[2]), r.port);
    take(parseCurrentDataSet(raw.data[3]), r.current);
    if (raw.parentData) {
        // Stored even if parsing fails; the error then set keeps the whole of `r` out of the
        // result below.
        ParentDataSet parent;
        take(parseParentDataSet(*raw.parentData), parent);
        r.parent = parent;
    }
    if (in.error.empty())
        in.replies = r;
    return in;
}

} // namespace HorvaneTool::Ptp4l
