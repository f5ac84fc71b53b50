// Counted objects of the framework: the count word, counted references
// (Kel::Ptr), the allocation path every counted type goes through, and the
// notifiee base through which reactors follow another object's changes.
//
// Usage examples live in tests/runtime/PtrInterfaceTest.cpp and
// tests/runtime/NotificationTest.cpp.
#pragma once

#include <Kel/AllocTrack.h>
#include <Kel/Types.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Kel {

struct KelModule;

// A type as the framework names it: a module record and the index of the
// type within it.
struct FwkType {
    KelModule const* module = nullptr;
    U16 typeIndex = 0;
    bool operator==(FwkType const&) const = default;
};

struct VFPtrInterface {
    // While set, reference counts and the flags of the count word change
    // through atomic read-modify-write operations; while clear, through plain
    // ones. Set it before objects are shared between threads.
    //
    // What it makes safe, and what it does not. With it set, a host may copy
    // and drop Ptrs to one object on any number of threads at once: taking
    // and dropping references are the only things it makes thread-safe.
    // Everything else done to an object is an operation on it, and
    // operations on one object must not overlap: its member functions
    // (ptpTime, utcTime, the handlers, generic access), a notification
    // delivered to it (a write to a record it follows, such as
    // Ptp::HwTime::sampleIs, runs its handler on the writing thread), and
    // the last release, which runs the destructor. Dropping a reference that
    // may be the last is therefore an operation on the object: do it on the
    // thread that runs the object's other operations, or after they are
    // done and that is made visible (a join, a mutex, a queue), never while
    // another thread writes a record the object follows or converts with it.
    // None of this takes a lock: the conversion path has none, and a host
    // that needs one object on several threads serialises the calls itself.
    // Debug and sanitizer builds of the state machine stop with a message
    // when a handler finds that the last reference went while it started.
    // tests/host/ThreadRuleTest.cpp is a host that follows these rules.
    KEL_EXPORT static std::atomic<bool> threadSafePointers_;
};

class NotifieeList;

class KEL_EXPORT PtrInterface {
public:
    // The count word (32 bits):
    //
    //   bit 31      marked for deletion   kelMarkedForDeletion()
    //   bit 30      count (high bit, never reached: see kMaxCount)
    //   bit 29      notification active   hasNotificationActive()
    //   bits 0..28  count
    //
    // The count is word & kCountMask. A new object starts at count 1, the
    // creator's reference; when the count reaches 0 the object is destroyed.
    static constexpr U32 kMarkedForDeletionBit = 0x80000000u;
    static constexpr U32 kNotificationActiveBit = 0x20000000u;
    static constexpr U32 kCountMask = 0x5fffffffu;
    // More references than this would carry into the notification bit.
    static constexpr U32 kMaxCount = 0x1fffffffu;
    static_assert((kMarkedForDeletionBit & kNotificationActiveBit) == 0);
    static_assert((kCountMask & (kMarkedForDeletionBit | kNotificationActiveBit)) == 0);
    static_assert((kCountMask | kMarkedForDeletionBit | kNotificationActiveBit) == 0xffffffffu);

    class NotifieeConst;

    PtrInterface() noexcept = default;
    PtrInterface(PtrInterface const&) = delete;
    PtrInterface& operator=(PtrInterface const&) = delete;

    // Virtual slots, in this order.
    virtual NotifieeList const* notifieeList() const { return notifiees_; }
    virtual void hasNotificationActiveIs(bool active);
    // Called with true when the count reaches zero; destroys the object.
    virtual void zeroReferencesIs(bool zero);
    virtual FwkType fwkType() const { return {}; }

protected:
    virtual ~PtrInterface();

public:
    U32 references() const noexcept { return load() & kCountMask; }
    bool kelMarkedForDeletion() const noexcept { return (load() & kMarkedForDeletionBit) != 0; }
    void kelMarkedForDeletionIs(bool marked) noexcept { flagIs(kMarkedForDeletionBit, marked); }
    bool hasNotificationActive() const noexcept { return (load() & kNotificationActiveBit) != 0; }

    void newRef() const noexcept
    {
        if (VFPtrInterface::threadSafePointers_.load(std::memory_order_relaxed))
            std::atomic_ref<U32>(word_).fetch_add(1, std::memory_order_relaxed);
        else
            ++word_;
    }

    // Drops one reference; at zero, handleZeroRef() destroys the object.
    // Never throws: a destructor that would throw terminates the process.
    void deleteRef() const noexcept
    {
        U32 after;
        if (VFPtrInterface::threadSafePointers_.load(std::memory_order_relaxed))
            after = std::atomic_ref<U32>(word_).fetch_sub(1, std::memory_order_acq_rel) - 1;
        else
            after = --word_;
        if ((after & kCountMask) == 0)
            const_cast<PtrInterface*>(this)->handleZeroRef();
    }

    // Tells every registered notifiee whose delivery is on that attribute
    // `id` of this object changed. Synchronous; a notifiee may unregister,
    // register others or drop references (this object's included) while it
    // is being told. So may a log or trace sink that a notifiee's handler
    // reaches: the state machine holds itself across its handlers.
    void kelNotify(AttributeId id, void const* value = nullptr) const;

    // Memory for one counted object. By default it comes from the global
    // operator new, and the global operator delete may free it, as may
    // kelMemFree. With the slot pool on, objects of up to 256 bytes come
    // from slots of a per-size pool in page-sized spans (runtime/SlotPool.cpp),
    // so that one owner's objects share a few pages however fragmented the
    // heap is; such memory must be freed with kelMemFree, which every
    // counted class's deletion does. Throws std::bad_alloc.
    static void* kelMemAlloc(std::size_t size);
    // Frees memory from kelMemAlloc, wherever it came from; null is ignored.
    static void kelMemFree(void* p) noexcept;
    // Switches the slot pool for later allocations (off by default, or on
    // when the environment holds KEL_SLOT_POOL=1 at the first allocation).
    // Safe at any time and from any thread: memory goes back to where it
    // came from. The pool is bypassed under AddressSanitizer and valgrind's
    // heap-tracking tools, so that they still see every block.
    static void slotPoolIs(bool on) noexcept;
    static bool slotPool() noexcept;

protected:
    void handleZeroRef() noexcept;

private:
    friend class NotifieeConst;
    U32 load() const noexcept
    {
        if (VFPtrInterface::threadSafePointers_.load(std::memory_order_relaxed))
            return std::atomic_ref<U32>(word_).load(std::memory_order_acquire);
        return word_;
    }
    void flagIs(U32 bit, bool on) noexcept
    {
        if (VFPtrInterface::threadSafePointers_.load(std::memory_order_relaxed)) {
            std::atomic_ref<U32> w(word_);
            if (on)
                w.fetch_or(bit, std::memory_order_acq_rel);
            else
                w.fetch_and(~bit, std::memory_order_acq_rel);
        } else if (on) {
            word_ |= bit;
        } else {
            word_ &= ~bit;
        }
    }

    alignas(std::atomic_ref<U32>::required_alignment) mutable U32 word_ = 1;
    // Owned: the notifiees registered on this object, allocated when the
    // first registers and deleted by ~PtrInterface (PtrInterface.cpp); null
    // until then. A plain pointer, so that this exported class's members stay
    // as programs built against earlier headers know them.
    mutable NotifieeList* notifiees_ = nullptr;
};

// Tag for Ptr's adopting constructor: take over a reference, do not add one.
struct AdoptRef {
    explicit AdoptRef() = default;
};
inline constexpr AdoptRef adoptRef{};

// A counted reference. Holds one reference to its object while non-null.
template <class T>
class Ptr {
public:
    using element_type = T;

    Ptr() noexcept = default;
    Ptr(std::nullptr_t) noexcept {}
    Ptr(T* p) noexcept : p_(p)
    {
        if (p_)
            p_->newRef();
    }
    // Takes over the reference the caller holds (a new object's initial one).
    Ptr(T* p, AdoptRef) noexcept : p_(p) {}
    Ptr(Ptr const& o) noexcept : Ptr(o.p_) {}
    Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U> const& o) noexcept : Ptr(o.ptr())
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U>&& o) noexcept : p_(o.release())
    {
    }
    ~Ptr() { reset(); }

    Ptr& operator=(Ptr const& o) noexcept
    {
        Ptr(o).swap(*this);
        return *this;
    }
    Ptr& operator=(Ptr&& o) noexcept
    {
        Ptr(std::move(o)).swap(*this);
        return *this;
    }
    Ptr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    static Ptr adopt(T* p) noexcept { return Ptr(p, adoptRef); }

    T* ptr() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up the reference without dropping it; the caller now owns it.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept
    {
        if (T* p = std::exchange(p_, nullptr))
            p->deleteRef();
    }
    void swap(Ptr& o) noexcept { std::swap(p_, o.p_); }

    template <class U>
    bool operator==(Ptr<U> const& o) const noexcept
    {
        return p_ == o.ptr();
    }
    template <class U>
    bool operator==(U const* o) const noexcept
    {
        return p_ == o;
    }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// The base of reactors: follows one object (its notifier) and, while
// registered and with delivery on, is told of each changed attribute of it.
// Holds one counted reference to its notifier.
class KEL_EXPORT PtrInterface::NotifieeConst : public PtrInterface {
public:
    // Virtual slots after PtrInterface's.
    // Switches delivery: the notification-active bit of this object's word.
    void hasNotificationActiveIs(bool active) override;
    FwkType fwkType() const override { return {}; }
    // Hook for the runtime: called when the notifier is about to go while
    // this notifiee is still registered on it. The default does nothing.
    virtual void onZeroReferences() {}
    // A changed attribute of the notifier. `value` may be null.
    virtual void onAttribute(AttributeId, void const*) {}

    PtrInterface const* notifier() const noexcept { return notifier_.ptr(); }
    // Follows `notifier` (null: none); moves the registration along.
    void notifierIs(PtrInterface const* notifier);
    bool isRegisteredNotifiee() const noexcept { return registered_; }
    // Registers on (or unregisters from) the current notifier's list.
    void isRegisteredNotifieeIs(bool registered);

protected:
    NotifieeConst() noexcept = default;
    ~NotifieeConst() override;

private:
    friend class PtrInterface;
    Ptr<PtrInterface const> notifier_;
    bool registered_ = false;
};

// Declares the tracking slot and the class's deallocation, which reports the
// release to the tracker after the destructor has run and then frees the
// memory with kelMemFree. Put it in the public part of every counted class.
#define KEL_COUNTED_TYPE()                                                                                             \
    static inline ::Kel::AllocTrackTypeInfo* kelAllocTrackTypeInfo_ = nullptr;                                         \
    static void operator delete(void* p) noexcept                                                                      \
    {                                                                                                                  \
        ::Kel::AllocTrackTypeInfo::trackDeallocation(kelAllocTrackTypeInfo_);                                          \
        ::Kel::PtrInterface::kelMemFree(p);                                                                            \
    }

// The one allocation path of counted objects: report to the tracker, take
// memory from kelMemAlloc, construct. If the memory or the constructor
// throws, the allocation is untracked and the memory freed before the
// exception passes. The result adopts the new object's initial reference.
template <class T, class... Args>
Ptr<T> kelNew(Args&&... args)
{
    AllocTrackTypeInfo::_trackAllocation(&T::kelAllocTrackTypeInfo_, typeid(T), sizeof(T), 8);
    void* mem;
    try {
        mem = PtrInterface::kelMemAlloc(sizeof(T));
    } catch (...) {
        AllocTrackTypeInfo::trackDeallocation(T::kelAllocTrackTypeInfo_);
        throw;
    }
    T* obj;
    try {
        obj = ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
        AllocTrackTypeInfo::trackDeallocation(T::kelAllocTrackTypeInfo_);
        PtrInterface::kelMemFree(mem);
        throw;
    }
    return Ptr<T>::adopt(obj);
}

} // namespace Kel
