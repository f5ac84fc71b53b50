// Bad input from the agent, end to end: sample streams with one disturbed
// stretch (zero, equal and backward times, system clock steps, the 2^64
// wrap), a current data set whose skew is not finite, and queues made full
// from outside. What each does is listed in docs/design.md (Bad input); the
// rules behind it are tested one by one in ModelTest and ConversionTest.
#include "HorvaneFixture.h"

#include <Kel/Exception.h>
#include <Kel/Log.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using HorvaneTest::SmFixture;
using Kel::S64;
using Kel::U32;
using Kel::U64;

using Kel::kNsPerSecond;
constexpr U64 kHour = 3600 * kNsPerSecond;
constexpr U32 kWindow = Horvane::HorvaneSm::kSkewWindow;

class BadInputTest : public SmFixture {};

// A clock pair sampled once a second: the system clock runs 20 ppm fast
// against the FPGA clock, so every undisturbed skew sample is exactly
// 1000020000 / 1000000000 and the model predicts the system clock to the
// nanosecond. Each row disturbs what the agent reports for samples 300 up to
// its `until`, and may step the system clock at sample 300 for good. Every
// sample leaves the two queues in step and within the window; 128 good
// samples after the disturbance the skew is exact again and ptpTime half a
// second after the last sample is the system clock then.
TEST_F(BadInputTest, DisturbedSampleStreamsRecover)
{
    using Disturb = std::function<void(unsigned k, U64& f, U64& s)>;
    Disturb const none = [](unsigned, U64&, U64&) {};
    struct Row {
        char const* name;
        U64 fpgaBase, systemBase;
        S64 step;       // added to the system clock from sample 300 on
        unsigned until; // first sample reported as it is, after the disturbance
        Disturb disturb;
    } const rows[] = {
        {"FPGA time zero", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 301, [](unsigned, U64& f, U64&) { f = 0; }},
        {"system time zero", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 301, [](unsigned, U64&, U64& s) { s = 0; }},
        {"both times zero for ten samples", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 310,
         [](unsigned, U64& f, U64& s) { f = s = 0; }},
        {"the previous pair again", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 301,
         [](unsigned, U64& f, U64& s) {
             f -= kNsPerSecond;
             s -= kNsPerSecond + 20000;
         }},
        {"FPGA clock 1 ms behind the previous sample", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 301,
         [](unsigned, U64& f, U64&) { f -= kNsPerSecond + 1000000; }},
        {"system clock 1 ms behind the previous sample", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 301,
         [](unsigned, U64&, U64& s) { s -= kNsPerSecond + 1000000; }},
        {"system clock steps +1 h", 5 * kNsPerSecond, 7 * kNsPerSecond, static_cast<S64>(kHour), 300, none},
        {"system clock steps -1 h", 5 * kNsPerSecond, 2 * kHour, -static_cast<S64>(kHour), 300, none},
        {"FPGA clock wraps through 2^64 at sample 300", std::numeric_limits<U64>::max() - 300 * kNsPerSecond + 500,
         7 * kNsPerSecond, 0, 300, none},
        {"system clock wraps through 2^64 at sample 300", 5 * kNsPerSecond,
         std::numeric_limits<U64>::max() - 300 * (kNsPerSecond + 20000) + 500, 0, 300, none},
        {"times just below 2^64 for ten samples", 5 * kNsPerSecond, 7 * kNsPerSecond, 0, 310,
         [](unsigned k, U64& f, U64& s) {
             f = std::numeric_limits<U64>::max() - k;
             s = std::numeric_limits<U64>::max() - 2 * k;
         }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        config->enabledIs(false); // a fresh model for each row
        config->enabledIs(true);
        U64 f = 0, s = 0;
        for (unsigned k = 0; k < 600; ++k) {
            f = r.fpgaBase + k * kNsPerSecond;
            s = r.systemBase + k * (kNsPerSecond + 20000) + (k >= 300 ? static_cast<U64>(r.step) : 0);
            U64 reportedF = f, reportedS = s;
            if (k >= 300 && k < r.until)
                r.disturb(k, reportedF, reportedS);
            hw->sampleIs(reportedF, reportedS);
            ASSERT_EQ(sm->recentSkewNumerator().count_, sm->recentSkewDenominator().count_) << "sample " << k;
            ASSERT_LE(sm->recentSkewNumerator().count_, kWindow) << "sample " << k;
        }
        EXPECT_EQ(sm->skew(), 1.00002);
        // 0.5 s at 1.00002, truncated: 500010000 ns or 1 ns less.
        S64 const error = static_cast<S64>(sm->ptpTime(f + kNsPerSecond / 2) - (s + kNsPerSecond / 2 + 10000));
        EXPECT_LE(error, 0);
        EXPECT_GE(error, -1);
    }
}

// The first sample after a +1 h system clock step is a skew sample like any
// other (3601.00002 s over 1 s): until it leaves the window, 128 samples
// later, the skew is about 29 and a prediction between samples runs about
// 28 s per second fast. The model has no step detection; this pins it.
TEST_F(BadInputTest, ForwardSystemStepWeighsOnTheSkewForOneWindow)
{
    U64 f = 5 * kNsPerSecond, s = 7 * kNsPerSecond;
    for (unsigned k = 0; k < 200; ++k)
        hw->sampleIs(f += kNsPerSecond, s += kNsPerSecond);
    hw->sampleIs(f += kNsPerSecond, s += kNsPerSecond + kHour);
    EXPECT_NEAR(sm->skew(), (127.0 + 3601.0) / 128.0, 1e-9);
    EXPECT_EQ(sm->ptpTime(f), s) << "at the sample itself the prediction is exact";
    for (unsigned k = 0; k < kWindow - 1; ++k)
        hw->sampleIs(f += kNsPerSecond, s += kNsPerSecond);
    EXPECT_GT(sm->skew(), 1.0);
    hw->sampleIs(f += kNsPerSecond, s += kNsPerSecond);
    EXPECT_EQ(sm->skew(), 1.0) << "the step has left the window";
}

// The agent's current data set with a skew that is not a finite number:
// the scaled product saturates (an infinity) or is 0 (NaN, or an infinity
// times 0), the conversion returns a time, and with the check on the
// difference is raised like any other.
TEST_F(BadInputTest, CurrentDsSkewNotFinite)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr U64 kMax = static_cast<U64>(std::numeric_limits<S64>::max());
    constexpr U64 kMin = U64{1} << 63; // INT64_MIN as U64
    struct Row {
        char const* name;
        double skew;
        U64 localTime;
        U64 want; // lastSync (5000) - offset (0) + P(skew, localTime - 1000)
    } const rows[] = {
        {"NaN", std::nan(""), 2000, 5000},
        {"NaN before the anchor", std::nan(""), 0, 5000},
        {"+inf", kInf, 2000, 5000 + kMax},
        {"-inf", -kInf, 2000, 5000 + kMin},
        {"+inf before the anchor", kInf, 999, 5000 + kMin},
        {"+inf at the anchor", kInf, 1000, 5000},
        {"largest double", std::numeric_limits<double>::max(), 2000, 5000 + kMax},
        {"-0", -0.0, 2000, 5000},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), 2000, 5000},
    };
    Kel::LogHandle* handle = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
    ASSERT_NE(handle, nullptr);
    KelTest::LogCapture quiet;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        currentDsIs(1000, 5000, 0, r.skew, true);
        U64 const raised = handle->raised();
        EXPECT_EQ(sm->ptpTime(r.localTime), r.want);
        EXPECT_EQ(sm->utcTime(r.localTime), r.want);
        S64 const diff = static_cast<S64>(r.localTime - r.want);
        EXPECT_EQ(handle->raised() - raised, (diff >= 50 || diff <= -50) ? 2u : 0u);
    }
}

// A skew that is not finite written into the model from outside: local
// mode gives the anchor's system time (NaN) or saturates (infinity), the
// anchor update adds nothing for NaN, and the next accepted sample computes
// the skew from the queues again.
TEST_F(BadInputTest, ModelSkewNotFiniteHealsAtTheNextSample)
{
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        config->enabledIs(false);
        config->enabledIs(true);
        hw->sampleIs(5 * kNsPerSecond, 7 * kNsPerSecond);
        hw->sampleIs(6 * kNsPerSecond, 8 * kNsPerSecond);
        sm->skewIs(bad);
        U64 const at = sm->ptpTime(6 * kNsPerSecond);
        EXPECT_EQ(at, 8 * kNsPerSecond);
        U64 const later = sm->ptpTime(7 * kNsPerSecond);
        EXPECT_EQ(later, std::isnan(bad) ? 8 * kNsPerSecond
                                         : 8 * kNsPerSecond + static_cast<U64>(std::numeric_limits<S64>::max()));
        hw->sampleIs(7 * kNsPerSecond, 9 * kNsPerSecond);
        EXPECT_EQ(sm->skew(), 1.0);
        EXPECT_EQ(sm->ptpTime(8 * kNsPerSecond), 10 * kNsPerSecond);
    }
}

// Entries set from outside can leave a queue without a free index for the
// next append (entries 0 and 4294967294: the append at 4294967295 would be
// followed by the head's 0). The sample that needs the append throws
// Kel::LinkQueueFullException out of HwTime::sampleIs, as every full queue
// throws; the model keeps its skew and anchor, the sample pair stays stored,
// and a dequeue or a reset lets sampling go on.
TEST_F(BadInputTest, FullNumeratorQueueRefusesTheSample)
{
    hw->sampleIs(1 * kNsPerSecond, 1 * kNsPerSecond);
    hw->sampleIs(2 * kNsPerSecond, 2 * kNsPerSecond);
    sm->recentSkewNumeratorIs(4294967294u, 7);
    ASSERT_EQ(sm->recentSkewNumerator().count_, 2u);
    U64 const lastSync = sm->lastSyncLocalTime();
    S64 const offset = sm->offsetFromSystemTime();
    double const skew = sm->skew();
    for (U64 i = 0; i < 3; ++i) {
        EXPECT_THROW(hw->sampleIs((3 + i) * kNsPerSecond, (3 + i) * kNsPerSecond), Kel::LinkQueueFullException);
        EXPECT_EQ(sm->recentSkewNumerator().count_, 2u);
        EXPECT_EQ(sm->recentSkewDenominator().count_, 1u);
        EXPECT_EQ(sm->fpgaTime(), (3 + i) * kNsPerSecond);
        EXPECT_EQ(sm->lastSyncLocalTime(), lastSync);
        EXPECT_EQ(sm->offsetFromSystemTime(), offset);
        EXPECT_EQ(sm->skew(), skew);
    }
    // Removing the head frees the index space.
    EXPECT_EQ(sm->recentSkewNumeratorDeq(), 1u * kNsPerSecond);
    hw->sampleIs(10 * kNsPerSecond, 10 * kNsPerSecond);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 2u);
    EXPECT_EQ(sm->recentSkewNumeratorBack(), 5u * kNsPerSecond) << "over the stored pair of the last refused sample";
    EXPECT_EQ(sm->skewNumerator(), (7 + 5 * kNsPerSecond) / 2) << "the entry set from outside weighs in";
    EXPECT_EQ(sm->skewDenominator(), (1 + 5) * kNsPerSecond / 2);
}

// The same with the denominator queue full: the numerator's new entry is
// taken out again, so the two queues stay in step and a refusal on every
// sample does not lengthen the numerator queue. (It grew by one entry per
// sample, without bound, until the input-stream fuzz target's window check
// caught it.)
TEST_F(BadInputTest, FullDenominatorQueueKeepsTheQueuesInStep)
{
    hw->sampleIs(1 * kNsPerSecond, 1 * kNsPerSecond);
    hw->sampleIs(2 * kNsPerSecond, 2 * kNsPerSecond);
    sm->recentSkewDenominatorIs(4294967294u, 7);
    U32 const numeratorNext = sm->recentSkewNumerator().kelNextIndex();
    for (unsigned i = 0; i < 3 * kWindow; ++i)
        ASSERT_THROW(hw->sampleIs((3 + i) * kNsPerSecond, (3 + i) * kNsPerSecond), Kel::LinkQueueFullException) << i;
    EXPECT_EQ(sm->recentSkewNumerator().count_, 1u);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 2u);
    EXPECT_EQ(sm->recentSkewNumerator().kelNextIndex(), numeratorNext) << "the refused sample's index is free again";
    EXPECT_EQ(KelTest::liveObjects<Horvane::HorvaneSm::KelRecentSkewNumerator>(), 1u);
    // A reset empties both queues; sampling goes on in step.
    config->enabledIs(false);
    config->enabledIs(true);
    hw->sampleIs(1000 * kNsPerSecond, 1000 * kNsPerSecond);
    hw->sampleIs(1001 * kNsPerSecond, 1001 * kNsPerSecond);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 1u);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 1u);
}

} // namespace
