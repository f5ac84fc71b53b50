#include "internal/SlotPool.h"

#include <sys/mman.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KEL_SLOT_POOL_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define KEL_SLOT_POOL_VALGRIND() false
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KEL_SLOT_POOL_SANITIZED true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KEL_SLOT_POOL_SANITIZED true
#endif
#endif
#ifndef KEL_SLOT_POOL_SANITIZED
#define KEL_SLOT_POOL_SANITIZED false
#endif

namespace Kel::SlotPool {
namespace {

static_assert(kSpanBytes % kSlotGranule == 0 && kRegionBytes % kCommitBytes == 0 && kCommitBytes % kSpanBytes == 0);
static_assert(kBatchSlots <= kCacheSlots);

constexpr std::size_t kSpans = kRegionBytes / kSpanBytes;

struct Slot {
    Slot* next;
};

// Class c holds slots of (c + 1) * kSlotGranule bytes.
constexpr std::size_t classOf(std::size_t size) noexcept { return (size - 1) / kSlotGranule; }
constexpr std::size_t classBytes(std::size_t c) noexcept { return (c + 1) * kSlotGranule; }

// The region's base while none is reserved: an address that no user-space
// pointer lies within kRegionBytes above, so owns() is false for every
// pointer without a test of its own.
constexpr std::uintptr_t kNoRegion = UINTPTR_MAX - kRegionBytes + 1;

enum class Mode : U8 { undecided, pooled, bypassed };

// Whether new objects may come from slots: -1 until first asked (then
// KEL_SLOT_POOL=1 in the environment turns it on), 0 off, 1 on. Off by
// default, because the framework's contract lets a caller free the memory
// of kelMemAlloc with the global operator delete, which a slot cannot take;
// a host that frees counted objects only through their own deletion (as
// every class of this framework does) turns it on with
// PtrInterface::slotPoolIs(true). Switching at any time is sound: a release
// finds where its memory came from by the address alone.
std::atomic<int> wanted{-1};

bool poolWanted() noexcept
{
    int w = wanted.load(std::memory_order_relaxed);
    if (w < 0) {
        char const* const env = std::getenv("KEL_SLOT_POOL");
        int const fromEnv = env && env[0] == '1' && env[1] == '\0' ? 1 : 0;
        wanted.compare_exchange_strong(w, fromEnv, std::memory_order_relaxed);
        w = wanted.load(std::memory_order_relaxed);
    }
    return w == 1;
}

// Everything behind the mutex, plus the two words the fast paths read.
struct Central {
    std::mutex mutex;
    Mode mode = Mode::undecided;
    std::array<Slot*, kClasses> free{};
    std::size_t carved = 0;    // bytes of the region in spans
    std::size_t committed = 0; // bytes of the region readable and writable
    std::atomic<std::uintptr_t> base{kNoRegion};
    // Set once the mode is bypassed: allocations skip the mutex.
    std::atomic<bool> bypassed{false};
    // Size class of each carved span.
    std::array<U8, kSpans> spanClass{};
    // The thread key whose destructor flushes a thread's cache; made at the
    // first thread that takes a cache.
    pthread_key_t key{};
    bool keyMade = false;
};

// Constant-initialised, never destroyed: objects are released during static
// destruction and after it.
constinit Central central;

// A thread's own free lists. Trivial, so that the fast paths reach it
// without a guard; `limit` is 0 until the thread has registered its
// flusher (and again after the flusher ran), which sends every release
// through the slow path.
struct ThreadCache {
    std::array<Slot*, kClasses> head;
    std::array<U32, kClasses> count;
    U32 limit;
    bool ended;
    U64 allocations;
};
constinit thread_local ThreadCache cache{};

inline Slot* cachePop(std::size_t c) noexcept
{
    Slot* s = cache.head[c];
    if (s) {
        cache.head[c] = s->next;
        --cache.count[c];
    }
    return s;
}

inline void cachePush(std::size_t c, Slot* s) noexcept
{
    s->next = cache.head[c];
    cache.head[c] = s;
    ++cache.count[c];
}

// Moves the first `n` slots of list `from` (fewer if it is shorter) to the
// front of list `to`, in their order, so that slots carved from one span
// are handed out in ascending addresses; returns how many moved.
U32 moveSlots(Slot*& from, Slot*& to, U32 n) noexcept
{
    if (n == 0 || !from)
        return 0;
    Slot* const first = from;
    Slot* last = first;
    U32 moved = 1;
    while (moved < n && last->next) {
        last = last->next;
        ++moved;
    }
    from = last->next;
    last->next = to;
    to = first;
    return moved;
}

// Hands the thread's slots back to the central lists when the thread ends:
// the destructor of the pool's thread key, whose value on a thread with a
// cache is that cache. A key rather than a thread_local object with a
// destructor: the loader keeps a library loaded while any thread has such a
// destructor pending (the main thread's until exit), so libkel.so could never
// be unloaded once the pool had been used. The key goes when the runtime is
// unloaded; a thread that ends later calls nothing of it.
void flushThread(void* /*cache*/) noexcept
{
    std::lock_guard lock(central.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) {
        moveSlots(cache.head[c], central.free[c], cache.count[c]);
        cache.count[c] = 0;
    }
    cache.limit = 0;
    cache.ended = true;
}

// Gives the thread its cache, once: from then on its thread's end flushes
// it. Without a key (none could be made) the thread keeps no cache and
// every slot goes through the central lists.
void registerThread() noexcept
{
    if (cache.ended || cache.limit != 0)
        return;
    {
        std::lock_guard lock(central.mutex);
        if (!central.keyMade)
            central.keyMade = ::pthread_key_create(&central.key, flushThread) == 0;
        if (!central.keyMade)
            return;
    }
    if (::pthread_setspecific(central.key, &cache) == 0)
        cache.limit = kCacheSlots;
}

// Whether this process runs under a valgrind tool that tracks heap blocks
// (memcheck, helgrind, drd, massif, dhat). Those tools replace malloc from
// a preloaded library of their own, vgpreload_TOOL-PLATFORM.so beside the
// core's vgpreload_core-PLATFORM.so; callgrind and cachegrind preload only
// the core's and count instructions, which must be the pool's.
bool underHeapTrackingValgrind() noexcept
{
    if (!KEL_SLOT_POOL_VALGRIND())
        return false;
    char const* preload = std::getenv("LD_PRELOAD");
    static constexpr char kPrefix[] = "vgpreload_";
    for (char const* at = preload ? std::strstr(preload, kPrefix) : nullptr; at; at = std::strstr(at + 1, kPrefix)) {
        if (std::strncmp(at + sizeof kPrefix - 1, "core-", 5) != 0)
            return true;
    }
    return false;
}

void lockForFork() noexcept { central.mutex.lock(); }
void unlockAfterFork() noexcept { central.mutex.unlock(); }

// Under the mutex: decides the mode at the first allocation and reserves
// the region.
Mode modeLocked() noexcept
{
    if (central.mode != Mode::undecided)
        return central.mode;
    auto const bypass = [] {
        central.mode = Mode::bypassed;
        central.bypassed.store(true, std::memory_order_relaxed);
        return central.mode;
    };
    if (KEL_SLOT_POOL_SANITIZED || underHeapTrackingValgrind())
        return bypass();
    void* region = ::mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return bypass();
    if (::pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) != 0) {
        ::munmap(region, kRegionBytes);
        return bypass();
    }
    central.base.store(reinterpret_cast<std::uintptr_t>(region), std::memory_order_release);
    central.mode = Mode::pooled;
    return central.mode;
}

// Under the mutex: carves one more span of class c into the central list,
// lowest address first out. False when the region is full.
bool carveLocked(std::size_t c) noexcept
{
    if (central.carved == kRegionBytes)
        return false;
    // The base is kept as an integer so that owns() is one subtraction and
    // compare against a sentinel no pointer lies above; turned back into a
    // pointer only here, once per span carved.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const region = reinterpret_cast<unsigned char*>(central.base.load(std::memory_order_relaxed));
    if (central.carved == central.committed) {
        if (::mprotect(region + central.committed, kCommitBytes, PROT_READ | PROT_WRITE) != 0)
            return false;
        central.committed += kCommitBytes;
    }
    unsigned char* const span = region + central.carved;
    central.spanClass[central.carved / kSpanBytes] = static_cast<U8>(c);
    central.carved += kSpanBytes;
    std::size_t const bytes = classBytes(c);
    for (std::size_t n = kSpanBytes / bytes; n-- > 0;) {
        auto* s = reinterpret_cast<Slot*>(span + n * bytes);
        s->next = central.free[c];
        central.free[c] = s;
    }
    return true;
}

// The cache of class c is empty (or the thread has none): refill it, or
// serve the request from operator new.
[[gnu::noinline]] void* allocateSlow(std::size_t size)
{
    if (central.bypassed.load(std::memory_order_relaxed))
        return ::operator new(size);
    std::size_t const c = classOf(size);
    registerThread();
    {
        std::lock_guard lock(central.mutex);
        if (modeLocked() == Mode::pooled && (central.free[c] || carveLocked(c))) {
            if (cache.limit == 0) {
                // A thread past its end: no cache to fill.
                Slot* s = central.free[c];
                central.free[c] = s->next;
                return s;
            }
            cache.count[c] += moveSlots(central.free[c], cache.head[c], kBatchSlots);
        }
    }
    if (Slot* s = cachePop(c))
        return s;
    return ::operator new(size);
}

// The cache of class c is full (or the thread has none): spill a batch to
// the central list, then keep `s`.
[[gnu::noinline]] void releaseSlow(Slot* s, std::size_t c) noexcept
{
    registerThread();
    if (cache.count[c] < cache.limit) {
        // The thread's first release: its cache has just been set up.
        cachePush(c, s);
        return;
    }
    std::lock_guard lock(central.mutex);
    if (cache.limit == 0) {
        s->next = central.free[c];
        central.free[c] = s;
        return;
    }
    // The oldest kBatchSlots go (the end of the list), so that the slots
    // freed last are still the next ones handed out.
    Slot* keep = cache.head[c];
    for (U32 n = 1; n < cache.count[c] - kBatchSlots; ++n)
        keep = keep->next;
    cache.count[c] -= moveSlots(keep->next, central.free[c], kBatchSlots);
    cachePush(c, s);
}

} // namespace

void releaseAtUnload() noexcept
{
    std::lock_guard lock(central.mutex);
    if (central.keyMade) {
        ::pthread_key_delete(central.key);
        central.keyMade = false;
    }
    if (central.mode == Mode::pooled) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the base is kept as an integer (see carveLocked)
        ::munmap(reinterpret_cast<void*>(central.base.load(std::memory_order_relaxed)), kRegionBytes);
        central.base.store(kNoRegion, std::memory_order_release);
        central.free = {};
        central.carved = 0;
        central.committed = 0;
    }
    // Whatever might still come takes the heap.
    central.mode = Mode::bypassed;
    central.bypassed.store(true, std::memory_order_relaxed);
    cache = ThreadCache{};
    cache.ended = true;
}

void* allocate(std::size_t size)
{
    ++cache.allocations;
    if (size - 1 >= kMaxSlotBytes || !poolWanted()) // 0 wraps: not pooled
        return ::operator new(size);
    std::size_t const c = classOf(size);
    if (Slot* s = cachePop(c))
        return s;
    return allocateSlow(size);
}

void release(void* p) noexcept
{
    std::uintptr_t const offset = reinterpret_cast<std::uintptr_t>(p) - central.base.load(std::memory_order_acquire);
    if (offset >= kRegionBytes) {
        ::operator delete(p);
        return;
    }
    std::size_t const c = central.spanClass[offset / kSpanBytes];
    auto* const s = static_cast<Slot*>(p);
    if (cache.count[c] < cache.limit) {
        cachePush(c, s);
        return;
    }
    releaseSlow(s, c);
}

void enabledIs(bool on) noexcept { wanted.store(on ? 1 : 0, std::memory_order_relaxed); }

bool enabled() noexcept { return poolWanted(); }

bool pooled()
{
    if (!poolWanted())
        return false;
    std::lock_guard lock(central.mutex);
    return modeLocked() == Mode::pooled;
}

bool owns(void const* p) noexcept
{
    return reinterpret_cast<std::uintptr_t>(p) - central.base.load(std::memory_order_acquire) < kRegionBytes;
}

std::size_t slotBytes(std::size_t size) noexcept { return size - 1 >= kMaxSlotBytes ? 0 : classBytes(classOf(size)); }

U64 threadAllocations() noexcept { return cache.allocations; }

} // namespace Kel::SlotPool
