/*
 * Reaches attributes of counted objects by name or id at run time, guided by the tables of the
 * module that defines the object's type. An operation resolves its AttrRef to a Target, turns the
 * given Values into raw bytes of the declared type codes, makes one call through the module's
 * method table and turns the bytes written back into a Value. Keys, values and arguments are
 * checked before that call, and a failure comes back as an AccessError in the Result. The lookups
 * that take a type instead of an object read the same tables.
 */
#include <Kel/GenericAccess.h>

#include <cstring>
#include <limits>
#include <optional>

namespace Kel::GenericAccess {
namespace {

using GenericIf::AttributeOp;

// Storage for one value of any type code, as the generic interface writes
// and reads it through void*: at most 8 bytes.
// NOLINTBEGIN(bugprone-sizeof-expression): a pointer value is stored by its
// bytes, so sizeof of a pointer type is meant.
struct Raw {
    // Zeroed, so bytes that a callee leaves unwritten read as zero. The alignment lets it store a
    // U64, a double or a pointer in place through void*.
    alignas(8) unsigned char bytes[8] = {};

    template <class T>
    static Raw of(T v)
    {
        static_assert(sizeof(T) <= sizeof(bytes));
        Raw r;
        std::memcpy(r.bytes, &v, sizeof v);
        return r;
    }
    template <class T>
    T as() const
    {
        // Copies the first sizeof(T) bytes, the same end that of() fills, and avoids reading the
        // array through a pointer of another type.
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
};
// NOLINTEND(bugprone-sizeof-expression)

// How an object pointer that the callee wrote is taken over: with the
// reference it carries (results of an attribute operation), or as a
// borrowed pointer that needs a reference of its own (an iterator's value).
enum class ObjectRef { adopt, borrow };

Value fromRaw(S16 code, Raw const& r, ObjectRef ref = ObjectRef::adopt)
{
    switch (code) {
    case kelTypeU32:
        // Widened, so that a caller finds unsigned results of both widths under the same
        // alternative, U64.
        return U64{r.as<U32>()};
    case kelTypeU64:
        return r.as<U64>();
    case kelTypeS64:
        return r.as<S64>();
    case kelTypeBool:
        return r.as<bool>();
    case kelTypeDouble:
        return r.as<double>();
    default:
        // A negative code without a case above carries no value. Codes from zero up name record
        // types, whose bytes hold an object pointer.
        if (code < 0)
            return std::monostate{};
        auto const* object = r.as<PtrInterface const*>();
        // The two forms differ by one reference: borrowing where the callee handed one over would
        // leak it, and adopting a lent pointer would release a reference that belongs to someone
        // else.
        return ref == ObjectRef::adopt ? Ptr<PtrInterface const>::adopt(object) : Ptr<PtrInterface const>(object);
    }
}

// Integers convert between U64 and S64 (and to U32) when the number fits;
// every other type must match exactly. Objects are lent, not referenced.
std::optional<Raw> toRaw(S16 code, Value const& v)
{
    // Stays empty for a negative S64 and for anything that is not an integer, so the unsigned
    // cases below refuse -1 instead of wrapping it to a huge number.
    std::optional<U64> asUnsigned;
    if (auto const* u = std::get_if<U64>(&v))
        asUnsigned = *u;
    else if (auto const* s = std::get_if<S64>(&v); s && *s >= 0)
        asUnsigned = static_cast<U64>(*s);
    switch (code) {
    case kelTypeU32:
        // 4294967295 still fits; 4294967296 is refused, not cut to 0.
        if (!asUnsigned || *asUnsigned > std::numeric_limits<U32>::max())
            return std::nullopt;
        return Raw::of(static_cast<U32>(*asUnsigned));
    case kelTypeU64:
        if (!asUnsigned)
            return std::nullopt;
        return Raw::of(*asUnsigned);
    case kelTypeS64:
        // A signed value passes unchanged, negative ones included. Only a U64 goes on to the range
        // test, where 9223372036854775808 is refused because it is one above the S64 maximum.
        if (auto const* s = std::get_if<S64>(&v))
            return Raw::of(*s);
        if (!asUnsigned || *asUnsigned > static_cast<U64>(std::numeric_limits<S64>::max()))
            return std::nullopt;
        return Raw::of(static_cast<S64>(*asUnsigned));
    case kelTypeBool:
        if (auto const* b = std::get_if<bool>(&v))
            return Raw::of(*b);
        return std::nullopt;
    case kelTypeDouble:
        if (auto const* d = std::get_if<double>(&v))
            return Raw::of(*d);
        return std::nullopt;
    default:
        if (code < 0)
            return std::nullopt;
        // Only the pointer is stored, so the caller's Value must keep the object alive until the
        // operation has returned.
        if (auto const* p = std::get_if<Ptr<PtrInterface const>>(&v))
            return Raw::of(p->ptr());
        return std::nullopt;
    }
}

// The built-in code of a type name in an argument list; any other name is
// a record type, passed as an object (code 0 stands for "some object").
S16 argTypeCode(std::string_view typeName)
{
    for (S16 code : {kelTypeU32, kelTypeU64, kelTypeS64, kelTypeBool, kelTypeDouble, kelTypeVoid})
        if (kelBuiltinTypeName(code) == typeName)
            return code;
    return 0;
}

// The view points into the pool and copies nothing: it may be used only while the module's tables
// stay mapped. Each name runs to its terminating zero.
std::string_view poolName(char const* pool, U32 offset)
{
    return pool ? std::string_view(pool + offset) : std::string_view();
}

std::vector<ArgInfo> argList(KelModule const& m, U16 index)
{
    std::vector<ArgInfo> out;
    // Index 0 means that there is no list, so no real list may start at entry 0.
    if (index == 0 || !m.argLists)
        return out;
    // Starts at the given entry and runs to the end mark; the table holds no length, so each list
    // must have its mark.
    for (KelArgEntry const* e = &m.argLists[index]; !e->isEnd(); ++e)
        out.push_back({poolName(m.attributeNames, e->nameOffset()), poolName(m.typeNames, e->typeName)});
    return out;
}

// The order of the tests decides when several flags are set: a function is never taken for data,
// and an object reference that is also a container counts as a record. Handlers differ from other
// operations by name alone, so "handleTick" is a handler and "tick" an operation.
AttrKind kindOf(U32 flags, std::string_view name)
{
    if (flags & kelKindFunction)
        return name.starts_with("handle") ? AttrKind::handler : AttrKind::operation;
    if (flags & kelKindObjectRef)
        return AttrKind::record;
    if ((flags & kelKindDataMember) && (flags & kelKindContainer))
        return AttrKind::queue;
    return AttrKind::value;
}

AttrInfo describe(KelModule const& m, KelAttrRecord const& r, U16 index)
{
    AttrInfo a;
    a.id = r.id();
    // The position in the type's attribute table, which resolve() later puts into the handle; it
    // is not the id.
    a.index = index;
    a.name = poolName(m.attributeNames, r.nameOffset());
    a.kindFlags = r.kindFlags();
    a.kind = kindOf(a.kindFlags, a.name);
    a.generic = (a.kindFlags & kelKindGeneric) != 0;
    a.typeCode = r.typeCode();
    a.typeName = typeCodeName(&m, a.typeCode);
    a.keyTypeCode = r.keyTypeCode();
    a.keyTypeName = a.keyTypeCode == kelTypeNone ? std::string_view() : typeCodeName(&m, a.keyTypeCode);
    a.args = argList(m, r.argList());
    return a;
}

// An attribute of an object's type, with everything needed to reach it.
struct Target {
    FwkType type;
    GenericIfMethodTable const* methods;
    KelAttr handle;
    AttrInfo info;
};

Result<Target> resolve(PtrInterface& object, AttrRef ref)
{
    FwkType const t = object.fwkType();
    Result<AttrInfo> a = attribute(t, ref);
    if (!a)
        return {{}, a.error};
    // attribute() found the type in t.module, so the module is not null.
    GenericIfMethodTable const* methods = t.module->methods; // NOLINT(clang-analyzer-core.NullDereference)
    if (!methods)
        return {{}, AccessError::notSupported};
    // The initialisers run from left to right, so the index is read before the info is moved from.
    return {{t, methods, KelAttr{{t.module, t.typeIndex, a.value.index}}, std::move(a.value)}};
}

AccessError fromCode(int code)
{
    switch (code) {
    case GenericIf::kOpDone:
        return AccessError::none;
    case GenericIf::kOpNoSuchAttribute:
        return AccessError::unknownAttribute;
    default:
        return AccessError::notSupported;
    }
}

// The type code of what an operation writes through its result pointer.
S16 resultCode(AttrInfo const& a, AttributeOp code)
{
    switch (code) {
    case AttributeOp::read:
    case AttributeOp::delByKey:
    case AttributeOp::front:
    case AttributeOp::back:
    case AttributeOp::deq:
    case AttributeOp::call:
        return a.typeCode;
    case AttributeOp::count:
    case AttributeOp::version:
        return kelTypeU32;
    case AttributeOp::hasKey:
        return kelTypeBool;
    // Operations such as write and enq produce nothing, so run() returns an empty Value for them.
    default:
        return kelTypeVoid;
    }
}

// Only these four operations address a single entry. Others, such as count or front, run on a
// keyed attribute without a key.
bool needsKey(AttrInfo const& a, AttributeOp code)
{
    return a.keyTypeCode != kelTypeNone && (code == AttributeOp::read || code == AttributeOp::write ||
                                            code == AttributeOp::delByKey || code == AttributeOp::hasKey);
}

Result<Value> run(PtrInterface& object, Target const& t, AttributeOp code, Value const& key, Value const& value,
                  void* argv)
{
    std::optional<Raw> k;
    if (!std::holds_alternative<std::monostate>(key)) {
        // A key for an attribute that has none is refused just like one of the wrong type; it is
        // not silently dropped.
        if (t.info.keyTypeCode == kelTypeNone || !(k = toRaw(t.info.keyTypeCode, key)))
            return {{}, AccessError::badValue};
    } else if (needsKey(t.info, code)) {
        return {{}, AccessError::badValue};
    }
    std::optional<Raw> v;
    // Just these two take a value; with other operations a given one is ignored.
    if (code == AttributeOp::write || code == AttributeOp::enq) {
        if (!(v = toRaw(t.info.typeCode, value)))
            return {{}, AccessError::badValue};
    }
    Raw out;
    // The last argument depends on the operation: the argument array for a call, the value's bytes
    // for write and enq, otherwise null. k, v and out live in this frame, so the pointers hold for
    // the length of the call.
    int const rc =
        t.methods->genericIfAttributeOp(out.bytes, static_cast<void*>(&object), t.handle, code, k ? k->bytes : nullptr,
                                        code == AttributeOp::call ? argv
                                        : v                       ? v->bytes
                                                                  : nullptr);
    if (rc != GenericIf::kOpDone)
        return {{}, fromCode(rc)};
    // The result is decoded only after success. An object in it already carries a reference, which
    // the returned Value takes over.
    return {fromRaw(resultCode(t.info, code), out)};
}

} // namespace

std::string_view attrKindName(AttrKind kind)
{
    switch (kind) {
    case AttrKind::value:
        return "value";
    case AttrKind::record:
        return "record";
    case AttrKind::queue:
        return "queue";
    case AttrKind::handler:
        return "handler";
    case AttrKind::operation:
        return "operation";
    }
    // Reached only by a number outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator has no name here.
    return "?";
}

std::string_view accessErrorName(AccessError error)
{
    switch (error) {
    case AccessError::none:
        return "none";
    case AccessError::unknownModule:
        return "unknown module";
    case AccessError::unknownType:
        return "unknown type";
    case AccessError::unknownAttribute:
        return "unknown attribute";
    case AccessError::notSupported:
        return "not supported";
    case AccessError::badValue:
        return "bad value";
    }
    return "?";
}

Result<FwkType> type(std::string_view moduleName, std::string_view name)
{
    KelModule const* m = kelModule(moduleName);
    if (!m)
        return {{}, AccessError::unknownModule};
    for (U32 i = 0; i < m->typeCount; ++i) {
        FwkType const t{m, static_cast<U16>(i)};
        // Indexes without type info are skipped; the first type with the name wins.
        if (KelTypeInfo const* info = kelTypeInfo(m, t.typeIndex); info && name == info->name)
            return {t};
    }
    return {{}, AccessError::unknownType};
}

std::string_view typeName(FwkType t)
{
    KelTypeInfo const* info = kelTypeInfo(t.module, t.typeIndex);
    return info ? std::string_view(info->name) : std::string_view();
}

std::string_view typeCodeName(KelModule const* module, S16 code)
{
    if (code < 0)
        return kelBuiltinTypeName(code);
    if (!module || !module->refTypes)
        return {};
    // The list ends with a null module: a code past it names nothing.
    KelRefType const* r = module->refTypes;
    // Code 2 steps over entries 0 and 1 and names entry 2. The entry may belong to another module,
    // so the name is looked up in the entry's own.
    for (S16 i = 0; i < code && r->module; ++i)
        ++r;
    return r->module ? typeName({r->module, static_cast<U16>(r->typeIndex)}) : std::string_view();
}

std::vector<ArgInfo> constructorArgs(FwkType t)
{
    KelTypeInfo const* info = kelTypeInfo(t.module, t.typeIndex);
    return info ? argList(*t.module, info->ctorArgList) : std::vector<ArgInfo>{};
}

std::vector<AttrInfo> attributes(FwkType t)
{
    std::vector<AttrInfo> out;
    KelTypeInfo const* info = kelTypeInfo(t.module, t.typeIndex);
    if (!info || !info->attributes)
        return out;
    for (U16 i = 0; i < info->attributeCount; ++i)
        out.push_back(describe(*t.module, info->attributes[i], i));
    return out;
}

Result<AttrInfo> attribute(FwkType t, AttrRef ref)
{
    KelTypeInfo const* info = kelTypeInfo(t.module, t.typeIndex);
    if (!info)
        return {{}, AccessError::unknownType};
    for (U16 i = 0; i < info->attributeCount; ++i) {
        KelAttrRecord const& r = info->attributes[i];
        // Only the matching record is described, because describe() also builds the argument list.
        if (ref.byId() ? r.id() == ref.id() : poolName(t.module->attributeNames, r.nameOffset()) == ref.name())
            return {describe(*t.module, r, i)};
    }
    return {{}, AccessError::unknownAttribute};
}

Result<Value> op(PtrInterface& object, AttrRef attr, AttributeOp code, Value const& key, Value const& value)
{
    // Sent through call() with no arguments, so that an operation that wants some fails with
    // badValue instead of running with a null argument array.
    if (code == AttributeOp::call)
        return call(object, attr);
    Result<Target> t = resolve(object, attr);
    if (!t)
        return {{}, t.error};
    return run(object, t.value, code, key, value, nullptr);
}

Result<Value> read(PtrInterface& object, AttrRef attr, Value const& key)
{
    return op(object, attr, AttributeOp::read, key);
}

Result<std::monostate> write(PtrInterface& object, AttrRef attr, Value const& value, Value const& key)
{
    Result<Value> r = op(object, attr, AttributeOp::write, key, value);
    return {{}, r.error};
}

Result<Value> call(PtrInterface& object, AttrRef attr, std::span<Value const> args)
{
    Result<Target> t = resolve(object, attr);
    if (!t)
        return {{}, t.error};
    std::vector<ArgInfo> const& want = t.value.info.args;
    // The count must match exactly; there are no default arguments.
    if (args.size() != want.size())
        return {{}, AccessError::badValue};
    std::vector<Raw> raws;
    raws.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<Raw> r = toRaw(argTypeCode(want[i].typeName), args[i]);
        if (!r)
            return {{}, AccessError::badValue};
        raws.push_back(*r);
    }
    std::vector<void*> argv;
    argv.reserve(raws.size());
    // Addresses are taken only once raws is complete, since a vector that grows moves its
    // elements. raws must outlive the call below.
    for (Raw& r : raws)
        argv.push_back(r.bytes);
    return run(object, t.value, AttributeOp::call, {}, {}, argv.data());
}

Result<std::monostate> forEach(PtrInterface& object, AttrRef attr,
                               std::function<void(Value const& key, Value const& value)> const& fn)
{
    Result<Target> t = resolve(object, attr);
    if (!t)
        return {{}, t.error};
    GenericIfRaw::Iterator::IteratorVTable const* vtable = nullptr;
    // Fills in vtable, so it has to run before the iterator is built from it.
    void* state = t.value.methods->genericIfIterator(static_cast<void*>(&object), nullptr, t.value.handle, &vtable);
    GenericIfRaw::Iterator it(vtable, state, t.value.handle);
    if (!it.valid())
        return {{}, AccessError::notSupported};
    for (; !it.atEnd(); it.advance()) {
        // Fresh for each entry, so no bytes of the previous one remain after a shorter write.
        Raw k, v;
        it.key(k.bytes);
        it.value(v.bytes);
        // The iterator only lends its objects; borrowing gives each Value its own reference, so fn
        // may keep a copy after the walk.
        fn(fromRaw(t.value.info.keyTypeCode, k, ObjectRef::borrow),
           fromRaw(t.value.info.typeCode, v, ObjectRef::borrow));
    }
    return {};
}

} // namespace Kel::GenericAccess
