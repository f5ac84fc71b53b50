// `horvane simulate`: a simulated hardware and system clock pair (and, on
// request, a PTP master with a servo) drive the state machine as fast as
// the CPU allows; the errors are measured against the simulation's truth.
//
// tests/tool/SimulationTest.cpp drives runSimulation() directly.
#pragma once

#include "clocks/SimClock.h"
#include "host/Host.h"
#include "host/Values.h"
#include "run/Options.h"

#include <functional>
#include <optional>
#include <vector>

namespace HorvaneTool {

// 8e6 s (92 days) keeps the hardware clock, which starts at 1000 s, below
// 2^53 ns even at +1000 ppm: utcTime's pass through double stays exact.
inline constexpr double kMaxDurationS = 8e6;

struct SimulateOptions {
    double driftPpm = 10;
    double jitterNs = 100;
    double rateHz = 8;
    double durationS = 60; // simulated
    std::vector<ClockStep> steps;
    std::vector<S64> resetsAtNs; // `enabled` of Ptp::Config cleared and set again
    U64 seed = 1;
    std::optional<MasterClockConfig> master;
    std::optional<U16> utcOffsetS; // with ptpTimescale and currentUtcOffsetValid set
};

struct SimulationTotals {
    U64 samples = 0;
    double trueSkew = 1.0; // system ns per hardware ns
    double noiseRmsNs = 0; // of the noise put on the samples' time stamps
};

// Runs the simulation against `host`, giving each sample's row to `onRow`,
// until the simulated duration is over or a stop signal came.
//
// Sample k is taken at τ = k / rate. Resets due by then happen first; then
// the sample pair (with noise) goes into Ptp::HwTime and, with a master,
// the servo writes the current data set. One query follows at a random
// moment before the next sample: the exact hardware reading there is
// converted, and the result compared with the true system time (the
// model's answer), master time (ptpTime through the current data set) and
// UTC (utcTime: master or system time less the UTC offset).
SimulationTotals runSimulation(SimulateOptions const& options, Host& host,
                               std::function<void(SampleRow const&)> const& onRow);

// The simulated clock pair's options (--drift-ppm, --jitter-ns, --rate,
// --duration), shared by the commands that run a simulation.
void addClockOptions(OptionParser& parser, SimulateOptions& options);

int simulateMain(CommandArgs args);

} // namespace HorvaneTool
