// The floors of `horvane live`, fed pairs and series worked out by hand.
#include "clocks/ClockFloor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using HorvaneTool::ModelFloor;
using HorvaneTool::pairReading;
using HorvaneTool::PairReading;
using HorvaneTool::RawPair;
using HorvaneTool::ReadFloor;
using HorvaneTool::readPair;
using HorvaneTool::SummaryLine;
using Kel::U64;

TEST(ReadFloorTest, ValueOfTwoPairsIsTheirSystemStepLessTheirHardwareStep)
{
    struct Row {
        char const* what;
        RawPair first, second;
        bool recorded;
        U64 value;
    } const rows[] = {
        // Midpoints 1100 and 1400 (300 apart), system 210 apart: 90.
        {"system behind", {1000, 5000, 1200}, {1300, 5210, 1500}, true, 90},
        {"system ahead", {1000, 5000, 1200}, {1300, 5390, 1500}, true, 90},
        {"exact", {0, 7, 20}, {30, 37, 50}, true, 0},
        // The whole-nanosecond midpoints the library is given: 0.5 is 0,
        // so 10 against 10.
        {"odd spread", {0, 100, 1}, {10, 110, 10}, true, 0},
        // Midpoints 0 (0.5) and 12: 12 against 10.
        {"odd spread, behind", {0, 100, 1}, {10, 110, 14}, true, 2},
        // A pair as wide as allowed (1000 ns) is used, a wider one is not.
        {"widest pair", {0, 500, 1000}, {1000, 1400, 2000}, true, 100},
        {"too wide", {0, 500, 1001}, {1001, 1500, 1100}, false, 0},
        {"hardware went back", {100, 500, 99}, {200, 600, 300}, false, 0},
        {"second too wide", {0, 500, 10}, {20, 600, 1100}, false, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        ReadFloor floor(CLOCK_MONOTONIC_RAW, 1000);
        floor.add(pairReading(r.first), pairReading(r.second));
        ASSERT_EQ(floor.values().count(), r.recorded ? 1u : 0u);
        if (r.recorded) {
            EXPECT_EQ(floor.values().max(), r.value);
        }
    }
}

TEST(ReadFloorTest, SummaryGivesMedianAndP99OrNotApplicable)
{
    ReadFloor floor(CLOCK_MONOTONIC_RAW, 1000);
    SummaryLine empty;
    floor.addTo(empty);
    EXPECT_EQ(empty.text(), "summary: read_floor_median_ns=n/a read_floor_p99_ns=n/a");
    // Values 1 to 100 ns: nearest-rank median 50, p99 99.
    for (U64 v = 1; v <= 100; ++v)
        floor.add(pairReading({0, 0, 0}), pairReading({100, 100 + v, 100}));
    SummaryLine line;
    floor.addTo(line);
    EXPECT_EQ(line.text(), "summary: read_floor_median_ns=50 read_floor_p99_ns=99");
}

// This machine's clocks: a value never exceeds the mean of its two pairs'
// spreads (each system read lies within half its pair's spread of the
// midpoint, the clocks' rates being equal over a few microseconds), and
// measure() keeps every pair within its limit. The limit is 1 s here, so
// that a slow run (valgrind) keeps its pairs too.
TEST(ReadFloorTest, MeasuredValuesStayWithinTheirPairsSpread)
{
    constexpr U64 kLimit = 1'000'000'000;
    for (int i = 0; i < 1000; ++i) {
        PairReading const first = readPair(CLOCK_MONOTONIC_RAW);
        PairReading const second = readPair(CLOCK_MONOTONIC_RAW);
        ReadFloor floor(CLOCK_MONOTONIC_RAW, kLimit);
        floor.add(first, second);
        ASSERT_EQ(floor.values().count(), 1u);
        U64 const spreads = first.spreadNs + second.spreadNs;
        // 1 ns for the reads' own rounding to whole nanoseconds.
        EXPECT_LE(floor.values().max(), spreads / 2 + 1) << "spreads " << spreads;
    }
    ReadFloor floor(CLOCK_MONOTONIC_RAW, kLimit);
    for (int i = 0; i < 100; ++i)
        floor.measure();
    EXPECT_EQ(floor.values().count(), 100u);
}

} // namespace

namespace {

using HorvaneTool::bestPair;
using HorvaneTool::kNoBracket;

// The choice among back-to-back reads, on reads made up by hand: the
// shortest bracket wins, whatever its place; a read that went back never
// wins over one that brackets its system read.
TEST(PairReadTest, BestOfSeveralReadsIsTheShortestBracket)
{
    struct Row {
        char const* what;
        std::vector<RawPair> reads;
        U64 hwMid, system, spread;
    } const rows[] = {
        {"one read", {{1000, 5000, 1200}}, 1100, 5000, 200},
        {"odd spread rounds the midpoint down", {{1000, 5000, 1001}}, 1000, 5000, 1},
        {"zero spread", {{1000, 5000, 1000}}, 1000, 5000, 0},
        // A preempted first read (50 us) and a short third one.
        {"shortest last", {{0, 30000, 50000}, {50010, 80000, 50310}, {50320, 80100, 50360}}, 50340, 80100, 40},
        {"shortest first", {{100, 7, 130}, {140, 9, 400}, {410, 11, 1000}}, 115, 7, 30},
        {"equal spreads: the earliest", {{0, 1, 50}, {60, 2, 110}, {120, 3, 170}}, 25, 1, 50},
        // Before the change the backward read had spread 0 and won.
        {"backward read loses", {{1000, 5000, 900}, {1000, 5000, 1500}}, 1250, 5000, 500},
        {"backward read after", {{1000, 5000, 1500}, {2000, 6000, 10}}, 1250, 5000, 500},
        {"all backward", {{1000, 5000, 900}, {2000, 6000, 1900}}, 1000, 5000, kNoBracket},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        PairReading const p = bestPair(r.reads.data(), r.reads.size());
        EXPECT_EQ(p.hwMid, r.hwMid);
        EXPECT_EQ(p.system, r.system);
        EXPECT_EQ(p.spreadNs, r.spread);
    }
}

// A read that went back is beyond every bound, so the floor leaves it out
// (it used to count as a zero spread and be kept).
TEST(PairReadTest, BackwardReadIsBeyondEveryBound)
{
    ReadFloor floor(CLOCK_MONOTONIC_RAW, ~U64{0} - 1);
    floor.add(pairReading({1000, 5000, 900}), pairReading({1100, 5100, 1200}));
    EXPECT_EQ(floor.values().count(), 0u);
}

} // namespace

namespace {

using HorvaneTool::ErrorSeries;

// A model with the exact rate, predicting each query from the sample
// before it: series on lines chosen by hand, values derived by hand.
TEST(ModelFloorTest, ValueIsTheIdealRatesPredictionErrorOfTheSameReads)
{
    constexpr U64 kBase = 1'000'000'000'000;
    struct Reading {
        U64 hw, system;
    };
    struct Step {
        bool query;
        Reading r;
    };
    struct Row {
        char const* what;
        std::vector<Step> steps;
        std::vector<U64> values; // in the order of the queries
    } const rows[] = {
        {"exact line, rate 1", {{false, {0, 5000}}, {true, {500, 5500}}, {false, {1000, 6000}}}, {0}},
        {"query read 7 ns late", {{false, {0, 5000}}, {true, {500, 5507}}, {false, {1000, 6000}}}, {7}},
        {"query read 7 ns early", {{false, {0, 5000}}, {true, {500, 5493}}, {false, {1000, 6000}}}, {7}},
        // Rate 1.5 from the samples, not the rate 1 the model starts with:
        // 500 hardware ns predict 750 system ns; 760 came.
        {"rate 1.5", {{false, {0, 0}}, {true, {500, 760}}, {false, {1000, 1500}}, {false, {2000, 3000}}}, {10}},
        // The middle sample read 20 ns late: the rate, from the outer
        // samples, stays 1.5, and the query after it is predicted 20 ns
        // high, as any model that takes its offset from that sample.
        {"late sample", {{false, {0, 0}}, {false, {1000, 1520}}, {true, {1500, 2250}}, {false, {2000, 3000}}}, {20}},
        // 1.5 ns predicted, 1 ns came: half a nanosecond, rounded away from 0.
        {"rounding", {{false, {0, 0}}, {true, {1, 1}}, {false, {1000, 1500}}}, {1}},
        {"one sample only", {{false, {0, 0}}, {true, {500, 500}}}, {}},
        {"query before any sample", {{true, {500, 500}}, {false, {1000, 1000}}, {false, {2000, 2000}}}, {}},
        // Two queries after one sample: both predicted from it.
        {"two queries", {{false, {0, 0}}, {true, {100, 103}}, {true, {200, 190}}, {false, {1000, 1000}}}, {3, 10}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        ModelFloor floor;
        for (Step const& step : r.steps) {
            if (step.query)
                floor.queryIs(kBase + step.r.hw, kBase + step.r.system);
            else
                floor.sampleIs(kBase + step.r.hw, kBase + step.r.system);
        }
        HorvaneTool::ErrorSeries const values = floor.values();
        ASSERT_EQ(values.count(), r.values.size());
        // The values are exact, so the series holds these and no others:
        // the sum of the checks below pins a set of up to two.
        if (!r.values.empty()) {
            EXPECT_EQ(values.max(), *std::max_element(r.values.begin(), r.values.end()));
            EXPECT_EQ(values.quantile(0), *std::min_element(r.values.begin(), r.values.end()));
        }
    }
}

// The ideal rate comes from the samples near the query's own (up to
// kRateSpan on either side), so a change of the clocks' rate during the run
// leaves a query far from it predicted exactly, where one line through the
// whole run would miss by its bend.
TEST(ModelFloorTest, IdealRateFollowsTheRateNearTheQuery)
{
    constexpr std::size_t kSamples = 4 * ModelFloor::kRateSpan;
    constexpr U64 kStep = 1'000'000;
    ModelFloor floor;
    U64 system = 1'000'000'000'000;
    std::size_t const bend = kSamples / 2;
    for (std::size_t i = 0; i < kSamples; ++i) {
        U64 const hw = 5'000'000'000 + i * kStep;
        floor.sampleIs(hw, system);
        // Rate 1 up to the bend, 1.0001 (100 ppm) after it: exact over half
        // a step, 500000 hardware ns being 500050 system ns.
        double const rate = i < bend ? 1.0 : 1.0001;
        if (i + ModelFloor::kRateSpan < bend || i >= bend + ModelFloor::kRateSpan)
            floor.queryIs(hw + kStep / 2, system + static_cast<U64>(std::llround(rate * kStep / 2)));
        system += static_cast<U64>(std::llround(rate * kStep));
    }
    HorvaneTool::ErrorSeries const values = floor.values();
    // Queries 0 to bend - kRateSpan - 1 and bend + kRateSpan to the end.
    ASSERT_EQ(values.count(), kSamples - 2 * ModelFloor::kRateSpan);
    EXPECT_EQ(values.max(), 0u);
}

// The error over the floor, median and p99 each: figures chosen by hand.
TEST(ModelFloorTest, SummaryGivesFloorAndErrorOverFloorOrNotApplicable)
{
    struct Row {
        char const* what;
        std::vector<Kel::S64> errors, floors;
        char const* text;
    } const rows[] = {
        {"equal",
         {4, -4, 4},
         {4, 4, -4},
         "summary: floor_median_ns=4 floor_p99_ns=4 err_floor_median_ratio=1.00 err_floor_p99_ratio=1.00"},
        // Errors 1..100 (median 50, p99 99) against floors 1..100 halved up.
        {"twice",
         {},
         {},
         "summary: floor_median_ns=25 floor_p99_ns=50 err_floor_median_ratio=2.00 err_floor_p99_ratio=1.98"},
        {"below the floor",
         {1, 1, 2},
         {3, 3, 3},
         "summary: floor_median_ns=3 floor_p99_ns=3 err_floor_median_ratio=0.33 err_floor_p99_ratio=0.67"},
        {"floor 0 at the median",
         {5, 5, 9},
         {0, 0, 7},
         "summary: floor_median_ns=0 floor_p99_ns=7 err_floor_median_ratio=n/a err_floor_p99_ratio=1.29"},
        {"no errors",
         {},
         {3},
         "summary: floor_median_ns=3 floor_p99_ns=3 err_floor_median_ratio=n/a err_floor_p99_ratio=n/a"},
        {"no floor",
         {3},
         {},
         "summary: floor_median_ns=n/a floor_p99_ns=n/a err_floor_median_ratio=n/a err_floor_p99_ratio=n/a"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        ErrorSeries errors;
        // Samples on the line system = hardware; a query 500 ns after the
        // second, read v ns early, has the floor value v.
        ModelFloor floor;
        floor.sampleIs(1000, 1000);
        floor.sampleIs(2000, 2000);
        auto const addFloor = [&](Kel::S64 v) { floor.queryIs(2500, static_cast<U64>(2500 - v)); };
        if (std::string(r.what) == "twice") {
            for (Kel::S64 v = 1; v <= 100; ++v) {
                errors.add(v);
                addFloor((v + 1) / 2);
            }
        }
        for (Kel::S64 e : r.errors)
            errors.add(e);
        for (Kel::S64 f : r.floors)
            addFloor(f);
        SummaryLine line;
        floor.addTo(line, errors);
        EXPECT_EQ(line.text(), r.text);
    }
}

} // namespace
