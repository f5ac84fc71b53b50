/*
 * Formats a system clock time as UTC text with microseconds; the epoch gives
 * 1970-01-01T00:00:00.000000Z.
 */
#include "TimeText.h"

#include <cstdio>
#include <ctime>

namespace Kel::internal {

std::string utcText(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    auto const us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division rounds toward zero, so times before the epoch borrow a second: -1 microsecond
    // becomes second -1 with fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

} // namespace Kel::internal
