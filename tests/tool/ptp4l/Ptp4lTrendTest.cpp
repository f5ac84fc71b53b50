// The estimator of `horvane ptp4l` (ptp4l/Trend.h) on its own: the trend's
// fit, its gate and the bound's terms, each case with its answer worked
// out beside it.
#include "ptp4l/SlopeMedian.h"
#include "ptp4l/Trend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTool::Ptp4l;
using Kel::S64;

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'800'000'000ull * 1'000'000'000ull;

std::uint64_t at(int j) { return kT0 + static_cast<std::uint64_t>(j) * kS; }

// 20 Syncs once a second on the line 10 ns/s, one of them 15 us off (below
// the gate's 20 us floor, so accepted). The robust line is the true one and
// the outlier's residual, 15 us, is beyond the least squares' band
// (max(1 us, 4 x 1.4826 x MAD 0)): the least squares take the 19 others,
// which lie on the line, so slope 10 ns/s, intercept 0 and no scatter,
// wherever the outlier stands.
TEST(Ptp4lTrend, AnOutlierBelowTheGateStaysOutOfTheLine)
{
    for (int outlier = 0; outlier < 20; ++outlier) {
        SCOPED_TRACE("outlier at Sync " + std::to_string(outlier));
        RateTrend t(60);
        for (int j = 0; j < 20; ++j)
            ASSERT_EQ(t.syncIs(at(j), 10 * j + (j == outlier ? 15'000 : 0)), RateTrend::Outcome::accepted);
        ASSERT_TRUE(t.line());
        TrendLine const& l = *t.line();
        EXPECT_EQ(l.points, 19u);
        EXPECT_NEAR(l.slope, 10e-9, 1e-18);
        EXPECT_NEAR(l.residualOf(at(19), 190), 0, 1e-6);
        EXPECT_NEAR(l.residualSigma, 0, 1e-6);
        EXPECT_NEAR(l.residualOf(at(outlier), 10 * outlier + 15'000), 15'000, 1e-6);
    }
}

// The gate against a last accepted Sync at the edge of the scatter. 20
// Syncs once a second at y = 0 (the line y = 0, no scatter: the gate a
// second on is 20 us + 0.1 us), then one accepted at +19 us, which the
// least squares leave out (beyond their 1 us band). A Sync within the gate
// of the line is on it, however far from that +19 us it lies; one beyond
// the gate of both waits, and three of them agreeing are a step. Seen
// beside a real ptp4l: after an accepted +23 us, Syncs 20 and 7 us off the
// line made a false step and three seconds of local results.
TEST(Ptp4lTrend, TheGateMeasuresFromTheLineAndFromTheLastAcceptedSync)
{
    using O = RateTrend::Outcome;
    struct Row {
        char const* name;
        std::vector<S64> after; // y (ns) of the Syncs after the +19 us one
        std::vector<O> outcomes;
    } const rows[] = {
        {"-15 us: 34 us from the last, 15 us from the line",
         {-15'000, -15'000, -15'000},
         {O::accepted, O::accepted, O::accepted}},
        {"+35 us: 16 us from the last, 35 us from the line", {35'000, 35'000}, {O::accepted, O::accepted}},
        {"-30 us three times: beyond both, a step", {-30'000, -30'000, -30'000}, {O::pending, O::pending, O::step}},
        {"-30 us once, then back: an outlier", {-30'000, 0}, {O::pending, O::accepted}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        RateTrend t(60);
        for (int j = 0; j < 20; ++j)
            ASSERT_EQ(t.syncIs(at(j), 0), O::accepted);
        ASSERT_EQ(t.syncIs(at(20), 19'000), O::accepted);
        for (std::size_t i = 0; i < row.after.size(); ++i)
            EXPECT_EQ(t.syncIs(at(21 + static_cast<int>(i)), row.after[i]), row.outcomes[i]) << i;
    }
}

// Four Syncs a second apart, y = 0, 1000, 0, 1000 ns: every term of the
// line by hand. The robust line keeps all four (its MAD is 417 ns, the band
// 2.5 us). Least squares: mean x 1.5 s, mean y 500 ns, Sxx = 5 s^2,
// Sxy = 1000 ns s: slope 200 ns/s, intercept 200 ns; residuals -200, 600,
// -600, 200: sum of squares 800 000 ns^2 over m - 2 = 2, s = 632.456 ns;
// sigma(slope) = s / sqrt(5) s = 2.8284e-7; at the last Sync (1.5 s past the
// mean) sigma = s sqrt(1/4 + 2.25/5) = 529.150 ns. Two degrees of freedom:
// Student's t at 99 % 9.925 for both the 3 and the 4. The gate a second on:
// max(20 us, 6 s) + (4 x 2.8284e-7 + 1e-7) x 1 s = 21 231.4 ns.
TEST(Ptp4lTrend, TheLineAndItsErrorsByHand)
{
    RateTrend t(60);
    for (int j = 0; j < 4; ++j)
        ASSERT_EQ(t.syncIs(at(j), j % 2 ? 1000 : 0), RateTrend::Outcome::accepted);
    ASSERT_TRUE(t.line());
    TrendLine const& l = *t.line();
    EXPECT_EQ(l.points, 4u);
    EXPECT_NEAR(l.slope, 2e-7, 1e-15);
    EXPECT_NEAR(l.valueAt(at(0)), 200, 1e-6);
    EXPECT_NEAR(l.meanX, 1.5e9, 1e-3);
    EXPECT_NEAR(l.sxx, 5e18, 1e6);
    EXPECT_NEAR(l.residualSigma, 632.4555, 1e-3);
    EXPECT_NEAR(l.slopeSigma, 2.82843e-7, 1e-12);
    EXPECT_NEAR(l.sigmaAt(at(3)), 529.1503, 1e-3);
    EXPECT_NEAR(l.sigmaAt(at(3), 1000), 836.6600, 1e-3) << "the scatter taken as 1 us";
    EXPECT_EQ(l.coverage(3), 9.925);
    EXPECT_EQ(l.coverage(4), 9.925);
    EXPECT_NEAR(slopeBound(l, 10'000), 9.925 * 3333.3333 / 2.2360680e9, 1e-12);
    ASSERT_TRUE(t.hasRate());
    EXPECT_NEAR(t.gateNs(1e9), 21'231.37, 0.01);
    EXPECT_NEAR(t.recentResidualMedian(3), 200, 1e-6) << "residuals 600, -600, 200";
    EXPECT_NEAR(t.recentRateGap(0), 1e-6, 1e-15) << "1000 ns over 1 s between each two";
    EXPECT_NEAR(t.recentRateGap(2e-7), 1.2e-6, 1e-15);
}

// Every term of the bound, each row changing one from the line above. The
// base: the trend's value at the last Sync (r = 1000 - 800 = 200 ns), the
// recent median 150 ns, software stamps (floor 10 us, so the scatter is
// taken as 3333.3 ns), a delay spread of 500 ns, rateSigma 1 ppm, a recent
// rate gap of 2 ppm, an age of 100 ms, a bracket of 40 ns:
//   9.925 x 3333.333 x sqrt(0.7) = 27 679.503  the line at the Sync
//   max(150, 200)                =     200     the recent Syncs off it
//   + 10 000 + 500                              floor, delay
//   (1e-6 + 2e-6 + 2^-41) x 1e8  =     300.000  the rate over the age
//   + 40 + 1                                    bracket, rounding
//   = 38 720.503
TEST(Ptp4lTrend, EveryTermOfTheBound)
{
    RateTrend t(60);
    for (int j = 0; j < 4; ++j)
        t.syncIs(at(j), j % 2 ? 1000 : 0);
    ASSERT_TRUE(t.line());
    BoundInputs base;
    base.line = &*t.line();
    base.filtered = true;
    base.ingressNs = at(3);
    base.offsetNs = 1000;
    base.recentResidualNs = 150;
    base.stampFloorNs = 10'000;
    base.delaySpreadNs = 500;
    base.rateSigma = 1e-6;
    base.recentRateGap = 2e-6;
    base.syncAgeNs = 100'000'000;
    base.bracketNs = 40;
    struct Row {
        char const* name;
        std::function<void(BoundInputs&)> change;
        double bound;
    } const rows[] = {
        {"the trend's value", [](BoundInputs&) {}, 38'720.503},
        {"the recent median beyond the last residual: 700 in place of 200",
         [](BoundInputs& in) { in.recentResidualNs = -700; }, 39'220.503},
        {"the raw offset: |r| + the line's error, the median not in it",
         [](BoundInputs& in) {
             in.filtered = false;
             in.recentResidualNs = 700;
         },
         38'720.503},
        {"no recent rate gap: 200 ns less", [](BoundInputs& in) { in.recentRateGap = 0; }, 38'520.503},
        {"an age of 0: no rate term", [](BoundInputs& in) { in.syncAgeNs = 0; }, 38'420.503},
        {"a PTP hardware clock: the floor 1 us, the scatter its own 632.5 ns (9.925 x 529.150 = 5251.816)",
         [](BoundInputs& in) { in.stampFloorNs = 1'000; }, 7'292.816},
        {"no line: the gate's floor, 20 us, for the offset", [](BoundInputs& in) { in.line = nullptr; }, 30'841.000},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        BoundInputs in = base;
        row.change(in);
        EXPECT_NEAR(offsetBound(in), row.bound, 0.01);
    }
}

// The window's boundaries. Syncs every `gap` ms on the line 10 ns/s, no
// noise; a Sync leaves once the newest is more than the window past it.
// Counted by hand: a window of W s at a gap g holds the Syncs in [t - W, t],
// W/g + 1 of them (both ends in).
TEST(Ptp4lTrend, TheWindowHoldsItsWholeSpan)
{
    struct Row {
        char const* name;
        double windowS;
        int gapMs, syncs;
        std::size_t maxSyncs, maxFitSyncs;
        std::size_t held, fitted;
    } const rows[] = {
        {"16 s at 1 Hz: 17 Syncs", 16, 1000, 40, RateTrend::kMaxSyncs, RateTrend::kMaxFitSyncs, 17, 17},
        {"60 s at 16 Hz (62 ms): 968 Syncs, not the 256 of a cap", 60, 62, 1100, RateTrend::kMaxSyncs,
         RateTrend::kMaxFitSyncs, 968, 968}, // 60 000 / 62 = 967.7: 967 gaps, 968 Syncs
        {"a window past the cap: the cap's 10 newest", 60, 1000, 40, 10, 100, 10, 10},
        {"just at the cap", 60, 1000, 10, 10, 100, 10, 10},
        {"the fit at its limit: all 8", 60, 1000, 8, 100, 8, 8, 8},
        {"the fit past its limit: every second Sync by arrival", 60, 1000, 9, 100, 8, 9, 5}, // 0, 2, 4, 6, 8
        {"every fourth past three times the limit", 60, 1000, 25, 100, 8, 25, 7}, // 25/8 up: 4; 0, 4, ..., 24
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        RateTrend t(row.windowS, row.maxSyncs, row.maxFitSyncs);
        for (int j = 0; j < row.syncs; ++j) {
            std::uint64_t const x =
                kT0 + static_cast<std::uint64_t>(j) * static_cast<std::uint64_t>(row.gapMs) * 1'000'000u;
            ASSERT_EQ(t.syncIs(x, 10 * j * row.gapMs / 1000), RateTrend::Outcome::accepted) << j;
        }
        EXPECT_EQ(t.syncs(), row.held);
        ASSERT_TRUE(t.line());
        EXPECT_EQ(t.line()->points, row.fitted);
    }
}

// The median of the slopes against the naive form: all n(n-1)/2 slopes
// listed and sorted, exactly as fractions (128-bit cross products), the
// middle one or two converted as the estimator does. Point sets that make
// ties (offsets on a grid of 4 values, a constant, a line), outliers a
// minority of, offsets near the 2^62 ns limit, and sizes around every
// threshold of the selection (listing from 4n slopes; a sample of n).
TEST(Ptp4lTrend, TheMedianOfSlopesIsExact)
{
    using F = SlopeMedian::Fraction;
    auto const naive = [](std::vector<S64> const& x, std::vector<S64> const& y) {
        std::vector<F> all;
        for (std::size_t i = 0; i < x.size(); ++i)
            for (std::size_t j = i + 1; j < x.size(); ++j)
                all.push_back({S128{y[j]} - S128{y[i]}, S128{x[j]} - S128{x[i]}});
        std::sort(all.begin(), all.end(), [](F const& a, F const& b) { return a.num * b.den < b.num * a.den; });
        auto const d = [](F const& f) { return static_cast<double>(f.num) / static_cast<double>(f.den); };
        std::size_t const m = all.size() / 2;
        return all.size() % 2 ? d(all[m]) : (d(all[m - 1]) + d(all[m])) / 2;
    };
    struct Shape {
        char const* name;
        std::function<S64(std::mt19937_64&, std::size_t i)> y;
    };
    Shape const shapes[] = {
        {"noisy line", [](std::mt19937_64& g, std::size_t i) { return S64(i) * 37 + S64(g() % 4001) - 2000; }},
        {"a grid of 4 values", [](std::mt19937_64& g, std::size_t) { return S64(g() % 4) * 1000; }},
        {"two values", [](std::mt19937_64& g, std::size_t) { return S64(g() % 2) * 1000; }},
        {"a line on a grid of 3", [](std::mt19937_64& g, std::size_t i) { return S64(i) * 10 + S64(g() % 3) * 10; }},
        {"constant", [](std::mt19937_64&, std::size_t) { return S64{500}; }},
        {"exact line", [](std::mt19937_64&, std::size_t i) { return S64(i) * -20; }},
        {"a fifth outliers of 1 ms",
         [](std::mt19937_64& g, std::size_t i) { return S64(i) * 10 + (g() % 5 == 0 ? 1'000'000 : 0); }},
        {"offsets near 2^62",
         [](std::mt19937_64& g, std::size_t) { return (S64{1} << 62) - S64(g() % (S64{1} << 40)); }},
        {"offsets from -2^62 to 2^62",
         [](std::mt19937_64& g, std::size_t) { return S64(g() % (std::uint64_t{1} << 63)) - (S64{1} << 62); }},
    };
    std::mt19937_64 g(1588);
    for (Shape const& shape : shapes)
        for (std::size_t n : {2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 31u, 64u, 65u, 129u, 300u}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " points");
            SlopeMedian median; // one per shape and size: the interval of the last fit carried over
            for (int round = 0; round < 6; ++round) {
                std::vector<S64> x(n), y(n);
                S64 t = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    x[i] = t;
                    t += 1 + S64(g() % 3) * 62'500'000; // ties of x's gaps as well
                    y[i] = shape.y(g, i);
                }
                EXPECT_EQ(median.of(x, y), naive(x, y)) << "round " << round;
            }
        }
}

} // namespace
