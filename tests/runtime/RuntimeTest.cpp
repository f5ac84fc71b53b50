// Our framework runtime: counted objects, notification, tracing, logging
// and the module registry.
#include <Kel/Exception.h>
#include <Kel/Log.h>
#include <Kel/Module.h>
#include <Kel/PtrInterface.h>
#include <Kel/Trace.h>

#include "KelTestSupport.h"
#include "internal/NotifieeList.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Kel::Ptr;
using Kel::U32;
using KelTest::liveObjects;

// Exercises counted objects, notification between them, allocation tracking, trace levels,
// rate-limited logging, the module registry and a typed exception. Thing is both the object being
// counted and the source of notifications. Listener registers with it and records the attribute
// ids it is told, or disturbs the delivery through a callback. Throwing fails in its constructor,
// to check the tracker's figures. The pointer mode, trace settings, tracker and module registry
// outlive a single test, so results can depend on what ran earlier in the process.
class Thing : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    explicit Thing(int v) : value(v) {}
    int value;

protected:
    ~Thing() override = default;
};

class Throwing : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    Throwing() { throw std::runtime_error("no"); }
};

// Records what it is told; can run a disrupter while being told.
class Listener : public Kel::PtrInterface::NotifieeConst {
public:
    // Delivery needs both switches: registration with the notifier and active notification. The
    // notification test turns them off one at a time, on separate listeners.
    KEL_COUNTED_TYPE()
    explicit Listener(Kel::PtrInterface const* n)
    {
        notifierIs(n);
        isRegisteredNotifieeIs(true);
        hasNotificationActiveIs(true);
    }
    void onAttribute(Kel::AttributeId id, void const*) override
    {
        // Recorded before the disrupter runs, so the id is kept even when the disrupter throws or
        // releases this listener.
        seen.push_back(id);
        if (disrupt)
            disrupt();
    }
    std::vector<Kel::AttributeId> seen;
    std::function<void()> disrupt;
};

class RuntimeTest : public KelTest::LeakCheck {};

TEST_F(RuntimeTest, CountedReferences)
{
    Ptr<Thing> a = Kel::kelNew<Thing>(7);
    EXPECT_EQ(a->references(), 1u) << "a new object starts with its creator's reference";
    EXPECT_EQ(liveObjects<Thing>(), 1u);
    {
        Ptr<Thing> b = a;
        EXPECT_EQ(a->references(), 2u);
        // The move hands b's reference to c, so the count stays at 2 and b is left empty.
        Ptr<Thing> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->references(), 2u);
        EXPECT_EQ(c, a);
        // A Ptr to the base class shares the same count word: a, c and base make 3. Leaving the
        // block drops c and base, and the empty b drops nothing, which gives 1 again.
        Ptr<Kel::PtrInterface> base = c;
        EXPECT_EQ(a->references(), 3u);
    }
    EXPECT_EQ(a->references(), 1u);
    Thing* raw = a.release();
    // Adopting must not add a reference. With a count of 2, clearing adopted would leave the
    // object alive and the last check would fail.
    Ptr<Thing> adopted(raw, Kel::adoptRef);
    EXPECT_EQ(adopted->references(), 1u);
    adopted = nullptr;
    EXPECT_EQ(liveObjects<Thing>(), 0u);
}

TEST_F(RuntimeTest, CountWordFlagsDoNotDisturbTheCount)
{
    for (bool threadSafe : {false, true}) {
        SCOPED_TRACE(threadSafe);
        // Set before the round's object is made; the previous round's object is already gone, so
        // no Thing made here sees both modes.
        Kel::VFPtrInterface::threadSafePointers_ = threadSafe;
        Ptr<Thing> a = Kel::kelNew<Thing>(1);
        a->kelMarkedForDeletionIs(true);
        a->hasNotificationActiveIs(true);
        Ptr<Thing> b = a;
        EXPECT_EQ(a->references(), 2u);
        EXPECT_TRUE(a->kelMarkedForDeletion());
        EXPECT_TRUE(a->hasNotificationActive());
        b = nullptr;
        // Flags set: the count still reaches zero and destroys the object.
        a = nullptr;
        EXPECT_EQ(liveObjects<Thing>(), 0u);
    }
    // The checks in the loop are EXPECTs, which do not return on failure, so a failed round still
    // gets here and later tests run in the default mode.
    Kel::VFPtrInterface::threadSafePointers_ = false;
}

TEST_F(RuntimeTest, ThrowingConstructorLeavesNothingTracked)
{
    // The tracker has no entry for a type before its first allocation. This holds only if nothing
    // in the process has tried to make a Throwing earlier.
    auto const* before = Kel::AllocTrackTypeInfo::find(typeid(Throwing));
    EXPECT_EQ(before, nullptr);
    EXPECT_THROW(Kel::kelNew<Throwing>(), std::runtime_error);
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Throwing));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->liveObjects(), 0u);
    EXPECT_EQ(info->liveBytes(), 0u);
    // The memory was obtained before the constructor threw, so the running total keeps 1 while the
    // live figures fall back to 0.
    EXPECT_EQ(info->allocations(), 1u);
}

TEST_F(RuntimeTest, TrackerCountsBytesAndNames)
{
    auto a = Kel::kelNew<Thing>(1);
    auto b = Kel::kelNew<Thing>(2);
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Thing));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->liveObjects(), 2u);
    EXPECT_EQ(info->liveBytes(), 2 * sizeof(Thing));
    EXPECT_NE(std::string(info->typeName()).find("Thing"), std::string::npos);
}

TEST_F(RuntimeTest, NotificationReachesRegisteredNotifieesWithDeliveryOn)
{
    auto source = Kel::kelNew<Thing>(0);
    auto on = Kel::kelNew<Listener>(source.ptr());
    auto off = Kel::kelNew<Listener>(source.ptr());
    off->hasNotificationActiveIs(false);
    auto unregistered = Kel::kelNew<Listener>(source.ptr());
    unregistered->isRegisteredNotifieeIs(false);
    source->kelNotify(258);
    EXPECT_EQ(on->seen, std::vector<Kel::AttributeId>{258});
    EXPECT_TRUE(off->seen.empty());
    EXPECT_TRUE(unregistered->seen.empty());
    // The creator's reference and three listeners make 4. The listeners with delivery off or
    // registration removed still count, since neither switch lets go of the notifier.
    EXPECT_EQ(source->references(), 4u) << "each notifiee holds its notifier";
    // Moving to another notifier moves the registration.
    auto other = Kel::kelNew<Thing>(0);
    on->notifierIs(other.ptr());
    source->kelNotify(1);
    other->kelNotify(2);
    EXPECT_EQ(on->seen, (std::vector<Kel::AttributeId>{258, 2}));
}

TEST_F(RuntimeTest, NotificationSurvivesDisrupters)
{
    struct Row {
        char const* name;
        int disrupter; // 0: unregister self, 1: release self, 2: unregister the next, 3: drop the notifier
    } const rows[] = {{"unregisters itself", 0},
                      {"releases itself", 1},
                      {"unregisters the next", 2},
                      {"drops the last reference to the notifier", 3}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto source = Kel::kelNew<Thing>(0);
        auto first = Kel::kelNew<Listener>(source.ptr());
        auto second = Kel::kelNew<Listener>(source.ptr());
        // The listener's own callback captures a raw pointer: a Ptr stored inside the listener
        // would be a reference to itself and keep it alive for good.
        Listener* firstRaw = first.ptr();
        Thing* sourceRaw = source.ptr();
        switch (r.disrupter) {
        case 0:
            first->disrupt = [firstRaw] { firstRaw->isRegisteredNotifieeIs(false); };
            break;
        case 1:
            // Clears the test's reference to the listener while its onAttribute is still running.
            // The delivery must still go on to second.
            first->disrupt = [&first] { first = nullptr; };
            break;
        case 2:
            // Listeners are told in the order they registered, so second has not been reached yet.
            // Its removal must take effect within the same delivery, leaving its list empty.
            first->disrupt = [&second] { second->isRegisteredNotifieeIs(false); };
            break;
        case 3:
            // The source has three references: the creator's and one from each listener. All three
            // go here, in the middle of its own kelNotify.
            first->disrupt = [&] {
                first->notifierIs(nullptr);
                second->notifierIs(nullptr);
                source = nullptr;
            };
            break;
        }
        // Called through the raw pointer, because in the last row source is null by the time the
        // call returns.
        sourceRaw->kelNotify(5);
        if (r.disrupter == 3)
            continue; // the notifier is gone; the listeners survived it
        bool const secondTold = r.disrupter != 2;
        EXPECT_EQ(second->seen.size(), secondTold ? 1u : 0u);
        // After the disruption, delivery goes on normally.
        source->kelNotify(6);
        if (first) {
            // A listener that unregistered itself keeps 5 as its last id and never sees 6. In the
            // "releases itself" row first is null, hence the test above.
            EXPECT_EQ(first->seen.back(), r.disrupter == 0 ? 5u : 6u);
        }
    }
}

// A notifiee that throws (as a full queue does through a sample) leaves the
// list as sound as a delivery that returns: later unregistrations compact
// it, so registering and unregistering for months does not grow it. (The
// delivery depth stayed raised after a throw, and every unregistration then
// left a hole for good.)
TEST_F(RuntimeTest, ThrowingNotifieeLeavesTheListCompact)
{
    auto source = Kel::kelNew<Thing>(0);
    auto thrower = Kel::kelNew<Listener>(source.ptr());
    auto other = Kel::kelNew<Listener>(source.ptr());
    thrower->disrupt = [] { throw std::runtime_error("full"); };
    EXPECT_THROW(source->kelNotify(7), std::runtime_error);
    EXPECT_TRUE(other->seen.empty()) << "delivery stops at the throw";
    // Without this the delivery of 8 below would throw again.
    thrower->disrupt = nullptr;
    auto const* list = static_cast<Kel::NotifieeList const*>(source->notifieeList());
    ASSERT_NE(list, nullptr);
    // size() counts registered notifiees and slots() the places in the list, holes included. One
    // hole left per round would take slots() to about 1000 instead of 2.
    for (int i = 0; i < 1000; ++i) {
        other->isRegisteredNotifieeIs(false);
        other->isRegisteredNotifieeIs(true);
    }
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(list->slots(), 2u) << "no holes are left behind";
    // Delivery goes on normally.
    source->kelNotify(8);
    EXPECT_EQ(thrower->seen, (std::vector<Kel::AttributeId>{7, 8}));
    // Only 8: the throw during 7 ended that delivery before its turn came.
    EXPECT_EQ(other->seen, std::vector<Kel::AttributeId>{8});
}

TEST(TraceTest, LevelSyntax)
{
    struct Row {
        char const* text;
        bool ok;
        Kel::U16 mask;
    } const rows[] = {
        {"1-3,8", true, 0x010e}, {"0", true, 0x0001}, {"all", true, 0xffff}, {"none", true, 0},  {"15", true, 0x8000},
        {"16", false, 0},        {"3-1", false, 0},   {"x", false, 0},       {"1,,2", false, 0}, {"1-", false, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        // A start value that no row expects, so an untouched mask differs from one set to 0, as
        // "none" does. Level n is bit n: "1-3,8" gives 0x000e + 0x0100 = 0x010e.
        Kel::U16 mask = 0x5555;
        EXPECT_EQ(Kel::parseTraceLevels(r.text, &mask), r.ok);
        EXPECT_EQ(mask, r.ok ? r.mask : 0x5555) << "a malformed list changes nothing";
    }
}

TEST(TraceTest, SettingsApplyBeforeAndAfterAHandleIsBuilt)
{
    ASSERT_TRUE(Kel::traceSettingIs("Early:2;Other:all"));
    Kel::TraceHandle early("Early", false);
    EXPECT_EQ(early.levels(), 0x0004);
    // The new list replaces the old one instead of adding to it: bits 0 and 9 give 0x0201, and
    // level 2 is off.
    EXPECT_TRUE(Kel::traceLevelsIs("Early", "0,9"));
    EXPECT_TRUE(early.enabled(9));
    EXPECT_FALSE(early.enabled(2));
    EXPECT_FALSE(Kel::traceSettingIs("Early:bad;Late:1"));
    Kel::TraceHandle late("Late", false);
    EXPECT_EQ(late.levels(), 0x0002) << "well-formed parts of a setting still apply";
    EXPECT_EQ(early.levels(), 0x0201);
}

TEST(TraceTest, OffRecordsEvaluateNothing)
{
    Kel::TraceHandle h("Counting", false);
    KelTest::TraceCapture capture("3", "Counting");
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // The macro has to skip the whole chain of <<, so arg() is not called for a level that is off.
    KEL_TRACE_RECORD(h, 2, "/f", 1, "fn") << "off " << arg();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records.empty());
    KEL_TRACE_RECORD(h, 3, "/f", 2, "fn") << "on " << arg();
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].text, "on 1");
    EXPECT_EQ(capture.records[0].line, 2u);
}

TEST(TraceTest, StreamFormats)
{
    Kel::TraceStream s;
    s << "t" << true << ' ' << false << ' ' << Kel::S64{-5} << ' ' << Kel::U64{18446744073709551615u} << ' '
      << 1.0000001 << ' ' << 1.0 << ' ' << std::string("str");
    EXPECT_EQ(s.text(), "ttrue false -5 18446744073709551615 1.0000001 1 str");
}

TEST(LogTest, FillsTheValueAndLimitsTheRate)
{
    Kel::LogHandle h("TEST_MESSAGE", Kel::LogSeverity::warning, "value is %s!", "b", "c", Kel::Seconds(0), 1.0, 0, 0);
    EXPECT_EQ(Kel::LogHandle::find("TEST_MESSAGE"), &h);
    // An hour is far longer than the loop, so all five messages fall in one window: two pass and
    // three are suppressed.
    h.rateLimitIs(2, std::chrono::hours(1));
    KelTest::LogCapture capture;
    for (long long v = 1; v <= 5; ++v)
        Kel::log(h, v);
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].text, "value is 1!");
    EXPECT_EQ(h.raised(), 5u);
    EXPECT_EQ(h.suppressed(), 3u);
    // The last value is kept for suppressed messages too.
    EXPECT_EQ(h.lastValue(), 5);
    // A new window lets messages through again and reports what was suppressed.
    h.rateLimitIs(2, std::chrono::nanoseconds(0));
    Kel::log(h, -9);
    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[2].text, "value is -9!");
    EXPECT_EQ(capture.records[2].suppressedBefore, 3u);
}

TEST(ModuleTest, RegistryByName)
{
    Kel::KelModule m{};
    m.name = "TestModule";
    Kel::kelModuleIs(&m);
    EXPECT_EQ(Kel::kelModule("TestModule"), &m);
    // The registry hands back the address of m itself, a local variable, so the entry must go
    // before the test returns.
    Kel::kelModuleDel(&m);
    EXPECT_EQ(Kel::kelModule("TestModule"), nullptr);
    EXPECT_EQ(Kel::kelModule("NoSuchModule"), nullptr);
}

TEST(ExceptionTest, QueueFullIsTyped)
{
    EXPECT_THROW(Kel::throwLinkQueueFull(), Kel::LinkQueueFullException);
    // The same throw must also be caught by handlers that know only std::exception.
    EXPECT_THROW(Kel::throwLinkQueueFull(), std::exception);
}

} // namespace
