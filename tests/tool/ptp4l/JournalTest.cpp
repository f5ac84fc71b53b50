// The journal's pacing (tools/ptp4l/Journal.h) on a fake clock: the
// discrepancy warnings of a steady state and the polls of outages, as a
// service writes them at 4 polls a second.
#include "ptp4l/Journal.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using HorvaneTool::Ptp4l::JournalPacer;
using Kel::U64;

constexpr U64 kPollNs = 250'000'000; // 4 polls a second
constexpr U64 kMinuteNs = JournalPacer::kPeriodNs;

struct Timed {
    U64 atNs;
    std::string text;
};

// The count a summary line names ("raised 446 times", "raised; ..." is one).
U64 countOf(std::string const& line)
{
    std::smatch m;
    if (std::regex_search(line, m, std::regex("raised (\\d+) time")))
        return std::stoull(m[1]);
    return line.find("raised") != std::string::npos ? 1 : 0;
}

// Steady state: every raise is counted once, the first gets a line at once,
// and no two lines are less than a minute apart, whatever the rate.
TEST(JournalPacer, DiscrepanciesAreSummarisedAtMostOnceAMinute)
{
    struct Case {
        char const* name;
        U64 raisesPerPoll; // per poll
        U64 everyPolls;    // a raise on every Nth poll only
        U64 minutes;
    };
    Case const cases[] = {
        {"446 a minute (software time stamping)", 2, 1, 10},
        {"one every 20 s", 1, 80, 10},
        {"one every 90 s", 1, 360, 10},
        {"a burst of 50 a poll", 50, 1, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        JournalPacer pacer;
        std::vector<Timed> lines;
        U64 raised = 0;
        U64 const polls = c.minutes * kMinuteNs / kPollNs;
        U64 now = 0;
        for (U64 k = 1; k <= polls; ++k) {
            now = k * kPollNs;
            if (k % c.everyPolls == 0) {
                raised += c.raisesPerPoll;
                pacer.discrepancyTextIs("Local vs master time discrepancy detected: " + std::to_string(k));
            }
            for (std::string& l : pacer.discrepanciesIs(now, raised))
                lines.push_back({now, std::move(l)});
        }
        for (std::string& l : pacer.finish(now + kPollNs))
            lines.push_back({now + kPollNs, std::move(l)});
        ASSERT_FALSE(lines.empty());
        // The first raise is told at once.
        EXPECT_EQ(lines.front().atNs, c.everyPolls * kPollNs);
        EXPECT_NE(lines.front().text.find("from now on counted"), std::string::npos) << lines.front().text;
        U64 counted = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            counted += countOf(lines[i].text);
            EXPECT_NE(lines[i].text.find("the last logged: Local vs master"), std::string::npos) << lines[i].text;
            if (i > 0 && i + 1 < lines.size()) { // the end of the run may come sooner
                EXPECT_GE(lines[i].atNs - lines[i - 1].atNs, kMinuteNs) << lines[i].text;
            }
        }
        EXPECT_EQ(counted, raised);
        EXPECT_LE(lines.size(), c.minutes + 2);
    }
}

TEST(JournalPacer, NoDiscrepancyNoLine)
{
    JournalPacer pacer;
    for (U64 k = 1; k <= 1000; ++k)
        EXPECT_TRUE(pacer.discrepanciesIs(k * kPollNs, 0).empty());
    EXPECT_TRUE(pacer.finish(1001 * kPollNs).empty());
}

// An outage gets a line at its first poll and one at the answer after it,
// and a reminder at most once a minute in between; polls that were answered
// get none.
TEST(JournalPacer, AnOutageIsToldAtItsStartItsEndAndOnceAMinute)
{
    struct Case {
        char const* name;
        U64 outagePolls;
        std::size_t lines; // start, reminders, end
    };
    Case const cases[] = {
        {"one poll", 1, 2}, {"a 3 s slave restart", 12, 2}, {"59.75 s", 239, 2}, {"61 s", 244, 3}, {"5 min", 1200, 6},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        JournalPacer pacer;
        std::vector<Timed> lines;
        U64 k = 1;
        auto poll = [&](bool answered) {
            for (std::string& l : pacer.pollIs(k * kPollNs, k, answered, "no answer to TIME_STATUS_NP"))
                lines.push_back({k * kPollNs, std::move(l)});
            ++k;
        };
        for (int i = 0; i < 40; ++i)
            poll(true);
        for (U64 i = 0; i < c.outagePolls; ++i)
            poll(false);
        for (int i = 0; i < 40; ++i)
            poll(true);
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front().text, "horvane ptp4l: no answer from ptp4l from poll 41: no answer to TIME_STATUS_NP");
        EXPECT_EQ(lines.front().atNs, 41 * kPollNs);
        EXPECT_EQ(lines.back().atNs, (41 + c.outagePolls) * kPollNs);
        EXPECT_NE(lines.back().text.find("ptp4l answers again at poll " + std::to_string(41 + c.outagePolls) +
                                         ", after " + std::to_string(c.outagePolls) + " poll"),
                  std::string::npos)
            << lines.back().text;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            EXPECT_NE(lines[i].text.find("still no answer from ptp4l"), std::string::npos) << lines[i].text;
            EXPECT_GE(lines[i].atNs - lines[i - 1].atNs, kMinuteNs);
        }
    }
}

TEST(JournalPacer, TheEndOfTheRunClosesAnOutage)
{
    JournalPacer pacer;
    EXPECT_EQ(pacer.pollIs(kPollNs, 1, false, "connection refused").size(), 1u);
    EXPECT_TRUE(pacer.pollIs(2 * kPollNs, 2, false, "connection refused").empty());
    std::vector<std::string> const end = pacer.finish(3 * kPollNs);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0], "horvane ptp4l: the run ends with no answer from ptp4l: 2 polls over 0 s from poll 1: "
                      "connection refused (2 polls)");
    // Every reason of an outage is told at its end, once, with its polls.
    JournalPacer reasons;
    char const* const seen[] = {"no reply", "no reply", "not reading its socket", "refused", "a", "b", "c"};
    for (U64 k = 0; k < std::size(seen); ++k)
        reasons.pollIs((k + 1) * kPollNs, k + 1, false, seen[k]);
    std::vector<std::string> const told = reasons.pollIs(9 * kPollNs, 9, true, "");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(
        told[0].find("after 7 polls without an answer over 2 s (from poll 1): no reply (2 polls); not reading its "
                     "socket (1 poll); refused (1 poll); a (1 poll); other reasons (2 polls)"),
        std::string::npos)
        << told[0];
    // Two outages are two.
    JournalPacer twice;
    EXPECT_EQ(twice.pollIs(kPollNs, 1, false, "a").size(), 1u);
    EXPECT_EQ(twice.pollIs(2 * kPollNs, 2, true, "").size(), 1u);
    EXPECT_EQ(twice.pollIs(3 * kPollNs, 3, false, "b").size(), 1u);
}

// Polls whose replies differ got answers, only none to vouch for: their
// lines name that cause, never "no answer", and count the same polls the
// summary's bad_data and replies_differ do. A change between the two kinds
// closes the one run and opens the other.
TEST(JournalPacer, RepliesThatDifferAreNoOutage)
{
    JournalPacer pacer;
    std::vector<std::string> all;
    for (U64 k = 1; k <= 30; ++k)
        for (std::string& l : pacer.pollIs(k * kPollNs, k, false, "two replies to one request differ", true))
            all.push_back(std::move(l));
    for (std::string& l : pacer.finish(30 * kPollNs))
        all.push_back(std::move(l));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "horvane ptp4l: replies that differ from poll 1: two replies to one request differ");
    EXPECT_EQ(all[1], "horvane ptp4l: the run ends with replies that differ: 30 polls over 7 s from poll 1: "
                      "two replies to one request differ (30 polls)");
    for (std::string const& l : all)
        EXPECT_EQ(l.find("no answer"), std::string::npos) << l;

    // No answer at poll 1 and 2, replies that differ at 3, an answer at 4.
    JournalPacer mixed;
    EXPECT_EQ(mixed.pollIs(kPollNs, 1, false, "no reply").size(), 1u);
    EXPECT_TRUE(mixed.pollIs(2 * kPollNs, 2, false, "no reply").empty());
    std::vector<std::string> const turn =
        mixed.pollIs(3 * kPollNs, 3, false, "two replies to one request differ", true);
    ASSERT_EQ(turn.size(), 2u);
    EXPECT_EQ(turn[0], "horvane ptp4l: ptp4l answers again at poll 3, after 2 polls without an answer over 0 s (from "
                       "poll 1): no reply (2 polls)");
    EXPECT_EQ(turn[1], "horvane ptp4l: replies that differ from poll 3: two replies to one request differ");
    std::vector<std::string> const back = mixed.pollIs(4 * kPollNs, 4, true, "");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], "horvane ptp4l: the replies agree again at poll 4, after 1 poll whose replies differed over 0 s "
                       "(from poll 3): two replies to one request differ (1 poll)");
}

} // namespace
