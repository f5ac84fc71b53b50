// The outputs of `horvane ptp4l` rendered from poll records, in process:
// a figure a poll does not know is absent from the line and the metrics and
// an empty cell in the CSV, never a 0. Each case runs a short series of
// polls through the rules and looks at the last one; a control case (a
// current poll with a rate) shows every figure present, so that "absent"
// is not just a renderer that prints nothing.
#include "ptp4l/Outputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTool::Ptp4l;
using HorvaneTool::PlotCurve;
using HorvaneTool::PlotPanel;

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'800'000'000ull * 1'000'000'000ull;
constexpr std::uint8_t kPortStateListening = 4;
constexpr std::uint8_t kPortStateMaster = 6;

// What ptp4l reports on poll k (four polls a Sync) of a slave following a
// master on the PTP timescale, 37 s folded into master_offset.
PollReplies slave(int k)
{
    int const j = k / 4;
    PollReplies r;
    r.timeStatus.ingressTime = static_cast<std::int64_t>(kT0 + static_cast<std::uint64_t>(j) * kS);
    r.timeStatus.masterOffset = 37 * kS + 500 + (j % 3) * 40;
    r.timeStatus.gmPresent = true;
    r.timeStatus.gmIdentity = {1, 2, 3, 0xff, 0xfe, 4, 5, 6};
    r.timeProperties.currentUtcOffset = NetU16::fromHost(37);
    r.timeProperties.currentUtcOffsetValid = true;
    r.timeProperties.ptpTimescale = true;
    r.port.portState = kPortStateSlave;
    r.port.portIdentity.portNumber = 1;
    r.current.meanPathDelay = 1800;
    r.current.stepsRemoved = 1;
    ParentDataSet parent;
    parent.grandmasterClockClass = 6;
    parent.grandmasterIdentity = r.timeStatus.gmIdentity;
    r.parent = parent;
    return r;
}

// The port out of SLAVE, as ptp4l reports it: no Sync, no offset, no delay.
PollReplies notFollowing(std::uint8_t state)
{
    PollReplies r = slave(0);
    r.port.portState = state;
    r.timeStatus.ingressTime = 0;
    r.timeStatus.masterOffset = 0;
    r.timeStatus.gmPresent = state != kPortStateListening;
    r.current.meanPathDelay = 0;
    r.current.stepsRemoved = 0;
    return r;
}

struct Rendered {
    std::map<std::string, std::string> line; // key=value fields
    std::map<std::string, std::string> csv;  // column: cell
    std::string metrics;
    Tally tally;
};

// Runs `polls` polls through the rules (replies(k), none for an unanswered
// poll) and renders the last one, converted as the command converts one
// that writes the records (the system offset 0: the model of CLOCK_REALTIME
// answers itself on a local poll).
Rendered render(int polls, std::function<std::optional<PollReplies>(int k)> const& replies)
{
    Rules rules(RulesOptions{});
    Rendered out;
    PollView v;
    for (int k = 0; k < polls; ++k) {
        PollInput in;
        in.localNs = kT0 + static_cast<std::uint64_t>(k) * 250'000'000u + 10'000'000u;
        in.bracketNs = 40;
        in.replies = replies(k);
        if (!in.replies)
            in.error = "no reply";
        v = PollView{};
        v.number = static_cast<std::uint64_t>(k) + 1;
        v.systemNs = in.localNs;
        v.record = rules.pollIs(in);
        if (v.record.writesRecords()) {
            Conversion c;
            c.ptpTime = in.localNs;
            c.utcTime = in.localNs - 37 * kS;
            c.systemOffsetNs = v.record.mode == Mode::currentDs ? -250 : 0;
            v.conversion = c;
        }
        out.tally.pollIs(v, rules.sessions());
    }
    std::istringstream fields(lineOf(v));
    std::string kv;
    while (fields >> kv)
        if (kv.find('=') != std::string::npos) // the words of a reason have none
            out.line[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    std::vector<std::string> const names = columnNames();
    std::vector<std::string> const cells = cellsOf(v);
    EXPECT_EQ(names.size(), cells.size());
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i)
        out.csv[names[i]] = cells[i];
    out.metrics = metricsOf(v, out.tally, sourceLabels("/var/run/ptp4l", 0));
    return out;
}

bool hasMetric(std::string const& metrics, std::string const& name)
{
    return metrics.find("\n" + name + "{") != std::string::npos || metrics.starts_with(name + "{");
}

TEST(Ptp4lOutputs, AFigureThatIsNotKnownIsAbsentNotZero)
{
    struct Case {
        char const* name;
        int polls;
        std::function<std::optional<PollReplies>(int)> replies;
        std::vector<char const*> lineAbsent; // keys
        std::vector<char const*> csvEmpty;   // columns
        std::vector<char const*> metricsAbsent;
    };
    Case const cases[] = {
        {"a listening port: no Sync, no offset, no delay, no session",
         3,
         [](int) { return notFollowing(kPortStateListening); },
         {"session", "gm", "steps", "master_offset_ns", "path_delay_ns", "sync_age_ms", "system_offset_ns", "bound_ns",
          "ds_offset_ns"},
         {"session", "gm_identity", "steps_removed", "master_offset_ns", "path_delay_ns", "ingress_time_ns",
          "sync_age_ns", "rate_ppm", "cumulative_scaled_rate_offset", "system_offset_ns", "bound_ns",
          "master_offset_ptp_ns"},
         {"horvane_ptp4l_master_offset_seconds", "horvane_ptp4l_system_offset_seconds",
          "horvane_ptp4l_rate_offset_ratio", "horvane_ptp4l_bound_seconds", "horvane_ptp4l_sync_age_seconds",
          "horvane_ptp4l_steps_removed"}},
        {"a MASTER port: the system clock is not compared with anything",
         3,
         [](int) { return notFollowing(kPortStateMaster); },
         {"session", "master_offset_ns", "path_delay_ns", "system_offset_ns"},
         {"session", "master_offset_ns", "path_delay_ns", "ingress_time_ns", "rate_ppm", "system_offset_ns"},
         {"horvane_ptp4l_system_offset_seconds", "horvane_ptp4l_rate_offset_ratio"}},
        {"the first Sync of a session: local, no rate",
         1,
         [](int k) { return slave(k); },
         {"system_offset_ns", "bound_ns"},
         {"rate_ppm", "system_offset_ns", "bound_ns"},
         {"horvane_ptp4l_system_offset_seconds", "horvane_ptp4l_rate_offset_ratio", "horvane_ptp4l_bound_seconds"}},
        {"ptp4l has a Sync but no path delay yet: master_offset 0 is none",
         3,
         [](int k) {
             PollReplies r = slave(k);
             r.timeStatus.masterOffset = 0;
             r.current.meanPathDelay = 0;
             return r;
         },
         {"session", "master_offset_ns", "path_delay_ns", "system_offset_ns"},
         {"session", "master_offset_ns", "path_delay_ns", "system_offset_ns", "rate_ppm"},
         {"horvane_ptp4l_master_offset_seconds", "horvane_ptp4l_system_offset_seconds"}},
        // A re-selection between the two requests: the clock quality would
        // be another grandmaster's than the one named.
        {"PARENT_DATA_SET of another grandmaster than TIME_STATUS_NP's",
         3,
         [](int k) {
             PollReplies r = slave(k);
             r.parent->grandmasterIdentity[7] ^= 1;
             return r;
         },
         {},
         {},
         {"horvane_ptp4l_grandmaster_clock_class", "horvane_ptp4l_grandmaster_clock_accuracy",
          "horvane_ptp4l_grandmaster_offset_scaled_log_variance", "horvane_ptp4l_grandmaster_priority1",
          "horvane_ptp4l_grandmaster_priority2"}},
        // IEEE 1588's codes for a figure not known: clockAccuracy 0xFE
        // "unknown", offsetScaledLogVariance 0xFFFF "not computed". They are
        // no accuracy of 254 nor a variance of 65535: absent.
        {"a grandmaster whose accuracy is unknown and variance not computed",
         3,
         [](int k) {
             PollReplies r = slave(k);
             r.parent->grandmasterClockAccuracy = 0xFE;
             r.parent->grandmasterOffsetScaledLogVariance = 0xFFFF;
             return r;
         },
         {},
         {},
         {"horvane_ptp4l_grandmaster_clock_accuracy", "horvane_ptp4l_grandmaster_offset_scaled_log_variance"}},
        {"an outage after a session: the poll belongs to none",
         40,
         [](int k) { return k < 36 ? std::optional(slave(k)) : std::nullopt; },
         {"session", "master_offset_ns", "system_offset_ns", "rate"},
         {"session", "master_offset_ns", "rate_ppm", "system_offset_ns", "ptp_time_ns"},
         {"horvane_ptp4l_master_offset_seconds", "horvane_ptp4l_system_offset_seconds",
          "horvane_ptp4l_rate_offset_ratio"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rendered const r = render(c.polls, c.replies);
        for (char const* key : c.lineAbsent)
            EXPECT_EQ(r.line.count(key), 0u) << key << "=" << (r.line.count(key) ? r.line.at(key) : "");
        if (r.line.count("rate")) {
            EXPECT_EQ(r.line.at("rate"), "none") << "no rate, and no 0 ppm either";
        }
        for (char const* column : c.csvEmpty)
            EXPECT_EQ(r.csv.at(column), "") << column;
        for (char const* name : c.metricsAbsent)
            EXPECT_FALSE(hasMetric(r.metrics, name)) << name << "\n" << r.metrics;
    }
}

// The control: a current poll with the trend's rate shows every figure the
// cases above leave out.
TEST(Ptp4lOutputs, ACurrentPollShowsEveryFigure)
{
    Rendered const r = render(80, [](int k) { return slave(k); });
    ASSERT_EQ(r.line.at("mode"), "currentDS");
    for (char const* key : {"session", "gm", "master_offset_ns", "path_delay_ns", "sync_age_ms", "system_offset_ns",
                            "bound_ns", "ds_offset_ns"})
        EXPECT_EQ(r.line.count(key), 1u) << key;
    EXPECT_TRUE(r.line.at("rate").starts_with("trend,")) << r.line.at("rate");
    EXPECT_EQ(r.line.at("system_offset_ns"), "-250");
    for (char const* column : {"session", "master_offset_ns", "path_delay_ns", "ingress_time_ns", "sync_age_ns",
                               "rate_ppm", "system_offset_ns", "bound_ns", "master_offset_ptp_ns"})
        EXPECT_NE(r.csv.at(column), "") << column;
    for (char const* name :
         {"horvane_ptp4l_master_offset_seconds", "horvane_ptp4l_system_offset_seconds",
          "horvane_ptp4l_rate_offset_ratio", "horvane_ptp4l_bound_seconds", "horvane_ptp4l_grandmaster_clock_class"})
        EXPECT_TRUE(hasMetric(r.metrics, name)) << name;
    EXPECT_EQ(r.tally.systemOffsets.rms(), 250);
    EXPECT_TRUE(r.tally.masterOffsets.rms().has_value());
    EXPECT_TRUE(r.tally.ratePpm.has_value());
}

// The summary's spreads and rate of a run in which no Sync qualified and no
// poll was current: none of them, and no ratio of them.
TEST(Ptp4lOutputs, ASummaryOfNothingMeasuredHasNoFigures)
{
    Rendered const r = render(6, [](int) { return notFollowing(kPortStateListening); });
    EXPECT_EQ(r.tally.currentDs, 0u);
    EXPECT_FALSE(r.tally.masterOffsets.rms());
    EXPECT_FALSE(r.tally.masterOffsets.max());
    EXPECT_FALSE(r.tally.systemOffsets.rms());
    EXPECT_FALSE(r.tally.systemOffsets.max());
    EXPECT_FALSE(r.tally.ratePpm);
    EXPECT_EQ(rmsRatioText(r.tally.systemOffsets, r.tally.masterOffsets), "n/a");
    EXPECT_EQ(r.tally.lastPortState, "LISTENING");
}

// The --plot rows: every mode a level inside the mode panel's range, an
// outage's polls no value of any curve (a gap, not a line across), the
// bound beside the system offset on current polls, no system offset on
// local ones.
TEST(Ptp4lOutputs, PlotRowsShowModesGapsAndTheBound)
{
    std::vector<PlotPanel> const panels = plotPanels();
    auto const valueOf = [&panels](std::string const& title) {
        for (PlotPanel const& p : panels)
            for (PlotCurve const& c : p.curves)
                if (c.title.find(title) != std::string::npos)
                    return c.value;
        ADD_FAILURE() << "no curve " << title;
        return std::size_t{0};
    };
    std::size_t const system = valueOf("system offset"), plus = valueOf("+bound"), minus = valueOf("-bound"),
                      mode = valueOf("3 currentDS"), session = valueOf("session");
    auto const lastRow = [](int polls, std::function<std::optional<PollReplies>(int)> const& replies) {
        Rules rules(RulesOptions{});
        PollView v;
        for (int k = 0; k < polls; ++k) {
            PollInput in;
            in.localNs = kT0 + static_cast<std::uint64_t>(k) * 250'000'000u + 10'000'000u;
            in.replies = replies(k);
            v.record = rules.pollIs(in);
            v.conversion.reset();
            if (v.record.writesRecords())
                v.conversion = Conversion{in.localNs, in.localNs, -250, 0};
        }
        return plotValuesOf(v);
    };
    auto const current = lastRow(80, [](int k) { return slave(k); });
    ASSERT_TRUE(current[system] && current[plus] && current[minus]);
    EXPECT_EQ(*current[plus], -*current[minus]);
    EXPECT_GT(*current[plus], 0);
    EXPECT_EQ(current[mode], 3.0);
    auto const outage = lastRow(40, [](int k) { return k < 36 ? std::optional(slave(k)) : std::nullopt; });
    for (std::size_t i = 0; i < outage.size(); ++i)
        if (i != mode) {
            EXPECT_FALSE(outage[i]) << "value " << i << " drawn during an outage";
        }
    EXPECT_FALSE(outage[session]);
    EXPECT_EQ(outage[mode], 0.0);
    auto const local = lastRow(1, [](int k) { return slave(k); });
    EXPECT_FALSE(local[system]) << "the model of CLOCK_REALTIME against itself is no offset";
    EXPECT_EQ(local[mode], 2.0);
    // Every level strictly inside the mode panel's range, none on its frame.
    for (PlotPanel const& p : panels)
        if (p.ylabel == "mode") {
            EXPECT_EQ(p.yrange, "[-0.5:3.5]");
        }
}

// A port left UNCALIBRATED (a ptp4l with free_running 1 that is not told
// its synchronization is certain): the hint names the SET that moves it on,
// once per stretch, 10 s into it; a port that reaches SLAVE in time gets
// none.
TEST(Ptp4lOutputs, APortLeftUncalibratedGetsTheHintOnce)
{
    auto const hints = [](int polls, int uncalibratedUntil) {
        UncalibratedHint hint;
        std::vector<int> at;
        for (int k = 0; k < polls; ++k) {
            PollView v;
            v.number = static_cast<std::uint64_t>(k) + 1;
            v.record.answered = true;
            v.record.replies = slave(k);
            if (k < uncalibratedUntil)
                v.record.replies.port.portState = kPortStateUncalibrated;
            // Four polls a second.
            if (std::optional<std::string> const h = hint.pollIs(v, static_cast<std::uint64_t>(k) * 250'000'000u)) {
                EXPECT_NE(h->find("SET SYNCHRONIZATION_UNCERTAIN_NP 0"), std::string::npos) << *h;
                EXPECT_NE(h->find("UNCALIBRATED since poll 1 (10.0 s)"), std::string::npos) << *h;
                at.push_back(k);
            }
        }
        return at;
    };
    EXPECT_EQ(hints(86, 86), std::vector<int>{40}) << "once, 10 s in";
    EXPECT_EQ(hints(86, 20), std::vector<int>{}) << "a servo that locks in 5 s";
}

} // namespace
