// What every command of the built tool shares on its command line: bad
// input, the help and its ranges, empty paths, the version, and the manual
// page that names every option.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTest;

TEST_F(ToolTest, BadInputGivesExitCode2AndNamesTheProblem)
{
    std::string const noHeader = file("noheader.csv", "# a comment\nsample,1,2\n");
    // The blank line counts too: header 1, blank 2, short sample 3.
    std::string const fieldCount = file("fields.csv", "event,a,b,c,d,e\n\nsample,1\n");
    std::string const notNumber = file("number.csv", "event,a,b,c,d,e\nsample,1,2\nsample,1,abc\n");
    std::string const badEvent = file("event.csv", "event,a,b,c,d,e\nsamples,1,2\n");
    std::string const badFlag = file("flag.csv", "event,a,b,c,d,e\nptptime,5\nconfig,2\n");
    // With nothing but a comment, the header is missed at the end of the file, and the number
    // given is one past the last line.
    std::string const empty = file("empty.csv", "# nothing\n");
    // '#' and 4096 letters make 4097 bytes, one over the bound, which therefore holds for comment
    // lines as well.
    std::string const longLine = file("long.csv", "event,a,b,c,d,e\n#" + std::string(4096, 'x') + "\n");
    // The escape sequences take 14 bytes, so 46 of the 200 nines fit before the cut at 60. The
    // nines are joined on as a separate string because, inside the literal, they would be read as
    // more digits of the hex escape.
    std::string const controls =
        file("controls.csv", "event,a,b,c,d,e\nsample,1,\x1b[2J\x1b]0;owned\x07" + std::string(200, '9') + "\n");
    std::string const badHeader = file("header.csv", "\x1b[31mevent\n");
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // A part of the expected error text, searched for anywhere in standard error, so a row may
        // leave out the rest of the line.
        std::string message;
    };
    // Where a limit is computed, the row goes past it: 10000 Hz for 1000 s would be 10 million
    // samples against the 5 million allowed, and 65536 is one more than 16 bits hold.
    Row const rows[] = {
        {"unknown command", {"bogus"}, {}, "horvane: unknown command 'bogus'"},
        {"unknown option", {"simulate", "--frobnicate"}, {}, "unknown option '--frobnicate'"},
        {"option without its value", {"simulate", "--rate"}, {}, "--rate needs a value (HZ)"},
        {"not a number", {"simulate", "--rate", "fast"}, {}, "--rate: 'fast' is not a number"},
        {"a unit suffix",
         {"simulate", "--duration", "10s"},
         {},
         "--duration: '10s' has a unit suffix: give the number alone, in seconds"},
        {"out of range", {"live", "--rate", "0"}, {}, "--rate: '0' is out of range 0.01 to 1000 Hz"},
        {"no reads", {"live", "--reads", "0"}, {}, "--reads: '0' is out of range 1 to 64"},
        {"more reads than kept", {"live", "--reads", "65"}, {}, "--reads: '65' is out of range 1 to 64"},
        {"negative jitter", {"simulate", "--jitter-ns", "-5"}, {}, "--jitter-ns: '-5' is out of range 0 to 1000000 ns"},
        {"UTC offset beyond 16 bits",
         {"simulate", "--utc-offset", "65536"},
         {},
         "--utc-offset: '65536' is out of range 0 to 65535 seconds"},
        {"malformed step", {"simulate", "--step", "1"}, {}, "--step: '1' is not SECONDS@AT"},
        {"step value not a number", {"simulate", "--step", "x@3"}, {}, "--step: step 'x' is not a number"},
        {"step without its time", {"simulate", "--step", "1@"}, {}, "--step: '1@' has no time after the @"},
        {"step without its size", {"simulate", "--step", "@3"}, {}, "--step: '@3' has no step before the @"},
        {"a clock name live does not know", {"live", "--clock", "wallclock"}, {}, "--clock: cannot open 'wallclock'"},
        {"step after the end",
         {"simulate", "--duration", "10", "--step", "1@20"},
         {},
         "--step: time 20 s is after the end of the run"},
        {"reset after the end", {"simulate", "--reset-at", "61"}, {}, "--reset-at: 61 s is after the end of the run"},
        {"too many samples", {"simulate", "--rate", "10000", "--duration", "1000"}, {}, "more than 5000000 samples"},
        {"stray argument", {"simulate", "extra"}, {}, "unexpected argument 'extra'"},
        {"malformed trace levels", {"simulate", "--trace", "99"}, {}, "--trace: '99' is not a level list"},
        {"replay without a file", {"replay"}, {}, "replay needs FILE"},
        {"replay of a missing file", {"replay", "/nonexistent/x.csv"}, {}, "cannot read '/nonexistent/x.csv'"},
        {"replay without the header",
         {"replay", noHeader},
         {},
         noHeader + ":2: expected the header line 'event,a,b,c,d,e'"},
        {"replay of an empty file", {"replay", empty}, {}, empty + ":2: expected the header line"},
        {"replay line with a field missing",
         {"replay", fieldCount},
         {},
         fieldCount + ":3: expected 2 fields after 'sample' (FPGA_NS,SYSTEM_NS), got 1"},
        {"replay field not a number",
         {"replay", notNumber},
         {},
         notNumber + ":3: expected SYSTEM_NS, an integer in ns, 0 to 18446744073709551615: 'abc' is not a number"},
        {"replay of an unknown event", {"replay", badEvent}, {}, badEvent + ":2: expected an event (sample, config,"},
        {"replay flag out of range",
         {"replay", badFlag},
         {},
         badFlag + ":3: expected ENABLED, 0 or 1: '2' is out of range"},
        {"clock device missing",
         {"live", "--clock", "/nonexistent/ptp9"},
         {},
         "--clock: cannot open '/nonexistent/ptp9'"},
        {"clock device that is no PTP clock",
         {"live", "--clock", "/dev/null"},
         {},
         "'/dev/null' is not a PTP hardware clock"},
        {"library missing", {"simulate", "--library", "/nonexistent/libHorvane.so"}, {}, "cannot load libHorvane"},
        {"library from the environment missing",
         {"simulate"},
         {"HORVANE_LIBRARY=/nonexistent/libHorvane.so"},
         "/nonexistent/libHorvane.so"},
        {"library without the state machine",
         {"simulate", "--library", HORVANE_NOT_A_STATE_MACHINE},
         {},
         "does not export Horvane::horvaneSmFactory"},
        {"plot of an unknown format",
         {"simulate", "--plot", "out.pdf"},
         {},
         "--plot: 'out.pdf' must end in .svg or .png"},
        {"plot without gnuplot",
         {"simulate", "--plot", "out.svg"},
         {"PATH=/nonexistent"},
         "--plot needs gnuplot, which is not on PATH; install it with: apt-get install gnuplot-nox"},
        {"CSV file that cannot be written",
         {"simulate", "--csv", "/nonexistent/dir/x.csv"},
         {},
         "--csv: cannot write '/nonexistent/dir/x.csv'"},
        {"CSV path that names a folder",
         {"simulate", "--csv", "/nonexistent/"},
         {},
         "--csv: cannot write '/nonexistent/': Is a directory"},
        {"ptp4l socket that nobody serves",
         {"ptp4l", "--uds", "/nonexistent/ptp4l"},
         {},
         "horvane ptp4l: cannot reach ptp4l at /nonexistent/ptp4l"},
        {"ptp4l with an empty socket path", {"ptp4l", "--uds="}, {}, "horvane ptp4l: --uds: needs a socket path"},
        {"inspect with a duration that is not a number", {"inspect", "--duration", "soon"}, {}, "--duration"},
        {"help for an unknown command", {"help", "bogus"}, {}, "horvane: unknown command 'bogus'"},
        {"replay line from standard input", {"replay", "-"}, {}, "<stdin>:1: expected the header line"},
        {"replay of a file without newlines",
         {"replay", "/dev/zero"},
         {},
         "/dev/zero:1: expected a line of at most 4096 bytes, got a longer one"},
        {"replay line one byte over the bound",
         {"replay", longLine},
         {},
         longLine + ":2: expected a line of at most 4096 bytes"},
        // Control characters escaped, the text cut after 60 bytes.
        {"replay field with control characters",
         {"replay", controls},
         {},
         controls +
             ":2: expected SYSTEM_NS, an integer in ns, 0 to 18446744073709551615: "
             "'\\x1b[2J\\x1b]0;owned\\x07" +
             std::string(46, '9') + "'... is not a number"},
        {"replay header with control characters",
         {"replay", badHeader},
         {},
         badHeader + ":1: expected the header line 'event,a,b,c,d,e', got '\\x1b[31mevent'"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // The extra environment belongs to this one run; for most rows it is empty.
        ToolRun const run = runTool(row.args, RunOptions().withEnv(row.env));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        // Nothing half done on standard output.
        EXPECT_EQ(run.out, "");
        // No control character of the input reaches the terminal.
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
        // Long input must not be echoed whole: the 4097-byte line alone would break this limit.
        EXPECT_LT(run.err.size(), 1000u);
    }
}

TEST_F(ToolTest, HelpNamesEveryCommandAndEachValuesUnit)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> contains;
    };
    // Both spellings of the request, "help COMMAND" and "COMMAND --help", have a row, and each
    // must exit with 0.
    Row const rows[] = {
        {{"--help"}, {"live", "simulate", "replay", "inspect", "ptp4l"}},
        {{"help", "ptp4l"}, {"--uds PATH", "--timeout-ms MS", "--rate HZ", "--duration SECONDS", "--library PATH"}},
        {{"help", "simulate"}, {"--jitter-ns NS", "in ns", "--duration SECONDS", "in seconds", "--step SECONDS@AT"}},
        {{"live", "--help"},
         {"--max-pair-ns NS", "(default 1000 ns;", "--rate HZ", "(default 8 Hz;", "--clock DEVICE", "--reads N",
          "(default 5; 1 to 64)"}},
        {{"replay", "--help"},
         {"event,a,b,c,d,e", "currentds,ACTIVE,REAL_LAST_SYNC_NS", "line,query,local_ns,result_ns"}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.args.front());
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 0);
        for (std::string const& c : row.contains)
            EXPECT_NE(run.out.find(c), std::string::npos) << c;
    }
}

// A line of a command's --help that a pattern matched: the command and
// the pattern's groups (0: the whole match).
struct HelpLine {
    std::string command;
    std::vector<std::string> groups;
};

// Every line of every command's --help that `pattern` matches.
std::vector<HelpLine> helpLinesMatching(std::regex const& pattern)
{
    std::vector<HelpLine> out;
    // The tests that read options out of the help through this function cover the commands listed
    // here, so a new command has to be added. The manual page test has its own list.
    for (char const* command : {"live", "simulate", "replay", "inspect", "ptp4l"}) {
        ToolRun const help = runTool({command, "--help"});
        // ASSERT_EQ would not compile here: it returns without a value, and this function has one
        // to return.
        EXPECT_EQ(help.status, 0) << command;
        for (std::string const& line : lines(help.out)) {
            std::smatch m;
            if (!std::regex_search(line, m, pattern))
                continue;
            HelpLine h{command, {}};
            // The groups are copied out as strings because a std::smatch holds iterators into the
            // line, which is gone once the loop ends. A group that took no part gives an empty
            // string, so the indexes stay those of the pattern.
            for (auto const& g : m)
                h.groups.push_back(g.str());
            out.push_back(std::move(h));
        }
    }
    return out;
}

// The arguments of `command` with `options`: replay gets its sample file.
std::vector<std::string> commandArgs(std::string const& command, std::vector<std::string> const& options)
{
    std::vector<std::string> args = {command};
    // Without its FILE, replay has an error of its own to report, which could hide the one about
    // the option under test.
    if (command == "replay")
        args.emplace_back(HORVANE_SAMPLES_DIR "/basic.csv");
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// Each option of each command whose value is a file, a path or a device,
// as its --help shows it, refuses an empty value: an empty path is never
// "off" or "the default".
TEST_F(ToolTest, AnEmptyPathIsRefusedForEveryOptionThatTakesOne)
{
    // Counts the options tried, since a change in the help's layout could leave the pattern with
    // no match and the loop with nothing to check.
    int checked = 0;
    for (HelpLine const& h : helpLinesMatching(std::regex(R"(^  (--[a-z0-9-]+) (FILE|PATH|DEVICE) )"))) {
        std::string const& option = h.groups[1];
        SCOPED_TRACE(h.command + " " + option);
        // Joined with '=', the empty value is plainly given; a bare option at the end would be an
        // option without its value, which is a different error.
        ToolRun const run = runTool(commandArgs(h.command, {option + "="}));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(option + ": needs a "), std::string::npos) << run.err;
        ++checked;
    }
    // --csv, --plot and --library of four commands at least, and their own.
    EXPECT_GE(checked, 12);
}

// Each range --help prints, "(default D; MIN to MAX UNIT)" or "(MIN to MAX)",
// is what the option takes: both ends are accepted, and the values just
// outside (the next double, and the next integer where an end is one) are
// refused. An option is tried alone, followed by an unknown option: its
// value is checked before the unknown one stops the parse, and nothing
// runs.
std::vector<std::string> justOutside(std::string const& end, bool above)
{
    // Holds one or two values. For the end "1000" with `above` set they are 1000.0000000000001,
    // the next double, and 1001, the next integer. For "0.01" there is just the next double.
    std::vector<std::string> out;
    double const v = std::strtod(end.c_str(), nullptr);
    char text[64];
    // 17 significant digits are enough to read any double back exactly; with fewer, the neighbour
    // could print as the end itself and be accepted.
    std::snprintf(text, sizeof text, "%.17g", std::nextafter(v, above ? HUGE_VAL : -HUGE_VAL));
    out.emplace_back(text);
    // Ends written as plain integers are stepped as text, since a double cannot hold them all:
    // 2^64 - 1 already reads as 2^64, and adding 1 to that changes nothing.
    bool const plainDigits = end.find_first_not_of("-0123456789") == std::string::npos;
    if (plainDigits) {
        // One more or less, digit by digit (the ends may be 2^64 - 1).
        bool const negative = end.front() == '-';
        std::string digits = negative ? end.substr(1) : end;
        // The digits hold the magnitude, so the direction turns round for negative numbers: above
        // -5 is -4, where the digits shrink, and below it is -6, where they grow.
        bool const grow = above != negative; // away from zero
        // Zero has no smaller magnitude, so the step crosses to the other sign. Left to the loop
        // below, "0" would become "9" and then get a 1 in front: 19.
        if (!grow && digits == "0") {
            out.emplace_back(above ? "1" : "-1");
            return out;
        }
        // Signed, so that it can reach -1, which tells the code after the loop that no digit
        // stopped the carry.
        int i = static_cast<int>(digits.size()) - 1;
        for (; i >= 0; --i) {
            char& d = digits[static_cast<std::size_t>(i)];
            // From the last digit on, the first one that can take the step ends the loop. The
            // digits passed on the way wrap round: 1099 grows to 1100, and 1000 shrinks to 0999.
            if (grow ? d != '9' : d != '0') {
                d = static_cast<char>(d + (grow ? 1 : -1));
                break;
            }
            d = grow ? '0' : '9';
        }
        // The carry ran off the front: 99 has become 00, and the 1 makes it 100.
        if (i < 0)
            digits.insert(digits.begin(), '1');
        // A borrow can leave a zero in front, as in 0999. The size test keeps the single 0 that
        // comes from shrinking 1.
        if (digits.size() > 1 && digits.front() == '0')
            digits.erase(0, 1);
        // The sign goes back on except before zero, so the step up from -1 gives "0" and not "-0".
        out.push_back((negative && digits != "0" ? "-" : "") + digits);
    } else if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        // Whole numbers in another notation, such as 1e+06, which gives 1000001 above. Below 2^53
        // adding or taking 1 is exact in a double.
        std::snprintf(text, sizeof text, "%.0f", v + (above ? 1 : -1));
        out.emplace_back(text);
    }
    return out;
}

TEST_F(ToolTest, EveryRangeInTheHelpIsTheRangeTheOptionAccepts)
{
    // Group 1 is the option, 2 and 3 the ends. From "(default 8 Hz; 0.01 to 1000 Hz)" it takes
    // 0.01 and 1000; the default and the unit may be absent, but the bracket must close the line.
    std::regex const range(
        R"(^  (--[a-z0-9-]+) \S+ .*\((?:default [^;()]*; )?(-?[0-9][0-9.e+-]*) to (-?[0-9][0-9.e+-]*)(?: [^()]*)?\)$)");
    std::string const stop = "--no-such-option";
    int checked = 0;
    for (HelpLine const& h : helpLinesMatching(range)) {
        std::string const& option = h.groups[1];
        // The value is an argument of its own, so one such as -1 must be taken as the option's
        // value although it starts with a dash.
        auto const tryValue = [&](std::string const& value) {
            return runTool(commandArgs(h.command, {option, value, stop}));
        };
        // Group 2 is the lower end and group 3 the upper, which is why `e == 3` asks for the
        // values above.
        for (std::size_t e = 2; e <= 3; ++e) {
            std::string const& end = h.groups[e];
            SCOPED_TRACE(h.command + " " + option + " " + end);
            ToolRun const at = tryValue(end);
            // The complaint about the last argument shows that the parser got past the value,
            // which means it was accepted. The exit status could not show this, since it is 2
            // either way.
            EXPECT_NE(at.err.find("unknown option '" + stop + "'"), std::string::npos)
                << "the end is refused: " << at.err;
            for (std::string const& outside : justOutside(end, e == 3)) {
                ToolRun const beyond = tryValue(outside);
                EXPECT_EQ(beyond.status, 2);
                // This message is the real proof of refusal: the unknown option behind the value
                // would give status 2 as well.
                EXPECT_NE(beyond.err.find(option + ": '" + outside + "'"), std::string::npos)
                    << outside << " is not refused: " << beyond.err;
            }
        }
        ++checked;
    }
    // Every typed option of the five commands.
    EXPECT_GE(checked, 25);
    // The one range of replay's input format: OFFSET_S.
    ToolRun const help = runTool({"replay", "--help"});
    // This range stands in the text on the input format and not on an option's line, so the
    // pattern above does not find it and it is tried through a file.
    EXPECT_NE(help.out.find("(OFFSET_S: 0 to 65535 seconds)"), std::string::npos);
    // The last value is the next double above 65535, where doubles lie 2^-37 (about 7.3e-12)
    // apart. A check made after rounding to an integer would let it in.
    for (auto const& [offset, ok] : std::vector<std::pair<std::string, bool>>{
             {"0", true}, {"65535", true}, {"-1", false}, {"65536", false}, {"65535.000000000007", false}}) {
        SCOPED_TRACE(offset);
        std::string const in = file("offset.csv", "event,a,b,c,d,e\ntimeprops,1,1," + offset + "\n");
        ToolRun const run = runTool({"replay", in});
        EXPECT_EQ(run.status, ok ? 0 : 2) << run.err;
    }
}

TEST_F(ToolTest, VersionNamesTheToolAndTheLoadedLibrary)
{
    // The library's real file name carries its version (libHorvane.so.X.Y.Z).
    std::string const library = HORVANE_LIBRARY_FILE;
    // Takes what follows ".so.", so libHorvane.so.1.2.3 gives 1.2.3. The macro must name the
    // versioned file: without ".so." the sum wraps round to 3 and the text cut out is no version.
    std::string const libraryVersion = library.substr(library.rfind(".so.") + 4);
    for (char const* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        ToolRun const run = runTool({flag});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> const out = lines(run.out);
        // Fatal, because the lines below index both entries.
        ASSERT_EQ(out.size(), 2u) << run.out;
        EXPECT_EQ(out[0], "horvane " HORVANE_VERSION);
        // The " (" after the version makes the match exact at its end: 1.2.3 does not pass for
        // 1.2.30.
        EXPECT_EQ(out[1].rfind("libHorvane " + libraryVersion + " (", 0), 0u) << out[1];
    }
    ToolRun const missing =
        runTool({"--version"}, RunOptions().withEnv({"HORVANE_LIBRARY=/nonexistent/libHorvane.so"}));
    // A library that cannot be loaded is an error even here, but the tool's own version is still
    // printed first, unlike the bad input above, which leaves standard output empty.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(lines(missing.out).at(0), "horvane " HORVANE_VERSION);
    EXPECT_NE(missing.err.find("/nonexistent/libHorvane.so"), std::string::npos) << missing.err;
}

// The manual page: `man -l` shows it, and it names every option that any
// command's --help lists.
TEST_F(ToolTest, ManualPageShowsAndNamesEveryOption)
{
    // The page is searched as roff source, not as man shows it, so the names looked for need
    // roff's spelling.
    std::string const page = readFile(HORVANE_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << HORVANE_MAN_PAGE;
    for (char const* command : {"live", "simulate", "replay", "inspect", "ptp4l", "now"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(page.find(std::string(".SS ") + command), std::string::npos) << "a section for the command";
        ToolRun const help = runTool({command, "--help"});
        ASSERT_EQ(help.status, 0);
        for (std::string const& line : lines(help.out)) {
            // Takes options with and without a value, whatever the value is called.
            if (!line.starts_with("  --"))
                continue;
            // roff spells each '-' of "--max-pair-ns" as "\-".
            std::string roff;
            // Cuts the name out of the line: in "  --csv FILE" the next space is at 7, so 5
            // characters from 2 on give "--csv". If no space follows, the length is huge and
            // substr stops at the end of the line.
            for (char const c : line.substr(2, line.find(' ', 2) - 2))
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(roff), std::string::npos) << line;
        }
    }
    for (char const* flag : {"\\-\\-version", "\\-V", "EXIT STATUS", "FILES", "EXAMPLES", "share/horvane/samples"})
        EXPECT_NE(page.find(flag), std::string::npos) << flag;
    // Comes after the checks on the source, so those still run on a machine without man.
    if (std::system("command -v man >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "man is not installed (apt-get install man-db)";
    // The fixed width keeps the layout independent of the terminal. Standard error is merged in so
    // that formatter warnings land in the text checked below, and the quotes keep a path with
    // spaces in one piece.
    std::string const cmd = std::string("MANWIDTH=80 man --warnings -l '") + HORVANE_MAN_PAGE + "' 2>&1";
    std::FILE* shown = popen(cmd.c_str(), "r");
    ASSERT_NE(shown, nullptr);
    std::string text;
    char buf[4096];
    // Reads to the end of the output before pclose, so that man is not cut off while writing. The
    // count is passed to append because fread does not terminate the buffer.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, shown)) > 0;)
        text.append(buf, n);
    // pclose gives the command's wait status, which is 0 just when it exited with 0.
    EXPECT_EQ(pclose(shown), 0) << text;
    EXPECT_NE(text.find("HORVANE(1)"), std::string::npos) << text;
    // The page's own words are in this text too, so the page itself must not contain "warning" in
    // lower case.
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

} // namespace
