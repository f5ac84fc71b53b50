// The state machine's life: creation, notification switching, marking for
// deletion, destruction, and what the library does when it is loaded.
#include <Ptp/Horvane.h>

#include "HorvaneFixture.h"

#include <Kel/Module.h>

#include <sstream>

namespace {

using Horvane::HorvaneSm;
using HorvaneTest::SmFixture;
using KelTest::liveObjects;

// The tests work on the fixture's state machine and the records it was created with, or create
// their own where the start conditions must differ.
class LifecycleTest : public SmFixture {};

TEST_F(LifecycleTest, StartValuesAfterCreation)
{
    // Records at zero: the first sample is skipped, so every value stays at its start.
    EXPECT_TRUE(sm->initialized());
    // Only the fixture holds a counted reference. The reactors point back through owner without
    // counting, otherwise the state machine and its reactors would keep each other alive.
    EXPECT_EQ(sm->references(), 1u);
    EXPECT_TRUE(sm->hasNotificationActive());
    ASSERT_TRUE(sm->hwTime());
    ASSERT_TRUE(sm->config());
    EXPECT_TRUE(sm->hwTime()->hasNotificationActive());
    EXPECT_TRUE(sm->config()->hasNotificationActive());
    EXPECT_TRUE(sm->hwTime()->isRegisteredNotifiee());
    EXPECT_EQ(sm->hwTime()->record(), hw.ptr());
    EXPECT_EQ(sm->config()->record(), config.ptr());
    EXPECT_EQ(sm->hwTime()->owner, sm.ptr());
    EXPECT_EQ(sm->status(), status);
    EXPECT_EQ(sm->fpgaTime(), 0u);
    EXPECT_EQ(sm->systemTime(), 0u);
    EXPECT_EQ(sm->lastSyncLocalTime(), 0u);
    EXPECT_EQ(sm->offsetFromSystemTime(), 0);
    EXPECT_EQ(sm->skewNumerator(), 1u);
    EXPECT_EQ(sm->skewDenominator(), 1u);
    EXPECT_EQ(sm->skew(), 1.0);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 0u);
    EXPECT_EQ(sm->fwkType().typeIndex, 0u);
    EXPECT_NE(sm->fwkType().module, nullptr);
}

TEST_F(LifecycleTest, CreationRunsSamplingThenResetCheck)
{
    auto rec = Ptp::HwTime::HwTimeIs(5000000000, 7000000000);
    KelTest::TraceCapture trace("8");
    // While the sampling handler runs, the reactors already deliver: a
    // notification raised from inside it comes back as a second sample.
    bool renotified = false;
    // Replaces the sink so that a notification can be raised from within the handler. The flag
    // must be set before kelNotify, because the nested handler writes the same text and would
    // otherwise recurse without end. The lambda captures locals by reference, so it must not be
    // called after this test returns.
    Kel::traceSinkIs([&](Kel::TraceRecord const& r) {
        // Stored before the notification, so the outer handler's record comes ahead of the nested
        // one. The text is copied into a string of its own.
        trace.records.push_back({r.handle, r.level, r.file, r.line, r.function, std::string(r.text)});
        if (!renotified && std::string(r.text) == "HorvaneSm::handleFpgaAndSystemTime()") {
            renotified = true;
            rec->kelNotify(Ptp::HwTime::hwTimeSampleAttrId);
        }
    });
    auto made = Horvane::horvaneSmFactory(rec, status, config);
    // The nested sample runs to its end inside the outer one: two handler records in a row, then
    // the nested calculateSkew, then the outer one. The reset check comes last.
    std::vector<std::string> const want = {
        "HorvaneSm::handleInitialized()",       "HorvaneSm::handleFpgaAndSystemTime()",
        "HorvaneSm::handleFpgaAndSystemTime()", "HorvaneSm::calculateSkew()",
        "HorvaneSm::calculateSkew()",           "handleSyncFromSystemTime enabled=true",
    };
    EXPECT_EQ(trace.texts(), want);
    // A literal line number: an edit that moves this trace statement in the state machine's source
    // has to update it.
    EXPECT_EQ(trace.records[0].line, 30u);
    EXPECT_EQ(trace.records[0].function, "handleInitialized");
    EXPECT_EQ(trace.records[0].file, "/src/Ptp/Horvane");
    // The first sample anchors the model.
    EXPECT_EQ(made->lastSyncLocalTime(), 5000000000u);
    EXPECT_EQ(made->realLastSyncLocalTime(), 5000000000u);
}

TEST_F(LifecycleTest, CreationWithEnabledClearForgetsTheFirstSample)
{
    // The sample is nonzero, so creation takes it first; the reset check then finds enabled clear
    // and puts the values back to their start. In the other order 5000000000 would remain in
    // fpgaTime.
    auto rec = Ptp::HwTime::HwTimeIs(5000000000, 7000000000);
    auto off = Ptp::Config::ConfigIs(false);
    auto made = Horvane::horvaneSmFactory(rec, status, off);
    EXPECT_EQ(made->fpgaTime(), 0u);
    EXPECT_EQ(made->lastSyncLocalTime(), 0u);
    EXPECT_EQ(made->skew(), 1.0);
    EXPECT_EQ(made->recentSkewNumerator().version_, 1u) << "the reset clears each queue once";
}

TEST_F(LifecycleTest, MissingRecordsChangeNothing)
{
    auto bare = Horvane::horvaneSmFactory(nullptr, nullptr, nullptr);
    EXPECT_TRUE(bare->initialized());
    EXPECT_FALSE(bare->hwTime());
    EXPECT_FALSE(bare->config());
    // Gives the handlers something to disturb: with no time record, 11 must stay where it is and
    // formerFpgaTime must stay 0.
    bare->fpgaTimeIs(11);
    bare->handleFpgaAndSystemTime();
    bare->handleSyncFromSystemTime();
    EXPECT_EQ(bare->fpgaTime(), 11u);
    EXPECT_EQ(bare->formerFpgaTime(), 0u);
    EXPECT_TRUE(bare->hasNotificationActive());
    // Marking passes the state on to the reactors, so it has to cope with both of them being
    // absent.
    bare->kelDoZombieReactors(true);
    EXPECT_TRUE(bare->kelMarkedForDeletion());
}

TEST_F(LifecycleTest, NotificationSwitchingReachesTheReactors)
{
    sm->hasNotificationActiveIs(false);
    EXPECT_FALSE(sm->hasNotificationActive());
    EXPECT_FALSE(sm->hwTime()->hasNotificationActive());
    EXPECT_FALSE(sm->config()->hasNotificationActive());
    // A reactor switched back on by hand is left alone by a repeated false.
    sm->hwTime()->hasNotificationActiveIs(true);
    // The state machine is already inactive, so this call is no change and is not passed on.
    sm->hasNotificationActiveIs(false);
    EXPECT_TRUE(sm->hwTime()->hasNotificationActive());
    sm->hasNotificationActiveIs(true);
    // The config reactor was off since the first call, so this shows that a real change to true is
    // passed on.
    EXPECT_TRUE(sm->config()->hasNotificationActive());
}

TEST_F(LifecycleTest, MarkingForDeletionStopsAndResumesTheReactors)
{
    sm->kelDoZombieReactors(true);
    EXPECT_TRUE(sm->kelMarkedForDeletion());
    EXPECT_TRUE(sm->hwTime()->kelMarkedForDeletion());
    EXPECT_FALSE(sm->hwTime()->hasNotificationActive());
    EXPECT_FALSE(sm->config()->hasNotificationActive());
    hw->sampleIs(10, 20);
    EXPECT_EQ(sm->fpgaTime(), 0u) << "a marked state machine takes no samples";
    sm->kelDoZombieReactors(true); // no effect
    EXPECT_TRUE(sm->hwTime()->kelMarkedForDeletion());
    // The mark is a flag, not a count: after two calls with true, a single false resumes the
    // reactors.
    sm->kelDoZombieReactors(false);
    EXPECT_FALSE(sm->kelMarkedForDeletion());
    EXPECT_TRUE(sm->hwTime()->hasNotificationActive());
    hw->sampleIs(10, 20);
    EXPECT_EQ(sm->fpgaTime(), 10u);
}

TEST_F(LifecycleTest, LastReferenceDestroysEverything)
{
    // Two samples are needed: the first only anchors the model, the second gives a difference from
    // which a skew entry can be queued.
    hw->sampleIs(1000, 2000);
    hw->sampleIs(2000, 3000);
    ASSERT_EQ(liveObjects<HorvaneSm::KelRecentSkewNumerator>(), 1u);
    EXPECT_EQ(liveObjects<HorvaneSm>(), 1u);
    EXPECT_EQ(liveObjects<HorvaneSm::KelHwTime>(), 1u);
    // A reactor kept alive past its owner loses the owner and stays quiet.
    Kel::Ptr<HorvaneSm::KelHwTime> kept = sm->hwTime();
    // Taken while the kept reactor is attached, to compare after the state machine is gone.
    Kel::U32 const hwRefs = hw->references();
    sm = nullptr;
    EXPECT_EQ(liveObjects<HorvaneSm>(), 0u);
    EXPECT_EQ(liveObjects<HorvaneSm::KelConfig>(), 0u);
    EXPECT_EQ(liveObjects<HorvaneSm::KelRecentSkewNumerator>(), 0u);
    EXPECT_EQ(liveObjects<HorvaneSm::KelRecentSkewDenominator>(), 0u);
    EXPECT_EQ(status->references(), 1u);
    EXPECT_EQ(config->references(), 1u);
    EXPECT_EQ(hw->references(), hwRefs) << "the kept reactor still follows its record";
    EXPECT_EQ(kept->owner, nullptr);
    EXPECT_TRUE(kept->kelMarkedForDeletion());
    // Clearing the mark lets notifications through again, so the next sample truly tests the null
    // owner and is not stopped by the mark.
    kept->kelDoZombieReactors(false);
    hw->sampleIs(3000, 4000); // reaches a reactor without owner: nothing happens
    kept = nullptr;
    // With the reactor gone its hold on the record ends too, leaving the fixture's reference
    // alone.
    EXPECT_EQ(hw->references(), 1u);
}

TEST_F(LifecycleTest, StreamsTheClassNameOnly)
{
    std::ostringstream a, b;
    a << sm.ptr();
    // The null pointer must print the same text, so the operator may not read through its
    // argument; no address is printed either.
    b << static_cast<HorvaneSm*>(nullptr);
    EXPECT_EQ(a.str(), "HorvaneSm");
    EXPECT_EQ(b.str(), "HorvaneSm");
}

TEST_F(LifecycleTest, OneTraceHandle)
{
    Kel::TraceHandle& h = HorvaneSm::_defaultTraceHandle();
    // Comparing addresses shows that each call returns the same object and not an equal copy.
    EXPECT_EQ(&h, &HorvaneSm::_defaultTraceHandle());
    EXPECT_STREQ(h.name(), "Horvane");
}

// Uses no fixture, so no state machine is created here: the module and the log handle have to be
// registered by loading the library alone.
TEST(LibraryLoadTest, ModuleAndLogHandleExistOnceLoaded)
{
    EXPECT_NE(Kel::kelModule("Horvane"), nullptr);
    EXPECT_NE(Kel::LogHandle::find("PTP_TIME_DISCREPANCY"), nullptr);
    Kel::LogHandle const* h = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
    EXPECT_EQ(h->severity(), Kel::LogSeverity::warning);
    EXPECT_EQ(h->text2().view(), "High local versus master time difference has been detected.");
    EXPECT_EQ(h->text3().view(), "Check if correct mean path delay is being used.");
    EXPECT_EQ(h->holdOff().count(), 0);
    EXPECT_EQ(h->threshold(), 1.0);
}

} // namespace
