// The runtime's registries (tracker, trace, log, modules) and the slot
// pool's region are built at their first use and released when libkel.so
// is unloaded, so that a host that loads and unloads a plugin linking the
// runtime gets back all it took (heap and mappings), load after load.
//
// When: from one finalizer of libkel.so (Unload.cpp), which the dynamic
// loader runs after the finalizers of every library that depends on the
// runtime (a dependent is finalized before what it depends on) and, at
// process exit, after every static destructor and exit handler. By then no
// code that uses the runtime is left to run: the libraries whose objects
// could be released later are gone (dlclose) or finalized (exit).
//
// What is not released: a log or trace sink still installed at unload. Its
// code lies in the library that installed it, which is already unmapped
// then, so neither it nor what it captured can be destroyed; it is left
// behind, unreachable after a dlclose. A host removes its sinks before it
// unloads the library that installed them.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>

namespace Kel::internal {

// One registry: built on first use (thread-safe), taken out at unload.
// Constant-initialised and trivially destructible, so that no exit handler
// of its own destroys it before objects that still use it are released.
template <class T>
class Lazy {
public:
    constexpr Lazy() noexcept = default;
    Lazy(Lazy const&) = delete;
    Lazy& operator=(Lazy const&) = delete;

    // The registry, built by `make()` (which returns a new T) on first use.
    template <class Make>
    T& get(Make make)
    {
        if (T* const p = ptr_.load(std::memory_order_acquire))
            return *p;
        std::lock_guard lock(mutex_);
        T* p = ptr_.load(std::memory_order_relaxed);
        if (!p) {
            p = make();
            ptr_.store(p, std::memory_order_release);
        }
        return *p;
    }
    T& get()
    {
        return get([] { return new T; });
    }
    // The registry, or null when it was never built (or was released):
    // for removals, which have nothing to do then.
    T* peek() const noexcept { return ptr_.load(std::memory_order_acquire); }
    // Takes the registry out for the caller to delete; null when never built.
    T* take() noexcept
    {
        std::lock_guard lock(mutex_);
        return ptr_.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<T*> ptr_{nullptr};
    std::mutex mutex_;
};

static_assert(std::is_trivially_destructible_v<Lazy<int>>, "no exit handler may destroy a registry holder");

// Each releases its part; called once, in this order, by the finalizer.
void releaseLogRegistry() noexcept;
void releaseTraceRegistry() noexcept;
void releaseModules() noexcept;
void releaseAllocTrack() noexcept;
void releaseSlotPool() noexcept;

} // namespace Kel::internal
