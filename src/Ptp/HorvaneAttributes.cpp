// The module record through which the framework reaches HorvaneSm's
// attributes and operations without compiled knowledge of the class, and
// the generic-interface functions its method table holds. Nothing inside
// the library calls them; they are reached only through the tables.
//
// On 64 bits the record differs from the framework's 32-bit one in this:
//   - every pointer word (type header, attribute records, argument lists,
//     both name pools, referenced types, method table) is a 64-bit pointer,
//     and so is the module pointer of each referenced-type entry;
//   - the runtime appends its own fields `name` ("Horvane") and `types`
//     (a KelTypeInfo with the name, the real object size, the attribute
//     count and the attribute records) after the eighth word;
//   - the referenced-type list ends with a null entry, and the method
//     table is a typed six-slot struct (Kel/GenericIf.h).
// The type header's first 16 bytes and each attribute's packed word are
// kept as the framework encodes them.
#include <Ptp/Horvane.h>

#include <Kel/GenericIf.h>
#include <Kel/Module.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace Horvane {
namespace {

using Kel::S16;
using Kel::U16;

// Attribute ids, in declaration order; 0x86 and 0x88 belong to none.
enum AttrId : U32 {
    kHwTime = 0x82,
    kStatus = 0x83,
    kConfig = 0x84,
    kHandleFpgaAndSystemTime = 0x85,
    kRecentSkewNumerator = 0x87,
    kRecentSkewDenominator = 0x89,
    kFpgaTime = 0x8a,
    kSystemTime = 0x8b,
    kFormerFpgaTime = 0x8c,
    kFormerSystemTime = 0x8d,
    kLastSyncLocalTime = 0x8e,
    kRealLastSyncLocalTime = 0x8f,
    kOffsetFromSystemTime = 0x90,
    kSkewNumerator = 0x91,
    kSkewDenominator = 0x92,
    kSkew = 0x93,
    kCalculateSkewAndUpdateSyncTime = 0x94,
    kPtpTime = 0x95,
    kUtcTime = 0x96,
    kHandleSyncFromSystemTime = 0x97,
    kInitialized = 0x98,
    kHandleInitialized = 0x99,
};

// Type codes of the referenced types: indexes into kRefTypes.
enum RefType : S16 { kRefConfig = 0, kRefHwTime = 1, kRefStatus = 2 };

// Type-name pool; the record types are named in kRefTypes' order.
constexpr char kTypeNames[] = "Ptp::Config\0Ptp::HwTime\0Ptp::Status\0Horvane::HorvaneSm\0U64";

constexpr U16 typeNameOffset(std::string_view name)
{
    return static_cast<U16>(Kel::kelPoolOffset(kTypeNames, sizeof kTypeNames, name));
}

// Kind flags as the framework encodes them (decoded in Kel/Module.h).
constexpr U32 kKindRecord = 0x112c20;
constexpr U32 kKindCallable = 0x811;
constexpr U32 kKindCallableWithResult = 0x810;
constexpr U32 kKindHandlerNotCallable = 0x11;
constexpr U32 kKindQueue = 0x11c03;
constexpr U32 kKindValue = 0x11c00;

// Argument lists: the constructor's (1..3) and that of ptpTime and utcTime (5).
constexpr U16 kCtorArgList = 1;
constexpr U16 kLocalTimeArgList = 5;

struct AttrDef {
    AttrId id;
    std::string_view name;
    U32 kindFlags;
    S16 typeCode;
    S16 keyTypeCode;
    U16 argList;
};

constexpr AttrDef kAttrDefs[] = {
    {kHwTime, "hwTime", kKindRecord, kRefHwTime, Kel::kelTypeNone, 0},
    {kStatus, "status", kKindRecord, kRefStatus, Kel::kelTypeNone, 0},
    {kConfig, "config", kKindRecord, kRefConfig, Kel::kelTypeNone, 0},
    {kHandleFpgaAndSystemTime, "handleFpgaAndSystemTime", kKindCallable, Kel::kelTypeVoid, Kel::kelTypeNone, 0},
    {kRecentSkewNumerator, "recentSkewNumerator", kKindQueue, Kel::kelTypeU64, Kel::kelTypeU32, 0},
    {kRecentSkewDenominator, "recentSkewDenominator", kKindQueue, Kel::kelTypeU64, Kel::kelTypeU32, 0},
    {kFpgaTime, "fpgaTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kSystemTime, "systemTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kFormerFpgaTime, "formerFpgaTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kFormerSystemTime, "formerSystemTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kLastSyncLocalTime, "lastSyncLocalTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kRealLastSyncLocalTime, "realLastSyncLocalTime", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kOffsetFromSystemTime, "offsetFromSystemTime", kKindValue, Kel::kelTypeS64, Kel::kelTypeNone, 0},
    {kSkewNumerator, "skewNumerator", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kSkewDenominator, "skewDenominator", kKindValue, Kel::kelTypeU64, Kel::kelTypeNone, 0},
    {kSkew, "skew", kKindValue, Kel::kelTypeDouble, Kel::kelTypeNone, 0},
    {kCalculateSkewAndUpdateSyncTime, "calculateSkewAndUpdateSyncTime", kKindCallable, Kel::kelTypeVoid,
     Kel::kelTypeNone, 0},
    {kPtpTime, "ptpTime", kKindCallableWithResult, Kel::kelTypeU64, Kel::kelTypeNone, kLocalTimeArgList},
    {kUtcTime, "utcTime", kKindCallableWithResult, Kel::kelTypeU64, Kel::kelTypeNone, kLocalTimeArgList},
    {kHandleSyncFromSystemTime, "handleSyncFromSystemTime", kKindHandlerNotCallable, Kel::kelTypeVoid, Kel::kelTypeNone,
     0},
    {kInitialized, "initialized", kKindValue, Kel::kelTypeBool, Kel::kelTypeNone, 0},
    {kHandleInitialized, "handleInitialized", kKindCallable, Kel::kelTypeVoid, Kel::kelTypeNone, 0},
};
constexpr std::size_t kAttrCount = std::size(kAttrDefs);
static_assert(kAttrCount == 22);
static_assert(std::ranges::is_sorted(kAttrDefs, {}, &AttrDef::id), "records are in id order");

constexpr bool isAttribute(U32 id) { return std::ranges::find(kAttrDefs, id, &AttrDef::id) != std::end(kAttrDefs); }

// Attribute-name pool: an empty name at offset 0, then every attribute's
// name and the argument name "localTime", NUL-terminated, in byte order.
constexpr std::size_t kPoolNameCount = kAttrCount + 1;

constexpr std::array<std::string_view, kPoolNameCount> sortedPoolNames()
{
    std::array<std::string_view, kPoolNameCount> names{};
    for (std::size_t i = 0; i < kAttrCount; ++i)
        names[i] = kAttrDefs[i].name;
    names[kAttrCount] = "localTime";
    std::ranges::sort(names);
    return names;
}
constexpr auto kPoolNames = sortedPoolNames();
static_assert(std::ranges::adjacent_find(kPoolNames) == kPoolNames.end(), "names are unique");

constexpr std::size_t attrNamePoolSize()
{
    std::size_t n = 1;
    for (std::string_view name : kPoolNames)
        n += name.size() + 1;
    return n;
}

constexpr std::array<char, attrNamePoolSize()> makeAttrNamePool()
{
    std::array<char, attrNamePoolSize()> pool{};
    std::size_t at = 1;
    for (std::string_view name : kPoolNames) {
        std::ranges::copy(name, pool.begin() + static_cast<std::ptrdiff_t>(at));
        at += name.size() + 1;
    }
    return pool;
}
constexpr auto kAttrNames = makeAttrNamePool();

constexpr U32 attrNameOffset(std::string_view name)
{
    return Kel::kelPoolOffset(kAttrNames.data(), kAttrNames.size(), name);
}
static_assert(attrNameOffset("") == 0);
static_assert(attrNameOffset("calculateSkewAndUpdateSyncTime") == 1);
static_assert(attrNameOffset("config") == 32);
static_assert(attrNameOffset("localTime") == 184);
static_assert(attrNameOffset("utcTime") == 340);
static_assert(kAttrNames.size() == 348);

constexpr std::array<Kel::KelAttrRecord, kAttrCount> makeAttrRecords()
{
    std::array<Kel::KelAttrRecord, kAttrCount> records{};
    for (std::size_t i = 0; i < kAttrCount; ++i) {
        AttrDef const& d = kAttrDefs[i];
        records[i] =
            Kel::KelAttrRecord::make({d.id, d.kindFlags, attrNameOffset(d.name), d.typeCode, d.keyTypeCode, d.argList});
    }
    return records;
}
constexpr auto kAttrRecords = makeAttrRecords();

constexpr Kel::KelArgEntry arg(std::string_view name, std::string_view typeName)
{
    return Kel::KelArgEntry::make(attrNameOffset(name), typeNameOffset(typeName));
}

constexpr Kel::KelArgEntry kArgLists[] = {
    {},                           // 0: no arguments
    arg("hwTime", "Ptp::HwTime"), // 1: the constructor's
    arg("status", "Ptp::Status"), // 2
    arg("config", "Ptp::Config"), // 3
    {},                           // 4: ends the constructor's list
    arg("localTime", "U64"),      // 5: ptpTime's and utcTime's
    {},                           // 6: ends that list
};
static_assert(kArgLists[kCtorArgList].nameOffset() == attrNameOffset("hwTime"));
static_assert(kArgLists[kLocalTimeArgList].typeName == 55);

// In kRefTypes' order: Config, HwTime, Status; indexes as the records'
// module numbers its types.
static_assert(Ptp::Config::kTypeIndex == 14 && Ptp::HwTime::kTypeIndex == 23 && Ptp::Status::kTypeIndex == 17);
constexpr Kel::KelRefType kRefTypes[] = {
    {&_Ptp_records_kelModule, Ptp::Config::kTypeIndex},
    {&_Ptp_records_kelModule, Ptp::HwTime::kTypeIndex},
    {&_Ptp_records_kelModule, Ptp::Status::kTypeIndex},
    {nullptr, 0},
};
static_assert(kRefTypes[kRefConfig].typeIndex == 14 && kRefTypes[kRefHwTime].typeIndex == 23 &&
              kRefTypes[kRefStatus].typeIndex == 17);

// Bytes 0..13 pack the framework's flags, the name's offset in the
// type-name pool and its own object size; our runtime reads only the
// attribute count (bytes 14..15) from here and takes the name and the real
// 64-bit object size from kTypes.
constexpr Kel::KelTypeHeader kTypeHeader = {
    {0x48, 0xc0, 0x93, 0x00, 0x00, 0xc2, 0x04, 0x00, 0xfe, 0xff, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00}};
static_assert(kTypeHeader.attributeCount() == kAttrCount);

constexpr U16 kHorvaneSmName = typeNameOffset("Horvane::HorvaneSm");
static_assert(kHorvaneSmName == 36);

} // namespace
} // namespace Horvane

namespace Kel {

template <>
struct TypeImpl<Horvane::HorvaneSm> {
    using Sm = Horvane::HorvaneSm;
    using NumeratorQueue = Sm::RecentSkewNumeratorQueue;
    using DenominatorQueue = Sm::RecentSkewDenominatorQueue;
    using Op = GenericIf::AttributeOp;

    static int genericIfAttributeOp(void* result, void* object, KelAttr attr, Op op, void* key, void* value);
    static void genericIfConstructFromCtorArgs(void* result, void* const* args);
    static void* genericIfIterator(void* object, void** unused, KelAttr attr,
                                   GenericIfRaw::Iterator::IteratorVTable const** vtable);

    static bool iterObj(KelAttr attr, void const* state, void* out);
    static bool iterKey(KelAttr attr, void const* state, void* out);
    static bool iterNonnull(KelAttr attr, void const* state);
    static void iterInc(KelAttr attr, void* state);
    static void iterDel(KelAttr attr, void* state) noexcept;

    static constexpr GenericIfRaw::Iterator::IteratorVTable kIteratorVTable = {iterObj, iterKey, iterNonnull, iterInc,
                                                                               iterDel};

private:
    // An iterator state: the queue's IteratorConst on the heap, tagged with
    // the queue it walks. Each iterator function takes the queue from the
    // tag, not from the handle it is given, so that a handle other than the
    // one the iterator was made for cannot make it read one queue's
    // iterator as the other's.
    struct IterStateBase {
        AttributeId queueId;
    };
    template <class Queue>
    struct IterState : IterStateBase {
        IterState(AttributeId id, Queue const& q) : IterStateBase{id}, it(q) {}
        typename Queue::IteratorConst it;
    };

    // Runs `f` on the typed state behind `state`, whichever queue it walks.
    template <class Base, class F>
    static decltype(auto) visit(Base* state, F&& f)
    {
        if (state->queueId == Horvane::kRecentSkewNumerator)
            return f(static_cast<CopyConst<Base, IterState<NumeratorQueue>>*>(state));
        return f(static_cast<CopyConst<Base, IterState<DenominatorQueue>>*>(state));
    }
    template <class From, class To>
    using CopyConst = std::conditional_t<std::is_const_v<From>, To const, To>;

    // Argument `i` of the constructor's list, checked by its run-time type:
    // an object of another type (or a null array) gives a null record
    // rather than one misread as the record.
    template <class Record>
    static Ptr<Record const> ctorArg(void* const* args, std::size_t i)
    {
        auto const* object = args ? static_cast<PtrInterface const*>(args[i]) : nullptr;
        return Ptr<Record const>(dynamic_cast<Record const*>(object));
    }

    static Sm& self(void* object) { return static_cast<Sm&>(*static_cast<PtrInterface*>(object)); }

    template <class T>
    static void put(void* result, T v)
    {
        if (result)
            *static_cast<T*>(result) = v;
    }

    // A value attribute: read and write; no handler runs.
    template <class T>
    static int valueOp(T& field, Op op, void* result, void const* value)
    {
        switch (op) {
        case Op::read:
            put(result, field);
            return GenericIf::kOpDone;
        case Op::write:
            if (!value)
                return GenericIf::kOpNotSupported;
            field = *static_cast<T const*>(value);
            return GenericIf::kOpDone;
        default:
            return GenericIf::kOpNotSupported;
        }
    }

    // An input record: read only, the record with one new reference.
    static int recordOp(PtrInterface const* record, Op op, void* result)
    {
        if (op != Op::read)
            return GenericIf::kOpNotSupported;
        if (result) {
            if (record)
                record->newRef();
            *static_cast<PtrInterface const**>(result) = record;
        }
        return GenericIf::kOpDone;
    }

    template <class F>
    static int callOp(Op op, F&& f)
    {
        if (op != Op::call)
            return GenericIf::kOpNotSupported;
        f();
        return GenericIf::kOpDone;
    }

    // ptpTime and utcTime: `value` points to the argument array, whose first
    // element points to the U64 local time (ns).
    template <class F>
    static int conversionOp(Op op, void* result, void const* value, F&& f)
    {
        if (op != Op::call)
            return GenericIf::kOpNotSupported;
        void const* const* args = static_cast<void const* const*>(value);
        if (!args || !args[0])
            return GenericIf::kOpNotSupported;
        put(result, f(*static_cast<U64 const*>(args[0])));
        return GenericIf::kOpDone;
    }

    // The state machine's operations on one of its queues.
    template <class Queue>
    struct QueueMembers {
        Queue const& (Sm::*queue)() const noexcept;
        void (Sm::*enq)(U64);
        U64 (Sm::*deq)();
        U64 (Sm::*del)(U32);
        void (Sm::*is)(U32, U64);
        U64 (Sm::*front)() const;
        U64 (Sm::*back)() const;
    };
    static constexpr QueueMembers<NumeratorQueue> kNumerator = {
        &Sm::recentSkewNumerator,    &Sm::recentSkewNumeratorEnq, &Sm::recentSkewNumeratorDeq,
        &Sm::recentSkewNumeratorDel, &Sm::recentSkewNumeratorIs,  &Sm::recentSkewNumeratorFront,
        &Sm::recentSkewNumeratorBack};
    static constexpr QueueMembers<DenominatorQueue> kDenominator = {
        &Sm::recentSkewDenominator,    &Sm::recentSkewDenominatorEnq, &Sm::recentSkewDenominatorDeq,
        &Sm::recentSkewDenominatorDel, &Sm::recentSkewDenominatorIs,  &Sm::recentSkewDenominatorFront,
        &Sm::recentSkewDenominatorBack};

    // A queue of U64 keyed by U32: codes 0 to 9.
    template <class Queue>
    static int queueOp(Sm& sm, QueueMembers<Queue> const& m, Op op, void* result, void const* key, void const* value)
    {
        Queue const& q = (sm.*m.queue)();
        bool const needsKey = op == Op::read || op == Op::write || op == Op::delByKey || op == Op::hasKey;
        bool const needsValue = op == Op::write || op == Op::enq;
        if ((needsKey && !key) || (needsValue && !value))
            return GenericIf::kOpNotSupported;
        U32 const k = needsKey ? *static_cast<U32 const*>(key) : 0;
        U64 const v = needsValue ? *static_cast<U64 const*>(value) : 0;
        switch (op) {
        case Op::read: {
            auto const* entry = q.member(k);
            put<U64>(result, entry ? entry->value : 0);
            return GenericIf::kOpDone;
        }
        case Op::write:
            (sm.*m.is)(k, v);
            return GenericIf::kOpDone;
        case Op::delByKey:
            put<U64>(result, (sm.*m.del)(k));
            return GenericIf::kOpDone;
        case Op::count:
            put<U32>(result, q.count_);
            return GenericIf::kOpDone;
        case Op::version:
            put<U32>(result, q.version_);
            return GenericIf::kOpDone;
        case Op::hasKey:
            put<bool>(result, q.member(k) != nullptr);
            return GenericIf::kOpDone;
        case Op::front:
            put<U64>(result, (sm.*m.front)());
            return GenericIf::kOpDone;
        case Op::back:
            put<U64>(result, (sm.*m.back)());
            return GenericIf::kOpDone;
        case Op::enq:
            (sm.*m.enq)(v);
            return GenericIf::kOpDone;
        case Op::deq:
            put<U64>(result, (sm.*m.deq)());
            return GenericIf::kOpDone;
        default:
            return GenericIf::kOpNotSupported;
        }
    }
};

int TypeImpl<Horvane::HorvaneSm>::genericIfAttributeOp(void* result, void* object, KelAttr attr, Op op, void* key,
                                                       void* value)
{
    using namespace Horvane;
    AttributeId const id = attr.attributeId();
    if (!isAttribute(id))
        return GenericIf::kOpNoSuchAttribute;
    // Nothing to work on: a fault of the caller, answered without effect.
    if (!object)
        return GenericIf::kOpNotSupported;
    Sm& sm = self(object);
    switch (id) {
    case kHwTime:
        return recordOp(sm.hwTime_ ? sm.hwTime_->notifier() : nullptr, op, result);
    case kStatus:
        return recordOp(sm.status_.ptr(), op, result);
    case kConfig:
        return recordOp(sm.config_ ? sm.config_->notifier() : nullptr, op, result);
    case kHandleFpgaAndSystemTime:
        return callOp(op, [&] { sm.handleFpgaAndSystemTime(); });
    case kRecentSkewNumerator:
        return queueOp(sm, kNumerator, op, result, key, value);
    case kRecentSkewDenominator:
        return queueOp(sm, kDenominator, op, result, key, value);
    case kFpgaTime:
        return valueOp(sm.fpgaTime_, op, result, value);
    case kSystemTime:
        return valueOp(sm.systemTime_, op, result, value);
    case kFormerFpgaTime:
        return valueOp(sm.formerFpgaTime_, op, result, value);
    case kFormerSystemTime:
        return valueOp(sm.formerSystemTime_, op, result, value);
    case kLastSyncLocalTime:
        return valueOp(sm.lastSyncLocalTime_, op, result, value);
    case kRealLastSyncLocalTime:
        return valueOp(sm.realLastSyncLocalTime_, op, result, value);
    case kOffsetFromSystemTime:
        return valueOp(sm.offsetFromSystemTime_, op, result, value);
    case kSkewNumerator:
        return valueOp(sm.skewNumerator_, op, result, value);
    case kSkewDenominator:
        return valueOp(sm.skewDenominator_, op, result, value);
    case kSkew: {
        int const done = valueOp(sm.skew_, op, result, value);
        // A written skew reaches the conversions through its prepared form.
        if (op == Op::write && done == GenericIf::kOpDone)
            sm.skewIs(sm.skew_);
        return done;
    }
    case kCalculateSkewAndUpdateSyncTime:
        return callOp(op, [&] { sm.calculateSkewAndUpdateSyncTime(); });
    case kPtpTime:
        return conversionOp(op, result, value, [&](U64 t) { return sm.ptpTime(t); });
    case kUtcTime:
        return conversionOp(op, result, value, [&](U64 t) { return sm.utcTime(t); });
    case kHandleSyncFromSystemTime:
        // Runs only from the configuration reactor.
        return GenericIf::kOpNotSupported;
    case kInitialized:
        return valueOp(sm.initialized_, op, result, value);
    case kHandleInitialized:
        return callOp(op, [&] { sm.handleInitialized(); });
    default:
        return GenericIf::kOpNoSuchAttribute;
    }
}

void TypeImpl<Horvane::HorvaneSm>::genericIfConstructFromCtorArgs(void* result, void* const* args)
{
    Ptr<Ptp::HwTime const> const hwTime = ctorArg<Ptp::HwTime>(args, 0);
    Ptr<Ptp::Status const> const status = ctorArg<Ptp::Status>(args, 1);
    Ptr<Ptp::Config const> const config = ctorArg<Ptp::Config>(args, 2);
    Ptr<Sm> sm = Sm::HorvaneSmIs(hwTime, status, config);
    // Without a place for it, the new object goes again at once.
    if (result)
        *static_cast<PtrInterface**>(result) = sm.release();
}

void* TypeImpl<Horvane::HorvaneSm>::genericIfIterator(void* object, void**, KelAttr attr,
                                                      GenericIfRaw::Iterator::IteratorVTable const** vtable)
{
    if (!object)
        return nullptr;
    Sm const& sm = self(object);
    IterStateBase* state;
    switch (AttributeId const id = attr.attributeId()) {
    case Horvane::kRecentSkewNumerator:
        state = new IterState<NumeratorQueue>(id, sm.recentSkewNumerator());
        break;
    case Horvane::kRecentSkewDenominator:
        state = new IterState<DenominatorQueue>(id, sm.recentSkewDenominator());
        break;
    default:
        return nullptr;
    }
    if (vtable)
        *vtable = &kIteratorVTable;
    return state;
}

bool TypeImpl<Horvane::HorvaneSm>::iterObj(KelAttr, void const* state, void* out)
{
    if (!state)
        return false;
    return visit(static_cast<IterStateBase const*>(state), [out](auto const* s) {
        if (s->it.atEnd())
            return false;
        put<U64>(out, s->it.value());
        return true;
    });
}

bool TypeImpl<Horvane::HorvaneSm>::iterKey(KelAttr, void const* state, void* out)
{
    if (!state)
        return false;
    return visit(static_cast<IterStateBase const*>(state), [out](auto const* s) {
        if (s->it.atEnd())
            return false;
        put<U32>(out, s->it.key());
        return true;
    });
}

bool TypeImpl<Horvane::HorvaneSm>::iterNonnull(KelAttr, void const* state)
{
    return state && visit(static_cast<IterStateBase const*>(state), [](auto const* s) { return !s->it.atEnd(); });
}

void TypeImpl<Horvane::HorvaneSm>::iterInc(KelAttr, void* state)
{
    if (!state)
        return;
    // Advancing at the end would step from a null entry: it stays there.
    visit(static_cast<IterStateBase*>(state), [](auto* s) {
        if (!s->it.atEnd())
            s->it.advance();
    });
}

void TypeImpl<Horvane::HorvaneSm>::iterDel(KelAttr, void* state) noexcept
{
    // Deleting the state releases the iterator's reference to its entry.
    if (state)
        visit(static_cast<IterStateBase*>(state), [](auto* s) { delete s; });
}

} // namespace Kel

namespace Horvane {
namespace {

using Impl = Kel::TypeImpl<HorvaneSm>;

constexpr Kel::GenericIfMethodTable kMethods = {
    nullptr,
    nullptr,
    &Kel::GenericIfImpl::GenericIfPtrInterfaceMethods<Kel::PtrInterface>::vtable_,
    &Impl::genericIfConstructFromCtorArgs,
    &Impl::genericIfAttributeOp,
    &Impl::genericIfIterator,
};

constexpr Kel::KelTypeInfo kTypes[] = {
    {kTypeNames + kHorvaneSmName, sizeof(HorvaneSm), kAttrCount, kAttrRecords.data(), kCtorArgList},
};

} // namespace
} // namespace Horvane

extern "C" KEL_EXPORT Kel::KelModule const _Horvane_9f3641e_kelModule = {
    &Horvane::kTypeHeader,
    Horvane::kAttrRecords.data(),
    Horvane::kArgLists,
    Horvane::kTypeNames,
    Horvane::kAttrNames.data(),
    Horvane::kRefTypes,
    &Horvane::kMethods,
    1, // types in this module
    "Horvane",
    Horvane::kTypes,
};
