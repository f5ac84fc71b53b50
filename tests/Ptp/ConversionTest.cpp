// ptpTime and utcTime: modes, the scaled product, the discrepancy check,
// the UTC offset, and their trace records.
#include "HorvaneFixture.h"

#include <cfenv>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using HorvaneTest::SmFixture;
using Kel::S64;
using Kel::U64;

// Up to 2^53 a double holds each integer exactly; 2^53 + 1 is the first it cannot, so that value
// tells an exact path from one that goes through a double.
constexpr U64 kTwo53 = U64{1} << 53;

// Both fixtures add nothing to SmFixture and only give the two conversions their own suite names.
// GoogleTest builds a new fixture object for each test, so a model set up in one test is not
// carried into the next.
class PtpTimeTest : public SmFixture {};
class UtcTimeTest : public SmFixture {};

// An untouched model must act as the identity over the full unsigned range. The values from 2^63
// up matter because the elapsed time can also be negative: they come back unchanged only if the
// sum wraps modulo 2^64.
TEST_F(PtpTimeTest, StartValuesGiveTheLocalTimeBack)
{
    for (U64 t : {U64{0}, U64{1}, U64{5000}, kTwo53 + 1, U64{1} << 63, (U64{1} << 63) + 12345,
                  std::numeric_limits<U64>::max()}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(sm->ptpTime(t), t);
    }
}

TEST_F(PtpTimeTest, LocalModeCases)
{
    // The expected value is lastSync - offset + trunc((local - realLastSync) * skew). First row:
    // 5000 - 200 + 2000 * 1.5 = 7800. Second row: the elapsed time is -100, so 4800 - 150 = 4650.
    // The last row has no elapsed time and gives 0 - 10, which is 2^64 - 10.
    struct Row {
        char const* name;
        U64 realLastSync, lastSync;
        S64 offset;
        double skew;
        U64 local, want;
    } const rows[] = {
        {"after the anchor", 1000, 5000, 200, 1.5, 3000, 7800},
        {"before the anchor", 1000, 5000, 200, 1.5, 900, 4650},
        {"truncation toward zero, forwards", 0, 0, 0, 1.5, 3, 4},
        // d = -3 gives -4.5, truncated to -4 (not -5): 2^64 - 4.
        {"truncation toward zero, backwards", 3, 0, 0, 1.5, 0, std::numeric_limits<U64>::max() - 3},
        {"binary128 keeps the low bits", 0, 0, 0, 1.0, kTwo53 + 1, kTwo53 + 1},
        {"no clamping wraps around", 1000, 0, 10, 1.0, 1000, std::numeric_limits<U64>::max() - 9},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        modelIs(r.realLastSync, r.lastSync, r.offset, r.skew);
        EXPECT_EQ(sm->ptpTime(r.local), r.want);
    }
}

TEST_F(PtpTimeTest, ModeSelection)
{
    // Local mode gives local + 1000; currentDS mode gives local - 500.
    modelIs(0, 1000, 0, 1.0);
    // With this data set 1000100 maps to 2000000 + 100 - 500 = 1999600, while the local model
    // gives 1001100, so the result alone shows which mode ran.
    auto ds = currentDsIs(1000000, 2000000, 500, 1.0, false);
    struct Row {
        char const* name;
        bool active;
        bool withDs;
        U64 dsRealLastSync, dsLastSync;
        bool wantCurrentDs;
    } const rows[] = {
        {"active and complete", true, true, 1000000, 2000000, true},
        {"inactive", false, true, 1000000, 2000000, false},
        {"active without a data set", true, false, 1000000, 2000000, false},
        {"zero real last sync time", true, true, 0, 2000000, false},
        {"zero last sync time", true, true, 1000000, 0, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The data set is changed in place and shared by the rows, so each row writes both times
        // again; otherwise a zero from one row would still be there in the next.
        ds->realLastSyncLocalTimeIs(r.dsRealLastSync);
        ds->lastSyncLocalTimeIs(r.dsLastSync);
        status->currentDsActiveIs(r.active);
        status->currentDSIs(r.withDs ? ds : nullptr);
        // The capture takes level 1 only, which leaves out the level-8 entry record. That puts
        // "local time is" at index 0 and the mode record at index 1, the one read below. A new
        // capture per row starts from an empty list.
        KelTest::TraceCapture trace("1");
        U64 const got = sm->ptpTime(1000100);
        EXPECT_EQ(got, r.wantCurrentDs ? U64{1999600} : U64{1001100});
        ASSERT_GE(trace.records.size(), 2u);
        std::string const modeText = trace.records[1].text;
        EXPECT_NE(modeText.find(r.wantCurrentDs ? "using currentDS attributes" : "using local attributes"),
                  std::string::npos)
            << modeText;
    }
}

TEST_F(PtpTimeTest, WithoutStatusRecordUsesTheModel)
{
    // All three inputs are null, so the model has to be filled by hand through the setters. With
    // no status there are no time properties either, and utcTime must equal ptpTime.
    auto bare = Horvane::horvaneSmFactory(nullptr, nullptr, nullptr);
    bare->realLastSyncLocalTimeIs(1000);
    bare->lastSyncLocalTimeIs(5000);
    bare->offsetFromSystemTimeIs(200);
    bare->skewIs(1.5);
    EXPECT_EQ(bare->ptpTime(3000), 7800u);
    EXPECT_EQ(bare->utcTime(3000), 7800u);
}

TEST_F(PtpTimeTest, CurrentDsResultDoesNotDependOnTheCheck)
{
    // The numbers differ by 1000100 - 1999600 = -999500, far past the reporting threshold, so the
    // second pass also takes the reporting path and must still return the same time.
    for (bool check : {false, true}) {
        SCOPED_TRACE(check);
        currentDsIs(1000000, 2000000, 500, 1.0, check);
        EXPECT_EQ(sm->ptpTime(1000100), 1999600u);
    }
}

TEST_F(PtpTimeTest, DiscrepancyThreshold)
{
    // masterTime = local - diff when the anchor maps local time L to L - diff.
    struct Row {
        // The threshold is inclusive and applies to the magnitude: 49 and -49 stay silent, 50 and
        // -50 are reported, and the report keeps the sign.
        char const* name;
        S64 diff;
        bool raised;
    } const rows[] = {
        {"49", 49, false},  {"-49", -49, false}, {"50", 50, true},
        {"-50", -50, true}, {"0", 0, false},     {"one second", 1000000000, true},
    };
    // Every raise must reach the sink here, whatever the rate limit.
    Kel::LogHandle* handle = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
    ASSERT_NE(handle, nullptr);
    handle->rateLimitIs(0, {});
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // lastSync - offset = master time at the anchor; with skew 1 and
        // local = realLastSync, master = local - diff.
        U64 const local = 5000000;
        // The offset is solved backwards from the wanted difference. For diff 50 the master time
        // must be 4999950, so the offset is 9000000 - 4999950 = 4000050. A negative diff becomes a
        // huge unsigned value, and the subtraction wraps to the right result: -50 gives master
        // time 5000050.
        currentDsIs(local, 9000000, static_cast<S64>(9000000 - (local - static_cast<U64>(r.diff))), 1.0, true);
        KelTest::LogCapture log;
        // Only level 0 is captured, so the warning is the one record that can appear, and the
        // count below needs no filtering of the ordinary level-1 records.
        KelTest::TraceCapture trace("0");
        EXPECT_EQ(sm->ptpTime(local), local - static_cast<U64>(r.diff));
        if (r.raised) {
            // A fatal assertion, because the lines after it index the first record.
            ASSERT_EQ(log.records.size(), 1u);
            EXPECT_EQ(log.records[0].value, r.diff);
            EXPECT_EQ(log.records[0].text, "Local vs master time difference detected: " + std::to_string(r.diff));
            EXPECT_EQ(log.records[0].handle->name().view(), "PTP_TIME_DISCREPANCY");
            ASSERT_EQ(trace.records.size(), 1u);
            EXPECT_EQ(trace.records[0].level, 0u);
            EXPECT_EQ(trace.records[0].text,
                      "Large local time vs current master time diff = " + std::to_string(r.diff));
        } else {
            EXPECT_TRUE(log.records.empty());
            EXPECT_TRUE(trace.records.empty());
        }
    }
}

TEST_F(PtpTimeTest, CheckOffRaisesNothingHoweverLarge)
{
    // The anchor maps 1000 to 1000 + 10^12, a difference a check would certainly report. With the
    // flag off even the "current master time is" record must be missing, although all levels are
    // captured.
    currentDsIs(1000, 1000, -1000000000000, 1.0, false);
    KelTest::LogCapture log;
    KelTest::TraceCapture trace("all");
    sm->ptpTime(1000);
    EXPECT_TRUE(log.records.empty());
    for (auto const& t : trace.texts())
        EXPECT_EQ(t.find("current master time is "), std::string::npos);
}

// The trace of one full run, with the state machine's address as printed.
std::string addressOf(void const* p)
{
    // The text of %p is left to the C library, so the expected address is formatted at run time
    // and not written as a literal.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST_F(PtpTimeTest, TraceOfCurrentDsMode)
{
    auto ds = currentDsIs(1000000, 2000000, 500, 1.0, true);
    // The fraction 7/8 deliberately disagrees with the skew of 1. The trace must print the stored
    // numerator and denominator, while the product uses the skew itself: 100 stays 100 and does
    // not become 87.
    ds->skewNumeratorIs(7);
    ds->skewDenominatorIs(8);
    KelTest::TraceCapture trace("all");
    sm->ptpTime(1000100);
    std::string const a = addressOf(sm.ptr());
    std::vector<std::string> const want = {
        a + "::ptpTime()",
        "local time is 1000100",
        a + "::ptpTime() using currentDS attributes",
        "real last sync local time is 1000000",
        "real local time since last sync is 100",
        "skew numerator is 7",
        "skew denominator is 8",
        "skew is 1",
        "master time since last sync is 100",
        "local time at last sync is 2000000",
        "offset from hardware is 500",
        "current master time is 1999600",
        "local time - master time = -999500",
        "Large local time vs current master time diff = -999500",
    };
    EXPECT_EQ(trace.texts(), want);
    // One entry record at level 8, twelve steps at level 1 and the warning at level 0, in step
    // with the texts above; a record added to one list needs its level in the other.
    std::vector<unsigned> const levels = {8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    ASSERT_EQ(trace.records.size(), levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace.records[i].level, levels[i]);
        EXPECT_EQ(trace.records[i].function, "ptpTime");
        EXPECT_EQ(trace.records[i].file, "/src/Ptp/Horvane");
    }
}

TEST_F(PtpTimeTest, TraceOfLocalMode)
{
    // A local time before the anchor makes the signed records visible: 900 - 1000 = -100, times
    // 1.5 is -150, and 5000 - 150 - 200 = 4650. Unsigned printing would show huge numbers instead.
    modelIs(1000, 5000, 200, 1.5);
    sm->skewNumeratorIs(3);
    sm->skewDenominatorIs(2);
    KelTest::TraceCapture trace("all");
    sm->ptpTime(900);
    std::string const a = addressOf(sm.ptr());
    std::vector<std::string> const want = {
        a + "::ptpTime()",
        "local time is 900",
        a + "::ptpTime() using local attributes",
        "real last sync local time is 1000",
        "real local time since last sync is -100",
        "skew numerator is 3",
        "skew denominator is 2",
        "skew is 1.5",
        "system time since last sync is -150",
        "local time at last sync is 5000",
        "offset from system time is 200",
        "current system time is 4650",
    };
    EXPECT_EQ(trace.texts(), want);
}

TEST_F(PtpTimeTest, TracesOffBuildNothing)
{
    // Control: with level 1 on the stream sees the records.
    {
        // The inner scope ends this capture before the next one starts. Without this control, an
        // empty list below could also mean that capturing does not work at all.
        KelTest::TraceCapture trace("1");
        sm->ptpTime(1);
        EXPECT_FALSE(trace.records.empty());
    }
    KelTest::TraceCapture trace("none");
    sm->ptpTime(1);
    sm->utcTime(1);
    EXPECT_TRUE(trace.records.empty());
}

TEST_F(UtcTimeTest, OffsetApplies)
{
    // ptpTime gives local + 10^12 - local = 10^12 for local 0.
    auto tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
    // The bytes are in network order, so 0x00 0x25 is 37 s, and 10^12 - 37 * 10^9 gives the
    // 963000000000 of the first row.
    tp->currentUtcOffsetIs(NetU16::fromBytes(0x00, 0x25));
    status->timePropertiesDSIs(tp);
    modelIs(0, 1000000000000, 0, 1.0);
    struct Row {
        char const* name;
        bool timescale, valid;
        U64 want;
    } const rows[] = {
        {"both flags", true, true, 963000000000},
        {"not PTP timescale", false, true, 1000000000000},
        {"offset not valid", true, false, 1000000000000},
        {"neither", false, false, 1000000000000},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The status already holds this object, so changing its flags is enough. Both must be set
        // for the offset to apply; either one alone leaves the PTP time as it is.
        tp->ptpTimescaleIs(r.timescale);
        tp->currentUtcOffsetValidIs(r.valid);
        EXPECT_EQ(sm->utcTime(0), r.want);
    }
    // A large offset from network order: 0x01 0x00 is 256 s, not 1 s.
    tp->ptpTimescaleIs(true);
    tp->currentUtcOffsetValidIs(true);
    tp->currentUtcOffsetIs(NetU16::fromBytes(0x01, 0x00));
    EXPECT_EQ(sm->utcTime(0), 1000000000000 - 256000000000);
    // A PTP time below the offset wraps around.
    modelIs(0, 5, 0, 1.0);
    EXPECT_EQ(sm->utcTime(0), 5 - U64{256000000000});
    // A skew of 8, outside the fast product (below 4), and an elapsed time
    // beyond 2^60 ns: the product out of line, the offset applied all the
    // same. 10^12 + 1000 * 8 - 256 s; 2^61 * 1 from 0, less 256 s.
    modelIs(0, 1000000000000, 0, 8.0);
    EXPECT_EQ(sm->utcTime(1000), 1000000000000 + 8000 - U64{256000000000});
    modelIs(0, 0, 0, 1.0);
    EXPECT_EQ(sm->utcTime(U64{1} << 61), (U64{1} << 61) - U64{256000000000});
}

TEST_F(UtcTimeTest, NoDataSetGivesPtpTime)
{
    modelIs(0, 77, 0, 1.0);
    KelTest::TraceCapture trace("3");
    EXPECT_EQ(sm->utcTime(0), 77u);
    // Without the offset step the time is recorded once; TraceWithOffset expects a second such
    // record after the offset. The rfind call with position 0 tests for a prefix.
    int utcRecords = 0;
    for (auto const& t : trace.texts())
        utcRecords += t.rfind("UTC time is ", 0) == 0;
    EXPECT_EQ(utcRecords, 1);
}

TEST_F(UtcTimeTest, LocalTimeGoesThroughDoublePrecision)
{
    // The model is the identity here, so the result shows the rounding of the local time alone.
    // Near 2^60 doubles are 256 apart: 100 is under half and drops, 129 is over half and goes up.
    // Just below 2^64 they are 2048 apart, so 2^64 - 1024 is a tie that goes to 2^64 and
    // saturates, while 2^64 - 1025 falls to 2^64 - 2048.
    struct Row {
        char const* name;
        U64 local, want;
    } const rows[] = {
        {"small", 5000, 5000},
        {"2^53 exact", kTwo53, kTwo53},
        {"2^53 + 1 ties to even", kTwo53 + 1, kTwo53},
        {"2^53 + 3 ties to even", kTwo53 + 3, kTwo53 + 4},
        {"2^60 + 100 rounds to a multiple of 256", (U64{1} << 60) + 100, (U64{1} << 60)},
        {"2^60 + 129 rounds up", (U64{1} << 60) + 129, (U64{1} << 60) + 256},
        // The highest 1024 values round to 2^64: saturated at 2^64 - 1.
        {"top value", std::numeric_limits<U64>::max(), std::numeric_limits<U64>::max()},
        {"lowest of the top 1024", std::numeric_limits<U64>::max() - 1023, std::numeric_limits<U64>::max()},
        {"just below the top 1024", std::numeric_limits<U64>::max() - 1024, std::numeric_limits<U64>::max() - 2047},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sm->utcTime(r.local), r.want);
    }
}

// The rounding to 53 bits against the hardware's own conversion to double
// under round-to-nearest: for every width from 54 to 64 bits, the dropped
// bits at zero, just below half, half (with the kept bits even and odd),
// just above half and all ones, and seeded random values.
TEST_F(UtcTimeTest, LocalTimeRoundsAsTheConversionToDoubleDoes)
{
    // The reference conversion follows the current floating-point rounding mode, so under another
    // mode the comparison would mean nothing.
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    auto const hardware = [](U64 v) {
        double const d = static_cast<double>(v);
        // The range test must come before the cast back, since converting a double of 2^64 or more
        // to a 64-bit unsigned integer is undefined.
        return d >= 0x1p64 ? std::numeric_limits<U64>::max() : static_cast<U64>(d);
    };
    std::vector<U64> values;
    // A fixed seed gives the same values on each run, so a failing value can be reproduced.
    std::mt19937_64 gen(53);
    for (int width = 54; width <= 64; ++width) {
        // A double keeps 53 significant bits, and the rest are dropped: 1 bit at width 54, with
        // half 1 and unit 2, and 11 bits at width 64, with half 1024 and unit 2048. At width 54
        // some of the low patterns coincide, which only repeats values.
        int const drop = width - 53;
        U64 const top = U64{1} << (width - 1);
        U64 const half = U64{1} << (drop - 1);
        U64 const unit = U64{1} << drop;
        // The kept bits are even, odd, or all ones. All ones makes a round-up carry into the next
        // width: at width 54, 2^54 - 1 becomes 2^54, and at width 64 the carry reaches 2^64 and
        // must saturate.
        for (U64 kept : {top, top + unit, (top - unit) | top, ~U64{0} >> (64 - width) & ~(unit - 1)}) {
            for (U64 low : {U64{0}, half - 1, half, half + 1, unit - 1})
                values.push_back(kept | low);
        }
        for (int i = 0; i < 2000; ++i)
            values.push_back(top | (gen() & (top - 1)));
    }
    for (U64 v : values) {
        SCOPED_TRACE(v);
        // Fatal on purpose: the first mismatch stops a loop over more than twenty thousand values,
        // and the scoped trace names the value.
        ASSERT_EQ(sm->utcTime(v), hardware(v));
    }
}

TEST_F(UtcTimeTest, TraceWithOffset)
{
    auto tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
    // A zero offset with both flags set still has to go through the offset step. The result cannot
    // show that, so the trace must, with its offset record and second UTC record.
    tp->currentUtcOffsetIs(NetU16::fromHost(0));
    tp->ptpTimescaleIs(true);
    tp->currentUtcOffsetValidIs(true);
    status->timePropertiesDSIs(tp);
    KelTest::TraceCapture trace("3,8");
    EXPECT_EQ(sm->utcTime(5000), 5000u);
    std::string const a = addressOf(sm.ptr());
    std::vector<std::string> const want = {
        a + "::utcTime()",
        "local time is 5000",
        "local time in nanoseconds is 5000",
        // ptpTime's own level-8 entry record.
        a + "::ptpTime()",
        "UTC time is 5000",
        a + "utcTime() using current UTC offset",
        "curent UTC offset is 0",
        "UTC time is 5000",
    };
    EXPECT_EQ(trace.texts(), want);
    // The level-8 entry records come from both utcTime and ptpTime, so the function name is
    // checked for level 3 only.
    for (auto const& r : trace.records) {
        if (r.level == 3) {
            EXPECT_EQ(r.function, "utcTime");
        }
    }
}

} // namespace
