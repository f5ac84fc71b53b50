// The generic interface: the C-style function tables through which the
// runtime reaches a type's attributes and operations without compiled
// knowledge of the class. A library fills the method table of its module
// record with the static functions of its Kel::TypeImpl<T>; a host uses them
// through Kel/GenericAccess.h.
//
// Conventions of every function reached through these tables:
//   - An object passed as void* is the address of its Kel::PtrInterface
//     base (static_cast<void*>(PtrInterface*)), never of a derived class.
//   - An object written through a result pointer is a Kel::PtrInterface
//     pointer carrying one reference that the receiver owns.
//   - A null result pointer discards the result (the operation still runs);
//     a null key, value or argument pointer where the operation needs one
//     makes it return kOpNotSupported with no effect.
//   - Exceptions of the operations called (allocation, a full queue) pass
//     through unchanged; none is raised here.
// Tables are ABI: slots keep their order, new slots are only appended.
//
// Usage examples live in tests/attrs/AttributeTableTest.cpp.
#pragma once

#include <Kel/Module.h>
#include <Kel/PtrInterface.h>
#include <Kel/Types.h>

#include <cstddef>
#include <utility>

namespace Kel {

// An attribute handle: an attribute record named by module, type index and
// the record's index within the type.
struct KelAttrBase {
    KelModule const* module = nullptr;
    U16 typeIndex = 0;
    U16 attributeIndex = 0;

    // The id stored in the addressed attribute record; 0, which no attribute
    // has, for a handle outside its module.
    constexpr AttributeId attributeId() const noexcept
    {
        KelTypeInfo const* t = kelTypeInfo(module, typeIndex);
        if (!t || !t->attributes || attributeIndex >= t->attributeCount)
            return 0;
        return t->attributes[attributeIndex].id();
    }
};

struct KelAttr : KelAttrBase {};

namespace GenericIf {

// What genericIfAttributeOp does. Keys and values travel through void*
// typed by the attribute's key type and type codes.
enum class AttributeOp : U32 {
    read = 0,     // value, record, or a queue entry by key
    write = 1,    // value, or a queue entry by key (the queue's `Is`)
    delByKey = 2, // queue: remove by key, result the removed value
    count = 3,    // queue: number of entries (U32)
    version = 4,  // queue: modification counter (U32)
    hasKey = 5,   // queue: whether an entry has the key (bool)
    front = 6,    // queue: value of the oldest entry
    back = 7,     // queue: value of the newest entry
    enq = 8,      // queue: append the value
    deq = 9,      // queue: remove the oldest entry, result its value
    call = 10,    // handler or operation; the value points to the argument array
};

// Results of genericIfAttributeOp.
inline constexpr int kOpDone = 0;
inline constexpr int kOpNotSupported = 1; // nothing was changed
inline constexpr int kOpNoSuchAttribute = 2;

} // namespace GenericIf

namespace GenericIfRaw {

// A raw iteration over a container attribute: the state that a type's
// genericIfIterator allocated, the table of functions that work on it, and
// the handle it was made for. Owns the state: destruction hands it to
// iterDel. Move-only.
class Iterator {
public:
    // The functions a type provides for its iterator states, in this order.
    // `attr` is the handle the iterator was made for; `out` points to a
    // value of the attribute's type (iterObj) or key type (iterKey).
    struct IteratorVTable {
        // Writes the current entry's value; false (and nothing written) at the end.
        bool (*iterObj)(KelAttr attr, void const* state, void* out);
        // Writes the current entry's key; false (and nothing written) at the end.
        bool (*iterKey)(KelAttr attr, void const* state, void* out);
        // True while the iterator stands on an entry.
        bool (*iterNonnull)(KelAttr attr, void const* state);
        // Steps to the next entry; at the end, nothing happens.
        void (*iterInc)(KelAttr attr, void* state);
        // Releases the current entry and frees the state; null is ignored.
        void (*iterDel)(KelAttr attr, void* state) noexcept;
    };

    Iterator() noexcept = default;
    Iterator(IteratorVTable const* vtable, void* state, KelAttr attr) noexcept
        : vtable_(state ? vtable : nullptr), state_(vtable ? state : nullptr), attr_(attr)
    {
    }
    Iterator(Iterator&& o) noexcept
        : vtable_(std::exchange(o.vtable_, nullptr)), state_(std::exchange(o.state_, nullptr)), attr_(o.attr_)
    {
    }
    Iterator& operator=(Iterator&& o) noexcept
    {
        Iterator(std::move(o)).swap(*this);
        return *this;
    }
    ~Iterator()
    {
        if (vtable_)
            vtable_->iterDel(attr_, state_);
    }

    // False for an iterator that the type did not make (not a container).
    bool valid() const noexcept { return vtable_ != nullptr; }
    bool atEnd() const { return !vtable_ || !vtable_->iterNonnull(attr_, state_); }
    bool value(void* out) const { return vtable_ && vtable_->iterObj(attr_, state_, out); }
    bool key(void* out) const { return vtable_ && vtable_->iterKey(attr_, state_, out); }
    void advance()
    {
        if (vtable_)
            vtable_->iterInc(attr_, state_);
    }
    void swap(Iterator& o) noexcept
    {
        std::swap(vtable_, o.vtable_);
        std::swap(state_, o.state_);
        std::swap(attr_, o.attr_);
    }

private:
    IteratorVTable const* vtable_ = nullptr;
    void* state_ = nullptr;
    KelAttr attr_;
};

} // namespace GenericIfRaw

namespace GenericIfImpl {

// Functions on any counted object, whatever its type: what the runtime
// needs to hold and release an object that it reached through a module
// record, and to name its type. `object` as in the conventions above.
struct PtrInterfaceMethodTable {
    void (*newRef)(void const* object) noexcept;    // one more reference
    void (*deleteRef)(void const* object) noexcept; // one less; at zero the object goes
    U32 (*references)(void const* object) noexcept; // the current count
    FwkType (*fwkType)(void const* object);         // the object's module and type index
};

template <class T>
struct KEL_EXPORT GenericIfPtrInterfaceMethods {
    static PtrInterfaceMethodTable const vtable_;
};

// Defined by the runtime; every module's method table points to it.
template <>
PtrInterfaceMethodTable const GenericIfPtrInterfaceMethods<PtrInterface>::vtable_;

} // namespace GenericIfImpl

// A type's implementation of the generic interface: a library specializes
// it for each of its types and puts the static functions into the method
// table below.
template <class T>
struct TypeImpl;

// The generic-interface method table, six pointer-sized slots. A module
// record's `methods` word points to it.
struct GenericIfMethodTable {
    // Slots 0 and 1: reserved, null.
    void const* reserved0;
    void const* reserved1;
    // Slot 2: &GenericIfPtrInterfaceMethods<PtrInterface>::vtable_.
    GenericIfImpl::PtrInterfaceMethodTable const* ptrInterfaceMethods;
    // Slot 3: builds one object from the argument array of the type's
    // constructor argument list (object pointers, in the list's order) and
    // writes it through `result` as a PtrInterface* holding the one
    // reference, which the caller owns.
    void (*genericIfConstructFromCtorArgs)(void* result, void* const* args);
    // Slot 4: one operation on one attribute; returns kOpDone,
    // kOpNotSupported or kOpNoSuchAttribute.
    int (*genericIfAttributeOp)(void* result, void* object, KelAttr attr, GenericIf::AttributeOp op, void* key,
                                void* value);
    // Slot 5: a new iterator state over a container attribute, with its
    // table stored into `*vtable`; null (and `*vtable` untouched) for any
    // other attribute. `unused` is not read.
    void* (*genericIfIterator)(void* object, void** unused, KelAttr attr,
                               GenericIfRaw::Iterator::IteratorVTable const** vtable);
};

inline constexpr std::size_t kelMethodSlotReserved0 = 0;
inline constexpr std::size_t kelMethodSlotReserved1 = 1;
inline constexpr std::size_t kelMethodSlotPtrInterface = 2;
inline constexpr std::size_t kelMethodSlotConstruct = 3;
inline constexpr std::size_t kelMethodSlotAttributeOp = 4;
inline constexpr std::size_t kelMethodSlotIterator = 5;
inline constexpr std::size_t kelMethodSlotCount = 6;

static_assert(sizeof(void (*)()) == sizeof(void*), "slots are pointer-sized words");
static_assert(sizeof(GenericIfMethodTable) == kelMethodSlotCount * sizeof(void*));
static_assert(offsetof(GenericIfMethodTable, reserved1) == kelMethodSlotReserved1 * sizeof(void*));
static_assert(offsetof(GenericIfMethodTable, ptrInterfaceMethods) == kelMethodSlotPtrInterface * sizeof(void*));
static_assert(offsetof(GenericIfMethodTable, genericIfConstructFromCtorArgs) == kelMethodSlotConstruct * sizeof(void*));
static_assert(offsetof(GenericIfMethodTable, genericIfAttributeOp) == kelMethodSlotAttributeOp * sizeof(void*));
static_assert(offsetof(GenericIfMethodTable, genericIfIterator) == kelMethodSlotIterator * sizeof(void*));

} // namespace Kel
