// The PTP configuration, as far as the time model follows it.
#pragma once

#include <Ptp/Record.h>

namespace Ptp {

class KEL_EXPORT Config : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    static constexpr U16 kTypeIndex = 14;
    static constexpr Kel::AttributeId configSyncAttrId = 301;

    static Kel::Ptr<Config> ConfigIs(bool enabled = true);

    // false: the next notification resets the time model. Raises 301.
    PTP_RECORD_ATTRIBUTE(bool, enabled, configSyncAttrId)

    Kel::FwkType fwkType() const override;

protected:
    ~Config() override;

private:
    template <class T, class... A>
    friend Kel::Ptr<T> Kel::kelNew(A&&...);
    explicit Config(bool enabled) noexcept : enabled_(enabled) {}

    bool enabled_;
};

} // namespace Ptp
