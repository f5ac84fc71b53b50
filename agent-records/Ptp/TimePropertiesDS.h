// The agent's time-properties data set (IEEE 1588 field names).
#pragma once

#include <Net/NetU16.h>
#include <Ptp/Record.h>

namespace Ptp {

// Holds the time-properties values as a counted record, made through its factory and read or
// written one attribute at a time. Each setter stores its field and then raises that field's own
// id, even when the value is unchanged. No id covers a group of fields, so a listener woken by one
// write may still see older values in the others.
class KEL_EXPORT TimePropertiesDS : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    static constexpr U16 kTypeIndex = 20;

    static Kel::Ptr<TimePropertiesDS> TimePropertiesDSIs();

    // Seconds between PTP time and UTC, kept in network byte order.
    PTP_RECORD_ATTRIBUTE(NetU16, currentUtcOffset, 601)
    PTP_RECORD_ATTRIBUTE(bool, currentUtcOffsetValid, 602)
    PTP_RECORD_ATTRIBUTE(bool, leap59, 603)
    PTP_RECORD_ATTRIBUTE(bool, leap61, 604)
    PTP_RECORD_ATTRIBUTE(bool, timeTraceable, 605)
    PTP_RECORD_ATTRIBUTE(bool, frequencyTraceable, 606)
    PTP_RECORD_ATTRIBUTE(bool, ptpTimescale, 607)
    PTP_RECORD_ATTRIBUTE(U8, timeSource, 608)

    Kel::FwkType fwkType() const override;

protected:
    ~TimePropertiesDS() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    TimePropertiesDS() noexcept = default;

    NetU16 currentUtcOffset_;
    // A fresh record marks its UTC offset as not valid until a writer sets this.
    bool currentUtcOffsetValid_ = false;
    bool leap59_ = false;
    bool leap61_ = false;
    bool timeTraceable_ = false;
    bool frequencyTraceable_ = false;
    bool ptpTimescale_ = false;
    U8 timeSource_ = 0;
};

} // namespace Ptp
