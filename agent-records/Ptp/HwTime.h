// The latest pair of hardware (FPGA) clock and system clock readings, taken
// at the same moment. Both in nanoseconds, unsigned 64-bit (wraps after
// about 584 years).
#pragma once

#include <Ptp/Record.h>

namespace Ptp {

class KEL_EXPORT HwTime : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    static constexpr U16 kTypeIndex = 23;
    // Raised once per sampleIs, after both times are stored.
    static constexpr Kel::AttributeId hwTimeSampleAttrId = 258;

    static Kel::Ptr<HwTime> HwTimeIs(U64 fpgaTime = 0, U64 systemTime = 0);

    PTP_RECORD_ATTRIBUTE(U64, fpgaTime, 256)
    PTP_RECORD_ATTRIBUTE(U64, systemTime, 257)

    // Stores a new sample pair and raises hwTimeSampleAttrId once for it.
    void sampleIs(U64 fpgaTime, U64 systemTime);

    Kel::FwkType fwkType() const override;

protected:
    ~HwTime() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    HwTime(U64 fpgaTime, U64 systemTime) noexcept : fpgaTime_(fpgaTime), systemTime_(systemTime) {}

    U64 fpgaTime_;
    U64 systemTime_;
};

} // namespace Ptp
