/*
 * Starts the tool with posix_spawn, its three standard streams redirected, and collects what it
 * did into a ToolRun. Two threads share a RunningTool: a reader appends to its two texts under the
 * mutex, while the calling thread runs the callback, which sees copies taken under the same mutex.
 * The order of the end matters: the tool is reaped, the reader joined, and only then are the pipes
 * closed and the texts copied to the result.
 */
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

extern char** environ;

namespace HorvaneTest {

std::string RunningTool::out() const
{
    // The reader thread may be appending at this moment, so the text is copied under the lock; a
    // reference would outlive it.
    std::lock_guard lock(mutex_);
    return out_;
}

std::string RunningTool::err() const
{
    std::lock_guard lock(mutex_);
    return err_;
}

namespace {

// Polls every 10 ms over all the text so far, so text written before the call counts too. The text
// is looked for before the clock, so even a zero limit gets one look. The end of the tool does not
// cut the wait short.
bool waitForText(RunningTool const& run, bool fromOut, std::string const& text, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while ((fromOut ? run.out() : run.err()).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(10'000);
    }
    return true;
}

// This process's environment with `changes` ("NAME=VALUE") added or in
// place of the same name's entry.
std::vector<std::string> environmentWith(std::vector<std::string> const& changes)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string const entry = *e;
        bool replaced = false;
        // The compared prefix includes the '=': a change "TZ=UTC" replaces the entry that starts
        // "TZ=", but leaves "TZDIR=..." alone.
        for (std::string const& c : changes)
            replaced = replaced || entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// The argv or envp form of `strings`, ended by the null pointer that posix_spawn needs. The
// pointers lead into the strings themselves, so `strings` must outlive the result and stay
// unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

bool RunningTool::waitForOut(std::string const& text, std::chrono::milliseconds limit) const
{
    return waitForText(*this, true, text, limit);
}

bool RunningTool::waitForErr(std::string const& text, std::chrono::milliseconds limit) const
{
    return waitForText(*this, false, text, limit);
}

ToolRun runTool(std::vector<std::string> const& args, RunOptions const& options)
{
    std::vector<std::string> argStrings = {HORVANE_TOOL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environmentWith(options.env);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    ToolRun run;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of the tool; the copies that dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    // Nobody reads yet, so the pipe's buffer has to hold the whole input. Closing the write end
    // then lets the tool meet end of file after it.
    if (::write(inPipe[1], options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size()))
        ADD_FAILURE() << "the input does not fit the pipe";
    ::close(inPipe[1]);
    int stdoutFd = outPipe[1];
    if (!options.stdoutPath.empty()) {
        stdoutFd = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (stdoutFd < 0)
            ADD_FAILURE() << "cannot open " << options.stdoutPath << ": " << std::strerror(errno);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    RunningTool running;
    // Without an output file nothing is spawned; EBADF sends the run down the same failure path as
    // a failed spawn.
    int const rc =
        stdoutFd < 0 ? EBADF : ::posix_spawn(&running.pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // stdoutFd may be just another name for outPipe[1], closed above; only a separate file is
    // closed here.
    if (stdoutFd != outPipe[1] && stdoutFd >= 0)
        ::close(stdoutFd);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // The tool never started, so `status` keeps its -1.
        return run;
    }
    auto const deadline = std::chrono::steady_clock::now() + options.limit;

    // Both pipes are drained while the callback runs, so that a chatty tool
    // never blocks on a full pipe; the reader stops at end of file on both
    // or a little after the deadline (a process the tool left holding them).
    std::thread reader([&running, &outPipe, &errPipe, deadline] {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&running.out_, &running.err_};
        int open = 2;
        // The 100 ms poll timeout brings the loop back to this check even when the tool is silent.
        while (open > 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
            if (::poll(fds, 2, 100) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                ssize_t const n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll ignores a negative descriptor, so the finished pipe drops out while the
                    // other is still read.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                // Taken after the read, so the lock is held just for the append.
                std::lock_guard lock(running.mutex_);
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    });
    // A callback that throws fails the test; the tool is still waited for
    // (or killed at the deadline) and the reader joined, so that a failed
    // step never ends the test program.
    if (options.whileRunning) {
        // The tool is not reaped until the callback returns, so its pid stays valid here even if
        // it has already ended. The time limit is likewise enforced only afterwards.
        try {
            options.whileRunning(running);
        } catch (std::exception const& e) {
            ADD_FAILURE() << "the callback while the tool ran threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the callback while the tool ran threw";
        }
    }

    int status = 0;
    rusage usage = {};
    bool killed = false;
    while (::wait4(running.pid_, &status, WNOHANG, &usage) != running.pid_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(running.pid_, SIGKILL);
            // The second wait4 blocks until the killed process is reaped and fills in status and
            // usage.
            killed = true;
            ::wait4(running.pid_, &status, 0, &usage);
            break;
        }
        ::usleep(5'000);
    }
    reader.join();
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    EXPECT_FALSE(killed) << "the tool ran for more than " << options.limit.count() << " s";
    run.maxRssKiB = usage.ru_maxrss;
    // A tool killed by SIGKILL (9) gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = running.out();
    run.err = running.err();
    return run;
}

} // namespace HorvaneTest
