/*
 * Construction clears the shared state and routes both signals to one handler; destruction puts
 * the saved handlers back.
 */
#include "StopSignals.h"

namespace Horvane::Ptp4l {

StopSignals::StopSignals()
{
    flag_ = 0;
    signal_ = 0;
    struct sigaction sa {};
    sa.sa_handler = &StopSignals::handle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: poll() and nanosleep() return EINTR
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

void StopSignals::handle(int signal) noexcept
{
    // The number is stored before the flag, so code that sees the flag finds it set.
    signal_ = signal;
    flag_ = 1;
}

} // namespace Horvane::Ptp4l
