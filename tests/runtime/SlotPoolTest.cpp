// The slot pool behind the framework allocator: size classes, last-freed
// slot first, objects made one after another sharing pages in a scattered
// heap, exact tracker figures, threads that allocate and free each other's
// objects, and the bypass under AddressSanitizer and valgrind, where every
// use after free must still be seen.
#include <Kel/PtrInterface.h>

#include "KelTestSupport.h"
#include "internal/SlotPool.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

// The test programs run under valgrind only with memcheck
// (scripts/memcheck.sh), which tracks heap blocks.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define SLOT_POOL_TEST_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define SLOT_POOL_TEST_VALGRIND false
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SLOT_POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLOT_POOL_TEST_ASAN 1
#endif
#endif
#ifndef SLOT_POOL_TEST_ASAN
#define SLOT_POOL_TEST_ASAN 0
#endif

namespace {

namespace SlotPool = Kel::SlotPool;
using Kel::PtrInterface;
using Kel::U64;

// 48 bytes, as a queue entry.
class Item : public PtrInterface {
public:
    KEL_COUNTED_TYPE()
    explicit Item(U64 v) noexcept : value(v) {}
    U64 value;
    U64 spare[2] = {};
};
static_assert(sizeof(Item) == 48);

std::uintptr_t pageOf(void const* p) { return reinterpret_cast<std::uintptr_t>(p) / SlotPool::kSpanBytes; }

class SlotPoolTest : public KelTest::LeakCheck {
protected:
    void SetUp() override
    {
        KelTest::LeakCheck::SetUp();
        if (!SlotPool::pooled())
            GTEST_SKIP() << "slot pool bypassed (sanitizer or valgrind)";
    }
    KelTest::SlotPoolOn pool_;
};

TEST(SlotPoolModeTest, BypassedExactlyUnderAddressSanitizerAndMemcheck)
{
    KelTest::SlotPoolOn const pool;
    EXPECT_EQ(SlotPool::pooled(), !(SLOT_POOL_TEST_ASAN || SLOT_POOL_TEST_VALGRIND));
}

// Off by default: the memory of kelMemAlloc is the global heap's, which the
// global operator delete may free, as callers of the framework allocator
// may rely on. Switched on, small objects come from slots; switched off
// again with slots still in use, each goes back to the pool that made it.
TEST(SlotPoolModeTest, OffByDefaultAndSwitchableWhileObjectsLive)
{
    if (std::getenv("KEL_SLOT_POOL"))
        GTEST_SKIP() << "KEL_SLOT_POOL is set in the environment";
    EXPECT_FALSE(Kel::PtrInterface::slotPool());
    EXPECT_FALSE(SlotPool::pooled());
    void* heap = Kel::PtrInterface::kelMemAlloc(48);
    EXPECT_FALSE(SlotPool::owns(heap));
    ::operator delete(heap);

    void* slot = nullptr;
    {
        KelTest::SlotPoolOn const pool;
        EXPECT_TRUE(Kel::PtrInterface::slotPool());
        slot = Kel::PtrInterface::kelMemAlloc(48);
        heap = Kel::PtrInterface::kelMemAlloc(4096); // above the largest slot
    }
    EXPECT_FALSE(Kel::PtrInterface::slotPool());
    EXPECT_EQ(SlotPool::owns(slot), !(SLOT_POOL_TEST_ASAN || SLOT_POOL_TEST_VALGRIND));
    EXPECT_FALSE(SlotPool::owns(heap));
    Kel::PtrInterface::kelMemFree(slot);
    Kel::PtrInterface::kelMemFree(heap);
}

TEST_F(SlotPoolTest, SizeClassesInSixteenByteSteps)
{
    struct Row {
        std::size_t request;
        std::size_t slot;
    } const rows[] = {
        {0, 0}, {1, 16}, {16, 16}, {17, 32}, {48, 48}, {49, 64}, {255, 256}, {256, 256}, {257, 0}, {4096, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.request);
        EXPECT_EQ(SlotPool::slotBytes(r.request), r.slot);
        void* const p = PtrInterface::kelMemAlloc(r.request);
        EXPECT_EQ(SlotPool::owns(p), r.slot != 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        // The whole request is usable, and a slot's neighbour is not it.
        std::memset(p, 0xa5, r.request);
        void* const q = PtrInterface::kelMemAlloc(r.request);
        std::memset(q, 0x5a, r.request);
        if (r.slot != 0) {
            auto const gap = reinterpret_cast<std::uintptr_t>(q) > reinterpret_cast<std::uintptr_t>(p)
                                 ? reinterpret_cast<std::uintptr_t>(q) - reinterpret_cast<std::uintptr_t>(p)
                                 : reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(q);
            EXPECT_GE(gap, r.slot);
        }
        for (std::size_t i = 0; i < r.request; ++i)
            ASSERT_EQ(static_cast<unsigned char const*>(p)[i], 0xa5);
        PtrInterface::kelMemFree(q);
        PtrInterface::kelMemFree(p);
    }
    PtrInterface::kelMemFree(nullptr);
}

TEST_F(SlotPoolTest, LastFreedSlotIsHandedOutFirst)
{
    void* const a = PtrInterface::kelMemAlloc(48);
    void* const b = PtrInterface::kelMemAlloc(40); // same class
    void* const c = PtrInterface::kelMemAlloc(48);
    PtrInterface::kelMemFree(a);
    PtrInterface::kelMemFree(b);
    PtrInterface::kelMemFree(c);
    void* const first = PtrInterface::kelMemAlloc(48);
    void* const second = PtrInterface::kelMemAlloc(48);
    void* const third = PtrInterface::kelMemAlloc(33);
    EXPECT_EQ(first, c);
    EXPECT_EQ(second, b);
    EXPECT_EQ(third, a);
    // Another class does not take them.
    void* const other = PtrInterface::kelMemAlloc(64);
    EXPECT_TRUE(other != a && other != b && other != c);
    for (void* p : {first, second, third, other})
        PtrInterface::kelMemFree(p);
}

// The host heap full of holes of the same size, in random order (as in the
// benchmark Sample_FullWindow_Fragmented): 256 objects made one after
// another still fill 256 * 48 bytes = 3 pages, plus at most the part-used
// span they start in.
TEST_F(SlotPoolTest, ObjectsMadeInARowShareAFewPagesInAScatteredHeap)
{
    std::vector<void*> blocks(1 << 16);
    for (void*& p : blocks)
        p = std::malloc(48);
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(7));
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        std::free(blocks[i]);

    std::vector<Kel::Ptr<Item>> items;
    for (U64 i = 0; i < 256; ++i)
        items.push_back(Kel::kelNew<Item>(i));
    std::set<std::uintptr_t> pages;
    for (auto const& it : items)
        pages.insert(pageOf(it.ptr()));
    EXPECT_LE(pages.size(), 4u);

    // Released and made again one by one, as a full window is, the objects
    // stay in those pages.
    for (U64 k = 0; k < 10000; ++k) {
        auto& slot = items[k % items.size()];
        slot = nullptr;
        slot = Kel::kelNew<Item>(k);
        EXPECT_EQ(pages.count(pageOf(slot.ptr())), 1u);
    }
    items.clear();
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        std::free(blocks[i]);
}

TEST_F(SlotPoolTest, TrackerFiguresStayExact)
{
    auto const* info = [] {
        Kel::kelNew<Item>(U64{0});
        return Kel::AllocTrackTypeInfo::find(typeid(Item));
    }();
    ASSERT_NE(info, nullptr);
    U64 const live = info->liveObjects();
    U64 const bytes = info->liveBytes();
    U64 const made = info->allocations();
    U64 const calls = SlotPool::threadAllocations();
    std::vector<Kel::Ptr<Item>> items;
    for (U64 i = 0; i < 1000; ++i)
        items.push_back(Kel::kelNew<Item>(i));
    items.resize(300);
    EXPECT_EQ(info->liveObjects(), live + 300);
    EXPECT_EQ(info->liveBytes(), bytes + 300 * sizeof(Item));
    EXPECT_EQ(info->allocations(), made + 1000);
    EXPECT_EQ(SlotPool::threadAllocations(), calls + 1000);
    items.clear();
    EXPECT_EQ(info->liveObjects(), live);
    EXPECT_EQ(info->liveBytes(), bytes);
}

// Four threads each make objects of three sizes and pass half of them to
// the next thread, which frees them: no slot is ever held twice (each
// object keeps its marks, first and last word, until freed). Run under
// ThreadSanitizer too (label threads), which checks the pool's locking.
TEST(SlotPoolThreadsTest, ThreadsAllocateAndFreeEachOthersObjects)
{
    KelTest::SlotPoolOn const pool;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    struct Mailbox {
        std::mutex mutex;
        std::vector<U64*> objects;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::size_t const sizes[] = {24, 48, 200};
    auto const work = [&](int t) {
        std::vector<U64*> mine;
        for (int r = 0; r < kRounds; ++r) {
            std::size_t const size = sizes[r % 3];
            auto* p = static_cast<U64*>(PtrInterface::kelMemAlloc(size));
            U64 const mark = (static_cast<U64>(t) << 32) | static_cast<U64>(r);
            p[0] = mark;
            p[1] = size;
            p[size / sizeof(U64) - 1] = mark;
            if (r % 2 == 0) {
                std::lock_guard lock(boxes[static_cast<std::size_t>((t + 1) % kThreads)].mutex);
                boxes[static_cast<std::size_t>((t + 1) % kThreads)].objects.push_back(p);
            } else {
                mine.push_back(p);
            }
            if (r % 64 == 63) {
                std::vector<U64*> received;
                {
                    std::lock_guard lock(boxes[static_cast<std::size_t>(t)].mutex);
                    received.swap(boxes[static_cast<std::size_t>(t)].objects);
                }
                for (U64* q : received) {
                    ASSERT_EQ(q[0] >> 32, static_cast<U64>((t + kThreads - 1) % kThreads));
                    ASSERT_EQ(q[q[1] / sizeof(U64) - 1], q[0]);
                    PtrInterface::kelMemFree(q);
                }
                for (U64* q : mine) {
                    ASSERT_EQ(q[q[1] / sizeof(U64) - 1], q[0]);
                    PtrInterface::kelMemFree(q);
                }
                mine.clear();
            }
        }
        for (U64* q : mine)
            PtrInterface::kelMemFree(q);
    };
    U64 const mainCalls = SlotPool::threadAllocations();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work, t);
    for (auto& th : threads)
        th.join();
    for (auto& box : boxes)
        for (U64* q : box.objects)
            PtrInterface::kelMemFree(q);
    // The count is per thread: this one made none of them.
    EXPECT_EQ(SlotPool::threadAllocations(), mainCalls);
}

#if SLOT_POOL_TEST_ASAN
// Under AddressSanitizer the pool steps aside, so a counted object read
// after its last reference went is reported, not served from a reused slot.
TEST(SlotPoolSanitizerTest, UseAfterFreeOfACountedObjectIsReported)
{
    EXPECT_DEATH(
        {
            Item* raw = Kel::kelNew<Item>(U64{1}).release();
            raw->deleteRef();
            std::printf("%llu\n", static_cast<unsigned long long>(raw->value));
        },
        "heap-use-after-free");
}
#endif

} // namespace
