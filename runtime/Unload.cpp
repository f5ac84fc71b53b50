// The finalizer that releases the runtime's registries and the slot pool's
// region when libkel.so is unloaded (see internal/Unload.h for when it runs
// and why nothing uses them afterwards).
#include "internal/Unload.h"
#include "internal/SlotPool.h"

namespace Kel::internal {

void releaseSlotPool() noexcept { SlotPool::releaseAtUnload(); }

namespace {

// A finalizer of the library, not a static object's destructor: the loader
// runs it after the exit handlers and static destructors of the whole
// process at exit, and after those of every library that depends on the
// runtime at a dlclose. The tracker goes last: it is the part that every
// other part's objects report to.
[[gnu::destructor]] void releaseRuntime() noexcept
{
    releaseLogRegistry();
    releaseTraceRegistry();
    releaseModules();
    releaseSlotPool();
    releaseAllocTrack();
}

} // namespace
} // namespace Kel::internal
