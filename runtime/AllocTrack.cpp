#include <Kel/AllocTrack.h>

#include "internal/Unload.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// This library's handle for exit handlers bound to its unload (defined by
// the C runtime's start files in every shared library).
extern "C" [[gnu::visibility("hidden")]] void* __dso_handle; // NOLINT(bugprone-reserved-identifier)

namespace Kel {
namespace {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Keyed by the type's mangled name, copied: a key must not point into the
// library that defined the type (its type_info and name string go when it is
// unloaded, and a copy loaded again elsewhere has new ones). The same type
// from a library loaded again therefore finds its old record and counts on;
// one whose size changed (an upgrade) gets a record of its own, and objects
// of the old copy still report to the old record through their class's slot.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, AllocTrackTypeInfo*, NameHash, std::equal_to<>> byType;
    std::deque<AllocTrackTypeInfo> records; // stable addresses while the runtime is loaded
    std::deque<std::string> names;
};

// Released when the runtime is unloaded (internal/Unload.h), after every
// library whose objects report to it.
constinit internal::Lazy<Registry> theRegistry;

Registry& registry() { return theRegistry.get(); }

std::string demangle(char const* mangled)
{
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    std::free(d);
    return out;
}

// Set by an exit handler that a library registers at its first object (so
// that it runs before that library's static destructors at exit).
std::atomic<bool> processExiting{false};

} // namespace

void internal::releaseAllocTrack() noexcept { delete theRegistry.take(); }

void AllocTrackTypeInfo::watchProcessExit() noexcept
{
    // Once per load of each library that asks: a handler registered for an
    // earlier load would run after the destructors of a later one. Bound to
    // this library's unload by its handle, named explicitly: a sanitizer's
    // atexit drops it and would call the handler after the runtime is gone.
    abi::__cxa_atexit([](void*) { processExiting.store(true); }, nullptr, &__dso_handle);
}

U64 AllocTrackTypeInfo::reportLiveAtUnload(char const* library,
                                           std::initializer_list<AllocTrackTypeInfo const*> types) noexcept
{
    if (processExiting.load())
        return 0;
    U64 total = 0;
    for (AllocTrackTypeInfo const* t : types)
        total += t ? t->liveObjects() : 0;
    if (total == 0)
        return 0;
    // Written without allocating: the heap may be in any state at unload.
    std::fprintf(stderr, "%s: unloaded with %llu objects alive (", library, static_cast<unsigned long long>(total));
    char const* separator = "";
    for (AllocTrackTypeInfo const* t : types) {
        if (!t || t->liveObjects() == 0)
            continue;
        std::fprintf(stderr, "%s%s %llu", separator, t->typeName(), static_cast<unsigned long long>(t->liveObjects()));
        separator = ", ";
    }
    std::fprintf(stderr, "); their code is gone, so any later use or release of them crashes: release every object "
                         "of a library before unloading it\n");
    return total;
}

void AllocTrackTypeInfo::_trackAllocation(AllocTrackTypeInfo** slot, std::type_info const& type, std::size_t size,
                                          std::size_t /*alignment*/)
{
    std::atomic_ref<AllocTrackTypeInfo*> slotRef(*slot);
    AllocTrackTypeInfo* info = slotRef.load(std::memory_order_acquire);
    if (!info) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.byType.find(std::string_view(type.name()));
        if (it == r.byType.end() || it->second->objectSize() != size) {
            r.names.push_back(demangle(type.name()));
            r.records.emplace_back(r.names.back().c_str(), size);
            if (it == r.byType.end())
                it = r.byType.emplace(type.name(), &r.records.back()).first;
            else
                it->second = &r.records.back();
        }
        info = it->second;
        slotRef.store(info, std::memory_order_release);
    }
    info->live_.fetch_add(1, std::memory_order_relaxed);
    info->liveBytes_.fetch_add(size, std::memory_order_relaxed);
    info->allocations_.fetch_add(1, std::memory_order_relaxed);
}

void AllocTrackTypeInfo::trackDeallocation(AllocTrackTypeInfo* info) noexcept
{
    if (!info)
        return;
    info->live_.fetch_sub(1, std::memory_order_relaxed);
    info->liveBytes_.fetch_sub(info->size_, std::memory_order_relaxed);
}

AllocTrackTypeInfo const* AllocTrackTypeInfo::find(std::type_info const& type)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byType.find(std::string_view(type.name()));
    return it == r.byType.end() ? nullptr : it->second;
}

U64 AllocTrackTypeInfo::totalLiveObjects()
{
    U64 sum = 0;
    forEach([&](AllocTrackTypeInfo const& i) { sum += i.liveObjects(); });
    return sum;
}

void AllocTrackTypeInfo::forEach(std::function<void(AllocTrackTypeInfo const&)> const& fn)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto const& rec : r.records)
        fn(rec);
}

} // namespace Kel
