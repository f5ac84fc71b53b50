// The PTP state: which data sets are usable and whether the local-versus-
// master check is on.
#pragma once

#include <Ptp/CurrentDS.h>
#include <Ptp/Record.h>
#include <Ptp/TimePropertiesDS.h>

namespace Ptp {

class KEL_EXPORT Status : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    static constexpr U16 kTypeIndex = 17;

    static Kel::Ptr<Status> StatusIs();

    // With a non-null currentDS, the conversions use the current data set.
    PTP_RECORD_ATTRIBUTE(bool, currentDsActive, 401)
    PTP_RECORD_ATTRIBUTE(Kel::Ptr<CurrentDS>, currentDS, 402)
    PTP_RECORD_ATTRIBUTE(Kel::Ptr<TimePropertiesDS>, timePropertiesDS, 403)
    PTP_RECORD_ATTRIBUTE(bool, discrepancyCheckEnabled, 404)

    Kel::FwkType fwkType() const override;

protected:
    ~Status() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    Status() noexcept = default;

    bool currentDsActive_ = false;
    Kel::Ptr<CurrentDS> currentDS_;
    Kel::Ptr<TimePropertiesDS> timePropertiesDS_;
    bool discrepancyCheckEnabled_ = false;
};

} // namespace Ptp
