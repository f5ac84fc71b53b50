// What a host reaches through the installed headers alone: the module
// record by its declaration, and deletion through a queue iterator without
// casting the read-only queue.
#include <Kel/Module.h>
#include <Ptp/Horvane.h>

#include "KelTestSupport.h"

#include <vector>

namespace {

using Horvane::HorvaneSm;
using Kel::U64;

TEST(PublicInterfaceTest, TheModuleRecordIsDeclaredAndRegistered)
{
    // Compares addresses, so the lookup by name must give the very record the header declares; an
    // equal copy would fail.
    EXPECT_EQ(Kel::kelModule("Horvane"), &_Horvane_9f3641e_kelModule);
    EXPECT_EQ(Kel::kelModule("Ptp"), &_Ptp_records_kelModule);
    auto sm = Horvane::horvaneSmFactory(nullptr, nullptr, nullptr);
    EXPECT_EQ(sm->fwkType().module, &_Horvane_9f3641e_kelModule);
}

class QueueIteratorTest : public KelTest::LeakCheck {};

// Skew samples 1000 + 100 * k ns over 10^6 ns of FPGA time, k = 1..4.
Kel::Ptr<HorvaneSm> smWithFourSamples(Kel::Ptr<Ptp::HwTime> const& hw)
{
    auto sm = Horvane::horvaneSmFactory(hw, nullptr, nullptr);
    U64 fpga = 1000000, system = 5000000;
    // The first sample is only the baseline and leaves no skew entry, so five samples give four.
    // At k = 1 the system time goes from 5000000 to 5001100, which queues 1100.
    hw->sampleIs(fpga, system);
    for (U64 k = 1; k <= 4; ++k)
        hw->sampleIs(fpga += 1000000, system += 1000 + 100 * k);
    return sm;
}

std::vector<U64> numerators(HorvaneSm const& sm)
{
    std::vector<U64> out;
    for (auto it = sm.recentSkewNumerator().iteratorConst(); !it.atEnd(); it.advance())
        out.push_back(it.value());
    return out;
}

TEST_F(QueueIteratorTest, DeleteThroughAnIteratorOfThePublicInterface)
{
    auto hw = Ptp::HwTime::HwTimeIs();
    auto sm = smWithFourSamples(hw);
    ASSERT_EQ(numerators(*sm), (std::vector<U64>{1100, 1200, 1300, 1400}));

    auto it = sm->recentSkewNumeratorIterator();
    // Moves from 1100 to 1200, so that the deletion hits an entry with neighbours on both sides.
    it.advance();
    EXPECT_EQ(sm->recentSkewNumeratorDel(it), 1200u);
    EXPECT_EQ(it.value(), 1200u) << "the iterator keeps the removed entry until it advances";
    it.advance();
    EXPECT_EQ(it.value(), 1300u);
    EXPECT_EQ(numerators(*sm), (std::vector<U64>{1100, 1300, 1400}));

    // A fresh iterator stands on the first entry. The count of 3 below also shows that the
    // numerator's deletion left this queue at 4.
    auto d = sm->recentSkewDenominatorIterator();
    EXPECT_EQ(sm->recentSkewDenominatorDel(d), 1000000u);
    EXPECT_EQ(sm->recentSkewDenominator().count_, 3u);
}

TEST_F(QueueIteratorTest, AnIteratorAtItsEndOrOverAnotherQueueDeletesNothing)
{
    auto hw = Ptp::HwTime::HwTimeIs();
    auto sm = smWithFourSamples(hw);
    // Has an HwTime of its own, so its samples do not reach the first state machine.
    auto other = smWithFourSamples(Ptp::HwTime::HwTimeIs());
    auto end = sm->recentSkewNumeratorIterator();
    while (!end.atEnd())
        end.advance();
    EXPECT_EQ(sm->recentSkewNumeratorDel(end), 0u);
    // This iterator stands on a live entry, 1100, so the 0 comes from the queue being another one,
    // not from an end position.
    EXPECT_EQ(sm->recentSkewNumeratorDel(other->recentSkewNumeratorIterator()), 0u);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 4u);
    EXPECT_EQ(other->recentSkewNumerator().count_, 4u);
}

} // namespace
