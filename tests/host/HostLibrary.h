// What a host does with libHorvane.so at run time: load it, find the factory
// by its exported name, create state machines, unload it. Shared by the host
// tests, which link only the runtime and the records, as an agent does.
#pragma once

#include <Kel/AllocTrack.h>
#include <Kel/PtrInterface.h>
#include <Ptp/Config.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace HostTest {

// The factory's signature; the returned Ptr<HorvaneSm> has the layout of a
// Ptr to its base.
using Factory = Kel::Ptr<Kel::PtrInterface> (*)(Kel::Ptr<Ptp::HwTime const> const&, Kel::Ptr<Ptp::Status const> const&,
                                                Kel::Ptr<Ptp::Config const> const&);
inline constexpr char kFactorySymbol[] =
    "_ZN7Horvane16horvaneSmFactoryERKN3Kel3PtrIKN3Ptp6HwTimeEEERKNS1_IKNS2_6StatusEEERKNS1_IKNS2_6ConfigEEE";

// The address range a loaded library's segments occupy.
struct MappedRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// The range of the loaded object whose base address is `base`.
inline MappedRange mappedRange(std::uintptr_t base)
{
    struct Search {
        std::uintptr_t base;
        MappedRange found;
    } search{base, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_addr != s->base)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                ElfW(Phdr) const& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD)
                    continue;
                std::uintptr_t const b = info->dlpi_addr + ph.p_vaddr;
                std::uintptr_t const e = b + ph.p_memsz;
                if (s->found.begin == 0 || b < s->found.begin)
                    s->found.begin = b;
                if (e > s->found.end)
                    s->found.end = e;
            }
            return 1;
        },
        &search);
    return search.found;
}

// One dlopen of the library; closes it on destruction unless closed before.
class Library {
public:
    Library() : handle_(dlopen(HORVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle_)
            dlclose(handle_);
    }
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    Factory factory() const { return reinterpret_cast<Factory>(dlsym(handle_, kFactorySymbol)); }
    // Where the library's first byte is mapped.
    std::uintptr_t base() const
    {
        Dl_info info{};
        void* const symbol = dlsym(handle_, kFactorySymbol);
        if (!symbol || dladdr(symbol, &info) == 0)
            return 0;
        return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    int close() { return dlclose(std::exchange(handle_, nullptr)); }

private:
    void* handle_;
};

// The three records an agent keeps, and a state machine over them.
struct Records {
    Kel::Ptr<Ptp::HwTime> hw = Ptp::HwTime::HwTimeIs(1000, 2000);
    Kel::Ptr<Ptp::Status> status = Ptp::Status::StatusIs();
    Kel::Ptr<Ptp::Config> config = Ptp::Config::ConfigIs(true);
    Kel::Ptr<Kel::PtrInterface> create(Factory factory) const { return factory(hw, status, config); }
};

// The tracker's figures for the type named `name`.
struct TypeFigures {
    int records = 0; // tracker records of that name: one, once it has allocated
    Kel::U64 live = 0;
    Kel::U64 allocations = 0;
};

inline TypeFigures figures(std::string_view name)
{
    TypeFigures out;
    Kel::AllocTrackTypeInfo::forEach([&](Kel::AllocTrackTypeInfo const& info) {
        if (info.typeName() != name)
            return;
        ++out.records;
        out.live += info.liveObjects();
        out.allocations += info.allocations();
    });
    return out;
}

} // namespace HostTest
