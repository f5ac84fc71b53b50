// Child processes in the ptp4l tests: every wait is bounded in time, and a
// child that does not finish is killed so that no test can hang.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace Ptp4lTest {

// These tests fork while the fake peer's thread runs. Under a sanitizer a
// runtime lock that thread holds at the fork stays locked in the child,
// which can then hang in its first allocation or at exit: skip them there
// (the normal build runs them).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PTP4L_SKIP_FORK_UNDER_SANITIZERS()                                                                             \
    GTEST_SKIP() << "forks while a thread runs, which a sanitizer runtime does not survive reliably"
#else
#define PTP4L_SKIP_FORK_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// Reads one byte from `fd` within `budget`; false at end of file, on error or
// when the time is up.
inline bool readByte(int fd, char* c, std::chrono::steady_clock::time_point deadline)
{
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
        return false;
    return ::read(fd, c, 1) == 1;
}

// Waits for `pid` until `deadline`; then kills it. Returns the wait status
// (a killed child reports SIGKILL).
inline int waitBounded(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace Ptp4lTest
