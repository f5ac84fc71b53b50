// The clocks the commands read: a hardware clock (a PTP clock device, or a
// POSIX clock standing in for one), CLOCK_REALTIME as the system clock, and
// CLOCK_MONOTONIC for the run's own schedule.
#pragma once

#include "os/Owned.h"

#include <Kel/Types.h>

#include <string>

#include <time.h>

namespace HorvaneTool {

using Kel::U64;

// A PTP hardware clock device opened read-only (reading needs no write
// access), or, for an empty path, the POSIX clock `fallback`.
class HwClock {
public:
    // Throws UsageError naming --clock when `path` is no PTP clock device.
    HwClock(std::string const& path, clockid_t fallback, std::string fallbackName);

    clockid_t id() const { return id_; }
    std::string const& name() const { return name_; }
    bool isRealtime() const { return id_ == CLOCK_REALTIME; }

private:
    UniqueFd fd_;
    clockid_t id_;
    std::string name_;
};

// The clock's reading in ns; throws RunError when it cannot be read.
U64 readClock(clockid_t id);

struct PairReading {
    U64 hwMid = 0; // midpoint of the two hardware reads
    U64 system = 0;
    U64 spreadNs = 0; // the second hardware read minus the first
};

// The system clock read between two hardware reads.
PairReading readPair(clockid_t hw);

// Sleeps until `deadlineNs` of CLOCK_MONOTONIC; false when a stop signal came.
bool sleepUntil(U64 deadlineNs);

} // namespace HorvaneTool
