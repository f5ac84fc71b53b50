// The state machine linked into the test program (not loaded, as the tool
// does): what the tests hand to runPtp4l. Needs libHorvane at link time.
#pragma once

#include "Ptp4lCommand.h"

#include <Ptp/Horvane.h>

#include <memory>
#include <utility>

namespace Horvane::Ptp4l {

class LinkedStateMachine final : public TimeConverter {
public:
    explicit LinkedStateMachine(Kel::Ptr<HorvaneSm> sm) : sm_(std::move(sm)) {}
    U64 ptpTime(U64 localTime) const override { return sm_->ptpTime(localTime); }
    U64 utcTime(U64 localTime) const override { return sm_->utcTime(localTime); }

private:
    Kel::Ptr<HorvaneSm> sm_;
};

inline ConverterFactory linkedStateMachineFactory()
{
    return [](Ptp4lOptions const&, Kel::Ptr<Ptp::HwTime> const& hw, Kel::Ptr<Ptp::Status> const& status,
              Kel::Ptr<Ptp::Config> const& config) -> std::unique_ptr<TimeConverter> {
        Kel::Ptr<HorvaneSm> sm = horvaneSmFactory(hw, status, config);
        if (!sm)
            return nullptr;
        return std::make_unique<LinkedStateMachine>(std::move(sm));
    };
}

} // namespace Horvane::Ptp4l
