// Fuzz target: everything an agent, or a host writing attributes from
// outside, can feed the state machine, in any order and with any values.
//
// Input layout: one setup byte (bit 0: a Ptp::HwTime record, bit 1: a
// Ptp::Status record, bit 2: a Ptp::Config record, bit 3: `enabled` at
// creation, bit 4: traces on), then one operation per byte (see Op), each
// followed by the bytes its arguments need. Times come through pickTime,
// which favours the values that break clock arithmetic (0, equal,
// backwards, one-hour steps, huge jumps, near 2^63 and 2^64); doubles
// through pickDouble (NaN, infinities, zero, subnormal, any bit pattern).
//
// Checked: no crash and no sanitizer report; no operation but a queue write
// from outside grows a queue past the 128-sample window or its length before
// the operation; ptpTime is repeatable, and
// below 2^53 ns utcTime is ptpTime less the UTC offset where it applies;
// once the state machine and the records are released, the allocation
// tracker counts exactly the objects it counted before the input.
// Kel::LinkQueueFullException is the one exception the operations may
// raise (an index space made full from outside); it is caught and the run
// goes on.
#include "FuzzInput.h"
#include "TrackedRun.h"

#include <Kel/AllocTrack.h>
#include <Kel/Exception.h>
#include <Kel/Log.h>
#include <Kel/Trace.h>
#include <Ptp/Config.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/Horvane.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>
#include <Ptp/TimePropertiesDS.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using HorvaneFuzz::FuzzInput;
using Kel::Ptr;
using Kel::S64;
using Kel::U32;
using Kel::U64;

using Kel::kNsPerSecond;
constexpr U64 kHour = 3600 * kNsPerSecond;
constexpr U64 kTwo53 = U64{1} << 53;

enum Op : unsigned {
    kSample,           // <fpga time> <system time>: HwTime::sampleIs
    kSteadySamples,    // <n> <drift>: n % 200 samples one second apart
    kEnabled,          // <flag>: Config::enabledIs
    kConfigNotify,     // Config raises 301 without a change
    kHwFieldsOnly,     // <fpga> <system> <flag>: fields without 258, then maybe 258 alone
    kCurrentDsActive,  // <flag>
    kCurrentDsRecord,  // <flag>: a new current data set, or none
    kCurrentDsField,   // <field> <value>
    kTimePropRecord,   // <flag>: a new time-properties data set, or none
    kTimePropField,    // <field> <value>
    kDiscrepancyCheck, // <flag>
    kModelWrite,       // <attribute> <value>: the generic write of one model attribute
    kQueueOp,          // <queue> <operation> <arguments>
    kCall,             // <which>: an operation called directly
    kQuery,            // <time>: ptpTime and utcTime
    kTraces,           // <flag>: every level of "Horvane" on, or all off
    kOpCount
};

// Inputs with more operations than this are cut, an input takes at most
// kMaxSamples sample pairs, and writes from outside stop lengthening a
// queue at kMaxQueue entries: every accepted sample walks both queues, so
// this keeps an input well under a second even with traces on.
constexpr unsigned kMaxSteps = 2048;
constexpr unsigned kMaxSamples = 5000;
constexpr U32 kMaxQueue = 512;

class Run {
public:
    explicit Run(FuzzInput& in) : in_(in) {}

    void execute()
    {
        unsigned const setup = in_.u8();
        if (setup & 1)
            hw_ = Ptp::HwTime::HwTimeIs();
        if (setup & 2)
            status_ = Ptp::Status::StatusIs();
        if (setup & 4)
            config_ = Ptp::Config::ConfigIs((setup & 8) != 0);
        tracesIs((setup & 16) != 0);
        try {
            sm_ = Horvane::horvaneSmFactory(hw_, status_, config_);
        } catch (Kel::LinkQueueFullException const&) {
            // Not reachable with fresh queues; kept so that any decoding stays sound.
        }
        for (unsigned step = 0; step < kMaxSteps && !in_.empty() && sm_; ++step) {
            unsigned const op = in_.below(kOpCount);
            U32 const numerators = sm_->recentSkewNumerator().count_;
            U32 const denominators = sm_->recentSkewDenominator().count_;
            try {
                apply(op);
            } catch (Kel::LinkQueueFullException const&) {
            }
            if (op != kQueueOp)
                windowHolds(op, numerators, sm_->recentSkewNumerator().count_, "numerator");
            if (op != kQueueOp)
                windowHolds(op, denominators, sm_->recentSkewDenominator().count_, "denominator");
        }
        tracesIs(false);
    }

private:
    void apply(unsigned op)
    {
        switch (op) {
        case kSample: {
            U64 const f = pickTime(fpga_);
            U64 const s = pickTime(system_);
            sample(f, s);
            break;
        }
        case kSteadySamples: {
            unsigned const n = in_.u8() % 200;
            // Drift of the system clock against the FPGA clock: -128..127 ppm.
            S64 const ppm = static_cast<signed char>(in_.u8());
            for (unsigned i = 0; i < n; ++i)
                sample(fpga_ + kNsPerSecond, system_ + kNsPerSecond + static_cast<U64>(ppm * 1000));
            break;
        }
        case kEnabled:
            if (config_)
                config_->enabledIs(in_.flag());
            break;
        case kConfigNotify:
            if (config_)
                config_->kelNotify(Ptp::Config::configSyncAttrId);
            break;
        case kHwFieldsOnly:
            if (hw_) {
                hw_->fpgaTimeIs(pickTime(fpga_));
                hw_->systemTimeIs(pickTime(system_));
                if (in_.flag()) {
                    sm_->initializedIs(true); // the sampling handler's precondition
                    hw_->kelNotify(Ptp::HwTime::hwTimeSampleAttrId);
                }
            }
            break;
        case kCurrentDsActive:
            if (status_)
                status_->currentDsActiveIs(in_.flag());
            break;
        case kCurrentDsRecord:
            if (status_)
                status_->currentDSIs(in_.flag() ? Ptp::CurrentDS::CurrentDSIs() : nullptr);
            break;
        case kCurrentDsField:
            currentDsField();
            break;
        case kTimePropRecord:
            if (status_)
                status_->timePropertiesDSIs(in_.flag() ? Ptp::TimePropertiesDS::TimePropertiesDSIs() : nullptr);
            break;
        case kTimePropField:
            timePropField();
            break;
        case kDiscrepancyCheck:
            if (status_)
                status_->discrepancyCheckEnabledIs(in_.flag());
            break;
        case kModelWrite:
            modelWrite();
            break;
        case kQueueOp:
            if (in_.flag())
                queueOp<true>();
            else
                queueOp<false>();
            break;
        case kCall:
            call();
            break;
        case kQuery:
            query(pickTime(fpga_));
            break;
        case kTraces:
            tracesIs(in_.flag());
            break;
        }
    }

    // Only writes from outside lengthen a queue past the window: sampling,
    // whether it succeeds or throws, leaves each queue at most as long as it
    // was or as the window, whichever is longer.
    static void windowHolds(unsigned op, U32 before, U32 after, char const* queue)
    {
        U32 const bound = before > Horvane::HorvaneSm::kSkewWindow ? before : Horvane::HorvaneSm::kSkewWindow;
        if (after <= bound)
            return;
        std::fprintf(stderr, "operation %u grew the %s queue from %u to %u entries\n", op, queue, before, after);
        std::abort();
    }

    void sample(U64 f, U64 s)
    {
        fpga_ = f;
        system_ = s;
        if (!hw_ || samples_ >= kMaxSamples)
            return;
        ++samples_;
        // The sampling handler's precondition; a host that clears
        // `initialized` and samples stops the process by design.
        sm_->initializedIs(true);
        hw_->sampleIs(f, s);
    }

    // Time selectors (one byte, modulo 12), relative to `last` where it
    // says so; the chosen time becomes the new `last`.
    U64 pickTime(U64& last)
    {
        U64 t = 0;
        switch (in_.below(12)) {
        case 0:
            t = 0;
            break;
        case 1:
            t = last; // equal
            break;
        case 2:
            t = last + in_.u16(); // a little later
            break;
        case 3:
            t = last - in_.u16(); // backwards
            break;
        case 4:
            t = last + kNsPerSecond + static_cast<U64>(static_cast<S64>(static_cast<signed char>(in_.u8())));
            break;
        case 5:
            t = std::numeric_limits<U64>::max() - in_.u16(); // near 2^64
            break;
        case 6:
            t = (U64{1} << 63) + static_cast<U64>(static_cast<S64>(static_cast<short>(in_.u16()))); // near 2^63
            break;
        case 7:
            t = in_.u64();
            break;
        case 8:
            t = last + (U64{1} << (40 + in_.below(24))); // a huge jump
            break;
        case 9:
            t = in_.flag() ? last + kHour : last - kHour; // a system clock step
            break;
        case 10:
            t = kTwo53 + in_.u8() - 128; // where double precision runs out
            break;
        default:
            t = last + kNsPerSecond;
            break;
        }
        last = t;
        return t;
    }

    double pickDouble()
    {
        switch (in_.below(10)) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return std::numeric_limits<double>::infinity();
        case 2:
            return -std::numeric_limits<double>::infinity();
        case 3:
            return 0.0;
        case 4:
            return -0.0;
        case 5:
            return std::numeric_limits<double>::denorm_min();
        case 6:
            return std::numeric_limits<double>::max();
        case 7:
            return 1.0 + static_cast<signed char>(in_.u8()) * 1e-6;
        case 8:
            return -1.0;
        default:
            return in_.bitsOfDouble();
        }
    }

    void currentDsField()
    {
        unsigned const field = in_.below(9);
        if (!status_ || !status_->currentDS())
            return;
        Ptp::CurrentDS& ds = *status_->currentDS();
        switch (field) {
        case 0:
            ds.offsetFromHardwareIs(static_cast<S64>(pickTime(offset_)));
            break;
        case 1:
            ds.lastSyncLocalTimeIs(pickTime(system_));
            break;
        case 2:
            ds.realLastSyncLocalTimeIs(pickTime(fpga_));
            break;
        case 3:
            ds.skewIs(pickDouble());
            break;
        case 4:
            ds.skewNumeratorIs(in_.u64());
            break;
        case 5:
            ds.skewDenominatorIs(in_.u64());
            break;
        case 6:
            ds.offsetFromMasterIs(static_cast<S64>(in_.u64()));
            break;
        case 7:
            ds.meanPathDelayIs(static_cast<S64>(in_.u64()));
            break;
        default:
            ds.stepsRemovedIs(in_.u16());
            break;
        }
    }

    void timePropField()
    {
        unsigned const field = in_.below(8);
        if (!status_ || !status_->timePropertiesDS())
            return;
        Ptp::TimePropertiesDS& tp = *status_->timePropertiesDS();
        switch (field) {
        case 0: {
            std::uint8_t const high = in_.u8();
            tp.currentUtcOffsetIs(NetU16::fromBytes(high, in_.u8()));
            break;
        }
        case 1:
            tp.currentUtcOffsetValidIs(in_.flag());
            break;
        case 2:
            tp.ptpTimescaleIs(in_.flag());
            break;
        case 3:
            tp.leap59Is(in_.flag());
            break;
        case 4:
            tp.leap61Is(in_.flag());
            break;
        case 5:
            tp.timeTraceableIs(in_.flag());
            break;
        case 6:
            tp.frequencyTraceableIs(in_.flag());
            break;
        default:
            tp.timeSourceIs(in_.u8());
            break;
        }
    }

    void modelWrite()
    {
        Horvane::HorvaneSm& sm = *sm_;
        switch (in_.below(12)) {
        case 0:
            sm.fpgaTimeIs(pickTime(fpga_));
            break;
        case 1:
            sm.systemTimeIs(pickTime(system_));
            break;
        case 2:
            sm.formerFpgaTimeIs(pickTime(fpga_));
            break;
        case 3:
            sm.formerSystemTimeIs(pickTime(system_));
            break;
        case 4:
            sm.lastSyncLocalTimeIs(pickTime(system_));
            break;
        case 5:
            sm.realLastSyncLocalTimeIs(pickTime(fpga_));
            break;
        case 6:
            sm.offsetFromSystemTimeIs(static_cast<S64>(pickTime(offset_)));
            break;
        case 7:
            sm.skewNumeratorIs(in_.u64());
            break;
        case 8:
            sm.skewDenominatorIs(in_.u64());
            break;
        case 9:
            sm.skewIs(pickDouble());
            break;
        case 10:
            sm.initializedIs(in_.flag());
            break;
        default:
            sm.skewNumeratorIs(pickTime(offset_));
            break;
        }
    }

    // Index selectors for the queues: the head, the next index, just
    // below the head, near the top of the range, or any.
    template <class Queue>
    U32 pickIndex(Queue const& q)
    {
        switch (in_.below(6)) {
        case 0:
            return q.headIndex_;
        case 1:
            return q.kelNextIndex();
        case 2:
            return q.headIndex_ - 1 - in_.below(4);
        case 3:
            return q.kelNextIndex() + 1 + in_.below(4);
        case 4:
            return 4294967295u - in_.below(8);
        default:
            return in_.u32();
        }
    }

    template <bool kNumerator>
    void queueOp()
    {
        Horvane::HorvaneSm& sm = *sm_;
        auto const& q = [&]() -> auto const&
        {
            if constexpr (kNumerator)
                return sm.recentSkewNumerator();
            else
                return sm.recentSkewDenominator();
        }
        ();
        unsigned const what = in_.below(7);
        bool const full = q.count_ >= kMaxQueue;
        switch (what) {
        case 0: {
            U64 const v = in_.u64();
            if (!full)
                kNumerator ? sm.recentSkewNumeratorEnq(v) : sm.recentSkewDenominatorEnq(v);
            break;
        }
        case 1:
            kNumerator ? sm.recentSkewNumeratorDeq() : sm.recentSkewDenominatorDeq();
            break;
        case 2: {
            U32 const index = pickIndex(q);
            kNumerator ? sm.recentSkewNumeratorDel(index) : sm.recentSkewDenominatorDel(index);
            break;
        }
        case 3: {
            U32 const index = pickIndex(q);
            U64 const v = in_.u64();
            if (!full)
                kNumerator ? sm.recentSkewNumeratorIs(index, v) : sm.recentSkewDenominatorIs(index, v);
            break;
        }
        case 4:
            kNumerator ? sm.recentSkewNumeratorDelAll() : sm.recentSkewDenominatorDelAll();
            break;
        case 5: {
            // Many entries from outside, past the 128-sample window.
            unsigned const n = in_.u8();
            U64 const v = in_.u8();
            for (unsigned i = 0; i < n && q.count_ < kMaxQueue; ++i)
                kNumerator ? sm.recentSkewNumeratorEnq(v) : sm.recentSkewDenominatorEnq(v);
            break;
        }
        default:
            sink_ += kNumerator ? sm.recentSkewNumeratorFront() + sm.recentSkewNumeratorBack()
                                : sm.recentSkewDenominatorFront() + sm.recentSkewDenominatorBack();
            break;
        }
    }

    void call()
    {
        Horvane::HorvaneSm& sm = *sm_;
        switch (in_.below(3)) {
        case 0:
            sm.calculateSkewAndUpdateSyncTime();
            break;
        case 1:
            sm.initializedIs(true);
            sm.handleFpgaAndSystemTime();
            break;
        default:
            sm.handleInitialized();
            break;
        }
    }

    void query(U64 t)
    {
        Horvane::HorvaneSm const& sm = *sm_;
        U64 const ptp = sm.ptpTime(t);
        U64 const utc = sm.utcTime(t);
        if (sm.ptpTime(t) != ptp) {
            std::fprintf(stderr, "ptpTime(%llu) is not repeatable\n", static_cast<unsigned long long>(t));
            std::abort();
        }
        // Below 2^53 the local time reaches ptpTime unrounded, so utcTime
        // is ptpTime less the offset exactly.
        if (t <= kTwo53) {
            U64 want = ptp;
            if (status_ && status_->timePropertiesDS() && status_->timePropertiesDS()->ptpTimescale() &&
                status_->timePropertiesDS()->currentUtcOffsetValid())
                want -= U64{status_->timePropertiesDS()->currentUtcOffset().value()} * kNsPerSecond;
            if (utc != want) {
                std::fprintf(stderr, "utcTime(%llu) = %llu, want %llu\n", static_cast<unsigned long long>(t),
                             static_cast<unsigned long long>(utc), static_cast<unsigned long long>(want));
                std::abort();
            }
        }
        sink_ += utc;
    }

    static void tracesIs(bool on) { Kel::traceLevelsIs("Horvane", on ? "all" : "none"); }

    FuzzInput& in_;
    Ptr<Ptp::HwTime> hw_;
    Ptr<Ptp::Status> status_;
    Ptr<Ptp::Config> config_;
    Ptr<Horvane::HorvaneSm> sm_;
    U64 fpga_ = 0;
    U64 system_ = 0;
    U64 offset_ = 0;
    unsigned samples_ = 0;
    U64 sink_ = 0; // keeps reads from being optimised away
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
