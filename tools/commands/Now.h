// `horvane now`: the command-line client of the clock segment that
// `horvane ptp4l --publish` keeps: reads it through libhorvane-client and
// prints the PTP time and UTC interval, the status and the writer's age, once
// or --watch HZ times a second. Exit 0 when the read is synchronized, 1
// otherwise, so that a script can ask whether the host's time is vouched
// for; a watch ends at a stop signal with 128 + its number.
#pragma once

#include "run/Options.h"

#include <horvane/client.h>

#include <string>

namespace HorvaneTool {

// Where `horvane ptp4l --publish` is told to keep the segment by the
// service, and where `horvane now` looks without --publish.
inline constexpr char const* kDefaultSegmentPath = "/run/horvane/clock";

int nowMain(CommandArgs args);

// One read as the command prints it (key=value fields, see --help).
std::string nowLine(horvane_reading const& r);

} // namespace HorvaneTool
