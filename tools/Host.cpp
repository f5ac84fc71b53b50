/*
 * Builds a state machine from a loaded library around shared clock, status and config records, and
 * lets the tool feed and query it. The setters write into the same status record the state machine
 * was given. For the object's lifetime a log sink counts discrepancy records and forwards each
 * record to the caller's callback, if there is one.
 */
#include "Host.h"

#include <Net/NetU16.h>

namespace HorvaneTool {

Host::Host(Library const& library, std::function<void(Kel::LogRecord const&)> onLog)
    : library_(library), hwTime_(Ptp::HwTime::HwTimeIs()), status_(Ptp::Status::StatusIs()),
      config_(Ptp::Config::ConfigIs(true))
{
    // The library built its log handle when it was loaded.
    discrepancyLog_ = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
    // The handle may already carry a count, so this baseline is subtracted in discrepancyRaised: 5
    // here and 8 later reports 3.
    discrepancyRaisedAtStart_ = discrepancyLog_ ? discrepancyLog_->raised() : 0;
    sm_ = library_.smIs(hwTime_, status_, config_);
    // Installed last, so that a constructor that throws leaves no sink
    // pointing at this object.
    Kel::logSinkIs([this, onLog = std::move(onLog)](Kel::LogRecord const& r) {
        if (r.handle == discrepancyLog_)
            ++discrepancyEmitted_;
        if (onLog)
            onLog(r);
    });
}

Host::~Host()
{
    // The state machine goes first: it holds references to the records.
    sm_ = nullptr;
    Kel::logSinkIs(nullptr);
}

void Host::currentDsIs(bool active, CurrentDsValues const& values)
{
    Kel::Ptr<Ptp::CurrentDS> ds = status_->currentDS();
    if (!ds) {
        ds = Ptp::CurrentDS::CurrentDSIs();
        status_->currentDSIs(ds);
    }
    ds->realLastSyncLocalTimeIs(values.realLastSyncLocalTime);
    ds->lastSyncLocalTimeIs(values.lastSyncLocalTime);
    ds->offsetFromHardwareIs(values.offsetFromHardware);
    ds->skewIs(values.skew);
    // The flag is written after the fields, so switching it on never exposes a half-filled
    // dataset.
    if (status_->currentDsActive() != active)
        status_->currentDsActiveIs(active);
}

void Host::timePropertiesIs(bool ptpTimescale, bool currentUtcOffsetValid, U16 currentUtcOffsetS)
{
    Kel::Ptr<Ptp::TimePropertiesDS> tp = status_->timePropertiesDS();
    if (!tp) {
        tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
        status_->timePropertiesDSIs(tp);
    }
    tp->currentUtcOffsetIs(NetU16::fromHost(currentUtcOffsetS));
    tp->currentUtcOffsetValidIs(currentUtcOffsetValid);
    tp->ptpTimescaleIs(ptpTimescale);
}

U64 Host::modelPtpTime(U64 localTime)
{
    // Asks ptpTime with the current dataset marked inactive, then restores the flag only if it was
    // on.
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
    return {sm_->skew(), sm_->realLastSyncLocalTime(), sm_->lastSyncLocalTime(), sm_->offsetFromSystemTime()};
}

U64 Host::discrepancyRaised() const
{
    return discrepancyLog_ ? discrepancyLog_->raised() - discrepancyRaisedAtStart_ : 0;
}

} // namespace HorvaneTool
