// `horvane ptp4l`: beside a running ptp4l, its current data set and time
// properties fed to the state machine (tools/ptp4l/Ptp4lCommand.h). This
// pair hands the subcommand the library the tool loads.
#pragma once

#include "Options.h"

namespace HorvaneTool {

int ptp4lMain(CommandArgs args);

} // namespace HorvaneTool
