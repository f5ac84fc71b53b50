// What the unload test's host and its plugin share: the plugin's one entry
// point and what it reports. Plain C types only, since the host links none
// of the libraries and includes none of their headers.
#pragma once

#include <cstdint>

namespace UnloadPlugin {

// What a round does besides making a state machine and feeding it samples.
enum Option : unsigned {
    kSinks = 1u << 0,       // log and trace sinks installed for the round (every record reaches them)
    kPool = 1u << 1,        // the slot pool on for the round's objects
    kKeepSinks = 1u << 2,   // the sinks left installed when the round ends
    kLeakObjects = 1u << 3, // the state machine (and with it its reactors and queue entries) never released
};

// What one round saw, for the host to check against its own figures.
struct Round {
    std::uint64_t ptpTime = 0;      // ptpTime(kQueryTime) after the samples
    std::uint64_t logRecords = 0;   // records that reached the log sink
    std::uint64_t traceRecords = 0; // records that reached the trace sink
    bool pooled = false;            // the state machine lay in a slot of the pool
    std::uint64_t liveAfter = 0;    // counted objects alive once the round released its own
};

// The round: kSamples samples, FPGA time kStartFpga + i * kStepFpga and
// system time kStartSystem + i * kStepSystem (i = 1..kSamples), then one
// query halfway to the next sample. By hand: the model's rate is
// kStepSystem / kStepFpga and the query lies kStepFpga / 2 past the last
// sample, so the answer is the last system time plus kStepSystem / 2.
inline constexpr int kSamples = 40;
inline constexpr std::uint64_t kStartFpga = 1000000000;
inline constexpr std::uint64_t kStartSystem = 1700000000000000000;
inline constexpr std::uint64_t kStepFpga = 1000000;
inline constexpr std::uint64_t kStepSystem = 1000010;
inline constexpr std::uint64_t kQueryTime = kStartFpga + kSamples * kStepFpga + kStepFpga / 2;
inline constexpr std::uint64_t kExpectedPtpTime = kStartSystem + kSamples * kStepSystem + kStepSystem / 2;
// With sinks: this many further queries with the agent's current data set
// active, which puts master time ahead of local time, each one raising the
// discrepancy message.
inline constexpr int kDiscrepancyQueries = 3;

// The exported entry point's name and type.
inline constexpr char kRoundSymbol[] = "unloadPluginRound";
using RoundFunction = void (*)(unsigned options, Round* out);

} // namespace UnloadPlugin
