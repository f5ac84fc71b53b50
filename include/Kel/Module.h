// Module records: what a library tells the framework about the types it
// defines, so that a host can find a type by name and reach its attributes
// without compiled knowledge of the class.
//
// The record is the framework's eight-word layout widened to 64 bits: each
// "pointer" word is a real pointer here, and the runtime appends two fields
// of its own (the module's name, and a decoded view of each type) after the
// eighth word so that a host does not have to unpack bit fields.
#pragma once

#include <Kel/Types.h>

#include <functional>
#include <string_view>

namespace Kel {

struct KelModule;

// 32 bytes: bytes 0..7 pack flags, the offset of the type's name in the
// type-name pool and the object's size; bytes 8..13 are flags; bytes 14..15
// hold the attribute count (little-endian); bytes 16..31 are zero.
struct KelTypeHeader {
    U8 bytes[32];
    constexpr U16 attributeCount() const { return static_cast<U16>(bytes[14] | (bytes[15] << 8)); }
};
static_assert(sizeof(KelTypeHeader) == 32);

// 20 bytes, one per attribute, in id order.
//   bytes 0..3   attribute id
//   bytes 4..11  little-endian word: bits 0..26 kind flags, bits 27..47 the
//                name's offset in the attribute-name pool, bits 48..63 the
//                type code (signed 16-bit)
//   bytes 12..13 key type code (signed; -1: no key)
//   bytes 14..15 index of the argument list (0: none)
//   bytes 16..19 zero
struct KelAttrRecord {
    U8 bytes[20];

    constexpr U32 id() const { return word32(0); }
    constexpr U64 packed() const
    {
        U64 w = 0;
        for (int i = 7; i >= 0; --i)
            w = (w << 8) | bytes[4 + i];
        return w;
    }
    constexpr U32 kindFlags() const { return static_cast<U32>(packed() & 0x7ffffffu); }
    constexpr U32 nameOffset() const { return static_cast<U32>((packed() >> 27) & 0x1fffffu); }
    constexpr S16 typeCode() const { return static_cast<S16>(static_cast<U16>(packed() >> 48)); }
    constexpr S16 keyTypeCode() const { return static_cast<S16>(static_cast<U16>(bytes[12] | (bytes[13] << 8))); }
    constexpr U16 argList() const { return static_cast<U16>(bytes[14] | (bytes[15] << 8)); }

private:
    constexpr U32 word32(int at) const
    {
        return static_cast<U32>(bytes[at]) | (static_cast<U32>(bytes[at + 1]) << 8) |
               (static_cast<U32>(bytes[at + 2]) << 16) | (static_cast<U32>(bytes[at + 3]) << 24);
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
    constexpr U32 nameOffset() const { return static_cast<U32>(nameHigh) * 256u + nameLow; }
    constexpr bool isEnd() const { return nameHigh == 0 && nameLow == 0 && typeName == 0; }
};

// A type this module refers to: defined by another module, at an index.
struct KelRefType {
    KelModule const* module;
    U32 typeIndex;
};

// The runtime's decoded view of one type of a module.
struct KelTypeInfo {
    char const* name;        // "Horvane::HorvaneSm"
    U32 objectSize;          // bytes
    U16 attributeCount;      // records in `attributes`
    KelAttrRecord const* attributes;
};

struct KelModule {
    KelTypeHeader const* typeHeader;   // word 1
    KelAttrRecord const* attributes;   // word 2
    KelArgEntry const* argLists;       // word 3
    char const* typeNames;             // word 4: NUL-terminated names, back to back
    char const* attributeNames;        // word 5
    KelRefType const* refTypes;        // word 6
    void const* const* methods;        // word 7: generic-interface method table
    U32 typeCount;                     // word 8
    // The runtime's own fields.
    char const* name;                  // for lookup: "Horvane", "Ptp"
    KelTypeInfo const* types;          // typeCount entries; a null name marks an unused index
};

// Registers a module record; a second record with the same name replaces
// the first. Null is ignored.
KEL_EXPORT void kelModuleIs(KelModule const* module);
// Removes a record (a library does this when it is unloaded).
KEL_EXPORT void kelModuleDel(KelModule const* module);
// The registered module with this name, or null.
KEL_EXPORT KelModule const* kelModule(std::string_view name);
KEL_EXPORT void kelModuleForEach(std::function<void(KelModule const&)> const& fn);

} // namespace Kel
