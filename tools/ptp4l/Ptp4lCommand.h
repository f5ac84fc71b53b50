// `horvane ptp4l`: runs beside a real ptp4l, feeds its time status and time
// properties into the agent records, and prints what the state machine makes
// of a fresh hardware-clock reading.
//
// Each poll (at --rate Hz) asks ptp4l over its management socket for
// TIME_STATUS_NP, TIME_PROPERTIES_DATA_SET, PORT_DATA_SET (port 1) and
// CURRENT_DATA_SET, writes them into the records, samples Ptp::HwTime
// (hardware clock against CLOCK_REALTIME), reads the hardware clock once
// more and converts that reading with ptpTime and utcTime.
//
// How ptp4l's TIME_STATUS_NP becomes Ptp::CurrentDS (all ns):
//
//   realLastSyncLocalTime = lastSyncLocalTime = ingress_time
//       the local clock's time stamp of the last Sync; 0 (no sync since the
//       last change of master) leaves the state machine in local mode
//   offsetFromHardware = master_offset
//       local minus master, so the master time at that Sync is
//       ingress_time - master_offset
//   skew = 1 + cumulativeScaledRateOffset / 2^41
//       exact in a double (|cSRO| < 2^31); skewNumerator = 2^41 + cSRO and
//       skewDenominator = 2^41 are the same ratio, for the trace
//   offsetFromMaster, meanPathDelay, stepsRemoved: from CURRENT_DATA_SET
//
// and Ptp::Status: currentDsActive = gmPresent; discrepancyCheckEnabled on.
// Ptp::TimePropertiesDS takes currentUtcOffset (network order, as it came)
// and the flags of TIME_PROPERTIES_DATA_SET.
//
// Under software time stamping ptp4l's local clock is CLOCK_REALTIME; with
// a PTP hardware clock it is that clock (--clock /dev/ptpN).
#pragma once

#include "ManagementMessages.h"

#include <Kel/PtrInterface.h>
#include <Ptp/Config.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Horvane::Ptp4l {

struct Ptp4lOptions {
    std::string socketPath;     // --uds, required
    U8 domainNumber = 0;        // --domain 0..255
    U8 transportSpecific = 0;   // --transport-specific 0..15
    int timeoutMs = 1000;       // --timeout-ms 1..60000, per request
    double durationSeconds = 0; // --duration, 0: until SIGINT or SIGTERM
    double rateHz = 4;          // --rate, polls per second, (0, 100]
    std::string csvPath;        // --csv, empty: none
    std::string clockPath;      // --clock /dev/ptpN, empty: CLOCK_REALTIME
    std::string libraryPath;    // --library, for the host that loads the state machine
};

extern char const kPtp4lUsage[];

// Parses the arguments that follow "ptp4l". On bad input writes one line
// saying what is wrong to `err` and returns nothing; after --help (usage
// written to `out`) returns nothing and sets *helpShown.
std::optional<Ptp4lOptions> parsePtp4lOptions(std::span<char const* const> args, std::ostream& out, std::ostream& err,
                                              bool* helpShown);

// The state machine as the command uses it: made from the three records,
// then asked for conversions. The horvane tool makes one over the library it
// loads (tools/Ptp4l.cpp: `--library` of the options says which); the tests
// one over the library they link. A factory may throw; the exception passes
// through runPtp4l, after the command has cleaned up.
class TimeConverter {
public:
    virtual ~TimeConverter() = default;
    virtual U64 ptpTime(U64 localTime) const = 0;
    virtual U64 utcTime(U64 localTime) const = 0;
};
using ConverterFactory = std::function<std::unique_ptr<TimeConverter>(
    Ptp4lOptions const&, Kel::Ptr<Ptp::HwTime> const&, Kel::Ptr<Ptp::Status> const&, Kel::Ptr<Ptp::Config> const&)>;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPollErrors = 1; // ran, but some polls failed
inline constexpr int kExitBadInput = 2;   // bad options, unusable clock or file, ptp4l unreachable
// Stopped by SIGINT or SIGTERM: 128 + the signal, after the summary.

int runPtp4l(Ptp4lOptions const& options, ConverterFactory const& factory, std::ostream& out, std::ostream& err);

// Parse, then run: what the dispatcher calls with the arguments after "ptp4l".
int ptp4lMain(std::span<char const* const> args, ConverterFactory const& factory, std::ostream& out, std::ostream& err);

// The rate ratio of cumulativeScaledRateOffset: 1 + cSRO / 2^41.
double skewOfRateOffset(S32 cumulativeScaledRateOffset);

} // namespace Horvane::Ptp4l
