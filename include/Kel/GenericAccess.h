// Generic access for hosts: find a type by module and name, list its
// attributes, and read, write, call and iterate them by name or id, all
// through the type's module record, with no compiled knowledge of the
// class. What a debugging shell or a management agent needs; every result
// says plainly whether it worked and why not.
//
// Usage examples live in tests/attrs/GenericAccessTest.cpp.
#pragma once

#include <Kel/GenericIf.h>
#include <Kel/Module.h>
#include <Kel/PtrInterface.h>
#include <Kel/Types.h>

#include <concepts>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace Kel::GenericAccess {

// An attribute's kind, decoded from its kind flags (Kel/Module.h):
//   function bit set        handler when its name begins with "handle" (the
//                           framework's naming of handlers), operation otherwise
//   object-reference bit    record
//   container bits          queue
//   anything else           value
enum class AttrKind : U8 { value, record, queue, handler, operation };
KEL_EXPORT std::string_view attrKindName(AttrKind kind);

enum class AccessError : U8 {
    none,
    unknownModule,    // no registered module has that name
    unknownType,      // no such type in the module, or an object without a module type
    unknownAttribute, // no attribute has that name or id
    notSupported,     // the attribute does not do that operation
    badValue,         // a key, value or argument of the wrong type or count
};
KEL_EXPORT std::string_view accessErrorName(AccessError error);

// Values in and out. U32 keys and results travel as U64; an object comes
// with its own counted reference.
using Value = std::variant<std::monostate, U64, S64, double, bool, Ptr<PtrInterface const>>;

template <class T>
struct Result {
    T value{};
    AccessError error = AccessError::none;
    bool ok() const noexcept { return error == AccessError::none; }
    explicit operator bool() const noexcept { return ok(); }
};

struct ArgInfo {
    std::string_view name;
    std::string_view typeName;
};

struct AttrInfo {
    AttributeId id = 0;
    U16 index = 0; // the record's index in its type: the handle's attributeIndex
    std::string_view name;
    AttrKind kind = AttrKind::value;
    bool generic = false; // reachable through the generic interface
    U32 kindFlags = 0;
    S16 typeCode = kelTypeVoid;
    std::string_view typeName; // the value's, an entry's, a record's or a result's
    S16 keyTypeCode = kelTypeNone;
    std::string_view keyTypeName; // empty without a key
    std::vector<ArgInfo> args;    // an operation's arguments, in order
};

// Names an attribute by its name or by its id.
class AttrRef {
public:
    AttrRef(std::string_view name) noexcept : name_(name) {}
    AttrRef(char const* name) noexcept : name_(name ? name : "") {}
    template <std::integral I>
    AttrRef(I id) noexcept : id_(static_cast<AttributeId>(id)), byId_(true)
    {
    }
    bool byId() const noexcept { return byId_; }
    AttributeId id() const noexcept { return id_; }
    std::string_view name() const noexcept { return name_; }

private:
    std::string_view name_;
    AttributeId id_ = 0;
    bool byId_ = false;
};

// The type `typeName` of the registered module `moduleName`.
KEL_EXPORT Result<FwkType> type(std::string_view moduleName, std::string_view typeName);
// A type's name ("Horvane::HorvaneSm"); empty for an unknown type.
KEL_EXPORT std::string_view typeName(FwkType type);
// The name of a type code as used in `module`'s records: a built-in name
// or the referenced type's; empty for a code that names nothing.
KEL_EXPORT std::string_view typeCodeName(KelModule const* module, S16 code);
// The constructor's arguments of a type, in order.
KEL_EXPORT std::vector<ArgInfo> constructorArgs(FwkType type);

// Every attribute of a type, in record order (empty for an unknown type).
KEL_EXPORT std::vector<AttrInfo> attributes(FwkType type);
KEL_EXPORT Result<AttrInfo> attribute(FwkType type, AttrRef attr);

// The operations below work on `object`'s own type (its fwkType()).
//
// Reads a value, a record (with a new reference) or, with a key, a queue
// entry's value (0 for an absent key).
KEL_EXPORT Result<Value> read(PtrInterface& object, AttrRef attr, Value const& key = {});
// Writes a value, or with a key a queue entry. Runs no handler.
KEL_EXPORT Result<std::monostate> write(PtrInterface& object, AttrRef attr, Value const& value, Value const& key = {});
// Calls a handler or an operation with its arguments; the result is empty
// for a void one.
KEL_EXPORT Result<Value> call(PtrInterface& object, AttrRef attr, std::span<Value const> args = {});
// Any operation code; `call` takes no arguments here.
KEL_EXPORT Result<Value> op(PtrInterface& object, AttrRef attr, GenericIf::AttributeOp code, Value const& key = {},
                            Value const& value = {});
// Walks a queue from its front, giving each entry's key and value. `fn` may
// change the queue; the iteration follows the change.
KEL_EXPORT Result<std::monostate> forEach(PtrInterface& object, AttrRef attr,
                                          std::function<void(Value const& key, Value const& value)> const& fn);

} // namespace Kel::GenericAccess
