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

// The values --clock takes in every command, and its help text: a PTP
// hardware clock device, or a POSIX clock by name.
inline constexpr char kClockValues[] = "/dev/ptpN, realtime (CLOCK_REALTIME) or monotonic_raw (CLOCK_MONOTONIC_RAW)";

// A PTP hardware clock device opened read-only (reading needs no write
// access), a POSIX clock named as --clock names it ("realtime" or
// "CLOCK_REALTIME", "monotonic_raw" or "CLOCK_MONOTONIC_RAW"), or, for an
// empty path, the POSIX clock `fallback`.
class HwClock {
public:
    // Throws UsageError naming --clock when `path` is neither a clock's name
    // nor a PTP clock device.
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

// One hardware/system/hardware read: the hardware clock `hw`, then
// CLOCK_REALTIME, then `hw` again.
struct RawPair {
    U64 hwBefore = 0;
    U64 system = 0;
    U64 hwAfter = 0;
};

// A sample pair: the system reading and the hardware time it belongs to.
// The system read lies between the two hardware reads, so it is off the
// midpoint by at most half the bracket (plus the reads' own asymmetry,
// which is the same for every read and drops out of differences).
struct PairReading {
    U64 hwMid = 0; // midpoint of the two hardware reads, rounded down
    U64 system = 0;
    U64 spreadNs = 0; // the second hardware read minus the first; kNoBracket when it went back
    U64 hwBefore = 0; // the first hardware read (hwMid less half the spread, unrounded)
};

// The spread of a read whose second hardware reading came before its first
// (a clock stepped back between them): it brackets nothing, so it is never
// preferred to a read that does, and exceeds every bound a caller sets.
inline constexpr U64 kNoBracket = ~U64{0};

// How many back-to-back reads a pair is chosen from: the default, measured
// on this tool's development machine (docs/measurements.md, "Accuracy against the floor"), and the most allowed.
inline constexpr U64 kDefaultPairReads = 5;
inline constexpr U64 kMaxPairReads = 64;

// The midpoint and spread of one read.
PairReading pairReading(RawPair const& raw);

// Of `count` reads (at least 1), the one with the shortest bracket; the
// earliest of equal ones. A read that went back loses to every read that
// did not.
PairReading bestPair(RawPair const* reads, U64 count);

// The best of `reads` (1 to kMaxPairReads) hardware/system/hardware reads
// taken back to back, as bestPair() chooses: the shortest bracket is the
// read least disturbed by an interrupt or a preemption between its clock
// reads. Throws RunError when a clock cannot be read.
PairReading readPair(clockid_t hw, U64 reads = kDefaultPairReads);

// Sleeps until `deadlineNs` of CLOCK_MONOTONIC; false when a stop signal came.
bool sleepUntil(U64 deadlineNs);

} // namespace HorvaneTool
