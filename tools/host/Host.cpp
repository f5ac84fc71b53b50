/*
 * Owns the records that the state machine reads, has the library's factory build the state machine
 * over them, and feeds it by writing those records. The two data sets are made on the first write
 * and linked into the status record, and later writes reuse them. Conversions go through the
 * function pointers held by the library object, which must therefore outlive the host. The log
 * sink points back into the host, so it is installed last and removed in the destructor.
 */
#include "host/Host.h"

#include <Net/NetU16.h>

namespace HorvaneTool {

Host::Host(Library const& library, std::function<void(Kel::LogRecord const&)> onLog)
    : library_(library), hwTime_(Ptp::HwTime::HwTimeIs()), status_(Ptp::Status::StatusIs()),
      config_(Ptp::Config::ConfigIs(true))
{
    // The library built its log handle when it was loaded.
    discrepancyLog_ = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
    // The handle may already have counted raises before this host, so its start value is kept and
    // subtracted later: 7 at the start and 9 now reads as 2.
    discrepancyRaisedAtStart_ = discrepancyLog_ ? discrepancyLog_->raised() : 0;
    sm_ = library_.smIs(hwTime_, status_, config_);
    // Installed last, so that a constructor that throws leaves no sink
    // pointing at this object.
    Kel::logSinkIs([this, onLog = std::move(onLog)](Kel::LogRecord const& r) {
        if (r.handle == discrepancyLog_)
            ++discrepancyEmitted_;
        // Calling an empty std::function would throw, and the callback is optional.
        if (onLog)
            onLog(r);
    });
}

Host::~Host()
{
    // The state machine goes first: it holds references to the records.
    sm_ = nullptr;
    // The sink captures `this`, so it must be gone before the members are destroyed.
    Kel::logSinkIs(nullptr);
}

Kel::Ptr<Ptp::CurrentDS> Host::currentDsRecord()
{
    Kel::Ptr<Ptp::CurrentDS> ds = status_->currentDS();
    if (!ds) {
        ds = Ptp::CurrentDS::CurrentDSIs();
        status_->currentDSIs(ds);
    }
    return ds;
}

Kel::Ptr<Ptp::TimePropertiesDS> Host::timePropertiesRecord()
{
    Kel::Ptr<Ptp::TimePropertiesDS> tp = status_->timePropertiesDS();
    if (!tp) {
        tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
        status_->timePropertiesDSIs(tp);
    }
    return tp;
}

void Host::currentDsIs(bool active, CurrentDsValues const& values)
{
    Kel::Ptr<Ptp::CurrentDS> const ds = currentDsRecord();
    // The values go in before the flag, so switching the set on does not expose the previous
    // sync's figures.
    ds->realLastSyncLocalTimeIs(values.realLastSyncLocalTime);
    ds->lastSyncLocalTimeIs(values.lastSyncLocalTime);
    ds->offsetFromHardwareIs(values.offsetFromHardware);
    ds->skewIs(values.skew);
    // The flag is written only when it changes; a repeated sync with the same state writes just
    // the values.
    if (status_->currentDsActive() != active)
        status_->currentDsActiveIs(active);
}

void Host::currentDsIs(bool active, CurrentDsValues const& values, CurrentDsAgentFields const& agent)
{
    Kel::Ptr<Ptp::CurrentDS> const ds = currentDsRecord();
    ds->skewNumeratorIs(agent.skewNumerator);
    ds->skewDenominatorIs(agent.skewDenominator);
    ds->offsetFromMasterIs(agent.offsetFromMaster);
    ds->meanPathDelayIs(agent.meanPathDelay);
    ds->stepsRemovedIs(agent.stepsRemoved);
    // Last, because this call may set the active flag, and the agent's fields should be in place
    // by then.
    currentDsIs(active, values);
}

void Host::timePropertiesFlagsIs(bool leap59, bool leap61, bool timeTraceable, bool frequencyTraceable,
                                 Kel::U8 timeSource)
{
    Kel::Ptr<Ptp::TimePropertiesDS> const tp = timePropertiesRecord();
    tp->leap59Is(leap59);
    tp->leap61Is(leap61);
    tp->timeTraceableIs(timeTraceable);
    tp->frequencyTraceableIs(frequencyTraceable);
    tp->timeSourceIs(timeSource);
}

void Host::timePropertiesIs(bool ptpTimescale, bool currentUtcOffsetValid, U16 currentUtcOffsetS)
{
    Kel::Ptr<Ptp::TimePropertiesDS> const tp = timePropertiesRecord();
    // The record holds the offset in network byte order, hence the conversion from the host's.
    tp->currentUtcOffsetIs(NetU16::fromHost(currentUtcOffsetS));
    tp->currentUtcOffsetValidIs(currentUtcOffsetValid);
    tp->ptpTimescaleIs(ptpTimescale);
}

U64 Host::modelPtpTime(U64 localTime)
{
    // Remembered so that a set that was inactive beforehand is not switched on afterwards.
    bool const active = status_->currentDsActive();
    if (active)
        status_->currentDsActiveIs(false);
    U64 const t = ptpTime(localTime);
    if (active)
        status_->currentDsActiveIs(true);
    return t;
}

ModelState Host::model() const
{
    // Positional: the order must match ModelState's fields, and swapping the two U64 times would
    // still compile.
    return {sm_->skew(), sm_->realLastSyncLocalTime(), sm_->lastSyncLocalTime(), sm_->offsetFromSystemTime()};
}

U64 Host::discrepancyRaised() const
{
    return discrepancyLog_ ? discrepancyLog_->raised() - discrepancyRaisedAtStart_ : 0;
}

} // namespace HorvaneTool
