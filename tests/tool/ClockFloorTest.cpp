// The clock-read floor of `horvane live`, fed pairs worked out by hand.
#include "clocks/ClockFloor.h"

#include <gtest/gtest.h>

namespace {

using HorvaneTool::ClockFloor;
using HorvaneTool::SummaryLine;
using Kel::U64;

TEST(ClockFloorTest, ValueOfTwoPairsIsTheirSystemStepLessTheirHardwareStep)
{
    struct Row {
        char const* what;
        ClockFloor::Pair first, second;
        bool recorded;
        U64 value;
    } const rows[] = {
        // Midpoints 1100 and 1400 (300 apart), system 210 apart: 90.
        {"system behind", {1000, 5000, 1200}, {1300, 5210, 1500}, true, 90},
        {"system ahead", {1000, 5000, 1200}, {1300, 5390, 1500}, true, 90},
        {"exact", {0, 7, 20}, {30, 37, 50}, true, 0},
        // Midpoints 0.5 and 10: 9.5 against 10, half a nanosecond, rounded down.
        {"half ns", {0, 100, 1}, {10, 110, 10}, true, 0},
        // Midpoints 0.5 and 12: 11.5 against 10.
        {"one and a half ns", {0, 100, 1}, {10, 110, 14}, true, 1},
        // A pair as wide as allowed (1000 ns) is used, a wider one is not.
        {"widest pair", {0, 500, 1000}, {1000, 1400, 2000}, true, 100},
        {"too wide", {0, 500, 1001}, {1001, 1500, 1100}, false, 0},
        {"hardware went back", {100, 500, 99}, {200, 600, 300}, false, 0},
        {"second too wide", {0, 500, 10}, {20, 600, 1100}, false, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        ClockFloor floor(CLOCK_MONOTONIC_RAW, 1000);
        floor.add(r.first, r.second);
        ASSERT_EQ(floor.values().count(), r.recorded ? 1u : 0u);
        if (r.recorded) {
            EXPECT_EQ(floor.values().max(), r.value);
        }
    }
}

TEST(ClockFloorTest, SummaryGivesMedianAndP99OrNotApplicable)
{
    ClockFloor floor(CLOCK_MONOTONIC_RAW, 1000);
    SummaryLine empty;
    floor.addTo(empty);
    EXPECT_EQ(empty.text(), "summary: floor_median_ns=n/a floor_p99_ns=n/a");
    // Values 1 to 100 ns: nearest-rank median 50, p99 99.
    for (U64 v = 1; v <= 100; ++v)
        floor.add({0, 0, 0}, {100, 100 + v, 100});
    SummaryLine line;
    floor.addTo(line);
    EXPECT_EQ(line.text(), "summary: floor_median_ns=50 floor_p99_ns=99");
}

// This machine's clocks: a value never exceeds the mean of its two pairs'
// spreads (each system read lies within half its pair's spread of the
// midpoint, the clocks' rates being equal over a few microseconds), and
// measure() keeps every pair within its limit. The limit is 1 s here, so
// that a slow run (valgrind) keeps its pairs too.
TEST(ClockFloorTest, MeasuredValuesStayWithinTheirPairsSpread)
{
    constexpr U64 kLimit = 1'000'000'000;
    for (int i = 0; i < 1000; ++i) {
        ClockFloor::Pair const first = ClockFloor::readPair(CLOCK_MONOTONIC_RAW);
        ClockFloor::Pair const second = ClockFloor::readPair(CLOCK_MONOTONIC_RAW);
        ClockFloor floor(CLOCK_MONOTONIC_RAW, kLimit);
        floor.add(first, second);
        ASSERT_EQ(floor.values().count(), 1u);
        U64 const spreads = (first.hwAfter - first.hwBefore) + (second.hwAfter - second.hwBefore);
        // 1 ns for the reads' own rounding to whole nanoseconds.
        EXPECT_LE(floor.values().max(), spreads / 2 + 1) << "spreads " << spreads;
    }
    ClockFloor floor(CLOCK_MONOTONIC_RAW, kLimit);
    for (int i = 0; i < 100; ++i)
        floor.measure();
    EXPECT_EQ(floor.values().count(), 100u);
}

} // namespace
