// The runtime's generic side: what a host without compiled knowledge of the
// state machine sees of it through its module record.
#include <Kel/GenericAccess.h>

#include "AttrFixture.h"

#include <vector>

namespace {

using namespace AttrTest;
namespace GA = Kel::GenericAccess;
using GA::AccessError;
using GA::Value;

// Drives a state machine through its base-class reference, using attribute names or numeric ids
// and variant values, and checks the outcome against the typed accessors of the same object. Type
// lookup and attribute listing come first, then reads, writes, calls and queue iteration on the
// live object. Failures come back as error codes inside the result, so a test checks the result
// before it relies on the value. The fixture supplies the object and its records, and googletest
// builds a new fixture for each test, so no state carries over between them.
class GenericAccessTest : public AttrFixture {
protected:
    Kel::PtrInterface& obj() { return *sm; }
};

TEST_F(GenericAccessTest, FindsTheTypeByModuleName)
{
    GA::Result<Kel::FwkType> t = GA::type("Horvane", "Horvane::HorvaneSm");
    ASSERT_TRUE(t);
    EXPECT_EQ(t.value, sm->fwkType());
    EXPECT_EQ(GA::typeName(t.value), "Horvane::HorvaneSm");
    // The type name is valid here, so the error can only come from the module; the next line swaps
    // the two roles.
    EXPECT_EQ(GA::type("NoSuchModule", "Horvane::HorvaneSm").error, AccessError::unknownModule);
    EXPECT_EQ(GA::type("Horvane", "Horvane::Other").error, AccessError::unknownType);
    EXPECT_EQ(GA::accessErrorName(AccessError::unknownModule), "unknown module");
}

TEST_F(GenericAccessTest, ListsEveryAttribute)
{
    std::vector<GA::AttrInfo> const attrs = GA::attributes(GA::type("Horvane", "Horvane::HorvaneSm").value);
    // This must stop the test on a mismatch, because the loop indexes the expected table by the
    // size of the returned list.
    ASSERT_EQ(attrs.size(), std::size(kExpectedAttrs));
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        ExpectedAttr const& want = kExpectedAttrs[i];
        GA::AttrInfo const& a = attrs[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(a.id, want.id);
        EXPECT_EQ(a.index, i);
        EXPECT_EQ(a.name, want.name);
        EXPECT_EQ(GA::attrKindName(a.kind), GA::attrKindName(want.kind));
        EXPECT_EQ(a.typeName, want.typeName);
        // Only rows with key type code -9 expect a key type name; the others expect an empty
        // string.
        EXPECT_EQ(a.keyTypeName, want.keyTypeCode == -9 ? "U32" : "");
        EXPECT_EQ(a.generic, want.ops != 0) << "reachable exactly when some operation is";
        EXPECT_EQ(a.args.size(), want.argList ? 1u : 0u);
    }
    // This position follows the order of the expected table, so inserting an attribute before it
    // means changing the index.
    GA::AttrInfo const& ptpTime = attrs[17];
    ASSERT_EQ(ptpTime.args.size(), 1u);
    EXPECT_EQ(ptpTime.args[0].name, "localTime");
    EXPECT_EQ(ptpTime.args[0].typeName, "U64");

    std::vector<GA::ArgInfo> const ctor = GA::constructorArgs(sm->fwkType());
    ASSERT_EQ(ctor.size(), 3u);
    EXPECT_EQ(ctor[0].name, "hwTime");
    EXPECT_EQ(ctor[0].typeName, "Ptp::HwTime");
    EXPECT_EQ(ctor[1].name, "status");
    EXPECT_EQ(ctor[1].typeName, "Ptp::Status");
    EXPECT_EQ(ctor[2].name, "config");
    EXPECT_EQ(ctor[2].typeName, "Ptp::Config");

    EXPECT_EQ(GA::typeCodeName(sm->fwkType().module, 3), "") << "past the referenced types";
    // A default-constructed type gives an empty list.
    EXPECT_TRUE(GA::attributes({}).empty());
}

TEST_F(GenericAccessTest, ReadsAndWritesByNameOrId)
{
    sm->fpgaTimeIs(1234);
    // std::get throws unless the variant holds exactly this type, so these reads check the value's
    // type as well as its number.
    EXPECT_EQ(std::get<Kel::U64>(GA::read(obj(), "fpgaTime").value), 1234u);
    EXPECT_EQ(std::get<Kel::U64>(GA::read(obj(), 0x8a).value), 1234u);

    ASSERT_TRUE(GA::write(obj(), "skew", 0.5));
    EXPECT_EQ(sm->skew(), 0.5);
    EXPECT_EQ(sm->ptpTime(1000), 500u) << "the conversions multiply by the written skew";
    ASSERT_TRUE(GA::write(obj(), "offsetFromSystemTime", Kel::S64{-5}));
    EXPECT_EQ(std::get<Kel::S64>(GA::read(obj(), "offsetFromSystemTime").value), -5);
    // An unsigned 5 fits the signed attribute and is converted. The reverse case, -1 into an
    // unsigned attribute, is refused in ClearErrors.
    ASSERT_TRUE(GA::write(obj(), "offsetFromSystemTime", Kel::U64{5})) << "a fitting integer converts";
    EXPECT_EQ(sm->offsetFromSystemTime(), 5);
    ASSERT_TRUE(GA::write(obj(), 0x98, false));
    EXPECT_FALSE(sm->initialized());

    // Records come back with their own reference.
    Value const h = GA::read(obj(), "hwTime").value;
    EXPECT_EQ(std::get<Kel::Ptr<Kel::PtrInterface const>>(h), hw);
    // The count must be taken while h is in scope, since h holds one of the three references.
    EXPECT_EQ(hw->references(), 3u);
}

TEST_F(GenericAccessTest, ClearErrors)
{
    struct Row {
        char const* name;
        AccessError got;
        AccessError want;
    };
    Value const u64 = Kel::U64{1};
    // The calls run in order while this array is built, so the attempts are over before the loop
    // compares anything. The oversized key, 1 << 32, is one past the largest U32 and would become
    // 0 if it were merely truncated.
    Row const rows[] = {
        {"unknown name", GA::read(obj(), "noSuchAttribute").error, AccessError::unknownAttribute},
        {"id of no attribute", GA::read(obj(), 0x86).error, AccessError::unknownAttribute},
        {"writing a record", GA::write(obj(), "hwTime", Value(Kel::Ptr<Kel::PtrInterface const>(hw))).error,
         AccessError::notSupported},
        {"value of the wrong type", GA::write(obj(), "skew", true).error, AccessError::badValue},
        {"negative into U64", GA::write(obj(), "fpgaTime", Kel::S64{-1}).error, AccessError::badValue},
        {"key on a value", GA::read(obj(), "fpgaTime", u64).error, AccessError::badValue},
        {"queue read without key", GA::read(obj(), "recentSkewNumerator").error, AccessError::badValue},
        {"key beyond U32", GA::read(obj(), "recentSkewNumerator", Kel::U64{1} << 32).error, AccessError::badValue},
        {"calling a value", GA::call(obj(), "fpgaTime").error, AccessError::notSupported},
        {"handler not callable", GA::call(obj(), "handleSyncFromSystemTime").error, AccessError::notSupported},
        {"missing argument", GA::call(obj(), "ptpTime").error, AccessError::badValue},
        {"iterating a value", GA::forEach(obj(), "fpgaTime", [](Value const&, Value const&) {}).error,
         AccessError::notSupported},
        {"object without a module type", GA::read(*sm->hwTime(), "owner").error, AccessError::unknownType},
        {"record type without attributes", GA::read(*hw, "fpgaTime").error, AccessError::unknownAttribute},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        // Comparing names instead of enum values makes a failure print readable text.
        EXPECT_EQ(GA::accessErrorName(r.got), GA::accessErrorName(r.want));
    }
    // These are the starting values: with a skew of 1.0, 1000 converts to 1000.
    EXPECT_EQ(sm->skew(), 1.0) << "refused writes changed nothing";
    EXPECT_EQ(sm->ptpTime(1000), 1000u) << "nor the skew the conversions multiply by";
    EXPECT_EQ(sm->fpgaTime(), 0u);
}

TEST_F(GenericAccessTest, CallsByName)
{
    sm->lastSyncLocalTimeIs(5000);
    sm->realLastSyncLocalTimeIs(1000);
    // Arguments are passed by position. With the skew still 1.0, local time 3000 is 2000 past the
    // real sync time of 1000, and adding that to 5000 gives 7000.
    Value const args[] = {Kel::U64{3000}};
    GA::Result<Value> r = GA::call(obj(), "ptpTime", args);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Kel::U64>(r.value), 7000u);

    // Clearing the flag first means the last check passes only if the handler really ran.
    sm->initializedIs(false);
    GA::Result<Value> h = GA::call(obj(), "handleInitialized");
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(h.value)) << "a void handler gives nothing";
    EXPECT_TRUE(sm->initialized());
}

TEST_F(GenericAccessTest, QueuesByKeyAndByIteration)
{
    // Enqueuing without a key lets the queue number its entries: 5, 7 and 9 get keys 0, 1 and 2.
    for (Kel::U64 v : {5u, 7u, 9u})
        ASSERT_TRUE(GA::op(obj(), "recentSkewNumerator", Op::enq, {}, v));
    // The value comes before the key: this replaces the 7 at key 1 with 70. The entry is
    // overwritten in place, so the count below stays 3.
    ASSERT_TRUE(GA::write(obj(), "recentSkewNumerator", Kel::U64{70}, Kel::U64{1}));
    EXPECT_EQ(std::get<Kel::U64>(GA::read(obj(), "recentSkewNumerator", Kel::U64{1}).value), 70u);
    EXPECT_EQ(std::get<Kel::U64>(GA::op(obj(), "recentSkewNumerator", Op::count).value), 3u);
    EXPECT_TRUE(std::get<bool>(GA::op(obj(), "recentSkewNumerator", Op::hasKey, Kel::U64{2}).value));

    std::vector<std::pair<Kel::U64, Kel::U64>> seen;
    ASSERT_TRUE(GA::forEach(obj(), "recentSkewNumerator", [&](Value const& k, Value const& v) {
        seen.emplace_back(std::get<Kel::U64>(k), std::get<Kel::U64>(v));
    }));
    // Iteration visits the entries in ascending key order and shows the overwritten value.
    EXPECT_EQ(seen, (std::vector<std::pair<Kel::U64, Kel::U64>>{{0, 5}, {1, 70}, {2, 9}}));

    // Without this, entries from the first pass would hide whether the second one called back.
    seen.clear();
    ASSERT_TRUE(GA::forEach(obj(), 0x89, [&](Value const& k, Value const& v) {
        seen.emplace_back(std::get<Kel::U64>(k), std::get<Kel::U64>(v));
    }));
    EXPECT_TRUE(seen.empty()) << "the twin queue is empty";
}

TEST_F(GenericAccessTest, IterationEndsCleanlyWhenTheCallbackThrows)
{
    // One entry is needed, or the callback would not run and nothing would be thrown.
    GA::op(obj(), "recentSkewNumerator", Op::enq, {}, Kel::U64{5});
    EXPECT_THROW(GA::forEach(obj(), "recentSkewNumerator", [](Value const&, Value const&) { throw 1; }), int);
    // The iterator's entry reference went with it: the fixture's leak check
    // and this release prove it.
    EXPECT_EQ(std::get<Kel::U64>(GA::op(obj(), "recentSkewNumerator", Op::deq).value), 5u);
    // This has to follow the dequeue, because an entry still in the queue is a live object.
    EXPECT_EQ(KelTest::liveObjects<Horvane::HorvaneSm::KelRecentSkewNumerator>(), 0u);
}

} // namespace
