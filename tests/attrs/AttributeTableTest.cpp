// The state machine's module record and the generic-interface functions in
// its tables: the record's content byte for byte, every operation code on
// every id, the two queues, their iterators, and construction.
#include "AttrFixture.h"

#include <Ptp/Horvane.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace AttrTest;
using Horvane::HorvaneSm;
using KelTest::liveObjects;

using IterVTable = Kel::GenericIfRaw::Iterator::IteratorVTable;

// Gives a pointer into the expected table itself, so it stays valid for the whole run, or null for
// an id the contract does not list. ReturnCodeForEveryIdAndOperation reads that null as "code 2
// for every operation".
ExpectedAttr const* expectedFor(AttributeId id)
{
    // A linear search that compares only the id member, through the projection. It does not need
    // the rows to be in id order, although AttributeRecordsInIdOrder does.
    auto it = std::ranges::find(kExpectedAttrs, id, &ExpectedAttr::id);
    return it == std::end(kExpectedAttrs) ? nullptr : &*it;
}

// The view ends at the first NUL from the offset on, so the pool must hold NUL-terminated strings.
// An offset into the middle of a name would give its tail and not an error, which is why the tests
// compare whole names.
std::string_view poolAt(char const* pool, U32 offset) { return std::string_view(pool + offset); }

// --- The record itself -------------------------------------------------------

TEST(ModuleRecordTest, WordsAndTypeInfo)
{
    Kel::KelModule const& m = horvaneModule();
    EXPECT_STREQ(m.name, "Horvane");
    EXPECT_EQ(m.typeCount, 1u);
    // Fatal, unlike the checks around it, because the next line dereferences the pointer.
    ASSERT_NE(m.types, nullptr);
    Kel::KelTypeInfo const& t = m.types[0];
    EXPECT_STREQ(t.name, "Horvane::HorvaneSm");
    // This compares addresses, not text: the name must be the very string inside the pool. The
    // three names before it, "Ptp::Config", "Ptp::HwTime" and "Ptp::Status", take 11 characters
    // and a NUL each, and 3 * 12 = 36.
    EXPECT_EQ(t.name, m.typeNames + 36) << "the type's name is the pool's";
    EXPECT_EQ(t.objectSize, sizeof(HorvaneSm));
    EXPECT_EQ(t.attributeCount, 22u);
    EXPECT_EQ(t.attributes, m.attributes);
    // An index into the module's argument lists, not a count. Entry 1 there is hwTime, the first
    // of the three constructor arguments, as TypeNamePoolAndArgumentLists shows.
    EXPECT_EQ(t.ctorArgList, 1u);
}

TEST(ModuleRecordTest, TypeHeaderBytes)
{
    // Only the first 16 bytes are spelled out. Aggregate initialization makes the other 16 zero,
    // and the memcmp below covers all 32, so a stray byte in the second half fails too.
    constexpr Kel::U8 want[32] = {0x48, 0xc0, 0x93, 0x00, 0x00, 0xc2, 0x04, 0x00,
                                  0xfe, 0xff, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00};
    Kel::KelTypeHeader const& h = *horvaneModule().typeHeader;
    EXPECT_EQ(std::memcmp(h.bytes, want, sizeof want), 0);
    EXPECT_EQ(h.attributeCount(), 22u);
}

TEST(ModuleRecordTest, AttributeRecordsInIdOrder)
{
    Kel::KelModule const& m = horvaneModule();
    // Fatal, because the loop takes its bound from the expected table and would read past the
    // records if the module had fewer.
    ASSERT_EQ(m.types[0].attributeCount, std::size(kExpectedAttrs));
    for (std::size_t i = 0; i < std::size(kExpectedAttrs); ++i) {
        ExpectedAttr const& want = kExpectedAttrs[i];
        SCOPED_TRACE(want.name);
        // Records are matched by position and not looked up by id, so a record in the wrong place
        // fails even if its content is right.
        Kel::KelAttrRecord const& r = m.attributes[i];
        EXPECT_EQ(r.id(), want.id);
        EXPECT_EQ(r.kindFlags(), want.kindFlags);
        // The expected table holds no offsets. Once this check has shown that the record's own
        // offset leads to the right name, the packed word below can be composed with it.
        EXPECT_EQ(poolAt(m.attributeNames, r.nameOffset()), want.name);
        EXPECT_EQ(r.typeCode(), want.typeCode);
        EXPECT_EQ(r.keyTypeCode(), want.keyTypeCode);
        EXPECT_EQ(r.argList(), want.argList);
        // The packed word, composed here by hand: flags, name offset, type code.
        U64 const packed =
            U64{want.kindFlags} | (U64{r.nameOffset()} << 27) | (U64{static_cast<U16>(want.typeCode)} << 48);
        // For "config" the flags are 0x112c20, the name offset is 32 and the type code is 0. 32 <<
        // 27 is bit 32, so the word is 0x100112c20. A negative code such as -11 becomes 0xfff5 in
        // the top 16 bits and leaves the lower fields alone.
        EXPECT_EQ(r.packed(), packed);
        // The packed word starts at byte 4 of the record, lowest byte first: for "config" this
        // byte is 0x20.
        EXPECT_EQ(r.bytes[4], static_cast<Kel::U8>(packed)) << "little-endian";
        // The last four bytes checked here belong to none of the fields compared above, so they
        // are checked separately to be zero.
        for (int b = 16; b < 20; ++b)
            EXPECT_EQ(r.bytes[b], 0u);
    }
}

TEST(ModuleRecordTest, AttributeNamePoolIsSorted)
{
    // Every attribute's name and the argument name, in byte order.
    std::vector<std::string_view> const want = {"calculateSkewAndUpdateSyncTime",
                                                "config",
                                                "formerFpgaTime",
                                                "formerSystemTime",
                                                "fpgaTime",
                                                "handleFpgaAndSystemTime",
                                                "handleInitialized",
                                                "handleSyncFromSystemTime",
                                                "hwTime",
                                                "initialized",
                                                "lastSyncLocalTime",
                                                "localTime",
                                                "offsetFromSystemTime",
                                                "ptpTime",
                                                "realLastSyncLocalTime",
                                                "recentSkewDenominator",
                                                "recentSkewNumerator",
                                                "skew",
                                                "skewDenominator",
                                                "skewNumerator",
                                                "status",
                                                "systemTime",
                                                "utcTime"};
    char const* pool = horvaneModule().attributeNames;
    // Because offset 0 is taken by the empty name, the first real name starts at 1, where the walk
    // below begins.
    EXPECT_EQ(pool[0], '\0') << "the empty name at offset 0";
    std::vector<std::string_view> got;
    std::vector<U32> offsets;
    // Each step skips the name just read and its NUL. The walk stops after as many names as are
    // expected, since the pool is not asked for its length; a wrong name shifts every later offset
    // and shows up in the comparison.
    for (U32 at = 1; got.size() < want.size(); at += static_cast<U32>(got.back().size()) + 1) {
        offsets.push_back(at);
        got.push_back(poolAt(pool, at));
    }
    EXPECT_EQ(got, want);
    // The first name starts at 1 and has 30 characters and a NUL, so the second starts at 1 + 30 +
    // 1 = 32.
    EXPECT_EQ(offsets[1], 32u);   // config
    // This is the one name in the pool that belongs to an argument and not to an attribute. The
    // argument list refers to it by this same offset, 184.
    EXPECT_EQ(offsets[11], 184u); // localTime
    EXPECT_EQ(offsets[22], 340u); // utcTime
}

TEST(ModuleRecordTest, TypeNamePoolAndArgumentLists)
{
    Kel::KelModule const& m = horvaneModule();
    std::vector<std::string_view> types;
    // Unlike the attribute names, this pool has no empty name in front, so the walk starts at 0.
    for (U32 at = 0; types.size() < 5; at += static_cast<U32>(types.back().size()) + 1)
        types.push_back(poolAt(m.typeNames, at));
    EXPECT_EQ(types, (std::vector<std::string_view>{"Ptp::Config", "Ptp::HwTime", "Ptp::Status", "Horvane::HorvaneSm",
                                                    "U64"}));

    // One row for each entry of the flat argument array. A list is named by the index of its first
    // entry and runs to the next all-zero entry, so constructor list 1 covers entries 1 to 3 and
    // ends at 4.
    struct Row {
        char const* name;
        std::string_view argName; // empty: an all-zero entry
        std::string_view typeName;
    };
    Row const rows[] = {
        {"0: no arguments", "", ""},
        {"1: constructor hwTime", "hwTime", "Ptp::HwTime"},
        {"2: constructor status", "status", "Ptp::Status"},
        {"3: constructor config", "config", "Ptp::Config"},
        {"4: ends the constructor's", "", ""},
        {"5: localTime", "localTime", "U64"},
        {"6: ends localTime's", "", ""},
    };
    // The row number is the entry's index. This is what gives the argList values in the expected
    // table their meaning: 0 leads straight to an end entry, and the 5 of ptpTime and utcTime
    // leads to localTime.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        Kel::KelArgEntry const& e = m.argLists[i];
        // An end entry has no names to resolve, so only isEnd() is checked and the row is done.
        if (rows[i].argName.empty()) {
            EXPECT_TRUE(e.isEnd());
            continue;
        }
        // Argument names are stored in the attribute name pool, while their types come from the
        // type name pool. Using the wrong pool would give an unrelated string.
        EXPECT_EQ(poolAt(m.attributeNames, e.nameOffset()), rows[i].argName);
        EXPECT_EQ(poolAt(m.typeNames, e.typeName), rows[i].typeName);
    }
    // 184 = 0 * 256 + 184: the name offset is split as offset / 256, offset % 256.
    EXPECT_EQ(m.argLists[5].nameHigh, 0u);
    EXPECT_EQ(m.argLists[5].nameLow, 184u);
    // "U64" follows the three 12-byte record names and "Horvane::HorvaneSm" with its NUL, 19
    // bytes: 36 + 19 = 55.
    EXPECT_EQ(m.argLists[5].typeName, 55u);
}

TEST(ModuleRecordTest, ReferencedTypesPointIntoTheRecordsModule)
{
    Kel::KelModule const& m = horvaneModule();
    Kel::KelModule const* records = Kel::kelModule("Ptp");
    // Fatal, because the loop looks up type names through this pointer.
    ASSERT_NE(records, nullptr);
    struct Row {
        std::string_view name;
        U32 index;
    };
    Row const rows[] = {{"Ptp::Config", 14}, {"Ptp::HwTime", 23}, {"Ptp::Status", 17}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The reference must be the registered module itself, so the comparison is by address.
        EXPECT_EQ(m.refTypes[i].module, records);
        EXPECT_EQ(m.refTypes[i].typeIndex, rows[i].index);
        // Follows the index to the type's name, so a type list of the other module in a different
        // order fails here as well as on the bare number.
        EXPECT_EQ(std::string_view(records->types[m.refTypes[i].typeIndex].name), rows[i].name);
    }
    // The end entry comes right after the three real ones. Code that walks the list can stop at
    // the null module without a count.
    EXPECT_EQ(m.refTypes[3].module, nullptr) << "the list ends with a null entry";
}

TEST(ModuleRecordTest, MethodTableSlots)
{
    // Slot positions are fixed by static_asserts beside the table's type.
    Kel::GenericIfMethodTable const& t = horvaneMethods();
    EXPECT_EQ(t.reserved0, nullptr);
    EXPECT_EQ(t.reserved1, nullptr);
    // The table is the one made for the general base type, not one for HorvaneSm. That is why the
    // next suite must hand its functions a PtrInterface pointer.
    EXPECT_EQ(t.ptrInterfaceMethods, &Kel::GenericIfImpl::GenericIfPtrInterfaceMethods<Kel::PtrInterface>::vtable_);
    EXPECT_NE(t.genericIfConstructFromCtorArgs, nullptr);
    EXPECT_NE(t.genericIfAttributeOp, nullptr);
    EXPECT_NE(t.genericIfIterator, nullptr);
}

TEST(ModuleRecordTest, HandleOutsideTheModuleHasNoId)
{
    Kel::KelModule const* m = &horvaneModule();
    // Ids have gaps, so an index is not an id minus a constant: the fifth record is 0x87 because
    // no record has 0x86.
    EXPECT_EQ((Kel::KelAttr{{m, 0, 4}}.attributeId()), 0x87u);
    // handleOf() builds exactly this handle for an id it cannot find, and the tests of unknown ids
    // rely on the 0 it yields.
    EXPECT_EQ((Kel::KelAttr{{m, 0, 22}}.attributeId()), 0u) << "past the last record";
    EXPECT_EQ((Kel::KelAttr{{m, 1, 0}}.attributeId()), 0u) << "no second type";
    // A null module must be noticed before any type or record is looked up through it.
    EXPECT_EQ((Kel::KelAttr{{nullptr, 0, 0}}.attributeId()), 0u);
}

class PtrInterfaceMethodsTest : public HorvaneTest::SmFixture {};

TEST_F(PtrInterfaceMethodsTest, WorkOnAnyCountedObject)
{
    auto const& v = *horvaneMethods().ptrInterfaceMethods;
    // The upcast comes before the conversion to void, so the address is that of the PtrInterface
    // part. A void pointer made straight from HorvaneSm would carry no such adjustment.
    void const* o = static_cast<Kel::PtrInterface const*>(sm.ptr());
    EXPECT_EQ(v.references(o), 1u);
    v.newRef(o);
    EXPECT_EQ(sm->references(), 2u);
    v.deleteRef(o);
    EXPECT_EQ(v.references(o), 1u);
    EXPECT_EQ(v.fwkType(o), (Kel::FwkType{&horvaneModule(), 0}));
    // The last reference released through the table destroys the object.
    Kel::PtrInterface* last = sm.release();
    v.deleteRef(last);
    EXPECT_EQ(liveObjects<HorvaneSm>(), 0u);
}

// --- genericIfAttributeOp ----------------------------------------------------

// Operands of the right type for each type code, and the argument array of
// ptpTime and utcTime.
struct Operands {
    // The operands are nonzero where the type allows it, so a write that goes through differs from
    // one that stores zero.
    U64 u64 = 3;
    Kel::S64 s64 = -3;
    double f64 = 0.25;
    bool b = true;
    // Key 0 is passed for every operation, including those that take no key, so the return code
    // can depend only on id and operation.
    U32 key = 0;
    U64 localTime = 1000;
    // Points at this object's own member. A copied Operands would still point at the original's
    // localTime, so the test makes a new one for each operation and never copies it.
    void* args[1] = {&localTime};

    // The result points into this object and is good only while it lives. The write operation
    // reads through an untyped pointer, so the operand must have exactly the attribute's type.
    void* valueFor(Op op, S16 typeCode)
    {
        // Decided before the type code, because for a call that code describes the result and the
        // value pointer carries the argument array instead.
        if (op == Op::call)
            return args;
        switch (typeCode) {
        case Kel::kelTypeS64:
            return &s64;
        case Kel::kelTypeDouble:
            return &f64;
        case Kel::kelTypeBool:
            return &b;
        // Takes in U64 and also the codes of records and void handlers, whose writes are refused
        // anyway; they still get a valid pointer, so the refusal cannot be put down to a missing
        // operand.
        default:
            return &u64;
        }
    }
};

// Everything an operation could change, to show that one which is refused
// changes nothing.
struct Snapshot {
    // In the order snapshot() fills them: current and former times, the two sync anchors, then
    // skew numerator and denominator.
    U64 times[8];
    Kel::S64 offset;
    // Compared exactly, which suits an unchanged value. A NaN would make two snapshots differ even
    // if nothing had happened.
    double skew;
    bool initialized;
    // Count, version, next index and head index of the numerator queue, then the same four of the
    // denominator queue. The entries' values are not kept, so a changed value alone would go
    // unnoticed here.
    U32 queues[8];
    // Catches a refused operation that takes or drops a reference to one of the fixture's records.
    U32 recordRefs[3];
    bool operator==(Snapshot const&) const = default;
};

class AttributeOpTest : public AttrFixture {
protected:
    // Reads the state directly through the state machine's own accessors, not through the
    // attribute table, so the functions under test are not used to judge themselves.
    Snapshot snapshot() const
    {
        auto const& n = sm->recentSkewNumerator();
        auto const& d = sm->recentSkewDenominator();
        return {{sm->fpgaTime(), sm->systemTime(), sm->formerFpgaTime(), sm->formerSystemTime(),
                 sm->lastSyncLocalTime(), sm->realLastSyncLocalTime(), sm->skewNumerator(), sm->skewDenominator()},
                sm->offsetFromSystemTime(),
                sm->skew(),
                sm->initialized(),
                {n.count_, n.version_, n.nextIndex_, n.headIndex_, d.count_, d.version_, d.nextIndex_, d.headIndex_},
                {hw->references(), status->references(), config->references()}};
    }
};

TEST_F(AttributeOpTest, ReturnCodeForEveryIdAndOperation)
{
    // A module whose records carry every id from 0x81 to 0x9a, so that a
    // handle can name the ids that the real record lacks. The functions
    // look only at the id.
    constexpr U32 kFirst = 0x81, kLast = 0x9a;
    // 0x81 to 0x9a are 26 ids. The contract has 22 of them, which leaves 0x81, 0x86, 0x88 and 0x9a
    // as unknown.
    std::array<Kel::KelAttrRecord, kLast - kFirst + 1> records{};
    // Record i carries id kFirst + i, so the index in the handle below is simply id - kFirst.
    for (U32 id = kFirst; id <= kLast; ++id)
        records[id - kFirst] = Kel::KelAttrRecord::make({id, 0, 0, Kel::kelTypeVoid, Kel::kelTypeNone, 0});
    Kel::KelTypeInfo const types[] = {{"probe", 0, static_cast<U16>(records.size()), records.data()}};
    // Value-initialized, so the pointers not set below are null. The records and types are locals
    // that the handles refer to by address, so they must outlive the loops.
    Kel::KelModule probe{};
    probe.methods = horvaneModule().methods;
    probe.typeCount = 1;
    probe.types = types;

    // One state machine serves the whole run, and successful operations change it as they go. That
    // is why the snapshot is taken anew before each operation and not once at the start.
    for (U32 id = kFirst; id <= kLast; ++id) {
        ExpectedAttr const* want = expectedFor(id);
        SCOPED_TRACE(want ? want->name : "no attribute");
        // 10 is the call code and the highest one the contract uses; 11 lies beyond it and must
        // give 1 for a known id and 2 for an unknown one.
        for (U32 code = 0; code <= 11; ++code) {
            SCOPED_TRACE(code);
            Op const op = static_cast<Op>(code);
            // 2 for an unknown id, 0 if the bit for the code is set, otherwise 1. fpgaTime has
            // bits 0 and 1, so codes 0 and 1 give 0 and the rest 1; handleSyncFromSystemTime has
            // no bits and gives 1 throughout.
            int const expected = !want ? 2 : (want->ops >> code) & 1 ? 0 : 1;
            Operands in;
            alignas(8) unsigned char out[8];
            // Eight bytes hold the widest result, a U64, a double or a pointer. The fill pattern
            // makes any byte written by a refused operation visible.
            std::memset(out, 0xa5, sizeof out);
            Snapshot const before = snapshot();
            Kel::KelAttr const h{{&probe, 0, static_cast<U16>(id - kFirst)}};
            int const rc = attrOp(h, op, out, &in.key, in.valueFor(op, want ? want->typeCode : S16{Kel::kelTypeVoid}));
            EXPECT_EQ(rc, expected);
            if (rc != 0) {
                EXPECT_EQ(snapshot(), before) << "a refused operation changes nothing";
                EXPECT_TRUE(std::ranges::all_of(out, [](unsigned char c) { return c == 0xa5; }))
                    << "and writes no result";
            } else if (want->kind == Kind::record) {
                Kel::PtrInterface const* record;
                // The result buffer is plain bytes, so the pointer is copied out and not read
                // through a cast.
                std::memcpy(&record, out, sizeof record);
                ASSERT_NE(record, nullptr);
                // Without this the record would keep one extra reference and outlive the fixture.
                record->deleteRef(); // the reference the read handed over
            }
        }
    }
}

TEST_F(AttributeOpTest, ValuesReadBackAfterWritesAndNoHandlerRuns)
{
    // With these samples waiting in the record, a write to fpgaTime that did set off a handler
    // would change the state and leave a trace, so the checks after the loop could tell.
    hw->fpgaTimeIs(4000); // a sample that a handler would take
    hw->systemTimeIs(9000);
    using Typed = std::variant<U64, Kel::S64, double, bool>;
    struct Row {
        char const* name;
        AttributeId id;
        Typed value;
        // Reads the value by the typed accessor, so the write is confirmed independently of the
        // generic read. The lambdas capture nothing and therefore convert to plain function
        // pointers.
        Typed (*get)(HorvaneSm const&);
    };
    Row const rows[] = {
        {"fpgaTime", 0x8a, U64{101}, [](HorvaneSm const& s) -> Typed { return s.fpgaTime(); }},
        {"systemTime", 0x8b, U64{102}, [](HorvaneSm const& s) -> Typed { return s.systemTime(); }},
        {"formerFpgaTime", 0x8c, U64{103}, [](HorvaneSm const& s) -> Typed { return s.formerFpgaTime(); }},
        {"formerSystemTime", 0x8d, U64{104}, [](HorvaneSm const& s) -> Typed { return s.formerSystemTime(); }},
        {"lastSyncLocalTime", 0x8e, U64{105}, [](HorvaneSm const& s) -> Typed { return s.lastSyncLocalTime(); }},
        {"realLastSyncLocalTime", 0x8f, U64{106},
         [](HorvaneSm const& s) -> Typed { return s.realLastSyncLocalTime(); }},
        {"offsetFromSystemTime", 0x90, Kel::S64{-107},
         [](HorvaneSm const& s) -> Typed { return s.offsetFromSystemTime(); }},
        {"skewNumerator", 0x91, U64{108}, [](HorvaneSm const& s) -> Typed { return s.skewNumerator(); }},
        {"skewDenominator", 0x92, U64{109}, [](HorvaneSm const& s) -> Typed { return s.skewDenominator(); }},
        {"skew", 0x93, 1.5, [](HorvaneSm const& s) -> Typed { return s.skew(); }},
        {"initialized", 0x98, false, [](HorvaneSm const& s) -> Typed { return s.initialized(); }},
    };
    // Started after the samples are set, so whatever that may have traced is not counted against
    // the writes.
    KelTest::TraceCapture trace("8");
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        // The visit unpacks the variant, so v has the attribute's own type and &v can be passed as
        // the untyped operand. A fatal failure inside leaves only the lambda, and the next row
        // still runs.
        std::visit(
            [&](auto v) {
                // The value pointer points to exactly the attribute's type.
                ASSERT_EQ(attrOp(r.id, Op::write, nullptr, nullptr, &v), 0);
                // Compares two variants, so the stored type must agree as well as the value.
                EXPECT_EQ(r.get(*sm), r.value);
                // Read back into a result seeded with another value.
                decltype(v) out;
                // Adding 1 to true would convert back to true, so a bool is seeded with its
                // opposite. The other types start one higher than the value expected.
                if constexpr (std::is_same_v<decltype(v), bool>)
                    out = !v;
                else
                    out = v + 1;
                ASSERT_EQ(attrOp(r.id, Op::read, &out), 0);
                EXPECT_EQ(out, v);
            },
            r.value);
    }
    EXPECT_TRUE(trace.records.empty()) << "no handler ran: " << (trace.records.empty() ? "" : trace.records[0].text);
    EXPECT_EQ(sm->recentSkewNumerator().count_, 0u) << "writing fpgaTime takes no sample";
    EXPECT_FALSE(sm->initialized()) << "stored by the write";

    // Control: a handler that does run leaves its trace in the same capture.
    sm->initializedIs(true);
    // The samples from the start of the test are still waiting, and initialized has just been set
    // again after the loop's last row stored false.
    ASSERT_EQ(attrOp(0x85, Op::call, nullptr), 0);
    ASSERT_FALSE(trace.records.empty());
    EXPECT_EQ(trace.records[0].text, "HorvaneSm::handleFpgaAndSystemTime()");
    // 4000 is the sample from the hardware record. The 101 written in the first row has moved on
    // to formerFpgaTime and replaced the 103 stored there.
    EXPECT_EQ(sm->fpgaTime(), 4000u);
    EXPECT_EQ(sm->formerFpgaTime(), 101u);
}

TEST_F(AttributeOpTest, RecordsReadWithOneNewReference)
{
    struct Row {
        char const* name;
        AttributeId id;
        Kel::PtrInterface const* record;
    };
    // Plain pointers suffice: the fixture's members keep the records alive even after the state
    // machine is replaced below.
    Row const rows[] = {{"hwTime", 0x82, hw.ptr()}, {"status", 0x83, status.ptr()}, {"config", 0x84, config.ptr()}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        U32 const before = r.record->references();
        Kel::PtrInterface const* out = nullptr;
        ASSERT_EQ(attrOp(r.id, Op::read, &out), 0);
        EXPECT_EQ(out, r.record);
        EXPECT_EQ(r.record->references(), before + 1);
        // Gives back the reference the read handed over, so the last check of the row can expect
        // the starting count again.
        out->deleteRef();
        // Writing a record is refused.
        Kel::PtrInterface const* other = hw.ptr();
        EXPECT_EQ(attrOp(r.id, Op::write, nullptr, nullptr, &other), 1);
        EXPECT_EQ(r.record->references(), before);
    }
    // Without records there is no reactor and no status: null.
    sm = Horvane::horvaneSmFactory(nullptr, nullptr, nullptr);
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        // Seeded with a real pointer, so the null seen afterwards must have been written by the
        // read, which still reports success.
        Kel::PtrInterface const* out = hw.ptr();
        ASSERT_EQ(attrOp(r.id, Op::read, &out), 0);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(AttributeOpTest, CallsRunTheOperations)
{
    // The two anchors differ on purpose: with equal ones, the result would not show which of them
    // each part of the sum uses.
    sm->lastSyncLocalTimeIs(5000);
    sm->realLastSyncLocalTimeIs(1000);
    U64 localTime = 3000;
    // The array holds pointers to the arguments, not the arguments themselves.
    void* args[] = {&localTime};
    U64 out = 0;
    ASSERT_EQ(attrOp(0x95, Op::call, &out, nullptr, args), 0);
    EXPECT_EQ(out, sm->ptpTime(3000));
    // 5000 + (3000 - 1000) = 7000: the local time elapsed since the real anchor, added to the
    // synchronized one. The fixed number guards against both paths being wrong in the same way.
    EXPECT_EQ(out, 7000u);
    // Cleared so that the ptpTime result cannot pass for that of utcTime.
    out = 0;
    ASSERT_EQ(attrOp(0x96, Op::call, &out, nullptr, args), 0);
    EXPECT_EQ(out, sm->utcTime(3000));

    // calculateSkewAndUpdateSyncTime moves the anchor to the FPGA time.
    sm->fpgaTimeIs(4000);
    ASSERT_EQ(attrOp(0x94, Op::call, nullptr), 0);
    EXPECT_EQ(sm->realLastSyncLocalTime(), 4000u);

    // handleInitialized sets initialized again.
    sm->initializedIs(false);
    ASSERT_EQ(attrOp(0x99, Op::call, nullptr), 0);
    EXPECT_TRUE(sm->initialized());
}

TEST_F(AttributeOpTest, MissingPointers)
{
    // A null result pointer discards the result; the operation still runs.
    U64 v = 7;
    ASSERT_EQ(attrOp(0x87, Op::enq, nullptr, nullptr, &v), 0);
    EXPECT_EQ(attrOp(0x87, Op::deq, nullptr), 0);
    // The entry is gone although its value was never delivered.
    EXPECT_EQ(sm->recentSkewNumerator().count_, 0u);
    EXPECT_EQ(attrOp(0x82, Op::read, nullptr), 0);
    // The fixture's and the state machine's. With no place for the pointer, nobody could release a
    // third.
    EXPECT_EQ(hw->references(), 2u) << "a discarded record read takes no reference";

    // A missing operand is refused, with no effect.
    Snapshot const before = snapshot();
    EXPECT_EQ(attrOp(0x8a, Op::write, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(attrOp(0x87, Op::enq, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(attrOp(0x87, Op::write, nullptr, nullptr, &v), 1) << "no key";
    bool has = false;
    EXPECT_EQ(attrOp(0x87, Op::hasKey, &has, nullptr), 1);
    U64 out = 0;
    EXPECT_EQ(attrOp(0x95, Op::call, &out, nullptr, nullptr), 1) << "no argument array";
    // Here the array exists and its only element is null, a separate case from having no array at
    // all.
    void* noArg[] = {nullptr};
    EXPECT_EQ(attrOp(0x95, Op::call, &out, nullptr, noArg), 1) << "no localTime";
    EXPECT_EQ(snapshot(), before);

    // No object: refused for an attribute, unknown for an id that is none.
    auto const& t = horvaneMethods();
    // Called through the table directly, because attrOp() always passes the fixture's object.
    EXPECT_EQ(t.genericIfAttributeOp(&out, nullptr, handleOf(0x8a), Op::read, nullptr, nullptr), 1);
    // handleOf(0x86) is the handle past the last record, with id 0. Getting 2 and not 1 shows that
    // an unknown id takes precedence over the missing object.
    EXPECT_EQ(t.genericIfAttributeOp(&out, nullptr, handleOf(0x86), Op::read, nullptr, nullptr), 2);
    EXPECT_EQ(out, 0u);
}

// --- The queues --------------------------------------------------------------

struct NumeratorQueue {
    // The typed suite runs once with each of these two structs, which name a queue by id, entry
    // type and accessor. A test body uses only these members and so fits both.
    static constexpr AttributeId kId = 0x87;
    using Entry = HorvaneSm::KelRecentSkewNumerator;
    static auto const& queue(HorvaneSm const& sm) { return sm.recentSkewNumerator(); }
    // The twin queue, used to show that an operation on one does not reach the other. Like
    // queue(), it returns a reference that is good only while the state machine lives.
    static auto const& other(HorvaneSm const& sm) { return sm.recentSkewDenominator(); }
};
struct DenominatorQueue {
    static constexpr AttributeId kId = 0x89;
    using Entry = HorvaneSm::KelRecentSkewDenominator;
    static auto const& queue(HorvaneSm const& sm) { return sm.recentSkewDenominator(); }
    static auto const& other(HorvaneSm const& sm) { return sm.recentSkewNumerator(); }
};

template <class Q>
class QueueOpTest : public AttrFixture {
protected:
    static constexpr AttributeId kId = Q::kId;
    auto const& queue() const { return Q::queue(*sm); }
    // A fatal failure here returns from the helper only; the test that called it goes on.
    void enq(U64 v) { ASSERT_EQ(this->attrOp(kId, Op::enq, nullptr, nullptr, &v), 0); }
    void is(U32 key, U64 v) { ASSERT_EQ(this->attrOp(kId, Op::write, nullptr, &key, &v), 0); }
    // Callers seed the opposite of the answer they expect, so an operation that reports success
    // without writing is caught.
    bool hasKey(U32 key, bool seed)
    {
        bool out = seed;
        EXPECT_EQ(this->attrOp(kId, Op::hasKey, &out, &key), 0);
        return out;
    }

    // A new iterator over this queue through the tables.
    struct Iter {
        // Passed to every iterator function, but IteratorStateKnowsItsQueue shows that the state
        // and not this handle decides which queue is walked.
        Kel::KelAttr attr;
        // Filled in by genericIfIterator, which returns the state and stores the matching function
        // table through the address it is given.
        IterVTable const* vt = nullptr;
        void* state = nullptr;
        bool nonnull() const { return vt->iterNonnull(attr, state); }
        U32 key() const
        {
            // The seed is no index these tests use, so a function that returns true without
            // writing gives a wrong key.
            U32 k = 0xbad;
            EXPECT_TRUE(vt->iterKey(attr, state, &k));
            return k;
        }
        U64 value() const
        {
            U64 v = 0xbad;
            EXPECT_TRUE(vt->iterObj(attr, state, &v));
            return v;
        }
        void inc() { vt->iterInc(attr, state); }
        // Clears the state before the call returns, so a second del() passes null and does not
        // free twice. There is no destructor: a test that skips del() keeps the iterator and the
        // entry it holds alive.
        void del() { vt->iterDel(attr, std::exchange(state, nullptr)); }
    };
    Iter iterator()
    {
        Iter it{handleOf(kId)};
        it.state = horvaneMethods().genericIfIterator(this->object(), nullptr, it.attr, &it.vt);
        // Also expected for an empty queue: "at the end" is a property of the state, whereas a
        // null state means that the attribute has no iterator.
        EXPECT_NE(it.state, nullptr);
        EXPECT_NE(it.vt, nullptr);
        return it;
    }
    // Takes the iterator by reference and leaves it at its end, still to be deleted by the caller.
    // It starts from wherever the iterator stands, not from the front.
    std::vector<std::pair<U32, U64>> walk(Iter& it)
    {
        std::vector<std::pair<U32, U64>> out;
        for (; it.nonnull(); it.inc())
            out.emplace_back(it.key(), it.value());
        return out;
    }
};

using QueueKinds = ::testing::Types<NumeratorQueue, DenominatorQueue>;
TYPED_TEST_SUITE(QueueOpTest, QueueKinds);

TYPED_TEST(QueueOpTest, CodesZeroToNine)
{
    constexpr AttributeId id = TypeParam::kId;
    auto const& other = TypeParam::other(*this->sm);
    // Read from the twin queue before anything happens, for the check at the very end of the test.
    U32 const otherVersion = other.version_;
    // Later versions are compared with this one, so the test does not depend on where counting
    // starts.
    U32 const v0 = this->u32Of(id, Op::version);
    EXPECT_EQ(this->u32Of(id, Op::count), 0u);

    // The two entries get the indices 0 and 1, which the keyed reads below rely on.
    this->enq(5);
    this->enq(7);
    EXPECT_EQ(this->u32Of(id, Op::count), 2u);
    EXPECT_EQ(this->u32Of(id, Op::version), v0 + 2);
    EXPECT_EQ(this->u64Of(id, Op::front), 5u);
    EXPECT_EQ(this->u64Of(id, Op::back), 7u);
    EXPECT_EQ(this->u64Of(id, Op::read, 1), 7u);
    // A missing index is not an error: the call returns 0 and writes a zero over the seed.
    EXPECT_EQ(this->u64Of(id, Op::read, 9), 0u) << "no entry has index 9";
    EXPECT_TRUE(this->hasKey(1, false));
    EXPECT_FALSE(this->hasKey(9, true));
    EXPECT_FALSE(this->hasKey(2, true));

    // Set: an existing index changes only the value; the next index appends.
    this->is(1, 9);
    EXPECT_EQ(this->u64Of(id, Op::read, 1), 9u);
    // Setting an existing entry leaves the version as it was, so a version tells of entries added
    // or removed, not of changed values.
    EXPECT_EQ(this->u32Of(id, Op::version), v0 + 2);
    // Index 2 is the next free one, so this adds an entry. The queue is now 0: 5, 1: 9, 2: 11.
    this->is(2, 11);
    EXPECT_EQ(this->u32Of(id, Op::count), 3u);
    EXPECT_EQ(this->u64Of(id, Op::back), 11u);

    // Delete by key: the head, then an index nobody has.
    EXPECT_EQ(this->u64Of(id, Op::delByKey, 0), 5u);
    EXPECT_EQ(this->u32Of(id, Op::count), 2u);
    U32 const v1 = this->u32Of(id, Op::version);
    EXPECT_EQ(this->u64Of(id, Op::delByKey, 9), 0u);
    EXPECT_EQ(this->u32Of(id, Op::version), v1);

    // Dequeue: one higher version per entry removed, none for an empty queue.
    EXPECT_EQ(this->u64Of(id, Op::deq), 9u);
    EXPECT_EQ(this->u32Of(id, Op::version), v1 + 1);
    EXPECT_EQ(this->u64Of(id, Op::deq), 11u);
    EXPECT_EQ(this->u32Of(id, Op::version), v1 + 2);
    // An empty queue still reports success, with a zero result and no new version. A caller can
    // tell it from a real zero only by the count.
    EXPECT_EQ(this->u64Of(id, Op::deq), 0u);
    EXPECT_EQ(this->u32Of(id, Op::version), v1 + 2);
    EXPECT_EQ(this->u64Of(id, Op::front), 0u);
    EXPECT_EQ(this->u64Of(id, Op::back), 0u);

    // Code 10 and above: refused.
    U64 out = 1;
    EXPECT_EQ(this->attrOp(id, Op::call, &out), 1);
    EXPECT_EQ(this->attrOp(id, static_cast<Op>(11), &out), 1);
    EXPECT_EQ(out, 1u);

    EXPECT_EQ(other.count_, 0u) << "the twin queue is untouched";
    EXPECT_EQ(other.version_, otherVersion);
}

TYPED_TEST(QueueOpTest, IteratesInIndexOrder)
{
    auto empty = this->iterator();
    EXPECT_FALSE(empty.nonnull()) << "an empty queue is at its end at once";
    empty.del();

    this->enq(5);
    this->enq(7);
    this->enq(9);
    auto it = this->iterator();
    // The pairs show that keys are the queue's indices and come in the order of entry. The walk
    // leaves the iterator at its end, which the checks below need.
    EXPECT_EQ(this->walk(it), (std::vector<std::pair<U32, U64>>{{0, 5}, {1, 7}, {2, 9}}));
    // At the end: no key, no value, nothing written; stepping stays there.
    U64 v = 0xbad;
    U32 k = 0xbad;
    EXPECT_FALSE(it.vt->iterObj(it.attr, it.state, &v));
    EXPECT_FALSE(it.vt->iterKey(it.attr, it.state, &k));
    EXPECT_EQ(v, 0xbadu);
    EXPECT_EQ(k, 0xbadu);
    it.inc();
    EXPECT_FALSE(it.nonnull());
    it.del();
    it.del(); // a null state is ignored
}

TYPED_TEST(QueueOpTest, IterationFollowsChanges)
{
    struct Disrupter {
        char const* name;
        // Run only after the iterator stands on entry 1, so every row disturbs a walk that is
        // already under way.
        std::function<void()> change;
        std::vector<std::pair<U32, U64>> rest; // what the iterator then finds, from entry 1
    };
    Disrupter const rows[] = {
        {"front removed behind the iterator", [this] { this->u64Of(TypeParam::kId, Op::deq); }, {{1, 7}, {2, 9}}},
        {"entry appended", [this] { this->enq(11); }, {{1, 7}, {2, 9}, {3, 11}}},
        {"current value set", [this] { this->is(1, 70); }, {{1, 70}, {2, 9}}},
    };
    for (Disrupter const& r : rows) {
        SCOPED_TRACE(r.name);
        // A new state machine for each row restarts the indices at 0, so the same expected keys
        // hold whatever the previous row did.
        this->sm = Horvane::horvaneSmFactory(this->hw, this->status, this->config);
        this->enq(5);
        this->enq(7);
        this->enq(9);
        auto it = this->iterator();
        // Moves past entry 0, so the first row can remove it without touching the iterator's own
        // entry.
        it.inc();
        ASSERT_EQ(it.key(), 1u);
        r.change();
        // After the front is removed, the walk still finds 1 and 2 under their old keys. An
        // appended entry is met at the end, and a value set on the current entry is seen at once,
        // because the iterator refers to the live entry and keeps no copy.
        EXPECT_EQ(this->walk(it), r.rest);
        it.del();
    }
}

TYPED_TEST(QueueOpTest, IterDelReleasesItsEntry)
{
    using Entry = typename TypeParam::Entry;
    this->enq(5);
    auto it = this->iterator();
    // Removed from the queue, the entry lives on in the iterator.
    EXPECT_EQ(this->u64Of(TypeParam::kId, Op::deq), 5u);
    // The count and the number of live objects are checked together: the queue has let go of the
    // entry, so the one still alive is held by the iterator.
    EXPECT_EQ(this->queue().count_, 0u);
    EXPECT_EQ(liveObjects<Entry>(), 1u);
    EXPECT_EQ(it.value(), 5u);
    it.del();
    // Deleting the iterator drops the last reference, and the entry goes with it.
    EXPECT_EQ(liveObjects<Entry>(), 0u);
}

TYPED_TEST(QueueOpTest, IteratorStateKnowsItsQueue)
{
    // Another handle passed to the iterator functions still walks the
    // queue the iterator was made on.
    this->enq(5);
    this->enq(7);
    auto it = this->iterator();
    // The id of fpgaTime, a plain value with no iterator of its own, so a function that went by
    // the handle could not produce this queue's entries.
    it.attr = handleOf(0x8a);
    EXPECT_EQ(this->walk(it), (std::vector<std::pair<U32, U64>>{{0, 5}, {1, 7}}));
    it.del();
}

TEST_F(AttributeOpTest, NoIteratorForOtherAttributes)
{
    auto const& t = horvaneMethods();
    // Its address marks the slot as untouched; the contents are never used.
    IterVTable const sentinel{};
    // One id of each remaining sort: a record, a handler, a value, an operation, the handler that
    // supports no operation, and an id that no record has.
    for (AttributeId id : {0x82u, 0x85u, 0x8au, 0x95u, 0x97u, 0x86u}) {
        SCOPED_TRACE(id);
        IterVTable const* slot = &sentinel;
        EXPECT_EQ(t.genericIfIterator(object(), nullptr, handleOf(id), &slot), nullptr);
        EXPECT_EQ(slot, &sentinel) << "the table slot is left untouched";
    }
}

// --- Construction ------------------------------------------------------------

class ConstructTest : public HorvaneTest::SmFixture {
protected:
    // Returns the new object as the only owner. adopt() takes over the reference the table
    // function hands out without adding another, which is why FromTheArgumentArray can expect a
    // count of 1.
    Kel::Ptr<HorvaneSm> construct(void* const* args)
    {
        // Starts as null, so if nothing were made the cast and the returned pointer would be null
        // too, and the caller's ASSERT_TRUE would stop the test.
        Kel::PtrInterface* made = nullptr;
        horvaneMethods().genericIfConstructFromCtorArgs(&made, args);
        return Kel::Ptr<HorvaneSm>::adopt(dynamic_cast<HorvaneSm*>(made));
    }
    // Converts to the base class before the pointer becomes void, so the array holds PtrInterface
    // addresses whatever the record's class.
    static void* arg(Kel::PtrInterface* p) { return p; }

    // Records of our own, each held once by the test.
    void SetUp() override
    {
        SmFixture::SetUp();
        // Separate from the fixture's hw, status and config, which its state machine also holds;
        // these start with a count of exactly 1.
        h = Ptp::HwTime::HwTimeIs(0, 0);
        s = Ptp::Status::StatusIs();
        c = Ptp::Config::ConfigIs(true);
    }
    void TearDown() override
    {
        h = nullptr;
        s = nullptr;
        c = nullptr;
        SmFixture::TearDown();
    }
    // In the order of the constructor's arguments, so a failed comparison shows which record
    // gained or lost a reference.
    std::array<U32, 3> refs() const { return {h->references(), s->references(), c->references()}; }

    Kel::Ptr<Ptp::HwTime> h;
    Kel::Ptr<Ptp::Status> s;
    Kel::Ptr<Ptp::Config> c;
};

TEST_F(ConstructTest, FromTheArgumentArray)
{
    void* const args[] = {arg(h.ptr()), arg(s.ptr()), arg(c.ptr())};
    Kel::Ptr<HorvaneSm> made = construct(args);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->references(), 1u) << "the caller holds the only reference";
    EXPECT_EQ(made->fwkType(), (Kel::FwkType{&horvaneModule(), 0}));
    EXPECT_TRUE(made->initialized());
    EXPECT_TRUE(made->hasNotificationActive());
    // Each record: ours and the new object's; the temporaries are gone.
    EXPECT_EQ(refs(), (std::array<U32, 3>{2, 2, 2}));
    // hwTime() and config() give objects that wrap the record, so record() is needed to reach it,
    // while status() gives the record itself.
    EXPECT_EQ(made->hwTime()->record(), h.ptr());
    EXPECT_EQ(made->status(), s);
    EXPECT_EQ(made->config()->record(), c.ptr());
    // Destroys the new object. The counts falling back to 1 show that it held one reference to
    // each record and released it.
    made = nullptr;
    EXPECT_EQ(refs(), (std::array<U32, 3>{1, 1, 1}));
}

TEST_F(ConstructTest, ArgumentsOfTheWrongTypeBecomeNull)
{
    // Each record stands in a place meant for another, so none of the three matches. The object is
    // still made, just as if the arguments had been null.
    void* const rotated[] = {arg(c.ptr()), arg(h.ptr()), arg(s.ptr())};
    Kel::Ptr<HorvaneSm> made = construct(rotated);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->hwTime());
    EXPECT_FALSE(made->status());
    EXPECT_FALSE(made->config());
    // The rejected arguments took no lasting reference, although the object is still alive here.
    EXPECT_EQ(refs(), (std::array<U32, 3>{1, 1, 1}));

    void* const nulls[] = {nullptr, nullptr, nullptr};
    Kel::Ptr<HorvaneSm> const fromNulls = construct(nulls);
    ASSERT_TRUE(fromNulls);
    EXPECT_FALSE(fromNulls->hwTime());
    EXPECT_TRUE(construct(nullptr)) << "no array: no records";
}

TEST_F(ConstructTest, WithoutAResultPlaceTheObjectGoesAtOnce)
{
    // The fixture's own state machine is already counted, so the test compares with this number
    // and not with zero.
    U64 const live = liveObjects<HorvaneSm>();
    void* const args[] = {arg(hw.ptr()), arg(status.ptr()), arg(config.ptr())};
    horvaneMethods().genericIfConstructFromCtorArgs(nullptr, args);
    EXPECT_EQ(liveObjects<HorvaneSm>(), live);
    // The discarded object has given back its reference to the record as well, so nothing of the
    // call remains.
    EXPECT_EQ(hw->references(), 2u) << "ours and the fixture's state machine's";
}

} // namespace
