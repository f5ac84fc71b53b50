// Counted objects: references through Kel::Ptr, and the count word's flags
// beside the count, in both pointer modes.
#include <Kel/PtrInterface.h>

#include "RuntimeFixture.h"

#include <utility>

namespace {

using Kel::Ptr;
using KelTest::liveObjects;
using RuntimeTests::RuntimeTest;
using RuntimeTests::Thing;

// Checks that the reference count follows the holders of an object through copy, move, conversion
// to the base type, release and adoption. A second test sets two flags in the count word and
// repeats the copy-and-drop cycle in both pointer modes. The mode is a process-wide static, so the
// test sets it back to false at the end.
TEST_F(RuntimeTest, CountedReferences)
{
    Ptr<Thing> a = Kel::kelNew<Thing>(7);
    EXPECT_EQ(a->references(), 1u) << "a new object starts with its creator's reference";
    EXPECT_EQ(liveObjects<Thing>(), 1u);
    {
        Ptr<Thing> b = a;
        EXPECT_EQ(a->references(), 2u);
        Ptr<Thing> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->references(), 2u);
        EXPECT_EQ(c, a);
        Ptr<Kel::PtrInterface> base = c;
        EXPECT_EQ(a->references(), 3u);
    }
    EXPECT_EQ(a->references(), 1u);
    Thing* raw = a.release();
    // release() hands over the pointer with its count still at 1, and adoptRef takes that
    // reference without adding one. A count of 2 here would keep the object alive after adopted is
    // cleared.
    Ptr<Thing> adopted(raw, Kel::adoptRef);
    EXPECT_EQ(adopted->references(), 1u);
    adopted = nullptr;
    EXPECT_EQ(liveObjects<Thing>(), 0u);
}

TEST_F(RuntimeTest, CountWordFlagsDoNotDisturbTheCount)
{
    for (bool threadSafe : {false, true}) {
        SCOPED_TRACE(threadSafe);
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
    Kel::VFPtrInterface::threadSafePointers_ = false;
}

} // namespace
