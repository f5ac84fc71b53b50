// A recording of a `horvane ptp4l` run: the settings its rules ran with,
// then for every poll the replies' data as received from ptp4l (or the
// fault of the exchange) and the clock readings. A replay decodes the same
// bytes with the same parsers and runs the same rules, so that it prints
// the run's lines, CSV and metrics again, byte for byte.
//
// A text file, one record a line, fields separated by one space:
//
//   horvane-ptp4l-recording 1
//   run KEY=VALUE ...          the settings (kSettings; text values in hex)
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
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
    // PARENT_DATA_SET: none in a recording made before the command asked
    // for it (a poll line of 11 fields), or when ptp4l refused it.
    std::optional<std::vector<U8>> parentData;
    ReplyFault fault = ReplyFault::none;
    std::string error;
};

std::string recordLine(RawPoll const& poll);
// The poll of a "poll" or "fail" line; nullopt, with *problem, otherwise.
std::optional<RawPoll> parseRecordLine(std::string_view line, std::string* problem);

// The rules' input of a poll: its data decoded by the client's parsers
// (a data set that does not parse makes the poll a failed one).
PollInput decode(RawPoll const& raw);

// What a run's rules and its source ran with: the settings its recording
// keeps, which a replay runs with in place of the command line's.
struct RunSettings {
    std::string socketPath = "/var/run/ptp4l"; // ptp4l's default uds_address, as pmc and phc2sys use it
    U64 domainNumber = 0;
    U64 transportSpecific = 0;
    std::string clockName; // the hardware clock as the header names it
    bool realtime = true;  // the hardware clock is CLOCK_REALTIME
    double rateHz = 4;
    double maxSyncAgeIntervals = 4;
    double maxOffsetS = 4294967296.0; // 2^32 s
    S64 ptp4lUtcOffsetS = 37;
    double rateWindowS = 60;
    OffsetFilter offset = OffsetFilter::trend;
    SystemClock systemClock = SystemClock::utc; // what the system offsets are measured against
};

// One setting: its key on the "run" line, and for a number the option that
// sets it with its range and unit. The one statement of these ranges: the
// command's options and the reading of a recording both take them from
// kSettings.
struct Setting {
    using Member = std::variant<std::string RunSettings::*, bool RunSettings::*, U64 RunSettings::*, S64 RunSettings::*,
                                double RunSettings::*, OffsetFilter RunSettings::*, SystemClock RunSettings::*>;
    char const* key;
    Member member;
    char const* option = nullptr; // numbers only; the others have options of their own, or none
    double min = 0;               // numbers: the range, both ends allowed (integers exact below 2^53)
    double max = 0;
    char const* unit = ""; // the option's, in its help and messages
};
// In the order a recording is read: a missing or bad setting is reported
// for the first key of this table that has one.
extern std::array<Setting, 12> const kSettings;
// The entry of `key`; it must be one of kSettings'.
Setting const& settingOf(std::string_view key);

// The recording's first two lines (the magic and the "run" line), each
// ending in a newline.
std::string recordingHead(RunSettings const& settings);

// A recording read from `in` (the file `path`): its settings into
// `settings` (a recording made before the offset was a choice carries none:
// `settings.offset` is left as it is), its polls returned. Throws
// UsageError naming the file, the line or the setting, "--replay: " first.
// What reading a recording noticed besides its settings and polls.
struct RecordingNotes {
    // A recording whose last line has no newline was cut short (the run was
    // killed mid-write): where it stopped. Empty: it ends with a whole line.
    std::string cutShort;
    bool offsetRecorded = false; // it carries the offset setting
};
// With `notes`, a cut-short recording gives the whole polls before its last
// line and notes->cutShort says where it stopped; without, it is an error.
std::vector<RawPoll> readRecording(std::istream& in, std::string const& path, RunSettings& settings,
                                   RecordingNotes* notes = nullptr);

} // namespace HorvaneTool::Ptp4l
