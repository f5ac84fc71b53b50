// Wall-clock time as the default sinks print it.
#pragma once

#include <chrono>
#include <string>

namespace Kel::internal {

// "2026-12-22T18:33:32.123456Z" (UTC, microseconds).
std::string utcText(std::chrono::system_clock::time_point t);

} // namespace Kel::internal
