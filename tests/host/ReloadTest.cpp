// A host that unloads the library and loads it again, as after an upgrade:
// the second copy maps at another address (the old range is taken first) and
// must work with the tracker's figures carried on.
#include "HostLibrary.h"

#include <sys/mman.h>

#include <utility>

namespace {

using HostTest::figures;

TEST(ReloadTest, ReloadAtAnotherAddressWorksAndTheTrackerCountsOn)
{
    HostTest::Records records;
    std::uintptr_t firstBase = 0;
    HostTest::MappedRange firstRange;
    Kel::U64 allocationsBefore = figures("Horvane::HorvaneSm").allocations;
    {
        HostTest::Library lib;
        ASSERT_TRUE(lib.loaded()) << dlerror();
        ASSERT_NE(lib.factory(), nullptr);
        firstBase = lib.base();
        firstRange = HostTest::mappedRange(firstBase);
        ASSERT_LT(firstRange.begin, firstRange.end);
        Kel::Ptr<Kel::PtrInterface> sm = records.create(lib.factory());
        ASSERT_TRUE(sm);
        EXPECT_EQ(figures("Horvane::HorvaneSm").live, 1u);
        sm = nullptr;
        ASSERT_EQ(lib.close(), 0);
    }

    // Something else takes the old range, so the next load cannot reuse it.
    std::size_t const length = firstRange.end - firstRange.begin;
    void* const blocker = mmap(reinterpret_cast<void*>(firstRange.begin), length, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(blocker, MAP_FAILED) << "the old range is still mapped: the library was not unloaded";

    {
        HostTest::Library lib;
        ASSERT_TRUE(lib.loaded()) << dlerror();
        ASSERT_NE(lib.base(), firstBase) << "the second copy must map elsewhere";
        Kel::Ptr<Kel::PtrInterface> sm = records.create(lib.factory());
        ASSERT_TRUE(sm);
        // One record per type, whichever copy allocated: counted from 1 up.
        HostTest::TypeFigures const sm1 = figures("Horvane::HorvaneSm");
        EXPECT_EQ(sm1.records, 1);
        EXPECT_EQ(sm1.live, 1u);
        EXPECT_EQ(sm1.allocations, allocationsBefore + 2);
        HostTest::TypeFigures const reactor = figures("Horvane::HorvaneSm::KelHwTime");
        EXPECT_EQ(reactor.records, 1);
        EXPECT_EQ(reactor.live, 1u);
        // A sample goes through the second copy's reactor into its model.
        records.hw->sampleIs(2000, 3000);
        EXPECT_EQ(figures("Horvane::HorvaneSm::KelRecentSkewNumerator").live, 1u);
        sm = nullptr;
        EXPECT_EQ(figures("Horvane::HorvaneSm").live, 0u);
        EXPECT_EQ(figures("Horvane::HorvaneSm::KelRecentSkewNumerator").live, 0u);
        EXPECT_EQ(lib.close(), 0);
    }
    munmap(blocker, length);
}

} // namespace
