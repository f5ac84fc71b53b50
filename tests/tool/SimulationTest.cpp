// The simulation core and `horvane simulate`'s run loop, in process, over
// libHorvane.so loaded the way the tool loads it: the model converges to the
// true drift, recovers from system clock steps and resets within its
// 128-sample window, and in currentDS mode UTC is master time less the offset.
#include "commands/Simulate.h"

#include "KelTestSupport.h"
#include "clocks/SimClock.h"
#include "host/Host.h"
#include "host/Library.h"

#include <cmath>
#include <vector>

namespace {

using HorvaneTool::ClockStep;
using HorvaneTool::Host;
using HorvaneTool::Library;
using HorvaneTool::MasterClockConfig;
using HorvaneTool::SampleRow;
using HorvaneTool::SimulateOptions;
using HorvaneTool::SimulationTotals;
using Kel::S64;
using Kel::U64;

Library const& library()
{
    static Library const lib = Library::load(HORVANE_LIBRARY_PATH);
    return lib;
}

struct Outcome {
    SimulationTotals totals;
    std::vector<SampleRow> rows;
    U64 discrepancyRaised = 0;
};

Outcome simulate(SimulateOptions const& options)
{
    Host host(library());
    Outcome out;
    out.totals = HorvaneTool::runSimulation(options, host, [&](SampleRow const& r) { out.rows.push_back(r); });
    out.discrepancyRaised = host.discrepancyRaised();
    return out;
}

// Bounds, derived for jitter σ on every time stamp (hardware and system,
// independent) and rate r:
//
// The model's skew is mean(system diffs) / mean(FPGA diffs) over the last
// W = 128 samples. Each sum telescopes to the difference of two time stamps
// T = W/r seconds apart, so each carries the noise of two stamps:
// N(0, 2σ²). The ratio's relative error is (Δsystem − ΔFPGA)/T, with
// standard deviation sqrt(2σ² + 2σ²)/T = 2σ/(T·1e9) (T in ns: T·1e9); one
// noisy clock alone would give sqrt(2)·σ/(T·1e9). Both means are integers
// with the remainder dropped: each loses under 1 ns of 1e9/r ns, at most
// 2·r/1e9 relative together. We allow 5 standard deviations plus that.
double skewBound(double sigmaNs, double rateHz)
{
    double const windowNs = 128.0 / rateHz * Kel::kNsPerSecond;
    return 5.0 * 2.0 * sigmaNs / windowNs + 2.0 * rateHz / Kel::kNsPerSecond;
}

// A query between samples gets the last sample's system noise and its
// FPGA noise (both σ: sqrt(2)·σ together), plus the skew error over at
// most one interval. 5 standard deviations, plus 2 ns of rounding.
double errorBound(double sigmaNs, double rateHz)
{
    return 5.0 * std::sqrt(2.0) * sigmaNs + skewBound(sigmaNs, rateHz) * Kel::kNsPerSecond / rateHz + 2.0;
}

S64 magnitude(S64 v) { return v < 0 ? -v : v; }

class SimulationTest : public KelTest::LeakCheck {};

TEST_F(SimulationTest, SkewConvergesToTheTrueDrift)
{
    struct Row {
        char const* name;
        double driftPpm;
        U64 seed;
    };
    Row const rows[] = {
        {"+50 ppm, seed 1", 50, 1},
        {"+50 ppm, seed 2", 50, 2},
        {"-50 ppm, seed 1", -50, 1},
        {"-50 ppm, seed 3", -50, 3},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        SimulateOptions options;
        options.driftPpm = row.driftPpm;
        options.jitterNs = 100;
        options.rateHz = 8;
        options.durationS = 64;
        options.seed = row.seed;
        Outcome const out = simulate(options);
        ASSERT_EQ(out.rows.size(), 512u);
        double const trueSkew = 1.0 / (1.0 + row.driftPpm * 1e-6);
        EXPECT_DOUBLE_EQ(out.totals.trueSkew, trueSkew);
        // The noise is what the bounds assume.
        EXPECT_NEAR(out.totals.noiseRmsNs, 100, 10);
        double const bound = skewBound(100, 8);
        double const limit = errorBound(100, 8);
        for (SampleRow const& r : out.rows) {
            // From the first full window on, every sample's skew is inside.
            if (r.index >= 128) {
                ASSERT_LE(std::abs(r.model.skew / trueSkew - 1.0), bound) << "sample " << r.index;
            }
            if (r.warm) {
                ASSERT_LE(magnitude(*r.errorNs), limit) << "sample " << r.index;
            }
        }
        // Control: the drift is resolved, far beyond the bound.
        EXPECT_GT(std::abs(out.rows.back().model.skew - 1.0), 100 * bound);
    }
}

TEST_F(SimulationTest, StepsAndResetsRecoverWithin128Samples)
{
    // Each disturbance at 30 s, which is sample 240 at 8 Hz.
    constexpr U64 kAt = 240;
    enum class Effect {
        // A step forward, or back by less than one interval, puts one wild
        // skew sample into the window until 128 samples have pushed it out.
        wildSkewSample,
        // A step back by more than an interval gives no skew sample at all,
        // and the anchor follows the new system time at once.
        none,
        // The model starts over: skew 1 until the next pair.
        restart,
    };
    struct Row {
        char const* name;
        std::vector<ClockStep> steps;
        std::vector<S64> resets;
        Effect effect;
    };
    Row const rows[] = {
        {"system clock steps forward 1 s", {{30'000'000'000, 1'000'000'000}}, {}, Effect::wildSkewSample},
        {"system clock steps back 50 ms", {{30'000'000'000, -50'000'000}}, {}, Effect::wildSkewSample},
        {"system clock steps back 1 s", {{30'000'000'000, -1'000'000'000}}, {}, Effect::none},
        {"reset through Ptp::Config", {}, {30'000'000'000}, Effect::restart},
    };
    double const limit = errorBound(100, 8);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        SimulateOptions options;
        options.driftPpm = 50;
        options.jitterNs = 100;
        options.durationS = 60;
        options.steps = row.steps;
        options.resetsAtNs = row.resets;
        Outcome const out = simulate(options);
        ASSERT_EQ(out.rows.size(), 480u);
        S64 before = 0, during = 0, after = 0;
        for (SampleRow const& r : out.rows) {
            S64 const e = magnitude(*r.errorNs);
            if (r.index >= 128 && r.index < kAt)
                before = std::max(before, e);
            else if (r.index >= kAt && r.index < kAt + 128)
                during = std::max(during, e);
            else if (r.index >= kAt + 128)
                after = std::max(after, e);
        }
        EXPECT_LE(before, limit) << "control: the bound holds before the disturbance";
        switch (row.effect) {
        case Effect::wildSkewSample:
            EXPECT_GT(during, 10 * limit) << "the disturbance shows";
            break;
        case Effect::none:
            EXPECT_LE(during, limit);
            break;
        case Effect::restart:
            EXPECT_EQ(out.rows[kAt].model.skew, 1.0);
            EXPECT_EQ(out.rows[kAt].model.realLastSyncLocalTime, out.rows[kAt].fpgaTime);
            EXPECT_FALSE(out.rows[kAt].warm);
            break;
        }
        EXPECT_LE(after, limit) << "back under the bound 128 samples later";
        EXPECT_LE(std::abs(out.rows.back().model.skew * (1 + 50e-6) - 1.0), skewBound(100, 8));
    }
}

TEST_F(SimulationTest, CurrentDsModeGivesMasterTimeAndUtcLessTheOffset)
{
    SimulateOptions options;
    options.driftPpm = 50;
    options.jitterNs = 100;
    options.durationS = 30;
    // A master 37 s (TAI) and a bit ahead of the system clock, 20 ppm fast.
    options.master = MasterClockConfig{37'000'012'345, 20};
    options.utcOffsetS = 37;
    Outcome const out = simulate(options);
    ASSERT_EQ(out.rows.size(), 240u);
    // The servo's anchor is the sample's FPGA stamp, so master time carries
    // that stamp's noise alone: 5σ, plus 2 ns of rounding.
    S64 const masterLimit = 5 * 100 + 2;
    for (SampleRow const& r : out.rows) {
        SCOPED_TRACE(r.index);
        ASSERT_TRUE(r.masterErrorNs && r.utcErrorNs);
        EXPECT_LE(magnitude(*r.masterErrorNs), masterLimit);
        // Against true master time less 37 s, UTC errs exactly as master
        // time does: utcTime subtracted exactly 37e9 ns.
        EXPECT_EQ(*r.utcErrorNs, *r.masterErrorNs);
        // The model goes on beside the current data set.
        if (r.warm) {
            EXPECT_LE(magnitude(*r.errorNs), errorBound(100, 8));
        }
    }
    // The hardware clock (1000 s) and master time (2024) are far apart: the
    // check raises on each ptpTime through the current data set, and
    // utcTime's ptpTime: two per sample.
    EXPECT_EQ(out.discrepancyRaised, 2 * out.rows.size());
}

TEST_F(SimulationTest, SameSeedSameRunOtherSeedOtherRun)
{
    SimulateOptions options;
    options.driftPpm = -20;
    options.jitterNs = 300;
    options.durationS = 20;
    options.master = MasterClockConfig{1000, 5};
    auto const errors = [&](U64 seed) {
        options.seed = seed;
        std::vector<S64> e;
        for (SampleRow const& r : simulate(options).rows) {
            e.push_back(*r.errorNs);
            e.push_back(*r.masterErrorNs);
        }
        return e;
    };
    std::vector<S64> const first = errors(7);
    EXPECT_EQ(errors(7), first);
    EXPECT_NE(errors(8), first);
}

TEST(SimClockTest, TruthFollowsDriftStepsAndMaster)
{
    HorvaneTool::SimClockConfig config;
    config.driftPpm = 50;
    config.steps = {{10'000'000'000, 2'000'000'000}, {20'000'000'000, -500'000'000}};
    HorvaneTool::SimClockPair const clocks(config);
    U64 const hw0 = config.hwStartNs;
    U64 const sys0 = config.systemStartNs;
    // 50 ppm of 1 s is 50 µs.
    EXPECT_EQ(clocks.hwTime(1'000'000'000), hw0 + 1'000'050'000);
    // A step applies from its moment on, not before; steps add up.
    EXPECT_EQ(clocks.systemTime(9'999'999'999), sys0 + 9'999'999'999);
    EXPECT_EQ(clocks.systemTime(10'000'000'000), sys0 + 12'000'000'000);
    EXPECT_EQ(clocks.systemTime(20'000'000'000), sys0 + 21'500'000'000);

    HorvaneTool::Servo const servo(clocks, {-3'000, 10});
    EXPECT_EQ(servo.masterTime(1'000'000'000), sys0 - 3'000 + 1'000'010'000);
    HorvaneTool::CurrentDsValues const ds = servo.syncAt(1'000'000'000, hw0 + 1'000'050'007);
    EXPECT_EQ(ds.realLastSyncLocalTime, hw0 + 1'000'050'007);
    EXPECT_EQ(ds.lastSyncLocalTime, hw0 + 1'000'050'007);
    EXPECT_EQ(ds.offsetFromHardware, static_cast<S64>(hw0 + 1'000'050'007 - servo.masterTime(1'000'000'000)));
    EXPECT_DOUBLE_EQ(ds.skew, (1 + 10e-6) / (1 + 50e-6));
}

TEST(SimClockTest, NoiseIsStandardNormal)
{
    HorvaneTool::Rng rng(42);
    constexpr int kN = 200'000;
    double sum = 0, squares = 0;
    int beyond3 = 0;
    for (int i = 0; i < kN; ++i) {
        double const x = rng.normal();
        sum += x;
        squares += x * x;
        beyond3 += std::abs(x) > 3;
    }
    // Mean within 5 standard errors (1/sqrt(N)), variance within 5 of its
    // (sqrt(2/N)); 0.27 % lie beyond 3σ (540 expected, Poisson sd 23).
    EXPECT_NEAR(sum / kN, 0, 5 / std::sqrt(kN));
    EXPECT_NEAR(squares / kN, 1, 5 * std::sqrt(2.0 / kN));
    EXPECT_NEAR(beyond3, 540, 5 * 23);
}

} // namespace
