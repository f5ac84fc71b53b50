// A state machine reached only through its module record, and the
// attribute table as the state machine's contract states it, written out
// by hand so that the record can be checked against it.
#pragma once

#include "HorvaneFixture.h"

#include <Kel/GenericAccess.h>
#include <Kel/GenericIf.h>
#include <Kel/Module.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

namespace AttrTest {

using Kel::AttributeId;
using Kel::S16;
using Kel::U16;
using Kel::U32;
using Kel::U64;
using Op = Kel::GenericIf::AttributeOp;
using Kind = Kel::GenericAccess::AttrKind;

// One attribute as the contract gives it. `ops` has bit N set for each
// operation code N that the generic interface does for it.
struct ExpectedAttr {
    AttributeId id;
    std::string_view name;
    Kind kind;
    U32 kindFlags;
    S16 typeCode;
    S16 keyTypeCode;
    U16 argList;
    std::string_view typeName;
    U32 ops;
};

inline constexpr U32 kReadOnly = 1u << 0;
inline constexpr U32 kReadWrite = (1u << 0) | (1u << 1);
inline constexpr U32 kCallOnly = 1u << 10;
inline constexpr U32 kQueueOps = (1u << 10) - 1; // codes 0 to 9

inline constexpr ExpectedAttr kExpectedAttrs[] = {
    {0x82, "hwTime", Kind::record, 0x112c20, 1, -1, 0, "Ptp::HwTime", kReadOnly},
    {0x83, "status", Kind::record, 0x112c20, 2, -1, 0, "Ptp::Status", kReadOnly},
    {0x84, "config", Kind::record, 0x112c20, 0, -1, 0, "Ptp::Config", kReadOnly},
    {0x85, "handleFpgaAndSystemTime", Kind::handler, 0x811, -4, -1, 0, "void", kCallOnly},
    {0x87, "recentSkewNumerator", Kind::queue, 0x11c03, -11, -9, 0, "U64", kQueueOps},
    {0x89, "recentSkewDenominator", Kind::queue, 0x11c03, -11, -9, 0, "U64", kQueueOps},
    {0x8a, "fpgaTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x8b, "systemTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x8c, "formerFpgaTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x8d, "formerSystemTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x8e, "lastSyncLocalTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x8f, "realLastSyncLocalTime", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x90, "offsetFromSystemTime", Kind::value, 0x11c00, -12, -1, 0, "S64", kReadWrite},
    {0x91, "skewNumerator", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x92, "skewDenominator", Kind::value, 0x11c00, -11, -1, 0, "U64", kReadWrite},
    {0x93, "skew", Kind::value, 0x11c00, -17, -1, 0, "double", kReadWrite},
    {0x94, "calculateSkewAndUpdateSyncTime", Kind::operation, 0x811, -4, -1, 0, "void", kCallOnly},
    {0x95, "ptpTime", Kind::operation, 0x810, -11, -1, 5, "U64", kCallOnly},
    {0x96, "utcTime", Kind::operation, 0x810, -11, -1, 5, "U64", kCallOnly},
    {0x97, "handleSyncFromSystemTime", Kind::handler, 0x11, -4, -1, 0, "void", 0},
    {0x98, "initialized", Kind::value, 0x11c00, -13, -1, 0, "bool", kReadWrite},
    {0x99, "handleInitialized", Kind::handler, 0x811, -4, -1, 0, "void", kCallOnly},
};

inline Kel::KelModule const& horvaneModule()
{
    Kel::KelModule const* m = Kel::kelModule("Horvane");
    if (!m)
        throw std::runtime_error("module Horvane is not registered");
    return *m;
}

inline Kel::GenericIfMethodTable const& horvaneMethods() { return *horvaneModule().methods; }

// The handle of the record with `id`; for an id that no record has, a
// handle one past the last record (whose attributeId() is 0).
inline Kel::KelAttr handleOf(AttributeId id)
{
    Kel::KelTypeInfo const& t = horvaneModule().types[0];
    U16 i = 0;
    while (i < t.attributeCount && t.attributes[i].id() != id)
        ++i;
    return Kel::KelAttr{{&horvaneModule(), 0, i}};
}

class AttrFixture : public HorvaneTest::SmFixture {
protected:
    void* object() { return static_cast<Kel::PtrInterface*>(sm.ptr()); }

    int attrOp(Kel::KelAttr attr, Op op, void* result, void* key = nullptr, void* value = nullptr)
    {
        return horvaneMethods().genericIfAttributeOp(result, object(), attr, op, key, value);
    }
    int attrOp(AttributeId id, Op op, void* result, void* key = nullptr, void* value = nullptr)
    {
        return attrOp(handleOf(id), op, result, key, value);
    }

    // A U64 result of `op`, seeded with a wrong value so that an operation
    // that reports success without writing is caught.
    U64 u64Of(AttributeId id, Op op, U32 key = 0, U64 seed = 0xbadbadbadu)
    {
        U64 out = seed;
        EXPECT_EQ(attrOp(id, op, &out, &key), 0);
        return out;
    }
    U32 u32Of(AttributeId id, Op op, U32 seed = 0xbadbadu)
    {
        U32 out = seed;
        EXPECT_EQ(attrOp(id, op, &out), 0);
        return out;
    }
};

} // namespace AttrTest
