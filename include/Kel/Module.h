// Module records: what a library tells the framework about the types it
// defines, so that a host can find a type by name and reach its attributes
// without compiled knowledge of the class.
//
// The record is the framework's eight-word layout widened to 64 bits: each
// "pointer" word is a real pointer here, and the runtime appends two fields
// of its own (the module's name, and a decoded view of each type) after the
// eighth word so that a host does not have to unpack bit fields. The
// method-table word points to a typed table of six pointer-sized slots
// (Kel/GenericIf.h) rather than to an array of untyped words, so that no
// function pointer passes through an object pointer.
//
// Record contents are tested in tests/attrs/AttributeTableTest.cpp.
#pragma once

#include <Kel/Types.h>

#include <bit>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace Kel {

struct KelModule;
struct GenericIfMethodTable;

// Built-in type codes of attribute records and argument lists. A
// non-negative code is an index into the module's referenced-type list.
enum KelTypeCode : S16 {
    kelTypeNone = -1, // key type of an attribute without a key
    kelTypeVoid = -4,
    kelTypeU32 = -9,
    kelTypeU64 = -11,
    kelTypeS64 = -12,
    kelTypeBool = -13,
    kelTypeDouble = -17,
};

// The name of a built-in type code as type-name pools spell it ("U64"), or
// an empty view for any other code.
constexpr std::string_view kelBuiltinTypeName(S16 code)
{
    switch (code) {
    case kelTypeVoid:
        return "void";
    case kelTypeU32:
        return "U32";
    case kelTypeU64:
        return "U64";
    case kelTypeS64:
        return "S64";
    case kelTypeBool:
        return "bool";
    case kelTypeDouble:
        return "double";
    default:
        return {};
    }
}

// Kind flags (bits 0..26 of an attribute record's packed word), as this
// runtime reads them. Bits not listed are carried unchanged and not read.
//
//   bit 11  0x800   reachable through the generic interface (readable data,
//                   callable function); clear on a handler the interface
//                   may not call
//   bit 10  0x400   data member: the attribute is stored in the object
//   bit 5   0x20    counted object reference (an input record)
//   bit 4   0x10    function: a handler or an operation
//   bits 0,1 0x3    on a data member: a keyed container (queue)
//
// Examples: 0x11c00 value, 0x11c03 queue, 0x112c20 record, 0x811 callable
// handler, 0x810 callable operation with a result, 0x11 handler that the
// interface does not call.
inline constexpr U32 kelKindGeneric = 0x800;
inline constexpr U32 kelKindDataMember = 0x400;
inline constexpr U32 kelKindObjectRef = 0x20;
inline constexpr U32 kelKindFunction = 0x10;
inline constexpr U32 kelKindContainer = 0x3;
// No two of them share a bit.
static_assert(std::popcount(kelKindGeneric | kelKindDataMember | kelKindObjectRef | kelKindFunction |
                            kelKindContainer) == std::popcount(kelKindGeneric) + std::popcount(kelKindDataMember) +
                                                     std::popcount(kelKindObjectRef) + std::popcount(kelKindFunction) +
                                                     std::popcount(kelKindContainer));

// 32 bytes: bytes 0..7 pack flags, the offset of the type's name in the
// type-name pool and the object's size; bytes 8..13 are flags; bytes 14..15
// hold the attribute count (little-endian); bytes 16..31 are zero.
struct KelTypeHeader {
    U8 bytes[32];
    constexpr U16 attributeCount() const { return static_cast<U16>(bytes[14] | (bytes[15] << 8)); }
};
static_assert(sizeof(KelTypeHeader) == 32);

// The named fields of one attribute record.
struct KelAttrFields {
    U32 id;
    U32 kindFlags;  // 27 bits
    U32 nameOffset; // 21 bits: offset in the attribute-name pool
    S16 typeCode;
    S16 keyTypeCode; // kelTypeNone: no key
    U16 argList;     // index in the argument lists; 0: none
};

// 20 bytes, one per attribute, in id order.
//   bytes 0..3   attribute id (little-endian)
//   bytes 4..11  little-endian word: bits 0..26 kind flags, bits 27..47 the
//                name's offset in the attribute-name pool, bits 48..63 the
//                type code (signed 16-bit)
//   bytes 12..13 key type code (signed; -1: no key)
//   bytes 14..15 index of the argument list (0: none)
//   bytes 16..19 zero
struct KelAttrRecord {
    // The packed word's fields, from this one place.
    static constexpr int kKindFlagsBits = 27;
    static constexpr int kNameOffsetShift = 27;
    static constexpr int kNameOffsetBits = 21;
    static constexpr int kTypeCodeShift = 48;
    static constexpr U64 kKindFlagsMask = (U64{1} << kKindFlagsBits) - 1;
    static constexpr U64 kNameOffsetMask = ((U64{1} << kNameOffsetBits) - 1) << kNameOffsetShift;
    static constexpr U64 kTypeCodeMask = U64{0xffff} << kTypeCodeShift;
    static_assert((kKindFlagsMask & kNameOffsetMask) == 0 && (kNameOffsetMask & kTypeCodeMask) == 0);
    static_assert((kKindFlagsMask | kNameOffsetMask | kTypeCodeMask) == ~U64{0});

    U8 bytes[20];

    // Packs the fields; a flag word or name offset too wide for its field
    // throws (a compile-time error where the record is constexpr).
    static constexpr KelAttrRecord make(KelAttrFields const& f)
    {
        if (f.kindFlags > kKindFlagsMask || f.nameOffset > (kNameOffsetMask >> kNameOffsetShift))
            throw std::out_of_range("KelAttrRecord field too wide");
        U64 const w = U64{f.kindFlags} | (U64{f.nameOffset} << kNameOffsetShift) |
                      (U64{static_cast<U16>(f.typeCode)} << kTypeCodeShift);
        KelAttrRecord r{};
        putLe(r.bytes, 0, f.id, 4);
        putLe(r.bytes, 4, w, 8);
        putLe(r.bytes, 12, static_cast<U16>(f.keyTypeCode), 2);
        putLe(r.bytes, 14, f.argList, 2);
        return r;
    }

    constexpr U32 id() const { return static_cast<U32>(getLe(0, 4)); }
    constexpr U64 packed() const { return getLe(4, 8); }
    constexpr U32 kindFlags() const { return static_cast<U32>(packed() & kKindFlagsMask); }
    constexpr U32 nameOffset() const { return static_cast<U32>((packed() & kNameOffsetMask) >> kNameOffsetShift); }
    constexpr S16 typeCode() const { return static_cast<S16>(static_cast<U16>(packed() >> kTypeCodeShift)); }
    constexpr S16 keyTypeCode() const { return static_cast<S16>(static_cast<U16>(getLe(12, 2))); }
    constexpr U16 argList() const { return static_cast<U16>(getLe(14, 2)); }
    constexpr KelAttrFields fields() const
    {
        return {id(), kindFlags(), nameOffset(), typeCode(), keyTypeCode(), argList()};
    }

private:
    static constexpr void putLe(U8* out, int at, U64 v, int n)
    {
        for (int i = 0; i < n; ++i)
            out[at + i] = static_cast<U8>(v >> (8 * i));
    }
    constexpr U64 getLe(int at, int n) const
    {
        U64 v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | bytes[at + i];
        return v;
    }
};
static_assert(sizeof(KelAttrRecord) == 20);

// One argument: its name's offset in the attribute-name pool is
// nameHigh * 256 + nameLow; typeName is an offset into the type-name pool.
// An all-zero entry ends a list; entry 0 is all zero.
struct KelArgEntry {
    U16 nameHigh;
    U16 nameLow;
    U16 typeName;
    // Splits the name offset as offset / 256 and offset % 256.
    static constexpr KelArgEntry make(U32 nameOffset, U16 typeNameOffset)
    {
        if (nameOffset > 0xffffu * 256u + 255u)
            throw std::out_of_range("KelArgEntry name offset too wide");
        return {static_cast<U16>(nameOffset / 256u), static_cast<U16>(nameOffset % 256u), typeNameOffset};
    }
    constexpr U32 nameOffset() const { return static_cast<U32>(nameHigh) * 256u + nameLow; }
    constexpr bool isEnd() const { return nameHigh == 0 && nameLow == 0 && typeName == 0; }
};

// A type this module refers to: defined by another module, at an index.
// The list ends with an entry whose module is null, so that a reader can
// check a type code against its length.
struct KelRefType {
    KelModule const* module;
    U32 typeIndex;
};

// The NUL-terminated name at `offset` of a pool of names stored back to
// back, as a view; `pool` holds `size` bytes in all.
constexpr std::string_view kelPoolName(char const* pool, std::size_t size, U32 offset)
{
    if (!pool || offset >= size)
        return {};
    std::string_view rest(pool + offset, size - offset);
    return rest.substr(0, rest.find('\0'));
}

// Offset of `name` in a pool of `size` bytes; throws when it is absent (a
// compile-time error where the offset is constexpr).
constexpr U32 kelPoolOffset(char const* pool, std::size_t size, std::string_view name)
{
    for (std::size_t at = 0; at < size;) {
        std::string_view const entry = kelPoolName(pool, size, static_cast<U32>(at));
        if (entry == name)
            return static_cast<U32>(at);
        at += entry.size() + 1;
    }
    throw std::out_of_range("name not in pool");
}

// The runtime's decoded view of one type of a module.
struct KelTypeInfo {
    char const* name;   // "Horvane::HorvaneSm"
    U32 objectSize;     // bytes
    U16 attributeCount; // records in `attributes`
    KelAttrRecord const* attributes;
    U16 ctorArgList = 0; // index of the constructor's argument list; 0: none
};

struct KelModule {
    KelTypeHeader const* typeHeader;     // word 1
    KelAttrRecord const* attributes;     // word 2
    KelArgEntry const* argLists;         // word 3
    char const* typeNames;               // word 4: NUL-terminated names, back to back
    char const* attributeNames;          // word 5
    KelRefType const* refTypes;          // word 6: ends with a null module
    GenericIfMethodTable const* methods; // word 7: generic-interface method table
    U32 typeCount;                       // word 8
    // The runtime's own fields.
    char const* name;         // for lookup: "Horvane", "Ptp"
    KelTypeInfo const* types; // typeCount entries; a null name marks an unused index
};

// The decoded view of a type of `module`, or null for an index outside the
// module or an unused one.
constexpr KelTypeInfo const* kelTypeInfo(KelModule const* module, U16 typeIndex)
{
    if (!module || !module->types || typeIndex >= module->typeCount || !module->types[typeIndex].name)
        return nullptr;
    return &module->types[typeIndex];
}

// Registers a module record; a second record with the same name replaces
// the first. Null is ignored.
KEL_EXPORT void kelModuleIs(KelModule const* module);
// Removes a record (a library does this when it is unloaded).
KEL_EXPORT void kelModuleDel(KelModule const* module);
// The registered module with this name, or null.
KEL_EXPORT KelModule const* kelModule(std::string_view name);
KEL_EXPORT void kelModuleForEach(std::function<void(KelModule const&)> const& fn);

} // namespace Kel
