// The allocation tracker: what it counts per type, and that a constructor
// that throws leaves nothing counted as live.
#include <Kel/AllocTrack.h>
#include <Kel/PtrInterface.h>

#include "RuntimeFixture.h"

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

using RuntimeTests::RuntimeTest;
using RuntimeTests::Thing;

class Throwing : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    Throwing() { throw std::runtime_error("no"); }
};

TEST_F(RuntimeTest, ThrowingConstructorLeavesNothingTracked)
{
    // The type has no record until its first allocation, so this holds only if nothing in the
    // process has created a Throwing earlier.
    auto const* before = Kel::AllocTrackTypeInfo::find(typeid(Throwing));
    EXPECT_EQ(before, nullptr);
    EXPECT_THROW(Kel::kelNew<Throwing>(), std::runtime_error);
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Throwing));
    ASSERT_NE(info, nullptr);
    // The throw takes back the live object and its bytes, but the allocation total below keeps the
    // attempt: 0 live, 1 allocated.
    EXPECT_EQ(info->liveObjects(), 0u);
    EXPECT_EQ(info->liveBytes(), 0u);
    EXPECT_EQ(info->allocations(), 1u);
}

TEST_F(RuntimeTest, TrackerCountsBytesAndNames)
{
    auto a = Kel::kelNew<Thing>(1);
    auto b = Kel::kelNew<Thing>(2);
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Thing));
    ASSERT_NE(info, nullptr);
    // Exact only while no other Thing is alive; a and b hold theirs to the end of the test.
    EXPECT_EQ(info->liveObjects(), 2u);
    EXPECT_EQ(info->liveBytes(), 2 * sizeof(Thing));
    EXPECT_NE(std::string(info->typeName()).find("Thing"), std::string::npos);
}

} // namespace
