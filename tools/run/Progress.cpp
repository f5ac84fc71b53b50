/*
 * Reports a run's state on standard error in one of two styles, fixed at construction by whether
 * standard error is a terminal: one line redrawn in place and throttled by the wall clock, or
 * plain key=value lines paced by run time. update() draws; clearLine() and finish() act on the
 * terminal line alone, using a flag that tells whether one is showing.
 */
#include "run/Progress.h"

#include "output/Stats.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace HorvaneTool {
namespace {

std::string errorText(std::optional<Kel::S64> e) { return e ? std::to_string(*e) : std::string("n/a"); }

} // namespace

Progress::Progress(double periodS) : periodS_(periodS), tty_(isatty(STDERR_FILENO) == 1), nextPlainS_(periodS) {}

void Progress::update(double runTimeS, Kel::U64 samples, double skew, std::optional<Kel::S64> lastErrorNs)
{
    if (periodS_ <= 0)
        return;
    if (tty_) {
        auto const now = std::chrono::steady_clock::now();
        // The flag lets the first draw, and the first after clearLine(), through without waiting.
        if (lineShown_ && now - lastDraw_ < std::chrono::milliseconds(100))
            return;
        lastDraw_ = now;
        lineShown_ = true;
        std::fprintf(stderr, "\r%8.1f s  %8llu samples  skew %+.4f ppm  last error %s ns\033[K", runTimeS,
                     static_cast<unsigned long long>(samples), skewPpm(skew), errorText(lastErrorNs).c_str());
        std::fflush(stderr);
        return;
    }
    if (runTimeS + 1e-9 < nextPlainS_)
        return;
    // Skips every due time already reached, so a jump gives one line: with period 10 and run time
    // 35, the next is due at 40.
    while (nextPlainS_ <= runTimeS + 1e-9)
        nextPlainS_ += periodS_;
    std::fprintf(stderr, "progress: time_s=%.1f samples=%llu skew_ppm=%.4f last_err_ns=%s\n", runTimeS,
                 static_cast<unsigned long long>(samples), skewPpm(skew), errorText(lastErrorNs).c_str());
}

void Progress::clearLine()
{
    if (tty_ && lineShown_) {
        std::fputs("\r\033[K", stderr);
        lineShown_ = false;
    }
}

void Progress::finish()
{
    if (tty_ && lineShown_) {
        std::fputs("\n", stderr);
        lineShown_ = false;
    }
}

} // namespace HorvaneTool
