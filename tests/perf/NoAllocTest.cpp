// Heap use of the hot paths, counted by replacing the global operator new in
// this program (every form; the libraries' allocations resolve to it too):
// the conversions allocate nothing while their trace levels are off, a
// record whose level is on is built (the control), and a sample taken into
// a full window allocates exactly its two new queue entries through the
// framework allocator, whose slot pool keeps them off the global heap and
// in a few pages.
//
// Speed is measured by the benchmarks in bench/, not here.
#include "HorvaneFixture.h"
#include "internal/SlotPool.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <typeinfo>
#include <vector>

namespace {

// Allocations counted while `counting` is set. Atomic, so a stray thread
// can neither tear the count nor race the flag.
std::atomic<bool> counting{false};
std::atomic<Kel::U64> allocations{0};

void* allocate(std::size_t size) noexcept
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    // aligned_alloc wants a size that is a whole multiple of the alignment.
    auto const a = static_cast<std::size_t>(alignment);
    std::size_t const rounded = size == 0 ? a : (size + a - 1) / a * a;
    return std::aligned_alloc(a, rounded);
}

// Out of line: inlined into a delete expression, free() on memory from
// operator new would be taken for a mismatched pair (-Wmismatched-new-delete).
[[gnu::noinline]] void deallocate(void* p) noexcept { std::free(p); }

void* allocateOrThrow(void* p)
{
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new[](std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(allocateAligned(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(allocateAligned(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept
{
    return allocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept
{
    return allocateAligned(size, a);
}

void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { deallocate(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { deallocate(p); }

namespace {

using Horvane::HorvaneSm;
using HorvaneTest::SmFixture;
using Kel::S64;
using Kel::U64;

// Counts the allocations between its construction and stop().
class AllocationCount {
public:
    AllocationCount()
    {
        allocations.store(0);
        counting.store(true);
    }
    ~AllocationCount() { counting.store(false); }
    AllocationCount(AllocationCount const&) = delete;
    AllocationCount& operator=(AllocationCount const&) = delete;
    U64 stop()
    {
        counting.store(false);
        return allocations.load();
    }
};

// A TAI time stamp of late 2026 (ns): anchors as wide as real ones.
constexpr U64 kAnchor = 1798000000000000000u;
// Current UTC offset (s) of the time-properties data set.
constexpr U64 kUtcOffsetS = 37;

class NoAllocTest : public SmFixture {
protected:
    void SetUp() override
    {
        SmFixture::SetUp();
        Kel::traceLevelsIs("Horvane", "none");
        // Local mode: the model maps the anchor to kAnchor + 1500 at 7 ppm fast.
        modelIs(kAnchor, kAnchor + 1000, -500, 1.000007);
    }

    struct Mode {
        char const* name;
        bool currentDs;
        bool utcOffset;
    };

    // currentDS mode has the check on: the data set maps its anchor onto
    // itself at 2^-30 (about 0.93 ppb) fast, so over local times within
    // 2^34 ns of it local and master time differ by at most 16 ns, below the
    // 50 ns at which the check raises (and formats) its message. The UTC
    // offset is a valid 37 s on the PTP timescale.
    void modeIs(Mode const& m)
    {
        if (m.currentDs)
            currentDsIs(kAnchor, kAnchor + 5000, 5000, 1.0 + 0x1p-30, true);
        else
            status->currentDsActiveIs(false);
        Kel::Ptr<Ptp::TimePropertiesDS> tp;
        if (m.utcOffset) {
            tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
            tp->currentUtcOffsetIs(NetU16::fromHost(kUtcOffsetS));
            tp->currentUtcOffsetValidIs(true);
            tp->ptpTimescaleIs(true);
        }
        status->timePropertiesDSIs(tp);
    }

    static constexpr Mode kModes[] = {
        {"local mode", false, false},
        {"local mode, UTC offset applies", false, true},
        {"currentDS mode, check on", true, false},
        {"currentDS mode, check on, UTC offset applies", true, true},
    };

    // n calls each of ptpTime and utcTime at local times spread over 2^34 ns
    // either side of the anchor; the sum keeps every result alive.
    U64 convert(int n) const
    {
        U64 const spacing = (U64{1} << 35) / static_cast<U64>(n);
        U64 sum = 0;
        for (int i = 0; i < n; ++i) {
            U64 const local = kAnchor - (U64{1} << 34) + static_cast<U64>(i) * spacing;
            sum += sm->ptpTime(local);
            sum += sm->utcTime(local);
        }
        return sum;
    }
};

TEST_F(NoAllocTest, ConversionsAllocateNothingWhileTracesAreOff)
{
    for (auto const& r : kModes) {
        SCOPED_TRACE(r.name);
        modeIs(r);
        // The row reaches the path it names: the mode's own result at the
        // anchor, the offset taken off or not.
        U64 const atAnchor = r.currentDs ? kAnchor : kAnchor + 1500;
        ASSERT_EQ(sm->ptpTime(kAnchor), atAnchor);
        ASSERT_EQ(sm->utcTime(kAnchor), atAnchor - (r.utcOffset ? kUtcOffsetS * Kel::kNsPerSecond : 0));

        AllocationCount count;
        U64 const sum = convert(100000);
        EXPECT_EQ(count.stop(), 0u);
        EXPECT_NE(sum, 0u);
    }
}

// Only the levels a conversion writes at make it build records: 8 (entry),
// 1 (ptpTime values), 3 (utcTime values). With any of them on, records are
// formatted, which allocates; with all others on, nothing is built, so no
// argument of an off record is evaluated and no text is formatted.
TEST_F(NoAllocTest, OnlyLevelsThatAreOnBuildRecords)
{
    struct Row {
        char const* levels;
        bool built;
    } const rows[] = {
        {"none", false}, {"0,2,4-7,9-15", false}, {"8", true}, {"1", true}, {"3", true},
    };
    for (auto const& mode : kModes) {
        modeIs(mode);
        for (auto const& r : rows) {
            SCOPED_TRACE(std::string(mode.name) + ", levels " + r.levels);
            KelTest::TraceCapture trace(r.levels);
            AllocationCount count;
            convert(10);
            U64 const n = count.stop();
            if (r.built) {
                EXPECT_GT(n, 0u);
                EXPECT_FALSE(trace.records.empty());
            } else {
                EXPECT_EQ(n, 0u);
                EXPECT_TRUE(trace.records.empty());
            }
        }
    }
}

// Allocations of one counted type since the process started.
template <class T>
U64 allocationsOf()
{
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(T));
    return info ? info->allocations() : 0;
}

TEST_F(NoAllocTest, FullWindowSampleAllocatesItsTwoEntriesOnly)
{
    // Pairs 1 ms apart on the hardware clock, the system clock up to 49 ppm
    // off: every pair is accepted. The first has no predecessor, 128 more
    // fill the window.
    U64 fpga = kAnchor, system = kAnchor;
    auto sample = [&](U64 k) {
        fpga += 1000000;
        system += 1000000 - 49 + k % 99;
        hw->sampleIs(fpga, system);
    };
    for (U64 k = 0; k <= HorvaneSm::kSkewWindow; ++k)
        sample(k);
    ASSERT_EQ(sm->recentSkewNumerator().count_, HorvaneSm::kSkewWindow);
    ASSERT_EQ(sm->recentSkewDenominator().count_, HorvaneSm::kSkewWindow);

    constexpr U64 kSamples = 1000;
    // Off (the default: every entry its own block of the global heap), then
    // on (Kel::PtrInterface::slotPoolIs); the window made before the switch
    // goes back to the heap as samples replace it.
    for (bool const pool : {false, true}) {
        SCOPED_TRACE(pool ? "slot pool on" : "slot pool off");
        Kel::PtrInterface::slotPoolIs(pool);
        U64 const numeratorsBefore = allocationsOf<HorvaneSm::KelRecentSkewNumerator>();
        U64 const denominatorsBefore = allocationsOf<HorvaneSm::KelRecentSkewDenominator>();
        U64 const lastSyncBefore = sm->lastSyncLocalTime();
        U64 const frameworkBefore = Kel::SlotPool::threadAllocations();
        AllocationCount count;
        for (U64 k = 0; k < kSamples; ++k)
            sample(k);
        U64 const heap = count.stop();
        // Two allocations per sample through the framework allocator. The slot
        // pool serves them from the slots the two oldest entries just left, so
        // none reaches the global operator new, unless the pool is bypassed
        // (sanitizers, valgrind): then each is one.
        EXPECT_EQ(Kel::SlotPool::threadAllocations() - frameworkBefore, 2 * kSamples);
        EXPECT_EQ(heap, Kel::SlotPool::pooled() ? 0 : 2 * kSamples);
        // The two per sample are the new entries, one in each queue, and the
        // window keeps its length.
        EXPECT_EQ(allocationsOf<HorvaneSm::KelRecentSkewNumerator>() - numeratorsBefore, kSamples);
        EXPECT_EQ(allocationsOf<HorvaneSm::KelRecentSkewDenominator>() - denominatorsBefore, kSamples);
        EXPECT_EQ(sm->recentSkewNumerator().count_, HorvaneSm::kSkewWindow);
        EXPECT_EQ(sm->recentSkewDenominator().count_, HorvaneSm::kSkewWindow);
        EXPECT_EQ(KelTest::liveObjects<HorvaneSm::KelRecentSkewNumerator>(), HorvaneSm::kSkewWindow);
        EXPECT_EQ(KelTest::liveObjects<HorvaneSm::KelRecentSkewDenominator>(), HorvaneSm::kSkewWindow);
        // The samples moved the model: the anchor advanced by about 1 s.
        EXPECT_GT(sm->lastSyncLocalTime() - lastSyncBefore, 999000000u);
    }
    Kel::PtrInterface::slotPoolIs(false);
}

// The full window's 256 entries (128 a queue, 48 bytes each: 12 KiB) lie in
// a few pages even when the host heap is full of holes of their size in no
// order, and stay there as samples replace them.
TEST_F(NoAllocTest, AFullWindowSitsInAFewPagesOfAScatteredHeap)
{
    KelTest::SlotPoolOn const pool;
    if (!Kel::SlotPool::pooled())
        GTEST_SKIP() << "slot pool bypassed (sanitizer or valgrind)";
    // What is live of the entry classes already comes first; then a heap
    // scattered as in the benchmark Sample_FullWindow_Fragmented.
    std::vector<void*> blocks(1 << 16);
    for (void*& p : blocks)
        p = std::malloc(sizeof(HorvaneSm::KelRecentSkewNumerator));
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(11));
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        std::free(blocks[i]);

    U64 fpga = kAnchor, system = kAnchor;
    std::set<std::uintptr_t> pages;
    auto const pagesNow = [&] {
        std::set<std::uintptr_t> now;
        for (auto* e = sm->recentSkewNumerator().head_.ptr(); e; e = e->next.ptr())
            now.insert(reinterpret_cast<std::uintptr_t>(e) / Kel::SlotPool::kSpanBytes);
        for (auto* e = sm->recentSkewDenominator().head_.ptr(); e; e = e->next.ptr())
            now.insert(reinterpret_cast<std::uintptr_t>(e) / Kel::SlotPool::kSpanBytes);
        return now;
    };
    for (U64 k = 0; k <= HorvaneSm::kSkewWindow + 1000; ++k) {
        fpga += 1000000;
        system += 1000000 - 49 + k % 99;
        hw->sampleIs(fpga, system);
        if (k == HorvaneSm::kSkewWindow)
            pages = pagesNow();
    }
    ASSERT_EQ(sm->recentSkewNumerator().count_, HorvaneSm::kSkewWindow);
    // 3 pages of slots, and the part-used spans at either end.
    EXPECT_LE(pages.size(), 5u);
    EXPECT_EQ(pagesNow(), pages);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        std::free(blocks[i]);
}

} // namespace
