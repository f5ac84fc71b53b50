// Change notification: who is told, delivery while notifiees come and go,
// and the notifiee list after a notifiee threw.
#include <Kel/PtrInterface.h>

#include "RuntimeFixture.h"
#include "internal/NotifieeList.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using RuntimeTests::RuntimeTest;
using RuntimeTests::Thing;

// Records what it is told; can run a disrupter while being told.
class Listener : public Kel::PtrInterface::NotifieeConst {
public:
    KEL_COUNTED_TYPE()
    explicit Listener(Kel::PtrInterface const* n)
    {
        notifierIs(n);
        isRegisteredNotifieeIs(true);
        hasNotificationActiveIs(true);
    }
    void onAttribute(Kel::AttributeId id, void const*) override
    {
        seen.push_back(id);
        if (disrupt)
            disrupt();
    }
    std::vector<Kel::AttributeId> seen;
    std::function<void()> disrupt;
};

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
        Listener* firstRaw = first.ptr();
        Thing* sourceRaw = source.ptr();
        switch (r.disrupter) {
        case 0:
            first->disrupt = [firstRaw] { firstRaw->isRegisteredNotifieeIs(false); };
            break;
        case 1:
            first->disrupt = [&first] { first = nullptr; };
            break;
        case 2:
            first->disrupt = [&second] { second->isRegisteredNotifieeIs(false); };
            break;
        case 3:
            first->disrupt = [&] {
                first->notifierIs(nullptr);
                second->notifierIs(nullptr);
                source = nullptr;
            };
            break;
        }
        sourceRaw->kelNotify(5);
        if (r.disrupter == 3)
            continue; // the notifier is gone; the listeners survived it
        bool const secondTold = r.disrupter != 2;
        EXPECT_EQ(second->seen.size(), secondTold ? 1u : 0u);
        // After the disruption, delivery goes on normally.
        source->kelNotify(6);
        if (first) {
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
    thrower->disrupt = nullptr;
    auto const* list = static_cast<Kel::NotifieeList const*>(source->notifieeList());
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 1000; ++i) {
        other->isRegisteredNotifieeIs(false);
        other->isRegisteredNotifieeIs(true);
    }
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(list->slots(), 2u) << "no holes are left behind";
    // Delivery goes on normally.
    source->kelNotify(8);
    EXPECT_EQ(thrower->seen, (std::vector<Kel::AttributeId>{7, 8}));
    EXPECT_EQ(other->seen, std::vector<Kel::AttributeId>{8});
}

} // namespace
