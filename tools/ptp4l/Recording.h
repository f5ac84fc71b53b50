// A recording of a `horvane ptp4l` run: the settings its rules ran with,
// then for every poll the replies' data as received from ptp4l (or the
// fault of the exchange) and the clock readings. A replay decodes the same
// bytes with the same parsers and runs the same rules, so that it prints
// the run's lines, CSV and metrics again, byte for byte.
//
// A text file, one record a line, fields separated by one space:
//
//   horvane-ptp4l-recording 1
//   run KEY=VALUE ...          the settings (text values in hex)
//   poll MONO LOCAL SYSTEM SPREAD STALE STRAY TS TP PD CD
//   fail MONO LOCAL SYSTEM SPREAD STALE STRAY FAULT ERROR
//
// MONO: ns since the run's start (CLOCK_MONOTONIC); LOCAL, SYSTEM, SPREAD:
// the pair reading (ns); STALE, STRAY: the client's dropped-datagram counts
// so far; TS, TP, PD, CD: the data of TIME_STATUS_NP,
// TIME_PROPERTIES_DATA_SET, PORT_DATA_SET and CURRENT_DATA_SET in hex;
// FAULT: the ReplyFault number; ERROR: the error text in hex.
#pragma once

#include "ptp4l/ManagementMessages.h"
#include "ptp4l/Rules.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool::Ptp4l {

inline constexpr char kRecordingMagic[] = "horvane-ptp4l-recording 1";

// One poll as taken: what a replay needs to run it again.
struct RawPoll {
    U64 monotonicNs = 0;
    U64 localNs = 0;
    U64 systemNs = 0;
    U64 spreadNs = 0;
    U64 staleReplies = 0;
    U64 strayDatagrams = 0;
    bool answered = false;
    std::array<std::vector<U8>, 4> data; // TIME_STATUS_NP, TIME_PROPERTIES_DATA_SET, PORT_DATA_SET, CURRENT_DATA_SET
    ReplyFault fault = ReplyFault::none;
    std::string error;
};

std::string recordLine(RawPoll const& poll);
// The poll of a "poll" or "fail" line; nullopt, with *problem, otherwise.
std::optional<RawPoll> parseRecordLine(std::string_view line, std::string* problem);

// The rules' input of a poll: its data decoded by the client's parsers
// (a data set that does not parse makes the poll a failed one).
PollInput decode(RawPoll const& raw);

// The "run" line: settings as key=value, text values in hex.
std::string runLine(std::map<std::string, std::string> const& settings);
std::optional<std::map<std::string, std::string>> parseRunLine(std::string_view line, std::string* problem);

} // namespace HorvaneTool::Ptp4l
