/*
 * Connects the tool's library loading to the ptp4l subcommand, which gets a factory and calls back
 * through the TimeConverter interface. Each object the factory makes owns both a loaded library
 * and the state machine created from it.
 */
#include "Ptp4l.h"

#include "Library.h"

#include <Ptp4lCommand.h>

#include <iostream>
#include <memory>
#include <optional>

namespace HorvaneTool {
namespace {

class LoadedStateMachine final : public Horvane::Ptp4l::TimeConverter {
public:
    LoadedStateMachine(Library library, Kel::Ptr<Ptp::HwTime> const& hw, Kel::Ptr<Ptp::Status> const& status,
                       Kel::Ptr<Ptp::Config> const& config)
        : library_(std::move(library)), sm_(library_.smIs(hw, status, config))
    {
    }
    U64 ptpTime(U64 localTime) const override { return library_.ptpTime(*sm_, localTime); }
    U64 utcTime(U64 localTime) const override { return library_.utcTime(*sm_, localTime); }

private:
    // Must stay declared before sm_: members are built in this order, and sm_ is made from
    // library_. Destruction runs in reverse, so the state machine is released while its library is
    // still held.
    Library library_;
    Kel::Ptr<Horvane::HorvaneSm> sm_;
};

} // namespace

int ptp4lMain(CommandArgs args)
{
    // Library::load throws UsageError naming every path it tried: exit 2.
    auto factory = [](Horvane::Ptp4l::Ptp4lOptions const& options, Kel::Ptr<Ptp::HwTime> const& hw,
                      Kel::Ptr<Ptp::Status> const& status, Kel::Ptr<Ptp::Config> const& config) {
        return std::make_unique<LoadedStateMachine>(Library::load(options.libraryPath), hw, status, config);
    };
    return Horvane::Ptp4l::ptp4lMain(args, factory, std::cout, std::cerr);
}

} // namespace HorvaneTool
