// The estimator of `horvane ptp4l` (ptp4l/Trend.h) on its own: the trend's
// fit, its gate and the bound's terms, each case with its answer worked
// out beside it.
#include "ptp4l/Trend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace HorvaneTool::Ptp4l;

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

} // namespace
