// Per-type allocation tracker: every counted type reports each allocation
// and each release, so a test or a host can read how many objects and bytes
// of each type are alive.
#pragma once

#include <Kel/Types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <typeinfo>

namespace Kel {

class KEL_EXPORT AllocTrackTypeInfo {
public:
    // Reports one allocation of `size` bytes for `type`. On the first call
    // for a type the tracker record is created and stored into `*slot` (the
    // class's static kelAllocTrackTypeInfo_), so later calls skip the lookup.
    // `alignment` is the alignment the allocation was made with (8 here).
    static void _trackAllocation(AllocTrackTypeInfo** slot, std::type_info const& type, std::size_t size,
                                 std::size_t alignment);
    // Reports the release of one object of the record's type. A null record
    // (a type that never allocated) is ignored.
    static void trackDeallocation(AllocTrackTypeInfo* info) noexcept;

    // Records are keyed by the type's name, never by an address inside the
    // library that defines it, so a library may be unloaded and loaded again
    // (anywhere) and its types count on in the same records.
    //
    // The record of a type, or null when nothing of it was ever allocated.
    static AllocTrackTypeInfo const* find(std::type_info const& type);
    // Sum of live objects over every tracked type.
    static U64 totalLiveObjects();
    // Calls `fn` for every tracked type (in the order they first allocated).
    static void forEach(std::function<void(AllocTrackTypeInfo const&)> const& fn);

    // For a library's unload, from its last static destructor or a
    // finalizer: when any of
    // `types` (the records of the library's counted types; null ones are
    // skipped) has live objects, writes one line to standard error naming
    // `library` and each such type with its count, and returns the number
    // of live objects (0: nothing written). Their code and virtual tables go
    // with the library, so any later use or release of them crashes. Silent
    // while the process exits, once watchProcessExit() was called: objects
    // left at exit are never used again.
    static U64 reportLiveAtUnload(char const* library, std::initializer_list<AllocTrackTypeInfo const*> types) noexcept;
    // Makes reportLiveAtUnload silent during exit(). Call it once per load,
    // after the library's static objects are built (at its first object),
    // so that the handler it registers runs before their destructors. The
    // handler is the runtime's: it stays registered until the runtime is
    // unloaded, one per call, so a library loaded again and again beside a
    // runtime that stays loaded watches the exit with a handler of its own
    // instead (as src/Ptp/Horvane.cpp does).
    static void watchProcessExit() noexcept;

    // Demangled type name, for reports.
    char const* typeName() const { return name_; }
    U64 liveObjects() const { return live_.load(std::memory_order_relaxed); }
    U64 liveBytes() const { return liveBytes_.load(std::memory_order_relaxed); }
    // Allocations since the process started (never decreases).
    U64 allocations() const { return allocations_.load(std::memory_order_relaxed); }
    std::size_t objectSize() const { return size_; }

    AllocTrackTypeInfo(char const* name, std::size_t size) : name_(name), size_(size) {}
    AllocTrackTypeInfo(AllocTrackTypeInfo const&) = delete;
    AllocTrackTypeInfo& operator=(AllocTrackTypeInfo const&) = delete;

private:
    char const* name_;
    std::size_t size_;
    std::atomic<U64> live_{0};
    std::atomic<U64> liveBytes_{0};
    std::atomic<U64> allocations_{0};
};

} // namespace Kel
