// `horvane live`: the state machine against the machine's own clocks, in
// real time. CLOCK_MONOTONIC_RAW (or a PTP hardware clock device) stands in
// for the FPGA clock and CLOCK_REALTIME is the system clock.
#pragma once

#include "run/Options.h"

namespace HorvaneTool {

int liveMain(CommandArgs args);

} // namespace HorvaneTool
