// What `horvane ptp4l` writes to standard error about two things that recur
// for as long as they last, paced so that a journal (the command under
// systemd, the unit in share/systemd/) gets a few lines a
// minute, not a line per event:
//
// - PTP_TIME_DISCREPANCY, which the library raises on a conversion whose
//   PTP time differs from the system clock's beyond its limit (under
//   software time stamping some hundreds a minute, of which its own rate
//   limit lets about 30 through). The first raise of a run gets a line at
//   once; every later one is counted, and the count goes out at most once a
//   minute: one line with the raises since the line before.
// - An outage, a run of polls that got no answer from ptp4l: a line at its
//   first poll, one at the first answer after it, and in between a reminder
//   at most once a minute (4 polls a second would otherwise write 240). A
//   run of polls whose two replies to one request differ is paced the same
//   way under its own name: ptp4l (or something) answered them.
//
// A rule, apart from every clock and stream: the caller gives each event's
// time (ns of a monotonic clock) and prints the lines it gets back. Tests:
// tests/tool/ptp4l/JournalTest.cpp.
#pragma once

#include <Kel/Types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace HorvaneTool::Ptp4l {

using Kel::S64;
using Kel::U64;

class JournalPacer {
public:
    // Lines about one recurring thing are at least this far apart (ns).
    static constexpr U64 kPeriodNs = 60'000'000'000;

    // A PTP_TIME_DISCREPANCY message that reached the log: its text (kept
    // for the next summary). Raises are counted by discrepanciesIs.
    void discrepancyTextIs(std::string text) { lastText_ = std::move(text); }
    // The library's count of raises so far (it only grows), at `nowNs`.
    std::vector<std::string> discrepanciesIs(U64 nowNs, U64 raisedTotal);
    // Poll `number` (1 for the first) at `nowNs`: answered, or not and why;
    // `repliesDiffer`: not for want of an answer, but because two replies
    // to one request differed.
    std::vector<std::string> pollIs(U64 nowNs, U64 number, bool answered, std::string const& reason,
                                    bool repliesDiffer = false);
    // The end of the run: the raises not yet summarised, an outage still on.
    std::vector<std::string> finish(U64 nowNs);

private:
    std::string discrepancyLine(U64 nowNs) const;

    // PTP_TIME_DISCREPANCY.
    U64 raisedTotal_ = 0;
    U64 pending_ = 0; // raises not yet in a line
    std::optional<U64> lastDiscrepancyLineNs_;
    std::string lastText_;

    // The outage, while one lasts.
    struct Outage {
        U64 firstPoll = 0;
        U64 startNs = 0;
        U64 polls = 0;
        U64 lastLineNs = 0;
        // Why the polls got no answer: each reason once, with its polls, in
        // the order seen (at most kMaxReasons; the rest counted apart).
        std::vector<std::pair<std::string, U64>> reasons;
        U64 otherReasonPolls = 0;
        bool differ = false; // the polls got replies that differ, not no answer
        void reasonIs(std::string const& reason);
        std::string reasonsText() const;
        std::string what() const; // "no answer from ptp4l", "replies that differ"
        std::string endLine(U64 nowNs, U64 number) const;
    };
    static constexpr std::size_t kMaxReasons = 4;
    std::optional<Outage> outage_;
};

} // namespace HorvaneTool::Ptp4l
