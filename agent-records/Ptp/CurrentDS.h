// The agent's current data set: its own last-sync anchor, rate and offset
// from the hardware clock. Times in nanoseconds.
#pragma once

#include <Ptp/Record.h>

namespace Ptp {

class KEL_EXPORT CurrentDS : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    static constexpr U16 kTypeIndex = 5;

    static Kel::Ptr<CurrentDS> CurrentDSIs();

    // lastSyncLocalTime minus the master time at the last sync (signed ns).
    PTP_RECORD_ATTRIBUTE(S64, offsetFromHardware, 501)
    // Local time at the last sync (ns).
    PTP_RECORD_ATTRIBUTE(U64, lastSyncLocalTime, 502)
    // Hardware (FPGA) time of the last sync (ns).
    PTP_RECORD_ATTRIBUTE(U64, realLastSyncLocalTime, 503)
    PTP_RECORD_ATTRIBUTE(U64, skewNumerator, 504)
    PTP_RECORD_ATTRIBUTE(U64, skewDenominator, 505)
    // Master rate per local rate (dimensionless, 1.0 when equal).
    PTP_RECORD_ATTRIBUTE(double, skew, 506)
    // Fields the agent keeps for its own use; the state machine does not read them.
    PTP_RECORD_ATTRIBUTE(S64, offsetFromMaster, 507)
    PTP_RECORD_ATTRIBUTE(S64, meanPathDelay, 508)
    PTP_RECORD_ATTRIBUTE(U16, stepsRemoved, 509)

    Kel::FwkType fwkType() const override;

protected:
    ~CurrentDS() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    CurrentDS() noexcept = default;

    S64 offsetFromHardware_ = 0;
    U64 lastSyncLocalTime_ = 0;
    U64 realLastSyncLocalTime_ = 0;
    U64 skewNumerator_ = 1;
    U64 skewDenominator_ = 1;
    double skew_ = 1.0;
    S64 offsetFromMaster_ = 0;
    S64 meanPathDelay_ = 0;
    U16 stepsRemoved_ = 0;
};

} // namespace Ptp
