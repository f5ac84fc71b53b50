// Fixed-width types of the framework and the export macro of its libraries.
#pragma once

#include <cstdint>

// Symbols of the three shared libraries are hidden by default; what a host
// may call is marked with KEL_EXPORT.
#define KEL_EXPORT __attribute__((visibility("default")))

namespace Kel {

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using S16 = std::int16_t;
using S32 = std::int32_t;
using S64 = std::int64_t;

// Nanoseconds in one second: every time of the framework is a count of ns.
inline constexpr U64 kNsPerSecond = 1'000'000'000;

// Id of an attribute of a counted object, as passed to a notifiee's
// onAttribute. Records number their attributes from 256 up; the state
// machine's generic attributes use 0x82 to 0x99.
using AttributeId = U32;

} // namespace Kel
