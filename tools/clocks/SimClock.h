// The simulation's clocks and servo, with a known truth. One true time τ
// (ns since the start of the run) drives them all:
//
//   hardware  hwStart + τ·(1 + driftPpm·1e-6)             (no steps)
//   system    systemStart + τ + the steps made up to τ    (no drift)
//   master    systemStart + offsetNs + τ·(1 + ppm·1e-6)   (no steps)
//
// Sample readings get independent Gaussian noise on each time stamp; the
// exact readings are the truth the errors are measured against. Everything
// is deterministic for a given seed on every machine.
#pragma once

#include "host/Values.h"

#include <random>
#include <vector>

namespace HorvaneTool {

// Pseudo-random numbers that are the same on every machine:
// std::mt19937_64's sequence is fixed by the standard, and the draws are
// computed here because the standard's distributions differ between
// library implementations.
class Rng {
public:
    explicit Rng(U64 seed) : engine_(seed) {}
    // Uniform in [0, 1), 53 random bits.
    double uniform();
    // Standard normal (Marsaglia's polar method).
    double normal();

private:
    std::mt19937_64 engine_;
    double spare_ = 0;
    bool hasSpare_ = false;
};

// The system clock jumps by `stepNs` at true time `atNs`.
struct ClockStep {
    S64 atNs = 0;
    S64 stepNs = 0;
};

struct SimClockConfig {
    double driftPpm = 0; // hardware rate against true time; positive: fast
    double jitterNs = 0; // standard deviation of the noise on each time stamp
    std::vector<ClockStep> steps;
    // 1000 s: a counter since power-up. Below 2^53 ns (104 days), so that
    // utcTime's pass through double precision is exact for these readings.
    U64 hwStartNs = 1'000'000'000'000;
    // 2024-01-01T00:00:00Z.
    U64 systemStartNs = 1'704'067'200'000'000'000;
};

struct SamplePair {
    U64 fpgaTime = 0;
    U64 systemTime = 0;
};

class SimClockPair {
public:
    explicit SimClockPair(SimClockConfig config) : config_(std::move(config)) {}

    // Exact readings at true time τ ≥ 0.
    U64 hwTime(S64 tauNs) const;
    U64 systemTime(S64 tauNs) const;
    // A sample pair taken at τ: each reading with its own noise, rounded to ns.
    SamplePair samplePair(S64 tauNs, Rng& rng) const;
    // System ns per hardware ns: what the model's skew converges to.
    double trueSkew() const { return 1.0 / (1.0 + config_.driftPpm * 1e-6); }
    SimClockConfig const& config() const { return config_; }

private:
    SimClockConfig config_;
};

struct MasterClockConfig {
    S64 offsetNs = 0; // master minus system time at τ = 0
    double ppm = 0;   // master rate against true time
};

// The PTP master and a servo that follows it exactly: after each sync the
// current data set holds the sync's hardware time stamp as its anchor, the
// true master time at that moment and the true rate ratio.
class Servo {
public:
    Servo(SimClockPair const& clocks, MasterClockConfig master) : clocks_(clocks), master_(master) {}

    U64 masterTime(S64 tauNs) const;
    // Master ns per hardware ns.
    double skew() const { return (1.0 + master_.ppm * 1e-6) / (1.0 + clocks_.config().driftPpm * 1e-6); }
    // The current data set after a sync at τ time-stamped `hwStamp`.
    CurrentDsValues syncAt(S64 tauNs, U64 hwStamp) const;

private:
    SimClockPair const& clocks_;
    MasterClockConfig master_;
};

} // namespace HorvaneTool
