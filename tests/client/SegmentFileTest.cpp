// The segment as files and processes see it: the writer's refusals and the
// file it makes, the reader's refusals, a writer stopped, killed and
// restarted under a reader, a segment scribbled on by another process, and
// a reader without privileges.
#include "TempDir.h"
#include "ToolRun.h"
#include "errors/Errors.h"
#include "publish/Segment.h"

#include <horvane/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace HorvaneTool;
using Clock = std::chrono::steady_clock;

// Gives each test a fresh directory, a segment path in it that does not exist until a writer makes
// it, and a list of child processes to clean up. Tests either construct a SegmentFile in this
// process or start the separate writer program, then read through the client library as any reader
// would.
class SegmentFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        ::chmod(dir_.c_str(), 0755); // an unprivileged reader reaches it
        path_ = dir_ + "/clock";
    }
    // SIGKILL also ends a writer left frozen by SIGSTOP, so a test that fails halfway leaves
    // nothing running. The members are destroyed after this, so the children are gone before the
    // directory object is.
    void TearDown() override
    {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Forks and executes the writer with its period in microseconds. A failed exec ends the child
    // with 127 and is not reported here; the test notices when no segment appears in
    // openWhenThere.
    pid_t startWriter(Kel::U64 periodUs)
    {
        pid_t const pid = ::fork();
        if (pid == 0) {
            std::string const period = std::to_string(periodUs);
            ::execl(SEGMENT_WRITER, SEGMENT_WRITER, path_.c_str(), period.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Only the parent gets here, since the child has been replaced or has exited. A test that
        // reaps a writer itself must clear the list, or TearDown would signal a pid the system may
        // have given to another process.
        children_.push_back(pid);
        return pid;
    }
    // Opens the segment once a writer has made it (within 5 s).
    horvane_client* openWhenThere()
    {
        // Tries every 2 ms, because the exec and the file's creation take an unknown time. The
        // caller owns the handle and must close it; null means that the 5 s ran out.
        for (auto const end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
            int e = 0;
            if (horvane_client* c = horvane_client_open(path_.c_str(), &e))
                return c;
            ::usleep(2000);
        }
        return nullptr;
    }
    // Reads until `pred` holds (within `limit`); the time it took, or none.
    template <class Pred>
    std::optional<std::chrono::milliseconds> until(horvane_client* c, Pred pred, std::chrono::milliseconds limit)
    {
        auto const start = Clock::now();
        while (Clock::now() - start < limit) {
            horvane_reading r{};
            // A read that returns an error counts as "not yet" and is tried again, so an error
            // that lasts shows up as a timeout. The elapsed time is cut down to whole
            // milliseconds.
            if (horvane_client_now(c, &r) == 0 && pred(r))
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            ::usleep(500);
        }
        return std::nullopt;
    }
    HorvaneTest::TempDir tmp_;
    std::string dir_;
    std::string path_;
    // Children started and not yet reaped.
    std::vector<pid_t> children_;
};

bool synchronized(horvane_reading const& r) { return r.status == HORVANE_CLIENT_SYNCHRONIZED; }

// `size` may be smaller than the object behind `data`, which is how the truncated and empty
// segments are made; 0 leaves an empty file.
void writeFile(std::string const& path, void const* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<char const*>(data), static_cast<std::streamsize>(size));
}

TEST_F(SegmentFileTest, WriterMakesTheFileWithItsModeAndRefusesWhatItDoesNotOwn)
{
    {
        // The object holds the path for as long as this block lasts, so the second construction
        // below meets a running writer, while the one after the block meets a stopped one.
        Publish::SegmentFile file(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
        struct stat st {};
        // lstat does not follow links, so the check is about what stands at the path itself.
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_size, HORVANE_SEGMENT_SIZE);
        // A second writer while the first runs.
        EXPECT_THROW(Publish::SegmentFile(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, ""), UsageError);
        // No temporary file left beside it.
        int files = 0;
        for (auto const& entry : std::filesystem::directory_iterator(dir_))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1);
    }
    // A stopped writer's segment is taken over.
    {
        // Opened with another mode on purpose: the file must end with the new writer's 0640, not
        // the 0644 it had before.
        Publish::SegmentFile again(path_, 0640, HORVANE_SEGMENT_CLOCK_REALTIME, "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::string const data = dir_ + "/data";
    writeFile(data, "not a segment at all", 20);
    // The link leads to a stopped segment that this user may take over, as just shown, so only its
    // being a link can be the reason for the refusal.
    std::string const link = dir_ + "/link";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    std::string const fifo = dir_ + "/fifo";
    // An ordinary blocking open of a FIFO waits for the other end, so a writer that opened the
    // path before checking its type could hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (std::string const& p : {data, link, fifo, dir_}) {
        SCOPED_TRACE(p);
        EXPECT_THROW(Publish::SegmentFile(p, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, ""), UsageError);
    }
    std::string text;
    std::ifstream in(data);
    std::getline(in, text);
    EXPECT_EQ(text, "not a segment at all") << "a refused file is left as it was";
    // Only root can give the file away, and root is not stopped by permission bits, so the refusal
    // below must come from a check of the owner.
    if (::geteuid() == 0) {
        // Another user's segment.
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        EXPECT_THROW(Publish::SegmentFile(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, ""), UsageError);
    }
    // Refused are write permission for group or others, an owner who cannot write, trailing text,
    // an empty string and bits above 0777. The accepted "600" shows that the digits are read as
    // octal without a leading zero too.
    for (char const* bad : {"0666", "0622", "0400", "644x", "", "07777"})
        EXPECT_FALSE(Publish::publishModeOf(bad)) << bad;
    EXPECT_EQ(Publish::publishModeOf("0644"), mode_t{0644});
    EXPECT_EQ(Publish::publishModeOf("600"), mode_t{0600});
}

// Two writers started at the same instant on one path: exactly one takes it,
// the other is refused naming the path (the check and the rename are one
// claim, not two steps another writer can pass between). Each round two
// children wait on one pipe, so that they start together.
TEST_F(SegmentFileTest, TwoWritersStartedAtOnceOneTakesThePath)
{
    // A single round could miss the moment when both writers are between check and claim, so the
    // race is run many times.
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // `go` is the starting gate: nothing is written to it, its closing releases the children.
        // `told` carries one letter back from each child.
        int go[2];
        int told[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(told), 0);
        pid_t pids[2];
        for (pid_t& pid : pids) {
            pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                // The child closed its own copy of the write end first. A pipe reports its end
                // only when no process holds that end open, so a copy kept here would leave the
                // read waiting forever.
                char c;
                (void)!::read(go[0], &c, 1); // returns 0 once the parent closes its end
                char verdict = 'x';
                try {
                    Publish::SegmentFile file(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
                    // Reports before pausing, because the winner never gets past the pause. If it
                    // left the block instead, the path would be free again and the other child
                    // could take it too, giving "ww".
                    verdict = 'w';
                    (void)!::write(told[1], &verdict, 1);
                    ::pause(); // holds the segment until killed
                } catch (UsageError const& e) {
                    std::string const what = e.what();
                    // A refusal counts only if it names the path and the running writer; a
                    // UsageError with another text gives 'x' and fails the round.
                    bool const named = what.find(path_) != std::string::npos &&
                                       what.find("another running writer") != std::string::npos;
                    verdict = named ? 'r' : 'x';
                }
                (void)!::write(told[1], &verdict, 1);
                ::_exit(0);
            }
            // Recorded at once, so that TearDown kills both children if an assertion ends the test
            // in the middle of a round.
            children_.push_back(pid);
        }
        ::close(go[0]);
        ::close(told[1]);
        ::close(go[1]); // both start
        std::string verdicts;
        for (auto const end = Clock::now() + std::chrono::seconds(10); verdicts.size() < 2 && Clock::now() < end;) {
            // The 100 ms limit on each wait brings the loop back to its 10 s deadline even when a
            // child never answers.
            pollfd pfd{told[0], POLLIN, 0};
            char c;
            if (::poll(&pfd, 1, 100) == 1 && ::read(told[0], &c, 1) == 1)
                verdicts += c;
        }
        ::close(told[0]);
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        children_.clear();
        // The verdicts arrive in either order, so sorting makes both good outcomes "rw". "ww"
        // would mean two owners and "rr" none.
        std::sort(verdicts.begin(), verdicts.end());
        ASSERT_EQ(verdicts, "rw") << "w: took the path, r: refused naming it";
        ::unlink(path_.c_str());
    }
}

TEST_F(SegmentFileTest, ReaderRefusesWhatIsNotASegment)
{
    {
        // Made and ended at once, which leaves a complete segment marked as stopped; its bytes are
        // the model for the damaged variants below.
        Publish::SegmentFile file(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
    }
    horvane_clock_segment good{};
    {
        std::ifstream in(path_, std::ios::binary);
        in.read(reinterpret_cast<char*>(&good), sizeof good);
    }
    // Writes the first `bytes` bytes of a changed copy to a file of its own and returns the path,
    // so each row differs from a good segment in one respect.
    auto variant = [&](char const* name, auto change, std::size_t bytes) {
        horvane_clock_segment s = good;
        change(s);
        std::string const p = dir_ + "/" + name;
        writeFile(p, &s, bytes);
        return p;
    };
    auto same = [](horvane_clock_segment&) {};
    std::string const link = dir_ + "/link";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    struct Row {
        std::string path;
        int error;
    } const rows[] = {
        {dir_ + "/none", HORVANE_CLIENT_E_OPEN},
        {link, HORVANE_CLIENT_E_NOT_SEGMENT},
        {dir_, HORVANE_CLIENT_E_NOT_SEGMENT},
        {variant("empty", same, 0), HORVANE_CLIENT_E_SIZE},
        {variant("truncated", same, 100), HORVANE_CLIENT_E_SIZE},
        {variant(
             "magic", [](auto& s) { s.magic = 0x1234; }, sizeof good),
         HORVANE_CLIENT_E_NOT_SEGMENT},
        {variant(
             "version", [](auto& s) { s.version = 2; }, sizeof good),
         HORVANE_CLIENT_E_VERSION},
        {variant(
             "size", [](auto& s) { s.size = 128; }, sizeof good),
         HORVANE_CLIENT_E_SIZE},
        {variant(
             "kind", [](auto& s) { s.clock_kind = 9; }, sizeof good),
         HORVANE_CLIENT_E_NOT_SEGMENT},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.path);
        int e = 0;
        horvane_client* c = horvane_client_open(row.path.c_str(), &e);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(e, row.error);
        // Matters when a row wrongly opens: the expectation above does not end the test, so the
        // handle still has to be released.
        horvane_client_close(c);
    }
    // The stopped writer's own segment opens and says so.
    int e = 0;
    // The control for the table: the unchanged file opens, so the refusals above come from what
    // each row changed.
    horvane_client* c = horvane_client_open(path_.c_str(), &e);
    ASSERT_NE(c, nullptr) << horvane_client_error_text(e);
    horvane_reading r{};
    ASSERT_EQ(horvane_client_now(c, &r), 0);
    EXPECT_EQ(r.status, HORVANE_CLIENT_UNKNOWN);
    EXPECT_EQ(r.reason, HORVANE_CLIENT_WRITER_STOPPED);
    horvane_client_close(c);
}

TEST_F(SegmentFileTest, WriterStoppedKilledAndRestartedUnderAReader)
{
    // 20 ms, the same figure that kWithin spells out as milliseconds(20); the two must change
    // together. The limit comes to 20 + 100 + 400 = 520 ms.
    constexpr Kel::U64 kPeriodUs = 20'000;
    constexpr auto kGrace = std::chrono::milliseconds(100);
    // The status must leave synchronized within the writer's interval plus
    // the grace; the rest is this loaded machine's scheduling.
    constexpr auto kWithin = std::chrono::milliseconds(20) + kGrace + std::chrono::milliseconds(400);
    pid_t const first = startWriter(kPeriodUs);
    horvane_client* c = openWhenThere();
    ASSERT_NE(c, nullptr);
    // The grace is passed in nanoseconds, 100'000'000 here. It must be set before the timed waits,
    // since kWithin is worked out from it.
    horvane_client_grace_is(c, std::chrono::nanoseconds(kGrace).count());
    ASSERT_TRUE(until(c, synchronized, std::chrono::seconds(5)));
    horvane_reading r{};
    ASSERT_EQ(horvane_client_now(c, &r), 0);
    // Remembered to tell this writer's segment from its successor's, as both appear under the same
    // path.
    Kel::U64 const generation = r.generation;

    // A frozen writer cannot mark its segment, so the reader has only the age of the last update
    // to go by. That is why the reason must be stale and not stopped.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    auto const stopped = until(
        c, [](auto const& x) { return !synchronized(x); }, std::chrono::seconds(5));
    ASSERT_TRUE(stopped);
    EXPECT_LE(*stopped, kWithin);
    ASSERT_EQ(horvane_client_now(c, &r), 0);
    EXPECT_EQ(r.reason, HORVANE_CLIENT_WRITER_STALE);
    // The thawed writer goes on updating the same segment, so the reader recovers through its
    // existing mapping, without a reopen.
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    ASSERT_TRUE(until(c, synchronized, std::chrono::seconds(5)));

    // SIGKILL leaves no chance to write the stopped mark either, so this case too is found by age
    // and has the same time limit.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ::waitpid(first, nullptr, 0);
    children_.clear();
    auto const killed = until(
        c, [](auto const& x) { return !synchronized(x); }, std::chrono::seconds(5));
    ASSERT_TRUE(killed);
    EXPECT_LE(*killed, kWithin);

    // A new writer: the old mapping stays unknown, a reopen follows it.
    pid_t const second = startWriter(kPeriodUs);
    // The predicate accepts whatever it is given, so this asks only that a read through the old
    // mapping still succeeds after its writer has died.
    ASSERT_TRUE(until(
        c, [](auto const&) { return true; }, std::chrono::milliseconds(1)));
    bool followed = false;
    for (auto const end = Clock::now() + std::chrono::seconds(5); Clock::now() < end && !followed;) {
        // Read before the reopen on each turn, so the first pass checks the mapping of the dead
        // writer.
        ASSERT_EQ(horvane_client_now(c, &r), 0);
        EXPECT_FALSE(synchronized(r) && r.generation == generation) << "a dead writer's segment is synchronized";
        // A reopen can succeed and still land on the dead writer's file if the new one has not
        // replaced it yet. Only a synchronized reading with a different generation counts as
        // having followed.
        if (horvane_client_reopen(c) == 0 && horvane_client_now(c, &r) == 0 && synchronized(r))
            followed = r.generation != generation;
        ::usleep(2000);
    }
    EXPECT_TRUE(followed);

    // SIGTERM: the writer ends as the tool does, and says so at once.
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ::waitpid(second, nullptr, 0);
    children_.clear();
    // One read without waiting: the mark is set on the way out, so the reader need not wait for
    // the interval and the grace to pass, and the reason is stopped rather than stale.
    ASSERT_EQ(horvane_client_now(c, &r), 0);
    EXPECT_EQ(r.status, HORVANE_CLIENT_UNKNOWN);
    EXPECT_EQ(r.reason, HORVANE_CLIENT_WRITER_STOPPED);
    horvane_client_close(c);
}

TEST_F(SegmentFileTest, ASegmentScribbledOnByAnotherProcessNeverCrashesAReader)
{
    {
        Publish::SegmentFile file(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
    }
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    int e = 0;
    // Opened before the scribbling starts, so the opening checks see a good file and the damage
    // reaches a mapping already in use.
    horvane_client* c = horvane_client_open(path_.c_str(), &e);
    ASSERT_NE(c, nullptr);
    pid_t const scribbler = ::fork();
    if (scribbler == 0) {
        int const fd = ::open(path_.c_str(), O_RDWR);
        auto* p = static_cast<unsigned char*>(
            ::mmap(nullptr, HORVANE_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // The fixed seed repeats the same sequence of offsets and values on each run, though how
        // it interleaves with the reads still varies.
        std::mt19937_64 random(42);
        for (auto const end = Clock::now() + std::chrono::seconds(1); Clock::now() < end;) {
            // Mostly the fields after the header, sometimes the header too.
            std::size_t const at =
                random() % 16 == 0 ? random() % HORVANE_SEGMENT_SIZE : 16 + random() % (HORVANE_SEGMENT_SIZE - 16);
            // 15 of 16 writes land past the first 16 bytes. If the header were hit as often as the
            // rest, more reads would end at its checks and fewer would reach the conversion of
            // damaged fields.
            p[at] = static_cast<unsigned char>(random());
        }
        ::_exit(0);
    }
    children_.push_back(scribbler);
    Kel::U64 reads = 0, errors = 0;
    // Runs 200 ms longer than the scribbler's own second, so the reads cover both the changing
    // bytes and the final damaged state.
    for (auto const end = Clock::now() + std::chrono::milliseconds(1200); Clock::now() < end; ++reads) {
        horvane_reading r{};
        int const got = horvane_client_now(c, &r);
        // An error is a proper answer to a damaged segment, so it is counted and not failed. Only
        // a crash or an impossible successful reading breaks the test.
        if (got != 0) {
            ++errors;
            continue;
        }
        // Random fields may give a wrong time but not a reversed interval or a status outside the
        // defined range.
        if (r.has_ptp) {
            EXPECT_LE(r.ptp.earliest_ns, r.ptp.latest_ns);
        }
        EXPECT_GE(r.status, HORVANE_CLIENT_UNKNOWN);
        EXPECT_LE(r.status, HORVANE_CLIENT_SYNCHRONIZED);
    }
    EXPECT_GT(reads, 0u);
    std::printf("scribbled segment: %llu reads, %llu errors\n", static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(errors));
    horvane_client_close(c);
}

// The tool's output of a command line (stdout and stderr) and its exit status.
std::pair<int, std::string> runTool(std::string const& args)
{
    // The line goes through the shell, so the arguments are split at spaces and must not contain
    // characters the shell would interpret. stderr is joined to stdout so that messages and
    // results are searched in one string.
    std::string const cmd = std::string(HORVANE_TOOL) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before pclose, which waits for the process; a tool still
    // writing into a full pipe would otherwise not finish normally.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    int const status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(SegmentFileTest, NowPrintsTheIntervalAndExitsOneWhenNotSynchronized)
{
    // With no file at the path the tool still prints a status and exits with 1, which differs from
    // the 2 that the refused command lines below give.
    auto [missing, missingOut] = runTool("now --publish " + path_);
    EXPECT_EQ(missing, 1);
    EXPECT_NE(missingOut.find("status=unknown"), std::string::npos) << missingOut;
    pid_t const writer = startWriter(10'000);
    horvane_client* c = openWhenThere();
    ASSERT_NE(c, nullptr);
    // Waits through the client first, because the tool's single read could otherwise come before
    // the writer's first synchronized update.
    ASSERT_TRUE(until(c, synchronized, std::chrono::seconds(5)));
    horvane_client_close(c);
    auto [fresh, freshOut] = runTool("now --publish " + path_);
    EXPECT_EQ(fresh, 0) << freshOut;
    // rfind from position 0 can match only at the very start, so this tests that the output begins
    // with the text.
    EXPECT_EQ(freshOut.rfind("status=synchronized ptp_earliest=", 0), 0u) << freshOut;
    EXPECT_NE(freshOut.find(" width_ns="), std::string::npos) << freshOut;
    ASSERT_EQ(::kill(writer, SIGTERM), 0);
    ::waitpid(writer, nullptr, 0);
    children_.clear();
    auto [stopped, stoppedOut] = runTool("now --publish " + path_);
    EXPECT_EQ(stopped, 1);
    EXPECT_NE(stoppedOut.find("status=unknown reason=\"the writer stopped\""), std::string::npos) << stoppedOut;

    // ptp4l --publish refuses before it asks ptp4l anything.
    std::string const link = dir_ + "/link";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    // By now path_ holds a stopped segment that a writer could take over, so each row is refused
    // for its own arguments and not for the state of the path.
    struct Row {
        std::string args;
        char const* message;
    } const rows[] = {
        {"--publish " + link, "is a symbolic link"},
        {"--publish " + dir_, "is not a regular file"},
        {"--publish " + path_ + " --publish-mode 0666", "no write for group or others"},
        {"--publish " + path_ + " --replay " + path_, "--publish"},
        {"--publish " + path_ + " --csv " + path_, "are the same file"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.args);
        // The socket does not exist, so a tool that tried to reach ptp4l before checking its
        // arguments would fail with another message.
        auto [status, out] = runTool("ptp4l --uds " + dir_ + "/no-socket " + row.args);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
    }
}

// `now --watch` runs until a stop signal and then ends as every command a
// signal cuts short does: 128 + the signal's number and the "interrupted"
// line, whatever its last read was (synchronized here).
TEST_F(SegmentFileTest, NowWatchEndsWithOneTwentyEightPlusTheSignal)
{
    startWriter(10'000);
    horvane_client* c = openWhenThere();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(until(c, synchronized, std::chrono::seconds(5)));
    horvane_client_close(c);
    // One writer serves both rounds, so the segment is synchronized when either signal arrives.
    // The expected exit codes are 130 for SIGINT and 143 for SIGTERM.
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        HorvaneTest::ToolRun const r = HorvaneTest::runTool(
            {"now", "--publish", path_, "--watch", "50"},
            HorvaneTest::RunOptions().withWhileRunning([signo](HorvaneTest::RunningTool const& tool) {
                // Signalling only after a synchronized line has been printed shows that the exit
                // code comes from the signal and not from the last status, which alone would give
                // 0.
                if (tool.waitForOut("status=synchronized"))
                    ::kill(tool.pid(), signo);
            }));
        EXPECT_EQ(r.status, 128 + signo) << r.out << r.err;
        EXPECT_NE(r.out.find("status=synchronized"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("horvane now: interrupted by " + std::string(signo == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << r.err;
    }
}

// `now --watch` follows a restarted writer: the first ends (SIGTERM, so
// its segment says it stopped), a second makes a new segment in the path,
// and the watch's lines go on synchronized with the second's generation.
TEST_F(SegmentFileTest, NowWatchFollowsARestartedWriter)
{
    // Builds the text the tool prints: 16 hexadecimal digits with leading zeros, so 1 becomes
    // generation=0000000000000001. The 24-byte buffer has room for the digits and the final zero.
    auto const generationText = [](Kel::U64 g) {
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(g));
        return std::string("generation=") + text;
    };
    // The generation of the synchronized segment in the path that is not
    // `old` (within 5 s).
    auto const generationOf = [this](Kel::U64 old) -> std::optional<Kel::U64> {
        // The pause is in the loop's step so that `continue` after a failed open waits as well.
        for (auto const end = Clock::now() + std::chrono::seconds(5); Clock::now() < end; ::usleep(2000)) {
            int e = 0;
            horvane_client* c = horvane_client_open(path_.c_str(), &e);
            if (!c)
                continue;
            horvane_reading r{};
            // Comparing with `old` keeps the first writer's segment from being taken for the
            // second's. The first call passes 0, which accepts any other generation.
            bool const ok = horvane_client_now(c, &r) == 0 && synchronized(r) && r.generation != old;
            horvane_client_close(c);
            if (ok)
                return r.generation;
        }
        return std::nullopt;
    };
    pid_t const first = startWriter(10'000);
    std::optional<Kel::U64> const g1 = generationOf(0);
    ASSERT_TRUE(g1);
    std::optional<Kel::U64> g2;
    HorvaneTest::ToolRun const r =
        HorvaneTest::runTool({"now", "--publish", path_, "--watch", "50"},
                             HorvaneTest::RunOptions().withWhileRunning([&](HorvaneTest::RunningTool const& tool) {
                                 // The order matters. The watch must have shown the first
                                 // generation before that writer ends, and the second must be
                                 // synchronized before its line is awaited. The SIGINT after the
                                 // block is sent in any case, since the watch would otherwise run
                                 // on after a failed step.
                                 if (tool.waitForOut(generationText(*g1))) {
                                     ::kill(first, SIGTERM);
                                     ::waitpid(first, nullptr, 0);
                                     // Cleared before the second start, because startWriter adds
                                     // to this list and clearing later would drop the new writer
                                     // from the cleanup.
                                     children_.clear();
                                     startWriter(10'000);
                                     g2 = generationOf(*g1);
                                     if (g2)
                                         tool.waitForOut(generationText(*g2), std::chrono::seconds(5));
                                 }
                                 ::kill(tool.pid(), SIGINT);
                             }));
    ASSERT_TRUE(g2);
    ASSERT_NE(*g1, *g2);
    EXPECT_NE(r.out.find("reason=\"the writer stopped\""), std::string::npos) << r.out;
    std::size_t const followed = r.out.find(generationText(*g2));
    ASSERT_NE(followed, std::string::npos) << r.out;
    // If the match is on the first line, rfind returns npos, and adding 1 wraps it to 0, the start
    // of the output. The 20 characters compared below are "status=synchronized " with its space.
    std::size_t const lineStart = r.out.rfind('\n', followed) + 1;
    EXPECT_EQ(r.out.compare(lineStart, 20, "status=synchronized "), 0) << r.out.substr(lineStart);
}

TEST_F(SegmentFileTest, AnUnprivilegedReaderReadsAndCannotWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    // Held by root for the whole test, with no fields published, so the reader is expected to find
    // the status unknown. The child inherits a copy of this object and leaves by _exit, which
    // skips its destructor.
    Publish::SegmentFile file(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
    pid_t const reader = ::fork();
    if (reader == 0) {
        // The group must be dropped first: once the user is no longer root, the process may not
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        int e = 0;
        horvane_client* c = horvane_client_open(path_.c_str(), &e);
        if (!c)
            ::_exit(11);
        horvane_reading r{};
        int const got = horvane_client_now(c, &r);
        horvane_client_close(c); // a leak valgrind would see at the child's exit
        if (got != 0 || r.status != HORVANE_CLIENT_UNKNOWN)
            ::_exit(12);
        // Checks the cause as well: an open that failed for another reason, such as a missing
        // file, would not show that the mode keeps the reader out.
        if (::open(path_.c_str(), O_RDWR) >= 0 || errno != EACCES)
            ::_exit(13);
        // A shared writable mapping needs a descriptor opened for writing, so the mapping below
        // must fail although the file itself may be read.
        int const fd = ::open(path_.c_str(), O_RDONLY);
        bool const mapped =
            ::mmap(nullptr, HORVANE_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
        ::close(fd);
        if (mapped)
            ::_exit(14);
        try {
            Publish::SegmentFile mine(path_, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
            ::_exit(15); // the writer takes no path that is not its user's
        } catch (UsageError const&) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    // False if a signal ended the child, so a crash is not mistaken for one of the numbered exits.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 open, 12 read, 13 opened for writing, 14 mapped for "
                                         "writing, 15 a writer took root's segment";
}

} // namespace
