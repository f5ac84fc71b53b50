/*
 * Keeps the process-wide list of registered modules under one mutex and finds them by name. Only
 * pointers are stored, so a record must stay valid until kelModuleDel removes it.
 */
#include <Kel/Module.h>

#include "internal/Unload.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace Kel {
namespace {

struct Modules {
    std::mutex mutex;
    std::vector<KelModule const*> list;
};

// Released when the runtime is unloaded (internal/Unload.h), after every
// library that registered a record has removed it.
constinit internal::Lazy<Modules> theModules;

Modules& modules() { return theModules.get(); }

bool sameName(KelModule const* a, std::string_view name) { return a->name && name == a->name; }

} // namespace

void internal::releaseModules() noexcept { delete theModules.take(); }

void kelModuleIs(KelModule const* module)
{
    if (!module)
        return;
    Modules& m = modules();
    std::lock_guard lock(m.mutex);
    std::string_view name = module->name ? module->name : "";
    // Registering a module twice leaves one entry, and a new module displaces an older one of the
    // same name. Unnamed modules never displace each other.
    std::erase_if(m.list, [&](KelModule const* x) { return x == module || sameName(x, name); });
    m.list.push_back(module);
}

void kelModuleDel(KelModule const* module)
{
    // Uses peek() so that a removal does not create the list.
    Modules* const m = theModules.peek();
    if (!m)
        return;
    std::lock_guard lock(m->mutex);
    std::erase(m->list, module);
}

KelModule const* kelModule(std::string_view name)
{
    Modules& m = modules();
    std::lock_guard lock(m.mutex);
    for (KelModule const* x : m.list)
        if (sameName(x, name))
            return x;
    return nullptr;
}

void kelModuleForEach(std::function<void(KelModule const&)> const& fn)
{
    std::vector<KelModule const*> copy;
    {
        Modules& m = modules();
        std::lock_guard lock(m.mutex);
        copy = m.list;
    }
    // Runs on the copy without the lock, so fn may itself call the functions above.
    for (KelModule const* x : copy)
        fn(*x);
}

} // namespace Kel
