// The agent's side of the state machine: the tool owns the five records,
// creates the state machine through the library's factory and drives it by
// writing the records, as the PTP agent does.
#pragma once

#include "host/Library.h"
#include "host/Values.h"

#include <Kel/Log.h>
#include <Ptp/Config.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>
#include <Ptp/TimePropertiesDS.h>

#include <functional>

namespace HorvaneTool {

// Fields of the current data set that the state machine does not read but
// an agent keeps: the skew as a ratio of integers, and the agent's own
// figures (ns).
struct CurrentDsAgentFields {
    U64 skewNumerator = 1;
    U64 skewDenominator = 1;
    S64 offsetFromMaster = 0;
    S64 meanPathDelay = 0;
    U16 stepsRemoved = 0;
};

class Host {
public:
    // `onLog` sees every log message that reaches the host's sink (the
    // runtime's rate limit applies before it); may be empty.
    Host(Library const& library, std::function<void(Kel::LogRecord const&)> onLog = {});
    ~Host();
    Host(Host const&) = delete;
    Host& operator=(Host const&) = delete;

    // A new sample pair in Ptp::HwTime: the state machine takes it at once.
    void sampleIs(U64 fpgaTime, U64 systemTime) { hwTime_->sampleIs(fpgaTime, systemTime); }
    // `enabled` of Ptp::Config; clearing it resets the model.
    void enabledIs(bool enabled) { config_->enabledIs(enabled); }
    // Writes the current data set (made on first use) and its active flag.
    void currentDsIs(bool active, CurrentDsValues const& values);
    // The same, with the fields only an agent reads written first.
    void currentDsIs(bool active, CurrentDsValues const& values, CurrentDsAgentFields const& agent);
    void currentDsActiveIs(bool active) { status_->currentDsActiveIs(active); }
    void discrepancyCheckEnabledIs(bool enabled) { status_->discrepancyCheckEnabledIs(enabled); }
    // Writes the time-properties data set (made on first use).
    void timePropertiesIs(bool ptpTimescale, bool currentUtcOffsetValid, U16 currentUtcOffsetS);
    // The flags the state machine does not read, as the grandmaster sends them.
    void timePropertiesFlagsIs(bool leap59, bool leap61, bool timeTraceable, bool frequencyTraceable,
                               Kel::U8 timeSource);

    U64 ptpTime(U64 localTime) const { return library_.ptpTime(*sm_, localTime); }
    U64 utcTime(U64 localTime) const { return library_.utcTime(*sm_, localTime); }
    // ptpTime from the library's own model: an active current data set is
    // switched off for this one call, as an agent does when it loses sync.
    U64 modelPtpTime(U64 localTime);
    bool currentDsActive() const { return status_->currentDsActive(); }

    ModelState model() const;
    Horvane::HorvaneSm const& sm() const { return *sm_; }
    // The state machine as a plain counted object, for generic access.
    Kel::PtrInterface& object() { return *sm_; }

    // PTP_TIME_DISCREPANCY since this host was made: every raise, and the
    // messages that passed the rate limit and reached the sink.
    U64 discrepancyRaised() const;
    U64 discrepancyEmitted() const { return discrepancyEmitted_; }

private:
    // The records, made and linked to Ptp::Status on first use.
    Kel::Ptr<Ptp::CurrentDS> currentDsRecord();
    Kel::Ptr<Ptp::TimePropertiesDS> timePropertiesRecord();

    Library const& library_;
    Kel::Ptr<Ptp::HwTime> hwTime_;
    Kel::Ptr<Ptp::Status> status_;
    Kel::Ptr<Ptp::Config> config_;
    Kel::Ptr<Horvane::HorvaneSm> sm_;
    Kel::LogHandle const* discrepancyLog_ = nullptr;
    U64 discrepancyRaisedAtStart_ = 0;
    U64 discrepancyEmitted_ = 0;
};

} // namespace HorvaneTool
