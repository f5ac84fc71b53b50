// The names `horvane ptp4l` prints for what the rules decide (the mode, the
// offset's and the rate's sources) and for ptp4l's identities: one place,
// the same on the line, in the CSV, the summary and the metrics' labels.
// The number formatters are output/Text.h's; the port states' names are
// beside their numbers (ptp4l/ManagementMessages.h).
#pragma once

#include "ptp4l/Rules.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace HorvaneTool::Ptp4l {

// "currentDS", "local", "badData", "noData".
char const* modeName(Mode mode);
// "trend" or "raw".
char const* offsetFilterName(OffsetFilter filter);
// "trend" or "raw"; none for anything else.
std::optional<OffsetFilter> offsetFilterOf(std::string_view name);
// "utc" or "ptp".
char const* systemClockName(SystemClock clock);
// "utc" or "ptp"; none for anything else.
std::optional<SystemClock> systemClockOf(std::string_view name);
// "none", "ptp4l" or "trend".
char const* rateSourceName(RateSource source);
// "001122.fffe.334455", as ptp4l prints a clock identity.
std::string identityText(std::array<U8, 8> const& id);

} // namespace HorvaneTool::Ptp4l
