/*
 * Turns a clock name or device path into a clock id, reads that clock in brackets around
 * CLOCK_REALTIME, and sleeps to a deadline. A read goes hardware, system, hardware; the midpoint
 * of the two hardware reads stands for the moment of the system read, and the tightest of several
 * brackets wins. A failed clock call throws instead of returning a reading.
 */
#include "clocks/Clocks.h"

#include "errors/Errors.h"
#include "run/Signals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace HorvaneTool {
namespace {

// The dynamic clock id of an open PTP hardware clock device (the kernel's
// rule, as linuxptp spells it).
clockid_t fdToClockid(int fd) { return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u); }

U64 toNs(timespec const& ts) { return static_cast<U64>(ts.tv_sec) * Kel::kNsPerSecond + static_cast<U64>(ts.tv_nsec); }

} // namespace

// An empty path keeps the fallback. The two system clocks are matched by name before anything is
// opened, so a file of the same name needs a path such as ./realtime.
HwClock::HwClock(std::string const& path, clockid_t fallback, std::string fallbackName)
    : id_(fallback), name_(std::move(fallbackName))
{
    if (path.empty())
        return;
    struct Named {
        char const* shortName;
        char const* name;
        clockid_t id;
    };
    for (Named const n : {Named{"realtime", "CLOCK_REALTIME", CLOCK_REALTIME},
                          Named{"monotonic_raw", "CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW}}) {
        if (path == n.shortName || path == n.name) {
            id_ = n.id;
            name_ = n.name;
            return;
        }
    }
    // O_NONBLOCK: a FIFO or such at that path must not hang the open.
    fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_)
        throw UsageError("--clock: cannot open '" + path + "': " + std::strerror(errno));
    struct stat st = {};
    timespec ts = {};
    // The id encodes the descriptor (3 gives -29), so fd_ has to stay open as long as id_ is used.
    clockid_t const id = fdToClockid(fd_.get());
    if (fstat(fd_.get(), &st) != 0 || !S_ISCHR(st.st_mode) || clock_gettime(id, &ts) != 0)
        throw UsageError("--clock: '" + path + "' is not a PTP hardware clock (a /dev/ptpN device)");
    id_ = id;
    name_ = path;
}

U64 readClock(clockid_t id)
{
    timespec ts = {};
    // A negative second count would wrap to a huge value in toNs.
    if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0)
        throw RunError(std::string("clock_gettime: ") + std::strerror(errno));
    return toNs(ts);
}

PairReading pairReading(RawPair const& raw)
{
    if (raw.hwAfter < raw.hwBefore)
        return {raw.hwBefore, raw.system, kNoBracket, raw.hwBefore};
    U64 const spread = raw.hwAfter - raw.hwBefore;
    // Reads of 100 and 161 give a spread of 61 and a midpoint of 130, rounded down; halving the
    // difference cannot overflow as a sum could.
    return {raw.hwBefore + spread / 2, raw.system, spread, raw.hwBefore};
}

// Needs count of at least 1; on equal spreads the earliest read stays.
PairReading bestPair(RawPair const* reads, U64 count)
{
    PairReading best = pairReading(reads[0]);
    for (U64 i = 1; i < count; ++i) {
        PairReading const r = pairReading(reads[i]);
        if (r.spreadNs < best.spreadNs)
            best = r;
    }
    return best;
}

PairReading readPair(clockid_t hw, U64 reads)
{
    // The reads first, the choice after, so that nothing lies between the
    // clock reads of one read but the reads themselves.
    RawPair raw[kMaxPairReads];
    U64 const count = std::clamp<U64>(reads, 1, kMaxPairReads);
    for (U64 i = 0; i < count; ++i) {
        raw[i].hwBefore = readClock(hw);
        raw[i].system = readClock(CLOCK_REALTIME);
        raw[i].hwAfter = readClock(hw);
    }
    return bestPair(raw, count);
}

bool sleepUntil(U64 deadlineNs)
{
    timespec ts = {static_cast<time_t>(deadlineNs / Kel::kNsPerSecond),
                   static_cast<long>(deadlineNs % Kel::kNsPerSecond)};
    while (!stopRequested()) {
        // The deadline is absolute, so sleeping again after a signal that asks for no stop adds no
        // delay. Errors come back as the result, not in errno.
        int const rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0)
            return !stopRequested();
        if (rc != EINTR)
            throw RunError(std::string("clock_nanosleep: ") + std::strerror(rc));
    }
    return false;
}

} // namespace HorvaneTool
