// Fixed-size slots for counted objects, behind the framework allocator
// (Kel::PtrInterface::kelMemAlloc and kelMemFree). Off unless a host
// switches it on (PtrInterface::slotPoolIs, or KEL_SLOT_POOL=1): memory
// from kelMemAlloc may then be freed only with kelMemFree.
//
// Objects of up to kMaxSlotBytes come from per-size free lists of slots
// carved out of kSpanBytes spans, so that the objects one owner makes one
// after another (a state machine's 256 queue entries: 12 KiB of 48-byte
// slots) share a few contiguous pages however fragmented the host's heap is,
// and a freed slot is the first one handed out again (last in, first out).
//
// Layout: one region of kRegionBytes of address space, reserved without
// access at the first allocation and committed kCommitBytes at a time. Each
// page of it is one span of one size class (kSlotGranule steps), written in
// a page table when the span is carved, so that a release finds its class
// from the address alone. Larger objects, and every object once the region
// is full, come from the global operator new; a release tells them apart by
// address and gives them to the global operator delete. Spans are never
// returned to the system while the runtime is loaded: the pool holds at most
// the peak of live objects, and the region goes when libkel.so is unloaded.
//
// Threads: each thread keeps its own free list per class, at most
// kCacheSlots slots, without a lock; it refills from, and spills to, one
// central list per class under one mutex, kBatchSlots slots at a time, and
// hands its slots back when it ends (through a thread key, so that a
// thread never keeps libkel.so loaded). A slot freed on another thread than the
// one that took it joins the freeing thread's list. The mutex is held across
// fork(), so a child never inherits it locked.
//
// Bypass: built with AddressSanitizer or MemorySanitizer, or run under a
// valgrind tool that tracks heap blocks (memcheck, helgrind, drd, massif,
// dhat), the pool is off and every object is its own block from the global
// operator new, so that those tools see each use after free (ASan's
// quarantine keeps a freed block unused, where a slot would be reused at
// once) and each leak (memcheck reports leaked heap blocks; slots in mapped
// pages it would never report, neither as lost nor as reachable). Callgrind
// and cachegrind keep the pool: their counts are of the path the product
// runs. ThreadSanitizer keeps it too, and checks the pool's own locking.
#pragma once

#include <Kel/Types.h>

#include <cstddef>

namespace Kel::SlotPool {

inline constexpr std::size_t kSpanBytes = 4096;
inline constexpr std::size_t kSlotGranule = 16;
inline constexpr std::size_t kMaxSlotBytes = 256;
inline constexpr std::size_t kClasses = kMaxSlotBytes / kSlotGranule;
// 256 MiB of address space: 65536 spans, 85 48-byte slots each (5.57 million).
inline constexpr std::size_t kRegionBytes = std::size_t{256} << 20;
inline constexpr std::size_t kCommitBytes = std::size_t{64} << 10;
inline constexpr U32 kCacheSlots = 64;
inline constexpr U32 kBatchSlots = 32;

// Memory for `size` bytes, 16-byte aligned. Throws std::bad_alloc.
void* allocate(std::size_t size);
// Frees memory from allocate(); null is ignored.
void release(void* p) noexcept;

// Whether new objects may come from slots (PtrInterface::slotPoolIs): off
// unless switched on, or KEL_SLOT_POOL=1 in the environment.
void enabledIs(bool on) noexcept;
bool enabled() noexcept;

// Unmaps the region and deletes the thread key, when the runtime is
// unloaded (internal/Unload.h): objects still in slots then are gone with
// it, as are the caches of threads still running.
void releaseAtUnload() noexcept;

// For tests and reports.
//
// Whether objects come from slots: false when switched off, when bypassed
// (see above) or when no address space could be reserved. The bypass is
// decided at the first pooled allocation.
KEL_EXPORT bool pooled();
// Whether `p` lies in a slot of the region.
KEL_EXPORT bool owns(void const* p) noexcept;
// The slot size a request of `size` bytes takes; 0 for one that is not
// pooled (0 bytes or above kMaxSlotBytes).
KEL_EXPORT std::size_t slotBytes(std::size_t size) noexcept;
// Calls of the framework allocator on this thread since the thread began.
KEL_EXPORT U64 threadAllocations() noexcept;

} // namespace Kel::SlotPool
