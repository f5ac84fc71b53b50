#include "run/Signals.h"

#include <csignal>
#include <cstring>

namespace HorvaneTool {
namespace {

volatile std::sig_atomic_t stopSignal_ = 0;
// The signal a run loop acted on; only the main thread reads and writes it.
int cutShortBy_ = 0;

extern "C" void onStopSignal(int signo) { stopSignal_ = signo; }

} // namespace

void stopOnSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // The handler runs once; the default action then answers a second signal.
    sa.sa_flags = static_cast<int>(SA_RESETHAND); // the sign bit of the int field
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested()
{
    int const signo = stopSignal_;
    if (signo != 0 && cutShortBy_ == 0)
        cutShortBy_ = signo;
    return signo != 0;
}

int stopSignal() { return cutShortBy_; }

std::string signalName(int signo)
{
    // glibc's abbreviation ("INT"); strsignal's description ("Interrupt")
    // names no signal a user can look up or send.
    char const* const abbreviation = sigabbrev_np(signo);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signo);
}

} // namespace HorvaneTool
