// The state machine a PTP agent loads to turn hardware-clock (FPGA) time
// stamps into PTP time and UTC.
//
// The agent creates it with horvaneSmFactory(hwTime, status, config) and
// keeps the three records up to date; the state machine follows Ptp::HwTime
// (new sample pairs) and Ptp::Config (resets) through its reactors and
// reads Ptp::Status on every conversion. All times are nanoseconds: U64 for
// clock readings (wrap after about 584 years), S64 for offsets.
//
// Usage examples live in tests/Ptp/HorvaneTest.cpp.
//
// Rules for a host (tests/host/ holds host programs that follow them):
// - Loading and unloading. Release every object of the library before
//   dlclose: an object's virtual table and code go with the library, so
//   nothing can use or even release it afterwards. Unloading with objects
//   alive writes one line to standard error naming each live type and its
//   count (from the allocation tracker), e.g.
//       libHorvane: unloaded with 3 objects alive (Horvane::HorvaneSm 1, ...)
//   and the library goes anyway; at process exit nothing is written. Once
//   everything is released the library may be unloaded and loaded again,
//   at the same address or another; the tracker counts on in the same
//   records. Unloading the runtime (libkel.so) with it releases all the
//   runtime holds, so a plugin that links all three libraries may be
//   loaded and unloaded any number of times; remove its log and trace
//   sinks first: a sink still installed then is left behind, never called
//   nor destroyed, since its code went with the plugin.
// - Sinks. Log and trace sinks (Kel::logSinkIs, Kel::traceSinkIs) run
//   synchronously inside ptpTime, utcTime, a sample and the handlers, and
//   may drop any reference, the last one to the state machine included
//   (say, a host that tears down on PTP_TIME_DISCREPANCY): the call
//   completes and returns its result, and the state machine goes once it
//   has returned.
// - Threads. Operations on one state machine, and writes to the records it
//   follows, must not overlap; with thread-safe pointers on, references to
//   it may be copied and dropped on any thread, but the last release is an
//   operation on the object like any other (Kel/PtrInterface.h,
//   VFPtrInterface::threadSafePointers_, says which are which).
#pragma once

#include <Kel/LinkQueue.h>
#include <Kel/Module.h>
#include <Kel/PtrInterface.h>
#include <Kel/Trace.h>
#include <Kel/Types.h>
#include <Ptp/Config.h>
#include <Ptp/HwTime.h>
#include <Ptp/RecentSkewQueue.h>
#include <Ptp/ScaledFactor.h>
#include <Ptp/Status.h>

#include <ostream>

namespace Kel {
template <class T>
struct TypeImpl;
}

// The library's module record (Kel/Module.h), registered while the library
// is loaded: what a host reads to reach the state machine's attributes by
// name and id, without compiled knowledge of the class.
extern "C" KEL_EXPORT Kel::KelModule const _Horvane_9f3641e_kelModule;

namespace Horvane {

using Kel::S64;
using Kel::U32;
using Kel::U64;

class HorvaneSm;
struct ConversionAccess;

// A reactor follows one record and, for one attribute id of it, runs one
// handler of its owner. `Derived` supplies `static void react(HorvaneSm&)`.
// Its members are defined in the library, for the two reactors below only.
template <class Derived, class Record, Kel::AttributeId kAttrId>
class KEL_EXPORT Reactor : public Kel::PtrInterface::NotifieeConst {
public:
    KEL_COUNTED_TYPE()
    static constexpr Kel::AttributeId kAttributeId = kAttrId;

    Reactor(Kel::Ptr<Record const> const& record, HorvaneSm* ownerSm);

    // Points the reactor at `object`, which must be a `Record` (anything
    // else leaves it with no notifier). A new record runs the handler once,
    // unless the reactor is marked for deletion.
    void notifierIs(Kel::Ptr<Kel::PtrInterface const> const& object);
    void onAttribute(Kel::AttributeId id, void const* value) override;
    // true: stop delivery and stop calling the owner; false: resume.
    virtual void kelDoZombieReactors(bool marked);

    Record const* record() const noexcept { return static_cast<Record const*>(notifier()); }

    // The state machine that made this reactor. Holds no reference; the
    // owner's destructor clears it.
    HorvaneSm* owner;

protected:
    ~Reactor() override;
};

class KEL_EXPORT HorvaneSm : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()

    class KelHwTime;
    class KelConfig;
    // Queue entries, nested so that the tracker names them after their queue.
    class KelRecentSkewNumerator final : public RecentSkewEntry<KelRecentSkewNumerator> {
    public:
        using RecentSkewEntry::RecentSkewEntry;
    };
    class KelRecentSkewDenominator final : public RecentSkewEntry<KelRecentSkewDenominator> {
    public:
        using RecentSkewEntry::RecentSkewEntry;
    };
    using RecentSkewNumeratorQueue = Kel::LinkQueue<KelRecentSkewNumerator, U64>;
    using RecentSkewDenominatorQueue = Kel::LinkQueue<KelRecentSkewDenominator, U64>;

    // Queue windows: the means cover the last 128 accepted samples.
    //
    // Limits of the model, with T the mean interval between samples in ns:
    // - Skew resolution. Both means are integer divisions that drop the
    //   remainder, each off by less than 1 ns, so the skew is off by less
    //   than about 1/T: 8 ppb at 8 Hz (T = 1.25e8 ns), 1 ppm at 1 kHz. At
    //   1 kHz a hardware clock 10.4 ppm fast gives -9.9999 ppm against a
    //   true -10.3999 (horvane simulate --rate 1000 --drift-ppm 10.4
    //   --jitter-ns 0).
    // - Its cost. A skew off by e puts a prediction t ns after the anchor
    //   off by e * t: under 1 ns until the next sample (t <= T), but in
    //   holdover (no samples) it grows by up to 1/T per ns: 8 ns per second
    //   (29 us an hour) at 8 Hz, 1 us per second (3.6 ms an hour) at 1 kHz.
    static constexpr U32 kSkewWindow = 128;

    // Allocates, constructs and activates one state machine; the result holds
    // the only reference. Any record may be null: without Ptp::HwTime the
    // model never samples, without Ptp::Config it never resets, and without
    // Ptp::Status the conversions use the model alone and apply no UTC offset.
    static Kel::Ptr<HorvaneSm> HorvaneSmIs(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                           Kel::Ptr<Ptp::Status const> const& status,
                                           Kel::Ptr<Ptp::Config const> const& config);

    // Virtual slots after PtrInterface's.
    void hasNotificationActiveIs(bool active) override;
    Kel::FwkType fwkType() const override;
    virtual void kelDoZombieReactors(bool marked);

    // Attributes.
    Kel::Ptr<KelHwTime> const& hwTime() const noexcept { return hwTime_; }
    Kel::Ptr<Ptp::Status const> const& status() const noexcept { return status_; }
    Kel::Ptr<KelConfig> const& config() const noexcept { return config_; }
    RecentSkewNumeratorQueue const& recentSkewNumerator() const noexcept { return recentSkewNumerator_; }
    RecentSkewDenominatorQueue const& recentSkewDenominator() const noexcept { return recentSkewDenominator_; }
    U64 fpgaTime() const noexcept { return fpgaTime_; }
    U64 systemTime() const noexcept { return systemTime_; }
    U64 formerFpgaTime() const noexcept { return formerFpgaTime_; }
    U64 formerSystemTime() const noexcept { return formerSystemTime_; }
    U64 lastSyncLocalTime() const noexcept { return lastSyncLocalTime_; }
    U64 realLastSyncLocalTime() const noexcept { return realLastSyncLocalTime_; }
    S64 offsetFromSystemTime() const noexcept { return offsetFromSystemTime_; }
    U64 skewNumerator() const noexcept { return skewNumerator_; }
    U64 skewDenominator() const noexcept { return skewDenominator_; }
    double skew() const noexcept { return skew_; }
    bool initialized() const noexcept { return initialized_; }

    // Plain stores, no handler runs: what the framework's generic write does.
    void fpgaTimeIs(U64 v) noexcept { fpgaTime_ = v; }
    void systemTimeIs(U64 v) noexcept { systemTime_ = v; }
    void formerFpgaTimeIs(U64 v) noexcept { formerFpgaTime_ = v; }
    void formerSystemTimeIs(U64 v) noexcept { formerSystemTime_ = v; }
    void lastSyncLocalTimeIs(U64 v) noexcept { lastSyncLocalTime_ = v; }
    void realLastSyncLocalTimeIs(U64 v) noexcept { realLastSyncLocalTime_ = v; }
    void offsetFromSystemTimeIs(S64 v) noexcept { offsetFromSystemTime_ = v; }
    void skewNumeratorIs(U64 v) noexcept { skewNumerator_ = v; }
    void skewDenominatorIs(U64 v) noexcept { skewDenominator_ = v; }
    // Also remakes the skew's prepared form for the conversions.
    void skewIs(double v) noexcept;
    void initializedIs(bool v) noexcept { initialized_ = v; }

    // Handlers and operations.
    void handleInitialized();
    // Takes the sample pair of Ptp::HwTime into the model.
    void handleFpgaAndSystemTime();
    // Resets the model when `enabled` of Ptp::Config is clear.
    void handleSyncFromSystemTime();
    // One skew sample from the last two pairs, then the anchor update.
    void calculateSkewAndUpdateSyncTime();
    // PTP time of a local (FPGA) time: master time from the agent's current
    // data set when it is active and complete, otherwise system time from
    // this model.
    U64 ptpTime(U64 localTime) const;
    // UTC of a local time: ptpTime less the current UTC offset when the
    // time-properties data set says it applies.
    U64 utcTime(U64 localTime) const;

    // Recent-skew queues.
    void recentSkewNumeratorEnq(U64 value);
    U64 recentSkewNumeratorDeq();
    U64 recentSkewNumeratorDel(U32 index);
    // Removes the entry `it` designates and returns its value; 0 for an
    // iterator at its end or over another queue. The iterator keeps the
    // entry until it advances. An iterator that may delete comes from
    // recentSkewNumeratorIterator(): recentSkewNumerator() is read-only.
    U64 recentSkewNumeratorDel(RecentSkewNumeratorQueue::Iterator const& it);
    RecentSkewNumeratorQueue::Iterator recentSkewNumeratorIterator() noexcept;
    void recentSkewNumeratorIs(U32 index, U64 value);
    void recentSkewNumeratorDelAll();
    U64 recentSkewNumeratorFront() const;
    U64 recentSkewNumeratorBack() const;
    void recentSkewDenominatorEnq(U64 value);
    U64 recentSkewDenominatorDeq();
    U64 recentSkewDenominatorDel(U32 index);
    // As for the numerator queue.
    U64 recentSkewDenominatorDel(RecentSkewDenominatorQueue::Iterator const& it);
    RecentSkewDenominatorQueue::Iterator recentSkewDenominatorIterator() noexcept;
    void recentSkewDenominatorIs(U32 index, U64 value);
    void recentSkewDenominatorDelAll();
    U64 recentSkewDenominatorFront() const;
    U64 recentSkewDenominatorBack() const;

    // The library's one trace handle, "Horvane", built on first use.
    static Kel::TraceHandle& _defaultTraceHandle();

protected:
    ~HorvaneSm() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    template <class T>
    friend struct Kel::TypeImpl;
    friend struct ConversionAccess;

    HorvaneSm(Kel::Ptr<Ptp::HwTime const> const& hwTime, Kel::Ptr<Ptp::Status const> const& status,
              Kel::Ptr<Ptp::Config const> const& config);

    // In declaration order; the generic attribute ids follow it.
    Kel::Ptr<KelHwTime> hwTime_;
    Kel::Ptr<Ptp::Status const> status_;
    Kel::Ptr<KelConfig> config_;
    RecentSkewNumeratorQueue recentSkewNumerator_;
    RecentSkewDenominatorQueue recentSkewDenominator_;
    U64 fpgaTime_ = 0;
    U64 systemTime_ = 0;
    U64 formerFpgaTime_ = 0;
    U64 formerSystemTime_ = 0;
    U64 lastSyncLocalTime_ = 0;
    U64 realLastSyncLocalTime_ = 0;
    S64 offsetFromSystemTime_ = 0;
    U64 skewNumerator_ = 1;
    U64 skewDenominator_ = 1;
    double skew_ = 1.0;
    bool initialized_ = false;
    // skew_ prepared for the conversions' scaled product. No attribute of
    // its own: every write of skew_ (skewIs, the generic write, the skew
    // update, a reset, construction) remakes it, and local mode multiplies
    // by it instead of decomposing the double on every call.
    ScaledFactor skewFactor_;
};

// Follows Ptp::HwTime: a new sample pair (258) runs handleFpgaAndSystemTime.
class HorvaneSm::KelHwTime final : public Reactor<HorvaneSm::KelHwTime, Ptp::HwTime, Ptp::HwTime::hwTimeSampleAttrId> {
public:
    using Reactor::Reactor;
    static void react(HorvaneSm& sm);
    ~KelHwTime() override; // in the library, with the class's virtual table
};

// Follows Ptp::Config: a change of `enabled` (301) runs handleSyncFromSystemTime.
class HorvaneSm::KelConfig final : public Reactor<HorvaneSm::KelConfig, Ptp::Config, Ptp::Config::configSyncAttrId> {
public:
    using Reactor::Reactor;
    static void react(HorvaneSm& sm);
    ~KelConfig() override;
};

// Defined in the library (Horvane.cpp): a host calls the library's copy.
extern template class Reactor<HorvaneSm::KelHwTime, Ptp::HwTime, Ptp::HwTime::hwTimeSampleAttrId>;
extern template class Reactor<HorvaneSm::KelConfig, Ptp::Config, Ptp::Config::configSyncAttrId>;

// The exported entry point: what HorvaneSmIs returns.
KEL_EXPORT Kel::Ptr<HorvaneSm> horvaneSmFactory(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                                Kel::Ptr<Ptp::Status const> const& status,
                                                Kel::Ptr<Ptp::Config const> const& config);

// Writes "HorvaneSm", whatever the pointer (null included).
KEL_EXPORT std::ostream& operator<<(std::ostream& os, HorvaneSm* sm);

} // namespace Horvane
