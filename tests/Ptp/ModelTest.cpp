// The clock model following its inputs: the reactors, the sampling and reset
// handlers, and the skew estimation with its anchor update.
#include "HorvaneFixture.h"

#include <cmath>
#include <limits>
#include <random>
#include <string_view>

namespace {

using Horvane::HorvaneSm;
using HorvaneTest::SmFixture;
using Kel::S64;
using Kel::U64;

class ModelTest : public SmFixture {};

TEST_F(ModelTest, SamplesMoveTheModel)
{
    hw->sampleIs(5000000000, 7000000000);
    // First pair after start: no skew sample, the anchor at the FPGA time.
    EXPECT_EQ(sm->recentSkewNumerator().count_, 0u);
    EXPECT_EQ(sm->lastSyncLocalTime(), 5000000000u);
    EXPECT_EQ(sm->realLastSyncLocalTime(), 5000000000u);
    EXPECT_EQ(sm->offsetFromSystemTime(), -2000000000);
    // Second pair: N = 10^9 + 100 over D = 10^9.
    hw->sampleIs(6000000000, 8000000100);
    EXPECT_EQ(sm->skewNumerator(), 1000000100u);
    EXPECT_EQ(sm->skewDenominator(), 1000000000u);
    EXPECT_DOUBLE_EQ(sm->skew(), 1.0000001);
    EXPECT_EQ(sm->formerFpgaTime(), 5000000000u);
    EXPECT_EQ(sm->formerSystemTime(), 7000000000u);
    // The anchor moved by E * skew = 10^9 * 1.0000001.
    EXPECT_EQ(sm->lastSyncLocalTime(), 5000000000u + 1000000100u);
    EXPECT_EQ(sm->offsetFromSystemTime(), static_cast<S64>(6000000100) - 8000000100);
    // Local-mode ptpTime follows the system clock.
    EXPECT_EQ(sm->ptpTime(6000000000), 8000000100u);
    EXPECT_EQ(sm->ptpTime(7000000000), 9000000200u);
}

TEST_F(ModelTest, OtherAttributesDoNotSample)
{
    hw->fpgaTimeIs(1000);
    hw->systemTimeIs(2000);
    hw->kelNotify(259);
    EXPECT_EQ(sm->fpgaTime(), 0u);
    config->kelNotify(300);
    hw->kelNotify(Ptp::HwTime::hwTimeSampleAttrId);
    EXPECT_EQ(sm->fpgaTime(), 1000u);
}

TEST_F(ModelTest, ConfigResetsOnlyWhenDisabled)
{
    hw->sampleIs(1000, 2000);
    hw->sampleIs(2000, 3000);
    hw->sampleIs(3000, 4000);
    Kel::U32 const next = sm->recentSkewNumerator().nextIndex_;
    Kel::U32 const version = sm->recentSkewNumerator().version_;
    {
        KelTest::TraceCapture trace("8");
        config->enabledIs(true);
        EXPECT_EQ(trace.texts(), std::vector<std::string>{"handleSyncFromSystemTime enabled=true"});
    }
    EXPECT_EQ(sm->recentSkewNumerator().count_, 2u);
    EXPECT_EQ(sm->fpgaTime(), 3000u);
    sm->skewIs(1.5);
    config->enabledIs(false);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 0u);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 0u);
    EXPECT_EQ(sm->recentSkewNumerator().version_, version + 1);
    for (U64 v : {sm->fpgaTime(), sm->systemTime(), sm->formerFpgaTime(), sm->formerSystemTime(),
                  sm->lastSyncLocalTime(), sm->realLastSyncLocalTime()})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(sm->offsetFromSystemTime(), 0);
    EXPECT_EQ(sm->skew(), 1.0);
    EXPECT_EQ(sm->skewNumerator(), 1u);
    EXPECT_EQ(sm->ptpTime(3000000000), 3000000000u) << "the conversions multiply by the reset skew";
    // Sampling goes on while disabled; index numbering continues.
    hw->sampleIs(4000, 5000);
    hw->sampleIs(5000, 6000);
    EXPECT_EQ(sm->recentSkewNumerator().head_->kel_index, next);
    // A reset of empty queues still advances their versions.
    config->enabledIs(false);
    config->enabledIs(false);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 0u);
}

TEST_F(ModelTest, MarkedOwnerIsNotReached)
{
    sm->kelDoZombieReactors(true);
    hw->sampleIs(1000, 2000);
    config->enabledIs(false);
    EXPECT_EQ(sm->fpgaTime(), 0u);
    // The reactors' own onAttribute refuses too, even called directly.
    sm->hwTime()->onAttribute(Ptp::HwTime::hwTimeSampleAttrId, nullptr);
    EXPECT_EQ(sm->fpgaTime(), 0u);
}

TEST_F(ModelTest, ReactorNotifierIs)
{
    hw->sampleIs(1000, 2000);
    auto* reactor = sm->hwTime().ptr();
    // The same record again: nothing.
    reactor->notifierIs(hw);
    EXPECT_EQ(sm->formerFpgaTime(), 0u);
    // A record of another type: no notifier, still registered, no handler.
    reactor->notifierIs(status);
    EXPECT_EQ(reactor->notifier(), nullptr);
    EXPECT_TRUE(reactor->isRegisteredNotifiee());
    EXPECT_EQ(sm->fpgaTime(), 1000u);
    hw->sampleIs(2000, 3000);
    EXPECT_EQ(sm->fpgaTime(), 1000u) << "no longer follows the old record";
    // A new record of the right type runs the handler once.
    auto other = Ptp::HwTime::HwTimeIs(3000, 4000);
    reactor->notifierIs(other);
    EXPECT_EQ(sm->fpgaTime(), 3000u);
    EXPECT_EQ(sm->formerFpgaTime(), 1000u);
    other->sampleIs(4000, 5000);
    EXPECT_EQ(sm->fpgaTime(), 4000u);
    // Marked: a new record is followed but runs no handler.
    sm->kelDoZombieReactors(true);
    reactor->notifierIs(hw);
    EXPECT_EQ(reactor->notifier(), hw.ptr());
    EXPECT_EQ(sm->fpgaTime(), 4000u);
}

TEST_F(ModelTest, ZeroTimesAreStoredAndSkipped)
{
    hw->sampleIs(1000, 2000);
    hw->sampleIs(2000, 3000);
    S64 const offset = sm->offsetFromSystemTime();
    U64 const lastSync = sm->lastSyncLocalTime();
    for (auto [fpga, sys] : {std::pair<U64, U64>{0, 4000}, {3000, 0}}) {
        hw->sampleIs(fpga, sys);
        EXPECT_EQ(sm->fpgaTime(), fpga);
        EXPECT_EQ(sm->systemTime(), sys);
        EXPECT_EQ(sm->offsetFromSystemTime(), offset);
        EXPECT_EQ(sm->lastSyncLocalTime(), lastSync);
        EXPECT_EQ(sm->recentSkewNumerator().count_, 1u);
    }
    // The next good pair has no usable predecessor: no skew sample.
    hw->sampleIs(5000, 6000);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 1u);
}

TEST_F(ModelTest, AnchorUpdateWithoutSample)
{
    struct Row {
        char const* name;
        U64 realLastSync, lastSync;
        double skew;
        U64 fpga;
        U64 wantLastSync;
        bool anomaly;
    } const rows[] = {
        {"forwards with skew 1.5", 1000, 5000, 1.5, 3000, 8000, false},
        {"backwards with skew 1.5", 3000, 8000, 1.5, 1000, 5000, true},
        {"E = 3, skew 0.5 truncates to 1", 1000, 5000, 0.5, 1003, 5001, false},
        {"E = -3, skew 0.5 truncates to -1", 1003, 5000, 0.5, 1000, 4999, true},
        {"E = 0", 1000, 5000, 1.5, 1000, 5000, false},
        // An increment beyond the signed 64-bit range saturates.
        {"saturates forwards", 0, 0, 4.0, U64{1} << 62, static_cast<U64>(std::numeric_limits<S64>::max()), false},
        {"NaN skew gives no increment", 1000, 5000, std::nan(""), 3000, 5000, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        sm->formerFpgaTimeIs(0);
        sm->realLastSyncLocalTimeIs(r.realLastSync);
        sm->lastSyncLocalTimeIs(r.lastSync);
        sm->skewIs(r.skew);
        sm->fpgaTimeIs(r.fpga);
        KelTest::TraceCapture trace("9");
        sm->calculateSkewAndUpdateSyncTime();
        EXPECT_EQ(sm->lastSyncLocalTime(), r.wantLastSync);
        EXPECT_EQ(sm->realLastSyncLocalTime(), r.fpga);
        EXPECT_EQ(trace.records.size(), r.anomaly ? 1u : 0u);
        if (r.anomaly) {
            EXPECT_EQ(trace.records[0].text, "FPGA time before real last sync time");
        }
    }
}

TEST_F(ModelTest, RejectedSamplesStillMoveTheAnchor)
{
    struct Row {
        char const* name;
        U64 formerFpga, fpga, formerSys, sys;
    } const rows[] = {
        {"system clock did not advance", 1000, 2000, 5000, 5000}, {"system clock went back", 1000, 2000, 5000, 4000},
        {"FPGA clock did not advance", 2000, 2000, 5000, 6000},   {"no previous FPGA time", 0, 2000, 5000, 6000},
        {"no previous system time", 1000, 2000, 0, 6000},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        sm->formerFpgaTimeIs(r.formerFpga);
        sm->fpgaTimeIs(r.fpga);
        sm->formerSystemTimeIs(r.formerSys);
        sm->systemTimeIs(r.sys);
        sm->realLastSyncLocalTimeIs(1000);
        sm->lastSyncLocalTimeIs(1000);
        sm->calculateSkewAndUpdateSyncTime();
        EXPECT_EQ(sm->recentSkewNumerator().count_, 0u);
        EXPECT_EQ(sm->skew(), 1.0);
        EXPECT_EQ(sm->realLastSyncLocalTime(), r.fpga);
        EXPECT_EQ(sm->lastSyncLocalTime(), r.fpga);
    }
}

TEST_F(ModelTest, MeansDropTheRemainder)
{
    sm->recentSkewNumeratorEnq(3);
    sm->recentSkewDenominatorEnq(2);
    sm->formerFpgaTimeIs(10);
    sm->fpgaTimeIs(12);
    sm->formerSystemTimeIs(10);
    sm->systemTimeIs(14);
    sm->calculateSkewAndUpdateSyncTime();
    // Numerators 3 and 4 give 3; denominators 2 and 2 give 2.
    EXPECT_EQ(sm->skewNumerator(), 3u);
    EXPECT_EQ(sm->skewDenominator(), 2u);
    EXPECT_EQ(sm->skew(), 1.5);
    // Called again without a new pair: the same sample is appended again,
    // and the anchor stays because E is 0.
    U64 const lastSync = sm->lastSyncLocalTime();
    sm->calculateSkewAndUpdateSyncTime();
    EXPECT_EQ(sm->recentSkewNumerator().count_, 3u);
    EXPECT_EQ(sm->recentSkewNumeratorBack(), 4u);
    EXPECT_EQ(sm->lastSyncLocalTime(), lastSync);
}

// A trace sink is host code: one that changes the denominator queue at the
// numerator's mean record changes the denominator's mean, which is taken
// after that record.
TEST_F(ModelTest, DenominatorMeanSeesWhatTheNumeratorRecordsSinkDid)
{
    sm->recentSkewDenominatorEnq(10);
    sm->formerFpgaTimeIs(10);
    sm->fpgaTimeIs(30);
    sm->formerSystemTimeIs(10);
    sm->systemTimeIs(40);
    bool appended = false;
    Kel::traceSinkIs([&](Kel::TraceRecord const& r) {
        if (!appended && std::string_view(r.text).rfind("Averaged skew numerator is ", 0) == 0) {
            appended = true;
            sm->recentSkewDenominatorEnq(60);
        }
    });
    Kel::traceLevelsIs("Horvane", "2");
    sm->calculateSkewAndUpdateSyncTime();
    Kel::traceLevelsIs("Horvane", "none");
    Kel::traceSinkIs(nullptr);
    ASSERT_TRUE(appended);
    EXPECT_EQ(sm->skewNumerator(), 30u);
    // Denominators 10, 20 (the sample) and 60 from the sink: (10 + 20 + 60) / 3.
    EXPECT_EQ(sm->skewDenominator(), 30u);
    EXPECT_EQ(sm->skew(), 1.0);
}

TEST_F(ModelTest, ZeroMeanDenominatorKeepsThePreviousSkew)
{
    // Entries written from outside can make the mean denominator 0.
    for (int i = 0; i < 3; ++i)
        sm->recentSkewDenominatorEnq(0);
    sm->skewIs(1.25);
    sm->formerFpgaTimeIs(10);
    sm->fpgaTimeIs(11);
    sm->formerSystemTimeIs(10);
    sm->systemTimeIs(12);
    sm->calculateSkewAndUpdateSyncTime();
    EXPECT_EQ(sm->skewDenominator(), 0u); // (0 + 0 + 0 + 1) / 4
    EXPECT_EQ(sm->skew(), 1.25);
}

TEST_F(ModelTest, WindowSlidesOver128Samples)
{
    // Sample k (k = 1..129) has numerator 1000 + k and denominator 1000.
    U64 fpga = 1000000, sys = 1000000;
    hw->sampleIs(fpga, sys);
    for (U64 k = 1; k <= 129; ++k) {
        fpga += 1000;
        sys += 1000 + k;
        hw->sampleIs(fpga, sys);
    }
    EXPECT_EQ(sm->recentSkewNumerator().count_, 128u);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 128u);
    EXPECT_EQ(sm->recentSkewNumeratorFront(), 1002u) << "sample 1 left the window";
    EXPECT_EQ(sm->recentSkewNumeratorBack(), 1129u);
    // Mean of 1002..1129 is 1065.5, truncated.
    EXPECT_EQ(sm->skewNumerator(), 1065u);
    EXPECT_EQ(sm->skew(), 1.065);
}

TEST_F(ModelTest, LongQueuesKeepTheirLength)
{
    // Up to 200 entries written from outside, and fewer in the other queue,
    // either way round: each is trimmed by one per sample and averaged by
    // its own count over all its entries.
    struct Row {
        char const* name;
        int numerators, denominators;
    } const rows[] = {
        {"numerator queue longer", 200, 130},
        {"denominator queue longer", 130, 200},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        config->enabledIs(false);
        for (int i = 0; i < r.numerators; ++i)
            sm->recentSkewNumeratorEnq(10);
        for (int i = 0; i < r.denominators; ++i)
            sm->recentSkewDenominatorEnq(5);
        sm->formerFpgaTimeIs(100);
        sm->fpgaTimeIs(105);
        sm->formerSystemTimeIs(100);
        sm->systemTimeIs(110);
        sm->calculateSkewAndUpdateSyncTime();
        EXPECT_EQ(sm->recentSkewNumerator().count_, static_cast<Kel::U32>(r.numerators));
        EXPECT_EQ(sm->recentSkewDenominator().count_, static_cast<Kel::U32>(r.denominators));
        EXPECT_EQ(sm->skewNumerator(), 10u);
        EXPECT_EQ(sm->skewDenominator(), 5u);
        EXPECT_EQ(sm->skew(), 2.0);
    }
}

TEST_F(ModelTest, TraceOfOneAcceptedSample)
{
    hw->sampleIs(1000, 2000);
    KelTest::TraceCapture trace("2,8,9");
    hw->sampleIs(3000, 5000);
    std::vector<std::string> const want = {
        "HorvaneSm::handleFpgaAndSystemTime()",
        "HorvaneSm::calculateSkew()",
        "fpgaTime is 3000",
        "formerFpgaTime is 1000",
        "systemTime is 5000",
        "formerSystemTime is 2000",
        "Instant skew numerator is 3000",
        "Instant skew denominator is 2000",
        "Averaged skew numerator is 3000",
        "Averaged skew denominator is 2000",
        "old real last sync local time is 1000",
        "skew numerator is 3000",
        "skew denominator is 2000",
        "skew is 1.5",
        "old last sync local time is 1000",
        "new real last sync local time is 3000",
        "new last sync local time is 4000",
    };
    EXPECT_EQ(trace.texts(), want);
    for (std::size_t i = 1; i < trace.records.size(); ++i) {
        EXPECT_EQ(trace.records[i].function, "calculateSkewAndUpdateSyncTime");
        EXPECT_EQ(trace.records[i].level, i == 1 ? 8u : 2u);
    }
}

using ModelDeathTest = ModelTest;

TEST_F(ModelDeathTest, SamplingBeforeInitializationAborts)
{
    sm->initializedIs(false);
    EXPECT_DEATH(sm->handleFpgaAndSystemTime(),
                 "/src/Ptp/Horvane:46: void Horvane::HorvaneSm::handleFpgaAndSystemTime\\(\\): Assertion "
                 "`initialized\\(\\)' failed");
    sm->initializedIs(true);
}

// A hardware clock and a system clock 50 ppm apart, sampled at 8 Hz with
// Gaussian jitter of sigma = 100 ns on each system reading.
//
// Bounds. The means telescope: over the 128-sample window the numerator mean
// is (s_n - s_{n-128}) / 128 and the denominator mean (h_n - h_{n-128}) / 128,
// so skew = (s_n - s_{n-128}) / (h_n - h_{n-128}) up to the two truncations.
// The span is T = 128 / 8 Hz = 16 s = 1.6e10 ns. The numerator carries two
// independent jitters, sd sqrt(2) * sigma = 141 ns, so the relative skew
// error has sd 141 / 1.6e10 = 8.8e-9; each truncated mean loses under 1 ns of
// 1.25e8 ns, 8e-9 relative. Bound: 6 sd + 2 truncations = 6.9e-8 (0.069 ppm).
// A prediction between samples is s_latest + skew * (h - h_latest): the
// latest reading's jitter (6 sigma = 600 ns) plus the skew error over at most
// one period (6.9e-8 * 1.25e8 ns = 9 ns): bound 610 ns.
TEST_F(ModelTest, FollowsAClockPairWithKnownTruth)
{
    constexpr double kRate = 1.0 + 50e-6;
    constexpr double kSigma = 100.0;
    constexpr U64 kPeriod = 125000000; // 8 Hz
    constexpr double kSkewBound = 6.9e-8;
    constexpr double kPredictBound = 610.0;
    std::mt19937_64 rng(20261222);
    std::normal_distribution<double> jitter(0.0, kSigma);
    U64 const h0 = 1000000000000, s0 = 1700000000000000000;
    auto trueSystem = [&](U64 h) { return s0 + static_cast<U64>(std::llround(static_cast<double>(h - h0) * kRate)); };

    double worstPrediction = 0;
    for (int k = 0; k < 400; ++k) {
        U64 const h = h0 + static_cast<U64>(k) * kPeriod;
        U64 const s = trueSystem(h) + static_cast<U64>(static_cast<S64>(std::llround(jitter(rng))));
        hw->sampleIs(h, s);
        if (k < 129)
            continue;
        ASSERT_NEAR(sm->skew(), kRate, kSkewBound) << "sample " << k;
        for (U64 q : {kPeriod / 4, kPeriod / 2, kPeriod - 1}) {
            double const err = static_cast<double>(static_cast<S64>(sm->ptpTime(h + q) - trueSystem(h + q)));
            worstPrediction = std::max(worstPrediction, std::fabs(err));
        }
    }
    EXPECT_LT(worstPrediction, kPredictBound);
}

} // namespace
