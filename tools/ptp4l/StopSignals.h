// SIGINT and SIGTERM as a request to stop: while a StopSignals is alive, the
// two signals only set a flag, so that the program leaves its loops, its
// destructors run and the files it made are removed. The handlers are
// installed without SA_RESTART, so a blocking poll() or sleep returns EINTR
// and the caller sees the flag at once. The previous handlers come back
// when the object goes.
#pragma once

#include <csignal>

namespace Horvane::Ptp4l {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(StopSignals const&) = delete;
    StopSignals& operator=(StopSignals const&) = delete;

    // Set by either signal; never cleared while the object lives.
    static bool requested() noexcept { return flag_ != 0; }
    static volatile std::sig_atomic_t const* flag() noexcept { return &flag_; }
    // The last signal that arrived (0 before any).
    static int signalNumber() noexcept { return signal_; }

private:
    static void handle(int signal) noexcept;
    static inline volatile std::sig_atomic_t flag_ = 0;
    static inline volatile std::sig_atomic_t signal_ = 0;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

} // namespace Horvane::Ptp4l
