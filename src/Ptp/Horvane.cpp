#include <Ptp/Horvane.h>

#include <Kel/Assert.h>
#include <Kel/Log.h>
#include <Kel/Module.h>

#include "ScaledProduct.h"

#include <cxxabi.h>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

// This library's handle for exit handlers bound to its unload (defined by
// the C runtime's start files in every shared library).
extern "C" [[gnu::visibility("hidden")]] void* __dso_handle; // NOLINT(bugprone-reserved-identifier)

namespace Horvane {
namespace {

// Every trace record and assertion names this source.
constexpr char kSource[] = "/src/Ptp/Horvane";

#define HORVANE_TRACE(handle, level, line, function) KEL_TRACE_RECORD(handle, level, kSource, line, function)

// Trace records and log messages go to the host's sinks, host code that may
// drop the last reference to the state machine (a host tearing down on
// PTP_TIME_DISCREPANCY, or one that stops following a trace). A handler
// holds a reference to itself to its end; a conversion does so when a trace
// level is on as it starts, and otherwise writes no record and reads
// nothing of the state machine after its one log call.
//
// In debug and sanitizer builds the hold also checks the threading rule:
// a handler that finds no other reference left started while the last
// reference went on another thread (the race a host must not run; see
// Kel/PtrInterface.h) and stops the process with a message saying so,
// rather than going on in a half-destroyed object.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HORVANE_SANITIZED 1
#endif
#endif
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HORVANE_SANITIZED)
#define HORVANE_HOLD_FOR_SINKS()                                                                                       \
    Kel::Ptr<HorvaneSm const> const keepForSinks(this);                                                                \
    lastReleaseCheck(keepForSinks->references(), __func__)

// `references`: the count with the handler's own hold.
inline void lastReleaseCheck(U32 references, char const* handler) noexcept
{
    if (references >= 2)
        return;
    std::fprintf(stderr,
                 "Horvane::HorvaneSm::%s: the state machine's last reference went while this handler started; the "
                 "last release is an operation on the object and must not run while another thread delivers a "
                 "sample to it (see Kel/PtrInterface.h)\n",
                 handler);
    std::abort();
}
#else
#define HORVANE_HOLD_FOR_SINKS() Kel::Ptr<HorvaneSm const> const keepForSinks(this)
#endif

// Loading the library registers its module record, then builds the one log
// handle; unloading removes both (static objects of this library, destroyed
// in reverse order at unload).
struct ModuleRegistration {
    ModuleRegistration() { Kel::kelModuleIs(&_Horvane_9f3641e_kelModule); }
    ~ModuleRegistration() { Kel::kelModuleDel(&_Horvane_9f3641e_kelModule); }
} const moduleRegistration;

// Set by an exit handler that the first object of each load registers for
// this library (its __dso_handle, named explicitly: a sanitizer's atexit
// drops the library and would call the handler at exit after the library
// is gone): a dlclose discards the handler with the library. One of the
// runtime's would stay behind, one more at every load while the runtime
// stays loaded, and keep the slots of every later handler from reuse.
bool processExiting = false;

// Objects of the library must not outlive it (their virtual tables and code
// go with it): unloading with any alive writes which types and how many to
// standard error, from the tracker. Not at exit. A finalizer of the library,
// which the loader runs at a dlclose before the library's exit handlers and
// static destructors, and at exit after them, once the handler above has
// said that the process ends.
[[gnu::destructor]] void reportObjectsAliveAtUnload() noexcept
{
    if (processExiting)
        return;
    Kel::AllocTrackTypeInfo::reportLiveAtUnload(
        "libHorvane",
        {HorvaneSm::kelAllocTrackTypeInfo_, HorvaneSm::KelHwTime::kelAllocTrackTypeInfo_,
         HorvaneSm::KelConfig::kelAllocTrackTypeInfo_, HorvaneSm::KelRecentSkewNumerator::kelAllocTrackTypeInfo_,
         HorvaneSm::KelRecentSkewDenominator::kelAllocTrackTypeInfo_});
}

Kel::LogHandle ptpTimeDiscrepancyLog(Kel::String("PTP_TIME_DISCREPANCY"), Kel::LogSeverity::warning,
                                     Kel::String("Local vs master time difference detected: %s"),
                                     Kel::String("High local versus master time difference has been detected."),
                                     Kel::String("Check if correct mean path delay is being used."), Kel::Seconds(0),
                                     1.0, 0, 0);

// A difference of this magnitude (ns) or more raises PTP_TIME_DISCREPANCY.
constexpr S64 kDiscrepancyNs = 50;

// Elapsed time since an anchor: the difference modulo 2^64 read as signed,
// so a time before the anchor is negative.
inline S64 signedElapsed(U64 time, U64 anchor) noexcept { return static_cast<S64>(time - anchor); }

// `v` rounded to 53 significant bits (nearest, ties to even), as converting
// it to double does under the default rounding mode, computed in integers so
// that the host's rounding mode does not matter. The highest 1024 values
// round to 2^64, which has no U64 form: they saturate at 2^64 - 1.
inline U64 roundTo53Bits(U64 v) noexcept
{
    if (v < (U64{1} << 53))
        return v;
    // The low `drop` bits (1 to 11) go. Adding half of their unit less one,
    // plus the lowest kept bit, carries into the kept bits exactly when the
    // dropped bits are above half, or at half with the kept bits odd.
    int const drop = 11 - std::countl_zero(v);
    U64 const kept = ~U64{0} << drop;
    U64 const lowestKept = (v >> drop) & 1;
    U64 sum = 0;
    if (__builtin_add_overflow(v, (~kept >> 1) + lowestKept, &sum))
        return std::numeric_limits<U64>::max();
    return sum & kept;
}

// The library's one trace handle once it is built, null before: what the
// conversions read, so that their quick path has no call to the guarded
// construction below and needs no stack frame.
std::atomic<Kel::TraceHandle*> builtTraceHandle{nullptr};

// Builds the handle, once, safely against concurrent first calls.
[[gnu::noinline]] Kel::TraceHandle& traceHandleBuilt()
{
    static Kel::TraceHandle handle("Horvane", false);
    builtTraceHandle.store(&handle, std::memory_order_release);
    return handle;
}

// The library's one trace handle, built on first use. Internal, so that the
// conversions inline it and pay only the load and test, not a call through
// the exported accessor.
inline Kel::TraceHandle& traceHandle()
{
    if (Kel::TraceHandle* const handle = builtTraceHandle.load(std::memory_order_acquire)) [[likely]]
        return *handle;
    return traceHandleBuilt();
}

} // namespace

// The reactors: their behaviour lives here, so that a fix reaches every
// host with the library.
template <class Derived, class Record, Kel::AttributeId kAttrId>
Reactor<Derived, Record, kAttrId>::Reactor(Kel::Ptr<Record const> const& record, HorvaneSm* ownerSm) : owner(ownerSm)
{
    // The base's notifierIs: following the first record runs no handler.
    NotifieeConst::notifierIs(record.ptr());
    isRegisteredNotifieeIs(true);
}

template <class Derived, class Record, Kel::AttributeId kAttrId>
Reactor<Derived, Record, kAttrId>::~Reactor()
{
    // This class's own version, named as such: during destruction no
    // override could run anyway.
    Reactor::kelDoZombieReactors(true);
}

template <class Derived, class Record, Kel::AttributeId kAttrId>
void Reactor<Derived, Record, kAttrId>::notifierIs(Kel::Ptr<Kel::PtrInterface const> const& object)
{
    Record const* r = object ? dynamic_cast<Record const*>(object.ptr()) : nullptr;
    if (r == notifier())
        return;
    // The handler may reach a sink that drops the owner, and with it this
    // reactor's last reference: held until the registration below is done.
    Kel::Ptr<Reactor const> const self(this);
    NotifieeConst::notifierIs(r);
    // A reactor kept alive past its owner has no owner to call.
    if (r && !kelMarkedForDeletion() && owner)
        Derived::react(*owner);
    isRegisteredNotifieeIs(true);
}

template <class Derived, class Record, Kel::AttributeId kAttrId>
void Reactor<Derived, Record, kAttrId>::onAttribute(Kel::AttributeId id, void const*)
{
    if (id == kAttrId && !kelMarkedForDeletion() && owner)
        Derived::react(*owner);
}

template <class Derived, class Record, Kel::AttributeId kAttrId>
void Reactor<Derived, Record, kAttrId>::kelDoZombieReactors(bool marked)
{
    if (kelMarkedForDeletion() == marked)
        return;
    if (notifier())
        NotifieeConst::hasNotificationActiveIs(!marked);
    kelMarkedForDeletionIs(marked);
}

void HorvaneSm::KelHwTime::react(HorvaneSm& sm) { sm.handleFpgaAndSystemTime(); }
HorvaneSm::KelHwTime::~KelHwTime() = default;
void HorvaneSm::KelConfig::react(HorvaneSm& sm) { sm.handleSyncFromSystemTime(); }
HorvaneSm::KelConfig::~KelConfig() = default;

template class Reactor<HorvaneSm::KelHwTime, Ptp::HwTime, Ptp::HwTime::hwTimeSampleAttrId>;
template class Reactor<HorvaneSm::KelConfig, Ptp::Config, Ptp::Config::configSyncAttrId>;

Kel::TraceHandle& HorvaneSm::_defaultTraceHandle() { return traceHandle(); }

std::ostream& operator<<(std::ostream& os, HorvaneSm*) { return os << "HorvaneSm"; }

Kel::Ptr<HorvaneSm> horvaneSmFactory(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                     Kel::Ptr<Ptp::Status const> const& status,
                                     Kel::Ptr<Ptp::Config const> const& config)
{
    return HorvaneSm::HorvaneSmIs(hwTime, status, config);
}

Kel::Ptr<HorvaneSm> HorvaneSm::HorvaneSmIs(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                           Kel::Ptr<Ptp::Status const> const& status,
                                           Kel::Ptr<Ptp::Config const> const& config)
{
    // At the first object of this load: keep the unload report quiet at exit.
    static bool const exitWatched =
        (abi::__cxa_atexit([](void*) { processExiting = true; }, nullptr, &__dso_handle), true);
    static_cast<void>(exitWatched);
    // Tracked allocation, construction, and adoption of the initial reference.
    Kel::Ptr<HorvaneSm> sm = Kel::kelNew<HorvaneSm>(hwTime, status, config);
    // If this throws, `sm` releases the object on the way out.
    sm->hasNotificationActiveIs(true);
    return sm;
}

HorvaneSm::HorvaneSm(Kel::Ptr<Ptp::HwTime const> const& hwTime, Kel::Ptr<Ptp::Status const> const& status,
                     Kel::Ptr<Ptp::Config const> const& config)
    : skewFactor_(scaledFactor(skew_))
{
    // The trace handle exists before any conversion can run on this object,
    // which tests its levels without testing for it (its first use is the
    // entry record of handleInitialized below in any case).
    traceHandle();
    // Members already built are released in reverse order if a step throws.
    if (hwTime) {
        hwTime_ = Kel::kelNew<KelHwTime>(hwTime, this);
        hwTime_->hasNotificationActiveIs(true);
    }
    status_ = status;
    if (config) {
        config_ = Kel::kelNew<KelConfig>(config, this);
        config_->hasNotificationActiveIs(true);
    }
    handleInitialized();
}

HorvaneSm::~HorvaneSm()
{
    // This class's own, by name: during destruction no derived part is left.
    HorvaneSm::kelDoZombieReactors(true);
    if (Kel::Ptr<KelHwTime> r = hwTime_)
        r->owner = nullptr;
    if (Kel::Ptr<KelConfig> r = config_)
        r->owner = nullptr;
    // The members then go in reverse declaration order: the denominator
    // queue, the numerator queue, config, status, hwTime.
}

void HorvaneSm::skewIs(double v) noexcept
{
    skew_ = v;
    skewFactor_ = scaledFactor(v);
}

Kel::FwkType HorvaneSm::fwkType() const { return {&_Horvane_9f3641e_kelModule, 0}; }

void HorvaneSm::hasNotificationActiveIs(bool active)
{
    if (hasNotificationActive() == active)
        return;
    PtrInterface::hasNotificationActiveIs(active);
    if (hwTime_)
        hwTime_->hasNotificationActiveIs(active);
    if (config_)
        config_->hasNotificationActiveIs(active);
}

void HorvaneSm::kelDoZombieReactors(bool marked)
{
    if (kelMarkedForDeletion() == marked)
        return;
    if (Kel::Ptr<KelHwTime> r = hwTime_)
        r->kelDoZombieReactors(marked);
    if (Kel::Ptr<KelConfig> r = config_)
        r->kelDoZombieReactors(marked);
    kelMarkedForDeletionIs(marked);
}

void HorvaneSm::handleInitialized()
{
    HORVANE_HOLD_FOR_SINKS();
    // Line 30, not __LINE__: the line this trace point has always named, which
    // readers of the trace match on.
    HORVANE_TRACE(_defaultTraceHandle(), 8, 30, "handleInitialized") << this << "::handleInitialized()";
    initialized_ = true;
    handleFpgaAndSystemTime();
    handleSyncFromSystemTime();
}

void HorvaneSm::handleFpgaAndSystemTime()
{
    HORVANE_HOLD_FOR_SINKS();
    HORVANE_TRACE(_defaultTraceHandle(), 8, __LINE__, "handleFpgaAndSystemTime")
        << this << "::handleFpgaAndSystemTime()";
    // Line 46 and the full signature: what this assertion has always named,
    // which crash reports are matched on.
    KEL_ASSERT_AT(initialized(), kSource, 46, "void Horvane::HorvaneSm::handleFpgaAndSystemTime()");
    // Without a record there is nothing to sample.
    Ptp::HwTime const* record = hwTime_ ? hwTime_->record() : nullptr;
    if (!record)
        return;
    formerFpgaTime_ = fpgaTime_;
    formerSystemTime_ = systemTime_;
    fpgaTime_ = record->fpgaTime();
    systemTime_ = record->systemTime();
    // A zero time is stored, so the next pair is taken as having no
    // predecessor, and skipped.
    if (fpgaTime_ == 0 || systemTime_ == 0)
        return;
    calculateSkewAndUpdateSyncTime();
    offsetFromSystemTime_ = signedElapsed(lastSyncLocalTime_, systemTime_);
}

void HorvaneSm::handleSyncFromSystemTime()
{
    HORVANE_HOLD_FOR_SINKS();
    // Without a record there is no flag to follow: nothing is traced or reset.
    Ptp::Config const* record = config_ ? config_->record() : nullptr;
    if (!record)
        return;
    bool const enabled = record->enabled();
    HORVANE_TRACE(_defaultTraceHandle(), 8, __LINE__, "handleSyncFromSystemTime") << "handleSyncFromSystemTime"
                                                                                  << " enabled=" << enabled;
    if (enabled)
        return;
    skewNumerator_ = 1;
    skewDenominator_ = 1;
    skewIs(1.0);
    // Index and version counters of the queues go on.
    recentSkewDenominatorDelAll();
    recentSkewNumeratorDelAll();
    formerFpgaTime_ = 0;
    formerSystemTime_ = 0;
    fpgaTime_ = 0;
    systemTime_ = 0;
    lastSyncLocalTime_ = 0;
    realLastSyncLocalTime_ = 0;
    offsetFromSystemTime_ = 0;
}

namespace {
// The U64 sums (wrapping) of both queues' values, each walked front to
// back. The two walks go side by side, one entry of each per step, so that
// the two chains of dependent loads overlap instead of running one after
// the other; each sum is the same as a walk of its queue alone.
//
// The walks follow the queues' own links with plain pointers, not the
// counted const iterator: nothing changes the queues while they run (no
// host code runs inside them, and operations on the state machine must not
// overlap), and a queue holds a reference to each linked entry for as long
// as it is linked, so every entry reached stays alive without one of its
// own. The same sums and entries as the iterator, without an add and a drop
// of a reference per entry (atomic with thread-safe pointers on).
struct QueueSums {
    U64 numerator = 0;
    U64 denominator = 0;
};

template <class Queue>
U64 queueSum(Queue const& q) noexcept
{
    U64 sum = 0;
    for (auto const* e = q.head_.ptr(); e; e = e->next.ptr())
        sum += e->value;
    return sum;
}

QueueSums queueSums(HorvaneSm::RecentSkewNumeratorQueue const& n,
                    HorvaneSm::RecentSkewDenominatorQueue const& d) noexcept
{
    QueueSums sums;
    auto const* a = n.head_.ptr();
    auto const* b = d.head_.ptr();
    for (; a && b; a = a->next.ptr(), b = b->next.ptr()) {
        sums.numerator += a->value;
        sums.denominator += b->value;
    }
    for (; a; a = a->next.ptr())
        sums.numerator += a->value;
    for (; b; b = b->next.ptr())
        sums.denominator += b->value;
    return sums;
}

// A queue's mean: its sum divided by its own count, the remainder dropped.
// The queue is never empty here.
template <class Queue>
U64 queueMean(Queue const& q, U64 sum) noexcept
{
    return q.count_ ? sum / q.count_ : 0;
}
} // namespace

void HorvaneSm::calculateSkewAndUpdateSyncTime()
{
    HORVANE_HOLD_FOR_SINKS();
    char const* const fn = "calculateSkewAndUpdateSyncTime";
    Kel::TraceHandle const& th = traceHandle();
    HORVANE_TRACE(th, 8, __LINE__, fn) << this << "::calculateSkew()";
    HORVANE_TRACE(th, 2, __LINE__, fn) << "fpgaTime is " << fpgaTime_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "formerFpgaTime is " << formerFpgaTime_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "systemTime is " << systemTime_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "formerSystemTime is " << formerSystemTime_;

    if (formerFpgaTime_ != 0 && formerSystemTime_ != 0 && formerSystemTime_ < systemTime_ &&
        formerFpgaTime_ < fpgaTime_) {
        U64 const n = systemTime_ - formerSystemTime_;
        U64 const d = fpgaTime_ - formerFpgaTime_;
        HORVANE_TRACE(th, 2, __LINE__, fn) << "Instant skew numerator is " << n;
        HORVANE_TRACE(th, 2, __LINE__, fn) << "Instant skew denominator is " << d;
        recentSkewNumeratorEnq(n);
        try {
            recentSkewDenominatorEnq(d);
        } catch (...) {
            // A denominator queue made full from outside refuses the sample:
            // its numerator goes again, so that the queues stay in step and
            // a refusal on every sample cannot lengthen the numerator queue
            // without bound (the trim below is not reached). The exception
            // passes on.
            recentSkewNumeratorDel(recentSkewNumerator_.tail_->kel_index);
            throw;
        }
        // One entry at most leaves each queue per sample, so a queue filled
        // past the window from outside keeps its length.
        if (recentSkewNumerator_.count_ > kSkewWindow)
            recentSkewNumeratorDeq();
        if (recentSkewDenominator_.count_ > kSkewWindow)
            recentSkewDenominatorDeq();
        // Both sums in one pass. The numerator's record goes to a sink, host
        // code that may change the denominator queue: where it is written,
        // the denominator is walked again after it, as on its own.
        QueueSums sums = queueSums(recentSkewNumerator_, recentSkewDenominator_);
        U64 const meanN = queueMean(recentSkewNumerator_, sums.numerator);
        if (th.enabled(2)) {
            HORVANE_TRACE(th, 2, __LINE__, fn) << "Averaged skew numerator is " << meanN;
            sums.denominator = queueSum(recentSkewDenominator_);
        }
        skewNumerator_ = meanN;
        U64 const meanD = queueMean(recentSkewDenominator_, sums.denominator);
        HORVANE_TRACE(th, 2, __LINE__, fn) << "Averaged skew denominator is " << meanD;
        skewDenominator_ = meanD;
        // A zero mean denominator (only from entries written from outside)
        // keeps the previous skew rather than dividing by zero.
        if (skewDenominator_ != 0)
            skewIs(static_cast<double>(skewNumerator_) / static_cast<double>(skewDenominator_));
    }

    if (fpgaTime_ < realLastSyncLocalTime_)
        HORVANE_TRACE(th, 9, __LINE__, fn) << "FPGA time before real last sync time";
    HORVANE_TRACE(th, 2, __LINE__, fn) << "old real last sync local time is " << realLastSyncLocalTime_;
    S64 const elapsed = signedElapsed(fpgaTime_, realLastSyncLocalTime_);
    HORVANE_TRACE(th, 2, __LINE__, fn) << "skew numerator is " << skewNumerator_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "skew denominator is " << skewDenominator_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "skew is " << skew_;
    // Double precision on purpose (the conversions scale in binary128). An
    // increment beyond the signed 64-bit range saturates; a NaN skew gives 0.
    S64 const increment = saturatingTruncate(static_cast<double>(elapsed) * skew_);
    HORVANE_TRACE(th, 2, __LINE__, fn) << "old last sync local time is " << lastSyncLocalTime_;
    lastSyncLocalTime_ += static_cast<U64>(increment);
    realLastSyncLocalTime_ = fpgaTime_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "new real last sync local time is " << realLastSyncLocalTime_;
    HORVANE_TRACE(th, 2, __LINE__, fn) << "new last sync local time is " << lastSyncLocalTime_;
}

// What the conversions read of the state machine besides its attributes.
struct ConversionAccess {
    static ScaledFactor const& skewFactor(HorvaneSm const& sm) noexcept { return sm.skewFactor_; }
};

namespace {
// A conversion comes in two variants: kTraced writes its trace records and
// runs with a reference to the state machine held (a record goes to the
// host's sink, which may drop the last reference); the other writes none,
// not even a level test, and is what runs while every level of the handle
// is off. Levels switched on during a call apply from the next call.
//
// Reference counts on the untraced path. The caller holds a reference to
// the state machine for the whole call (it calls a member function through
// it); the state machine holds its Ptp::Status, and the status record holds
// its data sets. Until the one log call, nothing but the conversion runs:
// operations on the state machine and writes to the records it follows must
// not overlap (Horvane.h), and no trace record reaches a sink. So nothing
// can drop those references before the log call, and the records are read
// through plain pointers under them. A counted reference is taken where
// host code may first run: just before the log call, whose sink may drop
// anything, and held to the return.
#define HORVANE_CONVERSION_TRACE(level, function)                                                                      \
    KEL_TRACE_RECORD_IF(kTraced, traceHandle(), level, kSource, __LINE__, function)

template <U64 (*conversion)(HorvaneSm const&, U64)>
[[gnu::noinline]] U64 tracedConversion(HorvaneSm const& sm, U64 localTime)
{
    Kel::Ptr<HorvaneSm const> const keep(&sm);
    return conversion(sm, localTime);
}

// The current data set as ptpTime holds it. Traced: a counted reference
// from the moment it is taken to the return (or to local mode), since every
// trace record runs host code. Untraced: a plain pointer under the
// references described above; the log call takes its own reference.
template <bool kTraced>
using CurrentDsRef = std::conditional_t<kTraced, Kel::Ptr<Ptp::CurrentDS const>, Ptp::CurrentDS const*>;

// The log call of a large difference without traces, reached by a tail
// call. Its sink may drop the state machine, the status record and the data
// set: the data set is held across it, and nothing of them is read after.
[[gnu::noinline]] U64 discrepancyRaised(Ptp::CurrentDS const* ds, S64 diff, U64 masterTime)
{
    Kel::Ptr<Ptp::CurrentDS const> const keep(ds);
    long long const value = diff;
    ptpTimeDiscrepancyLog.raise(value); // Kel::log, its quick path inline
    return masterTime;
}

// Local mode's result from the product s.
inline U64 localModeResult(HorvaneSm const& sm, S64 s) noexcept
{
    return static_cast<U64>(s) + sm.lastSyncLocalTime() - static_cast<U64>(sm.offsetFromSystemTime());
}

// Local mode without traces for a product outside the fast path: out of
// line and reached by a tail call, so that the quick path needs no frame.
[[gnu::noinline]] U64 ptpTimeLocalOutOfRange(HorvaneSm const& sm, S64 d) noexcept
{
    return localModeResult(sm, scaledProduct(ConversionAccess::skewFactor(sm), d));
}

// ptpTime's local mode, from the record that says so on.
template <bool kTraced>
inline U64 ptpTimeLocal(HorvaneSm const& sm, U64 localTime)
{
    char const* const fn = "ptpTime";
    void const* const self = &sm;
    HORVANE_CONVERSION_TRACE(1, fn) << self << "::ptpTime() using local attributes";
    HORVANE_CONVERSION_TRACE(1, fn) << "real last sync local time is " << sm.realLastSyncLocalTime();
    S64 const d = signedElapsed(localTime, sm.realLastSyncLocalTime());
    HORVANE_CONVERSION_TRACE(1, fn) << "real local time since last sync is " << d;
    HORVANE_CONVERSION_TRACE(1, fn) << "skew numerator is " << sm.skewNumerator();
    HORVANE_CONVERSION_TRACE(1, fn) << "skew denominator is " << sm.skewDenominator();
    HORVANE_CONVERSION_TRACE(1, fn) << "skew is " << sm.skew();
    // The prepared form of sm.skew(): the same product without decomposing
    // the double again.
    ScaledFactor const& factor = ConversionAccess::skewFactor(sm);
    S64 s = 0;
    if constexpr (kTraced)
        s = scaledProduct(factor, d);
    else if (!scaledProductQuick(factor, d, s)) [[unlikely]]
        return ptpTimeLocalOutOfRange(sm, d);
    HORVANE_CONVERSION_TRACE(1, fn) << "system time since last sync is " << s;
    HORVANE_CONVERSION_TRACE(1, fn) << "local time at last sync is " << sm.lastSyncLocalTime();
    HORVANE_CONVERSION_TRACE(1, fn) << "offset from system time is " << sm.offsetFromSystemTime();
    U64 const result = localModeResult(sm, s);
    HORVANE_CONVERSION_TRACE(1, fn) << "current system time is " << result;
    return result;
}

// currentDS mode from the master time since the last sync, m, on.
template <bool kTraced>
inline U64 ptpTimeCurrentDsResult(Ptp::Status const& status, CurrentDsRef<kTraced> const& ds, U64 localTime, S64 m)
{
    char const* const fn = "ptpTime";
    HORVANE_CONVERSION_TRACE(1, fn) << "master time since last sync is " << m;
    HORVANE_CONVERSION_TRACE(1, fn) << "local time at last sync is " << ds->lastSyncLocalTime();
    HORVANE_CONVERSION_TRACE(1, fn) << "offset from hardware is " << ds->offsetFromHardware();
    U64 const masterTime = ds->lastSyncLocalTime() - static_cast<U64>(ds->offsetFromHardware()) + static_cast<U64>(m);
    if (!status.discrepancyCheckEnabled())
        return masterTime;
    HORVANE_CONVERSION_TRACE(1, fn) << "current master time is " << masterTime;
    S64 const diff = signedElapsed(localTime, masterTime);
    HORVANE_CONVERSION_TRACE(1, fn) << "local time - master time = " << diff;
    // Magnitude compared without negating, so INT64_MIN is safe.
    if (diff >= kDiscrepancyNs || diff <= -kDiscrepancyNs) {
        if constexpr (kTraced) {
            // The log sink is host code and may release the state machine
            // and its records: nothing of them is read after this call, and
            // the data set is held until the return.
            long long const value = diff;
            ptpTimeDiscrepancyLog.raise(value); // Kel::log, its quick path inline
            HORVANE_CONVERSION_TRACE(0, fn) << "Large local time vs current master time diff = " << diff;
        } else {
            return discrepancyRaised(ds, diff, masterTime);
        }
    }
    return masterTime;
}

// currentDS mode without traces for a product outside the fast path: out
// of line and reached by a tail call, so that the quick path needs no frame
// (and, taking the local time rather than d, keeps one value fewer live).
[[gnu::noinline]] U64 ptpTimeCurrentDsOutOfRange(Ptp::Status const& status, Ptp::CurrentDS const* ds,
                                                 U64 localTime) noexcept
{
    S64 const d = signedElapsed(localTime, ds->realLastSyncLocalTime());
    return ptpTimeCurrentDsResult<false>(status, ds, localTime, scaledProduct(ds->skew(), d));
}

// ptpTime from the third mode test on: currentDS mode when the data set's
// anchor is complete, local mode otherwise.
template <bool kTraced>
inline U64 ptpTimeFromCurrentDs(HorvaneSm const& sm, Ptp::Status const& status, U64 localTime)
{
    char const* const fn = "ptpTime";
    void const* const self = &sm;
    CurrentDsRef<kTraced> ds(status.currentDS().ptr());
    if (ds->realLastSyncLocalTime() == 0 || ds->lastSyncLocalTime() == 0) {
        ds = nullptr;
        return ptpTimeLocal<kTraced>(sm, localTime);
    }
    HORVANE_CONVERSION_TRACE(1, fn) << self << "::ptpTime() using currentDS attributes";
    HORVANE_CONVERSION_TRACE(1, fn) << "real last sync local time is " << ds->realLastSyncLocalTime();
    S64 const d = signedElapsed(localTime, ds->realLastSyncLocalTime());
    HORVANE_CONVERSION_TRACE(1, fn) << "real local time since last sync is " << d;
    HORVANE_CONVERSION_TRACE(1, fn) << "skew numerator is " << ds->skewNumerator();
    HORVANE_CONVERSION_TRACE(1, fn) << "skew denominator is " << ds->skewDenominator();
    HORVANE_CONVERSION_TRACE(1, fn) << "skew is " << ds->skew();
    S64 m = 0;
    if constexpr (kTraced)
        m = scaledProduct(ds->skew(), d);
    else if (!scaledProductQuick(ds->skew(), d, m)) [[unlikely]]
        return ptpTimeCurrentDsOutOfRange(status, ds, localTime);
    return ptpTimeCurrentDsResult<kTraced>(status, ds, localTime, m);
}

// ptpTime's work: the entry records and the first two mode tests.
template <bool kTraced>
inline U64 ptpTimeOf(HorvaneSm const& sm, U64 localTime)
{
    char const* const fn = "ptpTime";
    void const* const self = &sm;
    HORVANE_CONVERSION_TRACE(8, fn) << self << "::ptpTime()";
    HORVANE_CONVERSION_TRACE(1, fn) << "local time is " << localTime;
    // Without a Status record there is no current data set: local mode.
    Ptp::Status const* const status = sm.status().ptr();
    if (status && status->currentDsActive() && status->currentDS())
        return ptpTimeFromCurrentDs<kTraced>(sm, *status, localTime);
    return ptpTimeLocal<kTraced>(sm, localTime);
}

// True while any level of the handle is on: a record may reach the sink,
// and the traced variant runs. The handle exists here: every state machine
// built it in its constructor, so the test is one load of the pointer and
// one of the levels.
inline bool tracing() noexcept { return builtTraceHandle.load(std::memory_order_acquire)->levels() != 0; }
} // namespace

U64 HorvaneSm::ptpTime(U64 localTime) const
{
    if (tracing()) [[unlikely]]
        return tracedConversion<ptpTimeOf<true>>(*this, localTime);
    return ptpTimeOf<false>(*this, localTime);
}

namespace {
// The UTC offset applied to ptpTime's result `t`, when the data set says it
// applies.
template <bool kTraced>
inline U64 utcOffsetApplied(HorvaneSm const& sm, U64 t, Ptp::TimePropertiesDS const* tp)
{
    char const* const fn = "utcTime";
    void const* const self = &sm;
    HORVANE_CONVERSION_TRACE(3, fn) << "UTC time is " << t;
    if (!tp || !tp->ptpTimescale() || !tp->currentUtcOffsetValid())
        return t;
    HORVANE_CONVERSION_TRACE(3, fn) << self << "utcTime() using current UTC offset";
    NetU16 const offsetField = tp->currentUtcOffset();
    U64 const offset = offsetField.value();
    t -= offset * Kel::kNsPerSecond;
    HORVANE_CONVERSION_TRACE(3, fn) << "curent UTC offset is " << offset;
    HORVANE_CONVERSION_TRACE(3, fn) << "UTC time is " << t;
    return t;
}

// utcTime from ptpTime on, with the time-properties data set held across
// ptpTime: where host code may run inside it (a trace record, or the log
// call of currentDS mode), which may release the state machine and its
// records. Nothing of the state machine is read after ptpTime.
template <bool kTraced>
[[gnu::noinline]] U64 utcTimeHeld(HorvaneSm const& sm, U64 rounded, Ptp::TimePropertiesDS const* timeProperties)
{
    Kel::Ptr<Ptp::TimePropertiesDS const> const tp(timeProperties);
    U64 const t = ptpTimeOf<kTraced>(sm, rounded);
    return utcOffsetApplied<kTraced>(sm, t, tp.ptr());
}

// utcTime in local mode without traces for a product outside the fast
// path: out of line and reached by a tail call, so that the quick path keeps
// nothing across a call and needs no frame.
[[gnu::noinline]] U64 utcTimeLocalOutOfRange(HorvaneSm const& sm, S64 d, Ptp::TimePropertiesDS const* tp) noexcept
{
    return utcOffsetApplied<false>(sm, ptpTimeLocalOutOfRange(sm, d), tp);
}

// utcTime's work. What the UTC offset needs is taken before ptpTime.
template <bool kTraced>
inline U64 utcTimeOf(HorvaneSm const& sm, U64 localTime)
{
    char const* const fn = "utcTime";
    void const* const self = &sm;
    HORVANE_CONVERSION_TRACE(8, fn) << self << "::utcTime()";
    HORVANE_CONVERSION_TRACE(3, fn) << "local time is " << localTime;
    // Local time passes through double precision: exact up to 2^53 ns.
    U64 const rounded = roundTo53Bits(localTime);
    HORVANE_CONVERSION_TRACE(3, fn) << "local time in nanoseconds is "
                                    << (rounded == std::numeric_limits<U64>::max() ? 0x1p64
                                                                                   : static_cast<double>(rounded));
    Ptp::Status const* const status = sm.status().ptr();
    Ptp::TimePropertiesDS const* const tp = status ? status->timePropertiesDS().ptr() : nullptr;
    if (kTraced || (status && status->currentDsActive()))
        return utcTimeHeld<kTraced>(sm, rounded, tp);
    // Local mode without traces: ptpTime's local-mode product (the test
    // above leaves no current data set to use), with the rest of the work
    // out of line when it is outside the fast path. No host code runs until
    // the return, so the plain pointer under the caller's reference (see
    // above) stays valid.
    S64 const d = signedElapsed(rounded, sm.realLastSyncLocalTime());
    S64 s = 0;
    if (!scaledProductQuick(ConversionAccess::skewFactor(sm), d, s)) [[unlikely]]
        return utcTimeLocalOutOfRange(sm, d, tp);
    return utcOffsetApplied<false>(sm, localModeResult(sm, s), tp);
}
} // namespace

U64 HorvaneSm::utcTime(U64 localTime) const
{
    if (tracing()) [[unlikely]]
        return tracedConversion<utcTimeOf<true>>(*this, localTime);
    return utcTimeOf<false>(*this, localTime);
}

// Queue operations: the two queues share one implementation.
void HorvaneSm::recentSkewNumeratorEnq(U64 value) { recentSkewEnq(recentSkewNumerator_, value); }
U64 HorvaneSm::recentSkewNumeratorDeq() { return recentSkewDeq(recentSkewNumerator_); }
U64 HorvaneSm::recentSkewNumeratorDel(U32 index) { return recentSkewDel(recentSkewNumerator_, index); }
U64 HorvaneSm::recentSkewNumeratorDel(RecentSkewNumeratorQueue::Iterator const& it)
{
    return it.atEnd() || it.queue_ != &recentSkewNumerator_ ? 0 : recentSkewDel(recentSkewNumerator_, it);
}
HorvaneSm::RecentSkewNumeratorQueue::Iterator HorvaneSm::recentSkewNumeratorIterator() noexcept
{
    return recentSkewNumerator_.iterator();
}
void HorvaneSm::recentSkewNumeratorIs(U32 index, U64 value) { recentSkewIs(recentSkewNumerator_, index, value); }
void HorvaneSm::recentSkewNumeratorDelAll() { recentSkewDelAll(recentSkewNumerator_); }
U64 HorvaneSm::recentSkewNumeratorFront() const { return recentSkewFront(recentSkewNumerator_); }
U64 HorvaneSm::recentSkewNumeratorBack() const { return recentSkewBack(recentSkewNumerator_); }

void HorvaneSm::recentSkewDenominatorEnq(U64 value) { recentSkewEnq(recentSkewDenominator_, value); }
U64 HorvaneSm::recentSkewDenominatorDeq() { return recentSkewDeq(recentSkewDenominator_); }
U64 HorvaneSm::recentSkewDenominatorDel(U32 index) { return recentSkewDel(recentSkewDenominator_, index); }
U64 HorvaneSm::recentSkewDenominatorDel(RecentSkewDenominatorQueue::Iterator const& it)
{
    return it.atEnd() || it.queue_ != &recentSkewDenominator_ ? 0 : recentSkewDel(recentSkewDenominator_, it);
}
HorvaneSm::RecentSkewDenominatorQueue::Iterator HorvaneSm::recentSkewDenominatorIterator() noexcept
{
    return recentSkewDenominator_.iterator();
}
void HorvaneSm::recentSkewDenominatorIs(U32 index, U64 value) { recentSkewIs(recentSkewDenominator_, index, value); }
void HorvaneSm::recentSkewDenominatorDelAll() { recentSkewDelAll(recentSkewDenominator_); }
U64 HorvaneSm::recentSkewDenominatorFront() const { return recentSkewFront(recentSkewDenominator_); }
U64 HorvaneSm::recentSkewDenominatorBack() const { return recentSkewBack(recentSkewDenominator_); }

} // namespace Horvane
