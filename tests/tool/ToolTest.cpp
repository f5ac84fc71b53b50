// The built horvane tool, run as a user runs it: replay of the sample file
// against results worked out by hand, every class of bad input, the live
// smoke run, an interrupted run, and the outputs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ToolRun {
    int status = -1; // exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
    long maxRssKiB = 0; // the child's peak resident set
};

// Runs the tool with `args`. `env` adds or replaces "NAME=VALUE" entries.
// `onErr` sees standard error as it grows, with the child's pid. `input`
// (under the 64 KiB a pipe holds) is its standard input. `stdoutPath`, when
// given, is opened as its standard output instead of a pipe. `onStart` gets
// the child's pid once it runs. A child still running after 60 s is killed
// and the test fails.
ToolRun runTool(std::vector<std::string> const& args, std::vector<std::string> const& env = {},
                std::function<void(pid_t, std::string const&)> const& onErr = {}, std::string const& input = {},
                std::string const& stdoutPath = {}, std::function<void(pid_t)> const& onStart = {})
{
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string const entry = *e;
        bool replaced = false;
        for (std::string const& o : env)
            replaced = replaced || entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        if (!replaced)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {HORVANE_TOOL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    ToolRun run;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    if (write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "the input does not fit the pipe";
    close(inPipe[1]);
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        int const outFd = stdoutPath.empty() ? outPipe[1] : open(stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (outFd < 0)
            _exit(126);
        dup2(outFd, STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (onStart)
        onStart(pid);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t const n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
            if (i == 1 && onErr)
                onErr(pid, run.err);
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    run.maxRssKiB = usage.ru_maxrss;
    EXPECT_FALSE(killed) << "the tool ran for more than 60 s";
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::vector<std::string> lines(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> split(std::string const& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');)
        out.push_back(f);
    if (!line.empty() && line.back() == ',')
        out.push_back("");
    return out;
}

std::string summaryOf(std::string const& out)
{
    for (std::string const& l : lines(out))
        if (l.starts_with("summary: "))
            return l;
    return {};
}

std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool haveGnuplot() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

// A full disk in miniature: a tmpfs of `kib` KiB at `folder`, mounted in a
// mount namespace of this test process's own, so that nothing outside sees
// it and it goes away with the process whatever happens. The tool, a
// child, inherits the namespace. Unmounted and removed by the destructor.
class TinyFileSystem {
public:
    TinyFileSystem(std::string folder, unsigned kib) : folder_(std::move(folder))
    {
        if (unshare(CLONE_NEWNS) != 0) {
            skipReason_ = std::string("cannot make a mount namespace (needs root): ") + std::strerror(errno);
            return;
        }
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 || mkdir(folder_.c_str(), 0700) != 0 ||
            mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) != 0) {
            skipReason_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TinyFileSystem()
    {
        // Unmounting drops whatever the file system held.
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
        rmdir(folder_.c_str());
    }
    TinyFileSystem(TinyFileSystem const&) = delete;
    TinyFileSystem& operator=(TinyFileSystem const&) = delete;
    // Empty when mounted; else why not, for GTEST_SKIP.
    std::string const& skipReason() const { return skipReason_; }
    std::string const& folder() const { return folder_; }

private:
    std::string folder_;
    std::string skipReason_;
    bool mounted_ = false;
};

// A folder of this test's own files, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char const* tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/horvane-tooltest-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override
    {
        for (std::string const& f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(std::string const& name, std::string const& content = {})
    {
        std::string const path = dir_ + "/" + name;
        if (!content.empty())
            std::ofstream(path) << content;
        files_.push_back(path);
        return path;
    }
    // The names in `folder`, sorted: what a run left there.
    static std::vector<std::string> listing(std::string const& folder)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string const& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// tools/samples/basic.csv, worked out by hand from the model's rules:
//
// - Local mode answers lastSyncLocalTime − offsetFromSystemTime +
//   trunc(skew·(t − realLastSyncLocalTime)). The handler sets
//   offsetFromSystemTime = lastSyncLocalTime − S and realLastSyncLocalTime = F
//   for the last sample pair (F, S) with both times nonzero, so this is
//   S + trunc(skew·(t − F)). Before any sample, and after a reset, every
//   anchor is 0 and skew 1: the identity.
// - skew = mean(system diffs) / mean(FPGA diffs) over the queued pairs; each
//   mean is an integer, the remainder dropped. A pair is queued when it and
//   its predecessor have nonzero times and both times grew.
// - The current data set, active with both anchors nonzero, answers
//   L − O + trunc(k·(t − R)) (R, L its anchors, O offsetFromHardware, k skew).
// - utcTime(t) = ptpTime(t rounded to 53 bits) − 37e9 with PTP timescale and
//   a valid offset of 37 s.
//
// A = 2^30 = 1073741824. Skews 1 + 2^-n are exact in double and each
// product below is an integer, so the truncation needs no care except on
// line 13.
TEST_F(ToolTest, ReplayOfTheSampleFileGivesTheResultsWorkedOutByHand)
{
    struct Row {
        char const* line;
        char const* query;
        char const* local;
        char const* result;
    };
    Row const rows[] = {
        // No sample yet: identity.
        {"6", "ptptime", "5000", "5000"},
        // (F1, S1) = (A, 1.7e18), skew 1: S1 + (1.5·A − A) = S1 + 2^29.
        {"9", "ptptime", "1610612736", "1700000000536870912"},
        // (F2, S2) = (2A, S1 + A + 2^14): one queued pair, skew = (A + 2^14)/A
        // = 1 + 2^-16. t − F2 = 2^29: S2 + 2^29 + 2^13 = S2 + 536879104.
        {"12", "ptptime", "2684354560", "1700000001610637312"},
        // t − F2 = −1000: −1000·(1 + 2^-16) = −1000.0152…, truncated toward
        // zero to −1000: S2 − 1000.
        {"13", "ptptime", "2147482648", "1700000001073757208"},
        // (F3, S3) = (3A, S2 + A + 3·2^14 + 1): system diffs A + 2^14 and
        // A + 3·2^14 + 1 sum to 2A + 2^16 + 1; the mean drops the 1:
        // A + 2^15, skew 1 + 2^-15. t − F3 = 2^20: S3 + 2^20 + 2^5.
        {"16", "ptptime", "3222274048", "1700000002148597793"},
        // (F4, S4) = (4A, S3 + A − 10 s): the system time fell, no pair is
        // queued, skew stays 1 + 2^-15; the anchor moves: S4 + 2^20 + 2^5.
        {"19", "ptptime", "4296015872", "1699999993222339617"},
        // The zero pair changes no anchor: the same answer.
        {"22", "ptptime", "4296015872", "1699999993222339617"},
        // (F5, S5) = (5A, S4 + A), queued not (its predecessor was zero); the
        // anchor moves: S5 + 2^20 + 2^5.
        {"24", "ptptime", "5369757696", "1699999994296081441"},
        // After the reset: identity.
        {"28", "ptptime", "123456789", "123456789"},
        // (F6, S6) = (6A, 1.70000001e18), skew 1 again: S6 + 1000.
        {"30", "ptptime", "6442451944", "1700000010000001000"},
        // Active but realLastSyncLocalTime 0: the model answers as before.
        {"33", "ptptime", "6442451944", "1700000010000001000"},
        // R = L = A, O = A − 1700000037e9, so L − O = 1700000037e9; k = 1 + 2^-10.
        // t − R = A: A + 2^20 = 1074790400 on top.
        {"36", "ptptime", "2147483648", "1700000038074790400"},
        // Less 37 s.
        {"39", "utctime", "2147483648", "1700000001074790400"},
        // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2 and rounds to the
        // even 2^53. (2^53 − A)·(1 + 2^-10) = 2^53 − 2^30 + 2^43 − 2^20 =
        // 9015994272972800, on 1700000037e9, less 37 s.
        {"40", "utctime", "9007199254740993", "1709015994272972800"},
        // Not the PTP timescale: no offset.
        {"43", "utctime", "2147483648", "1700000038074790400"},
        // The offset not valid: no offset.
        {"45", "utctime", "2147483648", "1700000038074790400"},
        // The current data set off: the model's S6 + 1000 again.
        {"48", "ptptime", "6442451944", "1700000010000001000"},
    };
    std::string const csv = file("replay.csv");
    ToolRun const run = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", csv});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> const out = lines(run.out);
    ASSERT_EQ(out.size(), std::size(rows) + 1) << run.out;
    EXPECT_EQ(out[0], "line,query,local_ns,result_ns");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Row const& r = rows[i];
        SCOPED_TRACE(std::string("line ") + r.line);
        EXPECT_EQ(out[i + 1], std::string(r.line) + "," + r.query + "," + r.local + "," + r.result);
    }

    // The per-sample file: error_ns is the model's ptpTime of the sample's
    // FPGA time, taken just before the sample, minus its system time.
    struct SampleRow {
        char const* skew;
        char const* error;
    };
    SampleRow const samples[] = {
        {"1", ""},                            // no earlier sample
        {"1.0000152587890625", "-16384"},     // S1 + A − S2 = −2^14
        {"1.000030517578125", "-32769"},      // S2 + A + 2^14 − S3 = −(2^15 + 1)
        {"1.000030517578125", "10000032768"}, // S3 + A + 2^15 − S4 = 10 s + 2^15
        {"1.000030517578125", ""},            // a zero pair: no prediction
        {"1.000030517578125", "32768"},       // from (F4, S4): S4 + A + 2^15 − S5
        {"1", ""},                            // the first after the reset
    };
    std::vector<std::string> const rowsOut = lines(readFile(csv));
    ASSERT_EQ(rowsOut.size(), std::size(samples) + 1);
    EXPECT_TRUE(rowsOut[0].starts_with("sample,time_s,fpga_ns,system_ns,skew,"));
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        std::vector<std::string> const f = split(rowsOut[i + 1]);
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[4], samples[i].skew);
        EXPECT_EQ(f[9], samples[i].error);
    }

    // The same with --out: the same bytes, in the file; and from standard input.
    std::string const outFile = file("results.csv");
    ToolRun const again = runTool({"replay", "--out", outFile, HORVANE_SAMPLES_DIR "/basic.csv"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(readFile(outFile), run.out);
    ToolRun const piped = runTool({"replay", "-"}, {}, {}, readFile(HORVANE_SAMPLES_DIR "/basic.csv"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, run.out);
}

TEST_F(ToolTest, BadInputGivesExitCode2AndNamesTheProblem)
{
    std::string const noHeader = file("noheader.csv", "# a comment\nsample,1,2\n");
    std::string const fieldCount = file("fields.csv", "event,a,b,c,d,e\n\nsample,1\n");
    std::string const notNumber = file("number.csv", "event,a,b,c,d,e\nsample,1,2\nsample,1,abc\n");
    std::string const badEvent = file("event.csv", "event,a,b,c,d,e\nsamples,1,2\n");
    std::string const badFlag = file("flag.csv", "event,a,b,c,d,e\nptptime,5\nconfig,2\n");
    std::string const empty = file("empty.csv", "# nothing\n");
    std::string const longLine = file("long.csv", "event,a,b,c,d,e\n#" + std::string(4096, 'x') + "\n");
    std::string const controls =
        file("controls.csv", "event,a,b,c,d,e\nsample,1,\x1b[2J\x1b]0;owned\x07" + std::string(200, '9') + "\n");
    std::string const badHeader = file("header.csv", "\x1b[31mevent\n");
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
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
        ToolRun const run = runTool(row.args, row.env);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        // Nothing half done on standard output.
        EXPECT_EQ(run.out, "");
        // No control character of the input reaches the terminal.
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
        EXPECT_LT(run.err.size(), 1000u);
    }
}

TEST_F(ToolTest, TraceSwitchesTheLevelsOfTheHorvaneHandle)
{
    std::string const input = "event,a,b,c,d,e\nsample,1000,2000\nptptime,1500\n";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        bool level1; // ptpTime's values
        bool level8; // entry to an operation
    };
    Row const rows[] = {
        {"off by default", {"replay", "-"}, false, false},
        {"one level", {"replay", "-", "--trace", "1"}, true, false},
        {"a list", {"replay", "-", "--trace", "1,8"}, true, true},
        {"a range", {"replay", "-", "--trace=0-8"}, true, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const run = runTool(row.args, {}, {}, input);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find(" Horvane 1 /src/Ptp/Horvane:") != std::string::npos, row.level1) << run.err;
        EXPECT_EQ(run.err.find(" Horvane 8 /src/Ptp/Horvane:") != std::string::npos, row.level8) << run.err;
        // Traces go to standard error only: the results stay as they are.
        EXPECT_EQ(run.out, "line,query,local_ns,result_ns\n3,ptptime,1500,2500\n");
    }
}

TEST_F(ToolTest, HelpNamesEveryCommandAndEachValuesUnit)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> contains;
    };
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

TEST_F(ToolTest, LiveSmokeRunEndsWithItsSummary)
{
    ToolRun const run = runTool({"live", "--duration", "1", "--rate", "20"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const summary = summaryOf(run.out);
    ASSERT_FALSE(summary.empty()) << run.out;
    for (char const* key :
         {"samples=", "skew_ppm=", "err_median_ns=", "err_p99_ns=", "err_max_ns=", "dropped=", "pair_median_ns=",
          "pair_max_ns=", "floor_median_ns=", "floor_p99_ns=", "err_floor_median_ratio=", "err_floor_p99_ratio=",
          "read_floor_median_ns=", "read_floor_p99_ns="})
        EXPECT_NE(summary.find(key), std::string::npos) << key;
}

// The read floor, measured in the same run: both keys, as whole
// nanoseconds, the median at most the p99, which two pairs of at most
// --max-pair-ns (default 1000 ns) each cannot exceed.
TEST_F(ToolTest, LiveSummaryGivesTheClockReadFloor)
{
    ToolRun const run = runTool({"live", "--duration", "1", "--rate", "50"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const summary = summaryOf(run.out);
    auto const value = [&](std::string const& key) -> long long {
        std::size_t const at = summary.find(" " + key + "=");
        if (at == std::string::npos)
            return -1;
        return std::stoll(summary.substr(at + key.size() + 2));
    };
    long long const median = value("read_floor_median_ns");
    long long const p99 = value("read_floor_p99_ns");
    ASSERT_GE(median, 0) << summary;
    EXPECT_LE(median, p99) << summary;
    EXPECT_LE(p99, 1000) << summary;
    // The model's floor: whole nanoseconds, the median at most the p99.
    long long const modelMedian = value("floor_median_ns");
    ASSERT_GE(modelMedian, 0) << summary;
    EXPECT_LE(modelMedian, value("floor_p99_ns")) << summary;
}

TEST_F(ToolTest, InterruptedRunStillPrintsItsSummaryAndWritesItsFile)
{
    std::string const csv = file("live.csv");
    bool sent = false;
    // The first progress line (after 1 s) shows the run under way.
    ToolRun const run =
        runTool({"live", "--duration", "30", "--rate", "20", "--csv", csv}, {}, [&](pid_t pid, std::string const& err) {
            if (!sent && err.find("progress:") != std::string::npos) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << run.err;
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_FALSE(summaryOf(run.out).empty()) << run.out;
    EXPECT_GE(lines(readFile(csv)).size(), 2u) << "header and at least one sample";
}

TEST_F(ToolTest, SimulateIsDeterministicAndWritesOneRowPerSample)
{
    std::string const csv = file("sim.csv");
    std::vector<std::string> const args = {
        "simulate", "--drift-ppm", "50", "--master-offset-ns", "37000000000", "--utc-offset",
        "37",       "--seed",      "5",  "--duration",         "60",          "--csv",
        csv};
    ToolRun const first = runTool(args);
    ASSERT_EQ(first.status, 0) << first.err;
    std::string const summary = summaryOf(first.out);
    for (char const* key : {"samples=480 ", "true_skew_ppm=-49.9975 ",
                            "master_err_median_ns=", "utc_err_max_ns=", "noise_rms_ns=", "discrepancy_raised=960"})
        EXPECT_NE(summary.find(key), std::string::npos) << key << " in " << summary;
    EXPECT_EQ(lines(readFile(csv)).size(), 481u);
    EXPECT_NE(first.err.find("log: warning PTP_TIME_DISCREPANCY"), std::string::npos) << "the log sink's lines";

    ToolRun const second = runTool(args);
    EXPECT_EQ(second.out, first.out);
}

TEST_F(ToolTest, InspectShowsEveryAttributeThroughTheModuleRecord)
{
    // 20 s at 8 Hz: 160 pairs, 159 skew samples, so both windows are full.
    ToolRun const run = runTool({"inspect", "--duration", "20", "--rate", "8", "--drift-ppm", "50"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Horvane::HorvaneSm (module Horvane), 22 attributes"), std::string::npos) << run.out;
    for (char const* name : {"hwTime",
                             "status",
                             "config",
                             "handleFpgaAndSystemTime",
                             "recentSkewNumerator",
                             "recentSkewDenominator",
                             "fpgaTime",
                             "systemTime",
                             "formerFpgaTime",
                             "formerSystemTime",
                             "lastSyncLocalTime",
                             "realLastSyncLocalTime",
                             "offsetFromSystemTime",
                             "skewNumerator",
                             "skewDenominator",
                             "skew",
                             "calculateSkewAndUpdateSyncTime",
                             "ptpTime",
                             "utcTime",
                             "handleSyncFromSystemTime",
                             "initialized",
                             "handleInitialized"})
        EXPECT_NE(run.out.find(std::string(" ") + name + " "), std::string::npos) << name;
    EXPECT_NE(run.out.find("128 entries, version "), std::string::npos);
    EXPECT_NE(run.out.find("U64(U64 localTime)"), std::string::npos) << "operations show their arguments";
    EXPECT_NE(run.out.find("Ptp::HwTime at 0x"), std::string::npos) << "records read back as objects";
    // The queue listings: 128 entries each, four to a line, the oldest
    // (index 31: 159 samples, 31 of them gone) first.
    std::size_t const listing = run.out.find("recentSkewNumerator, front to back");
    ASSERT_NE(listing, std::string::npos);
    EXPECT_NE(run.out.find("        31: ", listing), std::string::npos);
    EXPECT_EQ(run.out.find("        30: ", listing), std::string::npos);
}

TEST_F(ToolTest, PlotIsDrawnByGnuplot)
{
    if (!haveGnuplot())
        GTEST_SKIP() << "gnuplot is not installed (apt-get install gnuplot-nox)";
    std::string const svg = file("plot.svg");
    ToolRun const run = runTool({"simulate", "--duration", "20", "--step", "0.001@10", "--plot", svg});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const text = readFile(svg);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("prediction error (ns)"), std::string::npos);
    EXPECT_NE(text.find("skew (ppm)"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos) << "the whole picture";
    EXPECT_NE(run.err.find("horvane simulate: plot written to " + svg + "\n"), std::string::npos) << run.err;
}

// A run that fails before it starts touches no output: every path is
// checked, and each output goes to a temporary file beside its target,
// before the first sample.
TEST_F(ToolTest, ABadPathFailsBeforeTheRunAndTouchesNoOtherOutput)
{
    std::string const keepCsv = file("keep.csv", "old csv\n");
    std::string const keepSvg = file("keep.svg", "old svg\n");
    std::string const keepOut = file("keep.out", "old results\n");
    struct Row {
        char const* name;
        std::vector<std::string> args;
        bool plot; // --plot fails without gnuplot for that reason alone
        char const* message;
    };
    Row const rows[] = {
        {"plot path in a missing folder",
         {"simulate", "--duration", "2", "--csv", keepCsv, "--plot", "/nonexistent/x.svg"},
         true,
         "--plot: cannot write '/nonexistent/x.svg'"},
        {"CSV path in a missing folder",
         {"simulate", "--duration", "2", "--plot", keepSvg, "--csv", "/nonexistent/x.csv"},
         true,
         "--csv: cannot write '/nonexistent/x.csv'"},
        {"replay results path in a missing folder",
         {"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", keepCsv, "--out", "/nonexistent/x.out"},
         false,
         "--out: cannot write '/nonexistent/x.out'"},
        {"replay file missing", {"replay", "/nonexistent/in.csv", "--out", keepOut}, false, "cannot read"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.plot && !haveGnuplot())
            continue;
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(keepCsv), "old csv\n");
        EXPECT_EQ(readFile(keepSvg), "old svg\n");
        EXPECT_EQ(readFile(keepOut), "old results\n");
        // No temporary file left behind.
        EXPECT_EQ(listing(dir()), (std::vector<std::string>{"keep.csv", "keep.out", "keep.svg"}));
    }
}

// Two outputs of one command that are one file, under any of its names,
// are refused before the run: exit 2 naming both options, and the old file
// as it was, with nothing beside it. One file: the same path, a hard link,
// a symbolic link (relative, as `ln -s` makes it), a "./" in the path.
TEST_F(ToolTest, TwoOutputsOfOneFileAreRefusedBeforeAnyFileIsTouched)
{
    std::string const old = file("old.svg", "old\n");
    std::string const hard = file("hard.svg");
    std::string const sym = file("sym.svg");
    ASSERT_EQ(link(old.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink("old.svg", sym.c_str()), 0);
    std::string const dotted = dir() + "/./old.svg";
    std::string const input = file("in.csv", readFile(HORVANE_SAMPLES_DIR "/basic.csv"));
    std::string const inputLink = file("in-link.csv");
    ASSERT_EQ(symlink("in.csv", inputLink.c_str()), 0);
    std::string const basic = HORVANE_SAMPLES_DIR "/basic.csv";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::string message;
    };
    auto const both = [](char const* a, std::string const& pa, char const* b, std::string const& pb) {
        return std::string(a) + " '" + pa + "' and " + b + " '" + pb + "' are the same file";
    };
    Row const rows[] = {
        {"simulate, same path", {"simulate", "--csv", old, "--plot", old}, both("--csv", old, "--plot", old)},
        {"simulate, hard link", {"simulate", "--csv", hard, "--plot", old}, both("--csv", hard, "--plot", old)},
        {"simulate, symbolic link", {"simulate", "--plot", sym, "--csv", old}, both("--csv", old, "--plot", sym)},
        {"simulate, ./ in the path",
         {"simulate", "--csv", dotted, "--plot", old},
         both("--csv", dotted, "--plot", old)},
        {"live, symbolic link and hard link",
         {"live", "--csv", sym, "--plot", hard},
         both("--csv", sym, "--plot", hard)},
        {"replay, same path", {"replay", basic, "--out", old, "--csv", old}, both("--out", old, "--csv", old)},
        {"replay, hard link", {"replay", basic, "--out", hard, "--csv", old}, both("--out", hard, "--csv", old)},
        {"replay, symbolic link", {"replay", basic, "--out", old, "--plot", sym}, both("--out", old, "--plot", sym)},
        {"replay, ./ in the path",
         {"replay", basic, "--csv", dotted, "--out", sym},
         both("--out", sym, "--csv", dotted)},
        {"replay, results over the input",
         {"replay", input, "--out", inputLink},
         both("FILE", input, "--out", inputLink)},
        {"ptp4l, same path", {"ptp4l", "--csv", old, "--metrics", old}, both("--csv", old, "--metrics", old)},
        {"ptp4l, ./ in the path",
         {"ptp4l", "--metrics", dotted, "--csv", old},
         both("--csv", old, "--metrics", dotted)},
        {"ptp4l, hard link", {"ptp4l", "--plot", hard, "--metrics", sym}, both("--plot", hard, "--metrics", sym)},
        {"ptp4l, recording and CSV", {"ptp4l", "--record", sym, "--csv", old}, both("--csv", old, "--record", sym)},
        {"ptp4l, CSV over the replayed recording",
         {"ptp4l", "--replay", input, "--csv", inputLink},
         both("--replay", input, "--csv", inputLink)},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(old), "old\n");
        EXPECT_EQ(readFile(input), readFile(basic));
        struct stat st = {};
        EXPECT_TRUE(lstat(sym.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(listing(dir()),
                  (std::vector<std::string>{"hard.svg", "in-link.csv", "in.csv", "old.svg", "sym.svg"}));
    }
    // Two names of standard output.
    ToolRun const run = runTool({"replay", basic, "--out", "-", "--csv", "-"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--csv -: standard output carries the results"), std::string::npos) << run.err;
    // Distinct files are fine, and so is a device named twice.
    std::string const other = file("other.csv");
    ToolRun const fine = runTool({"replay", basic, "--out", "/dev/null", "--csv", "/dev/null"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    ToolRun const distinct = runTool({"replay", basic, "--out", other, "--csv", dir() + "/other2.csv"});
    file("other2.csv");
    EXPECT_EQ(distinct.status, 0) << distinct.err;
    EXPECT_EQ(readFile(old), "old\n");
}

// A symbolic link loop or a chain that ends at a missing file is never
// replaced by a regular file: the run fails with the path and the reason.
TEST_F(ToolTest, ASymbolicLinkLoopOrDanglingChainFailsWithTheReason)
{
    std::string const loopA = file("loop-a.csv");
    std::string const loopB = file("loop-b.csv");
    std::string const self = file("self.csv");
    std::string const dangling = file("dangling.csv");
    std::string const chain = file("chain.csv");
    ASSERT_EQ(symlink("loop-b.csv", loopA.c_str()), 0);
    ASSERT_EQ(symlink("loop-a.csv", loopB.c_str()), 0);
    ASSERT_EQ(symlink("self.csv", self.c_str()), 0);
    ASSERT_EQ(symlink("missing.csv", dangling.c_str()), 0);
    ASSERT_EQ(symlink("dangling.csv", chain.c_str()), 0);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    std::string const basic = HORVANE_SAMPLES_DIR "/basic.csv";
    Row const rows[] = {
        {{"simulate", "--csv", loopA}, "--csv: cannot write '" + loopA + "': a loop of symbolic links"},
        {{"replay", basic, "--out", self}, "--out: cannot write '" + self + "': a loop of symbolic links"},
        {{"ptp4l", "--metrics", loopB}, "--metrics: cannot write '" + loopB + "': a loop of symbolic links"},
        {{"simulate", "--csv", dangling},
         "--csv: cannot write '" + dangling + "': a symbolic link to '" + dir() +
             "/missing.csv', which does not exist"},
        {{"live", "--csv", chain},
         "--csv: cannot write '" + chain + "': a symbolic link to '" + dir() + "/missing.csv', which does not exist"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        bool const loop = row.message.find("loop") != std::string::npos;
        EXPECT_NE(run.err.find(loop ? "(ELOOP)" : "(ENOENT)"), std::string::npos) << run.err;
        for (std::string const& l : {loopA, loopB, self, dangling, chain}) {
            struct stat st = {};
            EXPECT_TRUE(lstat(l.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << l << " stays a link";
        }
        EXPECT_EQ(listing(dir()),
                  (std::vector<std::string>{"chain.csv", "dangling.csv", "loop-a.csv", "loop-b.csv", "self.csv"}));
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
    for (char const* command : {"live", "simulate", "replay", "inspect", "ptp4l"}) {
        ToolRun const help = runTool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        for (std::string const& line : lines(help.out)) {
            std::smatch m;
            if (!std::regex_search(line, m, pattern))
                continue;
            HelpLine h{command, {}};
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
    int checked = 0;
    for (HelpLine const& h : helpLinesMatching(std::regex(R"(^  (--[a-z0-9-]+) (FILE|PATH|DEVICE) )"))) {
        std::string const& option = h.groups[1];
        SCOPED_TRACE(h.command + " " + option);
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
    std::vector<std::string> out;
    double const v = std::strtod(end.c_str(), nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", std::nextafter(v, above ? HUGE_VAL : -HUGE_VAL));
    out.emplace_back(text);
    bool const plainDigits = end.find_first_not_of("-0123456789") == std::string::npos;
    if (plainDigits) {
        // One more or less, digit by digit (the ends may be 2^64 - 1).
        bool const negative = end.front() == '-';
        std::string digits = negative ? end.substr(1) : end;
        bool const grow = above != negative; // away from zero
        if (!grow && digits == "0") {
            out.emplace_back(above ? "1" : "-1");
            return out;
        }
        int i = static_cast<int>(digits.size()) - 1;
        for (; i >= 0; --i) {
            char& d = digits[static_cast<std::size_t>(i)];
            if (grow ? d != '9' : d != '0') {
                d = static_cast<char>(d + (grow ? 1 : -1));
                break;
            }
            d = grow ? '0' : '9';
        }
        if (i < 0)
            digits.insert(digits.begin(), '1');
        if (digits.size() > 1 && digits.front() == '0')
            digits.erase(0, 1);
        out.push_back((negative && digits != "0" ? "-" : "") + digits);
    } else if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        std::snprintf(text, sizeof text, "%.0f", v + (above ? 1 : -1));
        out.emplace_back(text);
    }
    return out;
}

TEST_F(ToolTest, EveryRangeInTheHelpIsTheRangeTheOptionAccepts)
{
    std::regex const range(
        R"(^  (--[a-z0-9-]+) \S+ .*\((?:default [^;()]*; )?(-?[0-9][0-9.e+-]*) to (-?[0-9][0-9.e+-]*)(?: [^()]*)?\)$)");
    std::string const stop = "--no-such-option";
    int checked = 0;
    for (HelpLine const& h : helpLinesMatching(range)) {
        std::string const& option = h.groups[1];
        auto const tryValue = [&](std::string const& value) {
            return runTool(commandArgs(h.command, {option, value, stop}));
        };
        for (std::size_t e = 2; e <= 3; ++e) {
            std::string const& end = h.groups[e];
            SCOPED_TRACE(h.command + " " + option + " " + end);
            ToolRun const at = tryValue(end);
            EXPECT_NE(at.err.find("unknown option '" + stop + "'"), std::string::npos)
                << "the end is refused: " << at.err;
            for (std::string const& outside : justOutside(end, e == 3)) {
                ToolRun const beyond = tryValue(outside);
                EXPECT_EQ(beyond.status, 2);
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
    EXPECT_NE(help.out.find("(OFFSET_S: 0 to 65535 seconds)"), std::string::npos);
    for (auto const& [offset, ok] : std::vector<std::pair<std::string, bool>>{
             {"0", true}, {"65535", true}, {"-1", false}, {"65536", false}, {"65535.000000000007", false}}) {
        SCOPED_TRACE(offset);
        std::string const in = file("offset.csv", "event,a,b,c,d,e\ntimeprops,1,1," + offset + "\n");
        ToolRun const run = runTool({"replay", in});
        EXPECT_EQ(run.status, ok ? 0 : 2) << run.err;
    }
}

// A full file system (a 16 KiB tmpfs): the run fails with exit 1 and a
// message, and the file that was there stays as it was, with no temporary
// file left beside it. Outputs that can still be written are.
TEST_F(ToolTest, AFullFileSystemFailsTheRunAndKeepsTheOldFile)
{
    TinyFileSystem const tiny(dir() + "/tiny", 16);
    if (!tiny.skipReason().empty())
        GTEST_SKIP() << tiny.skipReason();
    std::string const oldCsv = tiny.folder() + "/keep.csv";
    std::string const oldSvg = tiny.folder() + "/keep.svg";
    std::ofstream(oldCsv) << "old csv\n";
    std::ofstream(oldSvg) << "old svg\n";
    std::string const outsideSvg = file("outside.svg", "old outside svg\n");
    // 600 s at 8 Hz: 4800 rows, about 600 KB of CSV and 150 KB of plot data.
    std::vector<std::string> const run600 = {"simulate", "--duration", "600"};
    struct Row {
        char const* name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        bool plot;
        char const* message;
    };
    Row const rows[] = {
        {"CSV onto the full file system", {"--csv", oldCsv}, {}, false, "--csv: writing '"},
        {"plot onto the full file system", {"--plot", oldSvg}, {}, true, "--plot: writing the picture failed"},
        {"plot data in a full TMPDIR",
         {"--plot", outsideSvg},
         {"TMPDIR=" + tiny.folder()},
         true,
         "--plot: cannot keep the data in a temporary file in "},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.plot && !haveGnuplot())
            continue;
        std::vector<std::string> args = run600;
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ToolRun const run = runTool(args, row.env);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        EXPECT_FALSE(summaryOf(run.out).empty()) << "the summary still reaches standard output";
        EXPECT_EQ(readFile(oldCsv), "old csv\n");
        EXPECT_EQ(readFile(oldSvg), "old svg\n");
        EXPECT_EQ(readFile(outsideSvg), "old outside svg\n");
        EXPECT_EQ(listing(tiny.folder()), (std::vector<std::string>{"keep.csv", "keep.svg"}));
    }
}

// A result that does not reach its place is a failure (exit 1, with a
// message), never a success: standard output on /dev/full, a CSV file on
// /dev/full, a plot through a link to /dev/full.
TEST_F(ToolTest, ResultsThatCannotBeWrittenFailTheRun)
{
    std::string const fullLink = file("full.svg");
    ASSERT_EQ(symlink("/dev/full", fullLink.c_str()), 0);
    struct Row {
        char const* name;
        std::vector<std::string> args;
        char const* stdoutPath; // null: a pipe
        char const* message;
    };
    Row const rows[] = {
        {"simulate's summary",
         {"simulate", "--duration", "1"},
         "/dev/full",
         "horvane simulate: writing the summary to standard output failed: No space left on device"},
        {"live's summary",
         {"live", "--duration", "0.2", "--rate", "20"},
         "/dev/full",
         "horvane live: writing the summary to standard output failed: No space left on device"},
        {"replay's results",
         {"replay", HORVANE_SAMPLES_DIR "/basic.csv"},
         "/dev/full",
         "horvane replay: the results: writing to standard output failed"},
        {"inspect's listing",
         {"inspect", "--duration", "1"},
         "/dev/full",
         "horvane inspect: writing to standard output failed: No space left on device"},
        {"help", {"--help"}, "/dev/full", "horvane: writing to standard output failed"},
        {"a command's help",
         {"simulate", "--help"},
         "/dev/full",
         "horvane simulate: writing to standard output failed"},
        {"version", {"--version"}, "/dev/full", "horvane: writing to standard output failed"},
        {"CSV file on /dev/full",
         {"simulate", "--duration", "1", "--csv", "/dev/full"},
         nullptr,
         "--csv: writing '/dev/full' failed (write): No space left on device"},
        {"CSV to standard output on /dev/full",
         {"simulate", "--duration", "1", "--csv", "-"},
         "/dev/full",
         "--csv: writing to standard output failed"},
        {"plot through a link to /dev/full",
         {"simulate", "--duration", "1", "--plot", fullLink},
         nullptr,
         "--plot: writing the picture failed: No space left on device"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name).find("plot") != std::string::npos && !haveGnuplot())
            continue;
        ToolRun const run = runTool(row.args, {}, {}, {}, row.stdoutPath ? row.stdoutPath : "");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
    struct stat st = {};
    ASSERT_EQ(lstat(fullLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
}

TEST_F(ToolTest, CsvDashWritesTheRowsToStandardOutput)
{
    ToolRun const run = runTool({"simulate", "--duration", "1", "--csv", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> const out = lines(run.out);
    ASSERT_EQ(out.size(), 9u) << "the header and 8 rows, nothing else: " << run.out;
    EXPECT_EQ(out[0].rfind("sample,time_s,fpga_ns,", 0), 0u);
    EXPECT_EQ(out[1].rfind("0,0.000000000,", 0), 0u);
    EXPECT_EQ(out[8].rfind("7,0.875000000,", 0), 0u);
    EXPECT_NE(run.err.find("summary: samples=8 "), std::string::npos) << "the summary moves to standard error";
    EXPECT_NE(access("-", F_OK), 0) << "no file named '-'";
    // /dev/stdout into a pipe: a link of /proc whose text names no file,
    // written where the kernel resolves it.
    ToolRun const devStdout = runTool({"simulate", "--duration", "1", "--csv", "/dev/stdout"});
    ASSERT_EQ(devStdout.status, 0) << devStdout.err;
    EXPECT_NE(devStdout.out.find("\nsample,time_s,fpga_ns,"), std::string::npos) << devStdout.out;
    EXPECT_NE(devStdout.out.find("\n7,0.875000000,"), std::string::npos) << devStdout.out;

    // replay: the results and the rows cannot share standard output.
    ToolRun const clash = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-"});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("--csv -: standard output carries the results; give --out FILE"), std::string::npos)
        << clash.err;
    std::string const results = file("results.csv");
    ToolRun const apart = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-", "--out", results});
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(lines(apart.out).at(0).rfind("sample,time_s,", 0), 0u);
    EXPECT_EQ(lines(readFile(results)).at(0), "line,query,local_ns,result_ns");
}

// Every command that takes --csv -: standard output parses as one CSV, one
// header and every row as wide as it; banners, progress and the summary go
// to standard error. (ptp4l's: Ptp4lCommandTest.cpp.)
TEST_F(ToolTest, CsvDashCarriesOnlyTheCsvForEveryCommand)
{
    std::string const results = file("results.csv");
    std::vector<std::vector<std::string>> const runs = {
        {"simulate", "--duration", "1", "--csv", "-"},
        {"live", "--duration", "0.5", "--rate", "8", "--csv", "-"},
        {"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-", "--out", results},
    };
    for (std::vector<std::string> const& args : runs) {
        SCOPED_TRACE(args.front());
        ToolRun const run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> const out = lines(run.out);
        ASSERT_GE(out.size(), 2u) << run.out;
        EXPECT_EQ(out[0].rfind("sample,", 0), 0u) << out[0];
        std::size_t const width = static_cast<std::size_t>(std::count(out[0].begin(), out[0].end(), ',')) + 1;
        for (std::string const& row : out)
            EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')) + 1, width) << row;
        if (args.front() != "replay") { // replay prints no summary
            EXPECT_NE(run.err.find("summary: "), std::string::npos) << run.err;
        }
    }
}

TEST_F(ToolTest, VersionNamesTheToolAndTheLoadedLibrary)
{
    // The library's real file name carries its version (libHorvane.so.X.Y.Z).
    std::string const library = HORVANE_LIBRARY_FILE;
    std::string const libraryVersion = library.substr(library.rfind(".so.") + 4);
    for (char const* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        ToolRun const run = runTool({flag});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> const out = lines(run.out);
        ASSERT_EQ(out.size(), 2u) << run.out;
        EXPECT_EQ(out[0], "horvane " HORVANE_VERSION);
        EXPECT_EQ(out[1].rfind("libHorvane " + libraryVersion + " (", 0), 0u) << out[1];
    }
    ToolRun const missing = runTool({"--version"}, {"HORVANE_LIBRARY=/nonexistent/libHorvane.so"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(lines(missing.out).at(0), "horvane " HORVANE_VERSION);
    EXPECT_NE(missing.err.find("/nonexistent/libHorvane.so"), std::string::npos) << missing.err;
}

// A FIFO whose writer never closes it: the first SIGINT ends the read, and
// the run, with 130 and nothing replayed.
TEST_F(ToolTest, ReplayStopsOnSigintWhileReading)
{
    std::string const fifo = file("input.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write, so that opening does not wait for a reader and the FIFO
    // never sees its writer go.
    int const writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string const header = "event,a,b,c,d,e\nsample,1000,2000\n";
    ASSERT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    auto const sent = std::make_shared<bool>(false);
    ToolRun const run = runTool({"replay", fifo}, {}, {}, {}, {}, [&](pid_t pid) {
        // Once the tool has taken what was written, it waits for more.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int pending = 1;
        while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(ioctl(writer, FIONREAD, &pending), 0);
            usleep(10'000);
        }
        usleep(100'000);
        kill(pid, SIGINT);
        *sent = true;
    });
    close(writer);
    ASSERT_TRUE(*sent);
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    EXPECT_NE(run.err.find("horvane replay: interrupted by Interrupt while reading " + fifo + "; nothing was replayed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

// The events of a 32 MB replay file are held in less than its size again
// (the file's text is not kept). Skipped under the sanitizers, whose own
// bookkeeping dwarfs this.
TEST_F(ToolTest, ReplayHoldsLessThanTwiceItsInput)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' memory overhead hides the tool's own";
#endif
    std::string const big = file("big.csv");
    {
        std::ofstream out(big);
        out << "event,a,b,c,d,e\n";
        // 41-byte sample lines, a query every 16th.
        for (unsigned long long i = 0; i < 800'000; ++i) {
            out << "sample," << 1'000'000'000'000ull + i * 125'000'000ull << ","
                << 1'704'067'200'000'000'000ull + i * 125'000'000ull << "\n";
            if (i % 16 == 0)
                out << "ptptime," << 1'000'000'000'000ull + i * 125'000'000ull + 1000 << "\n";
        }
    }
    struct stat st = {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 32'000'000);
    ToolRun const small = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--out", "/dev/null"});
    ASSERT_EQ(small.status, 0) << small.err;
    ToolRun const large = runTool({"replay", big, "--out", "/dev/null"});
    ASSERT_EQ(large.status, 0) << large.err;
    long const grownKiB = large.maxRssKiB - small.maxRssKiB;
    EXPECT_LT(grownKiB * 1024, 2 * st.st_size)
        << "peak resident set grew by " << grownKiB << " KiB for a " << st.st_size / 1024 << " KiB file";
}

// At 0.01 Hz the query halfway to the next sample lies 50 s out; a 1 s run
// must not wait for it.
TEST_F(ToolTest, LiveEndsWhenItsDurationIsOver)
{
    auto const start = std::chrono::steady_clock::now();
    ToolRun const run = runTool({"live", "--rate", "0.01", "--duration", "1"});
    double const tookS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(summaryOf(run.out).find("samples=1 "), std::string::npos) << run.out;
    EXPECT_GE(tookS, 1.0) << "the run lasts its duration";
    EXPECT_LT(tookS, 10.0) << "and ends then, not at the next query";
}

// The manual page: `man -l` shows it, and it names every option that any
// command's --help lists.
TEST_F(ToolTest, ManualPageShowsAndNamesEveryOption)
{
    std::string const page = readFile(HORVANE_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << HORVANE_MAN_PAGE;
    for (char const* command : {"live", "simulate", "replay", "inspect", "ptp4l", "now"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(page.find(std::string(".SS ") + command), std::string::npos) << "a section for the command";
        ToolRun const help = runTool({command, "--help"});
        ASSERT_EQ(help.status, 0);
        for (std::string const& line : lines(help.out)) {
            if (!line.starts_with("  --"))
                continue;
            // roff spells each '-' of "--max-pair-ns" as "\-".
            std::string roff;
            for (char const c : line.substr(2, line.find(' ', 2) - 2))
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(roff), std::string::npos) << line;
        }
    }
    for (char const* flag : {"\\-\\-version", "\\-V", "EXIT STATUS", "FILES", "EXAMPLES", "share/horvane/samples"})
        EXPECT_NE(page.find(flag), std::string::npos) << flag;
    if (std::system("command -v man >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "man is not installed (apt-get install man-db)";
    std::string const cmd = std::string("MANWIDTH=80 man --warnings -l '") + HORVANE_MAN_PAGE + "' 2>&1";
    std::FILE* shown = popen(cmd.c_str(), "r");
    ASSERT_NE(shown, nullptr);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, shown)) > 0;)
        text.append(buf, n);
    EXPECT_EQ(pclose(shown), 0) << text;
    EXPECT_NE(text.find("HORVANE(1)"), std::string::npos) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

} // namespace
