#include <Kel/AllocTrack.h>

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace Kel {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::type_index, AllocTrackTypeInfo*> byType;
    std::deque<AllocTrackTypeInfo> records; // stable addresses, never freed
    std::deque<std::string> names;
};

Registry& registry()
{
    // Leaked on purpose: objects may be released during static destruction.
    static Registry* r = new Registry;
    return *r;
}

std::string demangle(char const* mangled)
{
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    std::free(d);
    return out;
}

} // namespace

void AllocTrackTypeInfo::_trackAllocation(AllocTrackTypeInfo** slot, std::type_info const& type, std::size_t size,
                                          std::size_t /*alignment*/)
{
    std::atomic_ref<AllocTrackTypeInfo*> slotRef(*slot);
    AllocTrackTypeInfo* info = slotRef.load(std::memory_order_acquire);
    if (!info) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.byType.find(type);
        if (it == r.byType.end()) {
            r.names.push_back(demangle(type.name()));
            r.records.emplace_back(r.names.back().c_str(), size);
            it = r.byType.emplace(type, &r.records.back()).first;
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
    auto it = r.byType.find(type);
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
