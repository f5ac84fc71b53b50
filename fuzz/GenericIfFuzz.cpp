// Fuzz target: the generic attribute interface of HorvaneSm, reached the way
// the runtime reaches it, through the method table of the module record
// "Horvane", on a state machine that the table's constructor made.
//
// Input layout: one setup byte (bits 0 to 2: the constructor gets the
// Ptp::HwTime, Ptp::Status and Ptp::Config record, else null; bit 3: each
// argument of another record's type instead, which must be taken as null),
// then one operation per byte (see Op), each followed by its arguments.
// Attribute handles index the type's records, also past their end (an id of
// 0); operation codes run past 10; keys and values are any bytes, each typed
// as its attribute's record says, or null.
//
// Checked after every call: the return code is the one the attribute's
// record implies (0 done, 1 not supported, 2 no such attribute: see
// expectedCode), an iterator's functions agree with each other and with the
// queue, and at the end, once every iterator, object and record is
// released, the allocation tracker counts what it counted before. Also
// driven: the host-side generic access (Kel/GenericAccess.h) by id with
// values of any variant type, including forEach with a callback that
// changes the queue it walks. Kel::LinkQueueFullException is the one
// exception allowed through (an index space made full by writes).
#include "FuzzInput.h"
#include "TrackedRun.h"

#include <Kel/AllocTrack.h>
#include <Kel/Exception.h>
#include <Kel/GenericAccess.h>
#include <Kel/GenericIf.h>
#include <Kel/Log.h>
#include <Kel/Module.h>
#include <Kel/Trace.h>
#include <Ptp/Config.h>
#include <Ptp/Horvane.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using HorvaneFuzz::FuzzInput;
using Kel::AttributeId;
using Kel::Ptr;
using Kel::S64;
using Kel::U16;
using Kel::U32;
using Kel::U64;
using Op = Kel::GenericIf::AttributeOp;
using IterVTable = Kel::GenericIfRaw::Iterator::IteratorVTable;

enum Step : unsigned {
    kAttributeOp, // <attribute> <code> <key> <value> <result>
    kIterBegin,   // <slot> <attribute>
    kIterStep,    // <slot> <what>: value, key, nonnull, inc, del
    kSample,      // <fpga u32> <system u32>: a sample pair one step on
    kAccessOp,    // <id> <code> <key variant> <value variant>: Kel::GenericAccess::op
    kForEach,     // <queue> <changes>: Kel::GenericAccess::forEach, changing the queue
    kStepCount
};

constexpr unsigned kMaxSteps = 2048;
constexpr unsigned kSlots = 3;

[[noreturn]] void fail(char const* what, unsigned id, unsigned code, int got, int want)
{
    std::fprintf(stderr, "%s: attribute 0x%x, code %u returned %d, want %d\n", what, id, code, got, want);
    std::abort();
}

// The return code the attribute's record implies for `code`: 2 without an
// attribute (an id outside the table, or a gap in it), 1 without an object
// or for a combination the record does not offer, else 0. Derived from the
// record's kind flags alone, so that it checks the table against the code.
int expectedCode(Kel::KelAttrRecord const* record, unsigned code, bool object, bool key, bool value)
{
    if (!record)
        return Kel::GenericIf::kOpNoSuchAttribute;
    if (!object)
        return Kel::GenericIf::kOpNotSupported;
    U32 const kind = record->kindFlags();
    bool const generic = (kind & Kel::kelKindGeneric) != 0;
    if (kind & Kel::kelKindFunction) {
        if (!generic || code != static_cast<unsigned>(Op::call))
            return Kel::GenericIf::kOpNotSupported;
        // An operation with arguments needs the argument array.
        return record->argList() != 0 && !value ? Kel::GenericIf::kOpNotSupported : Kel::GenericIf::kOpDone;
    }
    if (kind & Kel::kelKindObjectRef)
        return code == static_cast<unsigned>(Op::read) ? Kel::GenericIf::kOpDone : Kel::GenericIf::kOpNotSupported;
    if ((kind & Kel::kelKindContainer) == Kel::kelKindContainer) {
        if (code > static_cast<unsigned>(Op::deq))
            return Kel::GenericIf::kOpNotSupported;
        Op const op = static_cast<Op>(code);
        bool const needsKey = op == Op::read || op == Op::write || op == Op::delByKey || op == Op::hasKey;
        bool const needsValue = op == Op::write || op == Op::enq;
        return (needsKey && !key) || (needsValue && !value) ? Kel::GenericIf::kOpNotSupported : Kel::GenericIf::kOpDone;
    }
    if (code == static_cast<unsigned>(Op::read))
        return Kel::GenericIf::kOpDone;
    if (code == static_cast<unsigned>(Op::write))
        return value ? Kel::GenericIf::kOpDone : Kel::GenericIf::kOpNotSupported;
    return Kel::GenericIf::kOpNotSupported;
}

class Run {
public:
    explicit Run(FuzzInput& in) : in_(in)
    {
        // The program reaches libHorvane only through its module record:
        // reading the factory's address keeps the linker from dropping the
        // library, and with it the registration of the record at its load.
        static auto volatile const factory = &Horvane::horvaneSmFactory;
        module_ = factory ? Kel::kelModule("Horvane") : nullptr;
        type_ = Kel::kelTypeInfo(module_, 0);
        if (!module_ || !type_ || !module_->methods) {
            std::fprintf(stderr, "no module record \"Horvane\" with a method table\n");
            std::abort();
        }
        methods_ = static_cast<Kel::GenericIfMethodTable const*>(static_cast<void const*>(module_->methods));
    }

    void execute()
    {
        unsigned const setup = in_.u8();
        hw_ = Ptp::HwTime::HwTimeIs();
        status_ = Ptp::Status::StatusIs();
        config_ = Ptp::Config::ConfigIs(true);
        bool const swap = (setup & 8) != 0;
        // An argument of the wrong record type must be taken as null.
        std::array<void*, 3> args = {
            (setup & 1) ? object(swap ? static_cast<Kel::PtrInterface*>(status_.ptr()) : hw_.ptr()) : nullptr,
            (setup & 2) ? object(swap ? static_cast<Kel::PtrInterface*>(config_.ptr()) : status_.ptr()) : nullptr,
            (setup & 4) ? object(swap ? static_cast<Kel::PtrInterface*>(hw_.ptr()) : config_.ptr()) : nullptr,
        };
        Kel::PtrInterface* made = nullptr;
        methods_->genericIfConstructFromCtorArgs(&made, args.data());
        sm_ = Ptr<Kel::PtrInterface>::adopt(made);
        auto const& sm = static_cast<Horvane::HorvaneSm const&>(*sm_);
        if ((sm.hwTime() != nullptr) != ((setup & 1) && !swap) || (sm.status() != nullptr) != ((setup & 2) && !swap) ||
            (sm.config() != nullptr) != ((setup & 4) && !swap)) {
            std::fprintf(stderr, "the constructor took records other than those of its argument list\n");
            std::abort();
        }
        for (unsigned step = 0; step < kMaxSteps && !in_.empty(); ++step) {
            try {
                apply(in_.below(kStepCount));
            } catch (Kel::LinkQueueFullException const&) {
            }
        }
        for (unsigned slot = 0; slot < kSlots; ++slot)
            iterDel(slot);
    }

private:
    static void* object(Kel::PtrInterface* p) { return static_cast<void*>(p); }
    Horvane::HorvaneSm& sm() { return static_cast<Horvane::HorvaneSm&>(*sm_); }

    // A handle to record `index` of the type; past the end its id is 0.
    Kel::KelAttr handle(U16 index) const
    {
        Kel::KelAttr attr;
        attr.module = module_;
        attr.typeIndex = 0;
        attr.attributeIndex = index;
        return attr;
    }
    Kel::KelAttrRecord const* record(U16 index) const
    {
        return index < type_->attributeCount ? &type_->attributes[index] : nullptr;
    }
    // Mostly the type's records, sometimes one past them or far out.
    U16 pickAttribute()
    {
        unsigned const b = in_.u8();
        if (b < 240)
            return static_cast<U16>(b % type_->attributeCount);
        return static_cast<U16>(b == 255 ? 0xffff : type_->attributeCount + (b - 240));
    }

    // The handler that samples must find `initialized` set: a host that
    // clears it and then samples stops the process by design.
    void keepInitialized() { sm().initializedIs(true); }

    void apply(unsigned step)
    {
        switch (step) {
        case kAttributeOp:
            attributeOp();
            break;
        case kIterBegin:
            iterBegin();
            break;
        case kIterStep:
            iterStep();
            break;
        case kSample: {
            fpga_ += 1 + in_.u32();
            system_ += 1 + in_.u32();
            keepInitialized();
            hw_->sampleIs(fpga_, system_);
            break;
        }
        case kAccessOp:
            accessOp();
            break;
        case kForEach:
            forEach();
            break;
        }
    }

    void attributeOp()
    {
        U16 const index = pickAttribute();
        Kel::KelAttrRecord const* rec = record(index);
        AttributeId const id = rec ? rec->id() : 0;
        unsigned const code = in_.u8() % 14; // past call (10) too
        bool const withObject = in_.u8() != 0;
        bool const withKey = in_.flag();
        U32 key = in_.u32();
        bool const withValue = in_.flag();
        // The value typed as the record says; a conversion's value is its
        // argument array.
        union {
            U64 u64;
            S64 s64;
            double d;
            bool b;
        } value{};
        U64 const raw = in_.u64();
        Kel::S16 const typeCode = rec ? rec->typeCode() : Kel::S16{Kel::kelTypeVoid};
        if (typeCode == Kel::kelTypeDouble)
            std::memcpy(&value.d, &raw, sizeof value.d);
        else if (typeCode == Kel::kelTypeBool)
            value.b = (raw & 1) != 0;
        else
            value.u64 = raw;
        U64 localTime = raw;
        void const* argv[1] = {&localTime};
        bool const isFunction = rec && (rec->kindFlags() & Kel::kelKindFunction);
        void* valuePtr = !withValue ? nullptr : isFunction ? static_cast<void*>(argv) : static_cast<void*>(&value);
        bool const withResult = in_.u8() != 0;
        alignas(16) unsigned char result[16];
        std::memset(result, 0xa5, sizeof result);

        if (isFunction && (id == 0x85 || id == 0x99))
            keepInitialized();
        // Writing `initialized` false, then sampling, is the one write that
        // stops the process by design; keep to writes of true.
        if (id == 0x98)
            value.b = true;
        int const got =
            methods_->genericIfAttributeOp(withResult ? result : nullptr, withObject ? object(sm_.ptr()) : nullptr,
                                           handle(index), static_cast<Op>(code), withKey ? &key : nullptr, valuePtr);
        int const want = expectedCode(rec, code, withObject, withKey, withValue);
        if (got != want)
            fail("genericIfAttributeOp", id, code, got, want);
        // A record read hands over one reference.
        if (got == Kel::GenericIf::kOpDone && withResult && rec && (rec->kindFlags() & Kel::kelKindObjectRef) &&
            code == static_cast<unsigned>(Op::read)) {
            Kel::PtrInterface const* r;
            std::memcpy(&r, result, sizeof r);
            if (r)
                r->deleteRef();
        }
    }

    void iterBegin()
    {
        unsigned const slot = in_.below(kSlots);
        U16 const index = pickAttribute();
        iterDel(slot);
        IterVTable const* sentinel = reinterpret_cast<IterVTable const*>(&slots_);
        IterVTable const* vt = sentinel;
        void* state = methods_->genericIfIterator(object(sm_.ptr()), nullptr, handle(index), &vt);
        Kel::KelAttrRecord const* rec = record(index);
        bool const queue = rec && (rec->kindFlags() & Kel::kelKindContainer) == Kel::kelKindContainer;
        if ((state != nullptr) != queue || (queue ? vt == sentinel : vt != sentinel)) {
            std::fprintf(stderr, "genericIfIterator on attribute 0x%x: state %p, table %s\n", rec ? rec->id() : 0,
                         state, vt == sentinel ? "untouched" : "written");
            std::abort();
        }
        slots_[slot] = {state, vt, handle(index), rec ? rec->id() : 0};
    }

    void iterStep()
    {
        Slot& s = slots_[in_.below(kSlots)];
        unsigned const what = in_.below(5);
        if (!s.state)
            return;
        // Any handle may come with the state; the state knows its queue.
        Kel::KelAttr const attr = in_.flag() ? s.attr : handle(pickAttribute());
        bool const nonnull = s.vt->iterNonnull(attr, s.state);
        switch (what) {
        case 0: {
            U64 v = 0x5a5a;
            bool const ok = s.vt->iterObj(attr, s.state, &v);
            if (ok != nonnull)
                iterFail(s, "iterObj and iterNonnull disagree");
            break;
        }
        case 1: {
            U32 k = 0x5a5a;
            bool const ok = s.vt->iterKey(attr, s.state, &k);
            if (ok != nonnull)
                iterFail(s, "iterKey and iterNonnull disagree");
            break;
        }
        case 2:
        case 3:
            s.vt->iterInc(attr, s.state);
            break;
        default:
            s.vt->iterDel(attr, s.state);
            s = {};
            break;
        }
    }

    void iterDel(unsigned slot)
    {
        Slot& s = slots_[slot];
        if (s.state)
            s.vt->iterDel(s.attr, s.state);
        s = {};
    }

    Kel::GenericAccess::Value pickVariant()
    {
        switch (in_.below(7)) {
        case 0:
            return {};
        case 1: {
            bool const small = in_.flag();
            return in_.u64() & (small ? 0xff : ~U64{0});
        }
        case 2:
            return static_cast<S64>(in_.u64());
        case 3:
            return in_.bitsOfDouble();
        case 4:
            return true; // never false: see keepInitialized
        case 5:
            return Ptr<Kel::PtrInterface const>(hw_);
        default:
            return Ptr<Kel::PtrInterface const>(sm_);
        }
    }

    void accessOp()
    {
        U16 const index = pickAttribute();
        Kel::KelAttrRecord const* rec = record(index);
        AttributeId const id = rec ? rec->id() : in_.u8();
        unsigned const code = in_.u8() % 12;
        Kel::GenericAccess::Value const key = pickVariant();
        Kel::GenericAccess::Value const value = pickVariant();
        keepInitialized();
        auto const r = Kel::GenericAccess::op(*sm_, id, static_cast<Op>(code), key, value);
        sink_ += static_cast<U64>(r.error);
    }

    void forEach()
    {
        AttributeId const id = in_.flag() ? 0x87 : 0x89;
        unsigned const changes = in_.u8() % 8;
        unsigned const kind = in_.below(3);
        unsigned calls = 0;
        auto const r = Kel::GenericAccess::forEach(
            *sm_, id, [&](Kel::GenericAccess::Value const& key, Kel::GenericAccess::Value const&) {
                // A bounded number of changes: then the walk must come to its end.
                if (++calls > changes)
                    return;
                U64 const k = std::holds_alternative<U64>(key) ? std::get<U64>(key) : 0;
                switch (kind) {
                case 0:
                    Kel::GenericAccess::op(*sm_, id, Op::delByKey, k);
                    break;
                case 1:
                    Kel::GenericAccess::op(*sm_, id, Op::enq, {}, U64{calls});
                    break;
                default:
                    Kel::GenericAccess::write(*sm_, id, U64{calls}, U64{k + 1});
                    break;
                }
            });
        sink_ += static_cast<U64>(r.error);
    }

    struct Slot {
        void* state = nullptr;
        IterVTable const* vt = nullptr;
        Kel::KelAttr attr;
        AttributeId id = 0;
    };

    [[noreturn]] static void iterFail(Slot const& s, char const* what)
    {
        std::fprintf(stderr, "iterator over attribute 0x%x: %s\n", s.id, what);
        std::abort();
    }

    FuzzInput& in_;
    Kel::KelModule const* module_ = nullptr;
    Kel::KelTypeInfo const* type_ = nullptr;
    Kel::GenericIfMethodTable const* methods_ = nullptr;
    Ptr<Ptp::HwTime> hw_;
    Ptr<Ptp::Status> status_;
    Ptr<Ptp::Config> config_;
    Ptr<Kel::PtrInterface> sm_;
    std::array<Slot, kSlots> slots_{};
    U64 fpga_ = 1000000000;
    U64 system_ = 1000000000;
    U64 sink_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    HorvaneFuzz::runTracked([&] {
        FuzzInput in(data, size);
        Run run(in);
        run.execute();
    });
    return 0;
}
