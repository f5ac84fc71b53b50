// `horvane ptp4l`: beside a running ptp4l, its current data set and time
// properties fed to the state machine, as an agent would, and the result
// printed per poll. Three parts: the rules (tools/ptp4l/Rules.h, no I/O),
// the poll (here: ask ptp4l or read a recording, read the clocks, apply the
// rules, write the records, convert) and the outputs (tools/ptp4l/Outputs.h:
// line, CSV row, --metrics, plot row, summary counts), each rendered from
// the one poll record.
#pragma once

#include "run/Options.h"

namespace HorvaneTool {

int ptp4lMain(CommandArgs args);

} // namespace HorvaneTool
