/*
 * Maps the rules' enum values to the fixed words printed for them, and formats a clock identity.
 * The two functions that take a name reverse the matching name functions, which Recording.cpp
 * relies on to write a setting and read it back. Matching is exact and case-sensitive, so "UTC"
 * gives nullopt.
 */
#include "ptp4l/Ptp4lText.h"

#include <cstdio>

namespace HorvaneTool::Ptp4l {

char const* modeName(Mode mode)
{
    switch (mode) {
    case Mode::currentDs:
        return "currentDS";
    case Mode::local:
        return "local";
    case Mode::badData:
        return "badData";
    case Mode::noData:
        return "noData";
    }
    // Reached only by a value that is none of the four enumerators.
    return "?";
}

char const* offsetFilterName(OffsetFilter filter) { return filter == OffsetFilter::trend ? "trend" : "raw"; }

std::optional<OffsetFilter> offsetFilterOf(std::string_view name)
{
    if (name == "trend")
        return OffsetFilter::trend;
    if (name == "raw")
        return OffsetFilter::raw;
    return std::nullopt;
}

char const* systemClockName(SystemClock clock) { return clock == SystemClock::utc ? "utc" : "ptp"; }

std::optional<SystemClock> systemClockOf(std::string_view name)
{
    if (name == "utc")
        return SystemClock::utc;
    if (name == "ptp")
        return SystemClock::ptp;
    return std::nullopt;
}

char const* rateSourceName(RateSource source)
{
    switch (source) {
    case RateSource::none:
        return "none";
    case RateSource::ptp4l:
        return "ptp4l";
    case RateSource::trend:
        return "trend";
    }
    return "?";
}

std::string identityText(std::array<U8, 8> const& id)
{
    // Sixteen hex digits, two dots and the NUL take 19 of the 32 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "%02x%02x%02x.%02x%02x.%02x%02x%02x", id[0], id[1], id[2], id[3], id[4], id[5],
                  id[6], id[7]);
    return text;
}

} // namespace HorvaneTool::Ptp4l
