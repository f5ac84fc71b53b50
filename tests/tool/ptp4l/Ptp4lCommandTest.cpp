// `horvane ptp4l`: its rules worked by hand (ptp4l's UTC offset and
// correction, the rate from the offset trend), and whole runs of the built
// tool against a fake ptp4l: the mapping, the freshness and state gating,
// bad data, a peer that stops reading, junk, the rate with a known drift,
// the metrics file and the common options.
#include "commands/Ptp4l.h"

#include "ChildProcess.h"
#include "FakePtp4l.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace HorvaneTool::Ptp4l;
using Ptp4lTest::Bytes;
using Ptp4lTest::FakePtp4l;
using Ptp4lTest::TempDir;

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

TimeProperties properties(std::uint16_t offset, bool valid, bool traceable, bool ptpTimescale)
{
    TimeProperties tp;
    tp.currentUtcOffset = NetU16::fromHost(offset);
    tp.currentUtcOffsetValid = valid;
    tp.timeTraceable = traceable;
    tp.ptpTimescale = ptpTimescale;
    return tp;
}

// linuxptp 3.1.1, clock_update_slave: the announced offset replaces the one
// in use when valid and traceable, or when larger.
TEST(Ptp4lRules, UtcOffsetFollowsPtp4lsRule)
{
    struct Step {
        std::uint16_t announced;
        bool valid, traceable;
        int expected;
    } const steps[] = {
        {37, true, false, 37},  // as configured
        {36, true, false, 37},  // smaller, not traceable: kept
        {36, true, true, 36},   // valid and traceable: taken, smaller or not
        {38, false, false, 38}, // larger: taken even when not valid
        {37, false, true, 38},  // traceable but not valid: kept
        {0, false, false, 38},  // a master that sends 0: kept
    };
    Ptp4lUtcOffset offset(37);
    for (auto const& s : steps) {
        SCOPED_TRACE(s.announced);
        offset.timePropertiesIs(properties(s.announced, s.valid, s.traceable, true));
        EXPECT_EQ(offset.seconds(), s.expected);
    }
    Ptp4lUtcOffset configured(35);
    configured.timePropertiesIs(properties(0, false, false, true));
    EXPECT_EQ(configured.seconds(), 35) << "ptp4l's utc_offset setting is the start";
}

TEST(Ptp4lRules, CorrectionOnlyForRealtimeAndThePtpTimescale)
{
    EXPECT_EQ(ptp4lUtcCorrectionNs(true, properties(37, true, false, true), 37), 37 * kSecond);
    EXPECT_EQ(ptp4lUtcCorrectionNs(true, properties(37, false, false, true), 37), 37 * kSecond)
        << "ptp4l corrects with its own offset whether or not the master marks it valid";
    EXPECT_EQ(ptp4lUtcCorrectionNs(false, properties(37, true, false, true), 37), 0) << "a PTP hardware clock";
    EXPECT_EQ(ptp4lUtcCorrectionNs(true, properties(37, true, false, false), 37), 0) << "arbitrary timescale";
}

// A master at +-10 ppm against the local clock, Syncs every 125 ms with
// uniform noise of +-2 us (sigma 1.155 us). Over n = 129 Syncs spanning
// T = 16 s the least-squares slope has sigma = 1.155 us * sqrt(12 / n) / T
// = 0.022 ppm; the bound, 0.15 ppm, is about 7 sigma.
TEST(Ptp4lRules, RateFromTheOffsetTrend)
{
    for (double const ppm : {10.0, -10.0}) {
        SCOPED_TRACE(ppm);
        OffsetTrend trend(16);
        std::uint32_t lcg = 12345;
        std::uint64_t const x0 = 1'800'000'000ull * 1'000'000'000ull;
        EXPECT_FALSE(trend.rate());
        for (int i = 0; i <= 128; ++i) {
            std::uint64_t const x = x0 + static_cast<std::uint64_t>(i) * 125'000'000u;
            lcg = lcg * 1664525u + 1013904223u;
            double const noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 4000;
            // local minus master, master = local * (1 + ppm 1e-6).
            double const offset = -ppm * 1e-6 * static_cast<double>(x - x0) + 5000 + noise;
            trend.syncIs(x, static_cast<std::int64_t>(std::llround(offset)));
            // The same Sync again changes nothing.
            trend.syncIs(x, static_cast<std::int64_t>(std::llround(offset)) + 777);
            if (i == 15) {
                EXPECT_FALSE(trend.rate()) << "under the 2 s span";
            }
        }
        EXPECT_EQ(trend.syncs(), 129u);
        ASSERT_TRUE(trend.rate());
        EXPECT_NEAR((*trend.rate() - 1) * 1e6, ppm, 0.15);
    }
}

// A step of 1 ms in master_offset restarts the window after two Syncs that
// agree; a single Sync 1 ms off is dropped. Noise-free, so the rate is exact
// to rounding.
TEST(Ptp4lRules, TrendSurvivesAStepAndAnOutlier)
{
    OffsetTrend trend(16);
    std::uint64_t const x0 = 1'000'000'000'000ull;
    auto const at = [&](int i, double stepNs) {
        std::uint64_t const x = x0 + static_cast<std::uint64_t>(i) * 100'000'000u;
        trend.syncIs(x, static_cast<std::int64_t>(std::llround(-3e-6 * static_cast<double>(x - x0) + stepNs)));
    };
    for (int i = 0; i < 40; ++i)
        at(i, 0);
    at(40, 1e6); // one outlier
    for (int i = 41; i < 60; ++i)
        at(i, 0);
    ASSERT_TRUE(trend.rate());
    EXPECT_NEAR((*trend.rate() - 1) * 1e6, 3.0, 1e-6);
    EXPECT_EQ(trend.syncs(), 59u) << "the outlier is not in the window";
    for (int i = 60; i < 100; ++i)
        at(i, 1e6); // a step
    ASSERT_TRUE(trend.rate());
    EXPECT_NEAR((*trend.rate() - 1) * 1e6, 3.0, 1e-6);
    EXPECT_EQ(trend.syncs(), 40u) << "the window restarted at the step";
}

// Each way out of the decision, one fact changed from a fresh Sync.
TEST(Ptp4lRules, DecisionTakesTheCurrentDataSetOnlyWhenFreshAndPlausible)
{
    SyncFacts fresh;
    fresh.localNs = 1'800'000'000'000'000'000u;
    fresh.ingressNs = fresh.localNs - 10'000'000; // 10 ms old
    fresh.masterOffsetNs = 37 * kSecond + 500;
    fresh.offsetPtpNs = 500;
    fresh.meanPathDelayNs = 1800;
    fresh.portState = kPortStateSlave;
    fresh.gmPresent = true;
    fresh.syncBoundNs = 250'000'000;
    fresh.correctionNs = 37 * kSecond;
    fresh.correctionSinceNs = fresh.localNs - 1'000'000'000; // a second ago
    S64 const maxOffset = 4'294'967'296 * kSecond;
    struct Row {
        char const* name;
        std::function<void(SyncFacts&)> change;
        Mode mode;
        char const* says;
    } const rows[] = {
        {"fresh", [](SyncFacts&) {}, Mode::currentDs, ""},
        {"ingress ahead of the local clock", [](SyncFacts& f) { f.ingressNs = f.localNs + 1; }, Mode::badData,
         "is ahead of the local clock"},
        {"offset beyond the bound", [&](SyncFacts& f) { f.offsetPtpNs = maxOffset + 1; }, Mode::badData,
         "beyond the --max-offset 4294967296.000000000 s"},
        {"negative offset beyond the bound", [&](SyncFacts& f) { f.offsetPtpNs = -maxOffset - 1; }, Mode::badData,
         "beyond the --max-offset"},
        {"UNCALIBRATED", [](SyncFacts& f) { f.portState = 8; }, Mode::local, "port UNCALIBRATED"},
        {"no grandmaster", [](SyncFacts& f) { f.gmPresent = false; }, Mode::local, "no grandmaster"},
        {"no Sync", [](SyncFacts& f) { f.ingressNs = 0; }, Mode::local, "no Sync since the master changed"},
        {"no offset computed yet",
         [](SyncFacts& f) {
             f.masterOffsetNs = 0;
             f.meanPathDelayNs = 0;
         },
         Mode::local, "ptp4l has no master_offset yet (no path delay measured)"},
        {"an offset of 0 with a path delay", [](SyncFacts& f) { f.masterOffsetNs = 0; }, Mode::currentDs, ""},
        {"at the bound", [](SyncFacts& f) { f.ingressNs = f.localNs - 250'000'000; }, Mode::currentDs, ""},
        {"past the bound", [](SyncFacts& f) { f.ingressNs = f.localNs - 250'000'001; }, Mode::local,
         "last Sync 250.000 ms old, over the 250.000 ms bound"},
        {"Sync before the correction came", [](SyncFacts& f) { f.correctionSinceNs = f.ingressNs; }, Mode::local,
         "waiting for a Sync after ptp4l's UTC correction (37 s)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SyncFacts f = fresh;
        row.change(f);
        Decision const d = decide(f, maxOffset);
        EXPECT_EQ(d.mode, row.mode) << modeName(d.mode) << ": " << d.reason;
        EXPECT_NE(d.reason.find(row.says), std::string::npos) << d.reason;
    }
}

// ---- runs of the built tool ----

struct ToolRun {
    int status = -1; // exit code, or 128 + signal
    std::string out, err;
};

std::string slurp(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the tool with `args` after "ptp4l", output to files in `dir`
// (standard output to `stdoutPath` instead where one is given);
// `whileRunning` runs with the child's pid; the child is killed after 60 s.
ToolRun runTool(TempDir const& dir, std::vector<std::string> const& args,
                std::function<void(pid_t)> const& whileRunning = {}, std::string const& stdoutPath = {})
{
    std::vector<std::string> a{HORVANE_TOOL, "ptp4l"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string const outPath = stdoutPath.empty() ? dir.path() + "/stdout" : stdoutPath;
    std::string const errPath = dir.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int const rc = posix_spawn(&pid, HORVANE_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun r;
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        return r;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (whileRunning)
        whileRunning(pid);
    int const status = Ptp4lTest::waitBounded(pid, deadline);
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.status = 128 + WTERMSIG(status);
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run did not end in 60 s";
    // A given standard output (a device such as /dev/full) is not read back.
    if (stdoutPath.empty())
        r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string const& at(std::size_t row, std::string const& name) const
    {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name)
                return rows[row][i];
        static std::string const none;
        ADD_FAILURE() << "no column " << name;
        return none;
    }
};

Csv readCsv(std::string const& path)
{
    Csv csv;
    std::ifstream in(path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        fields.push_back(field);
        if (first)
            csv.header = fields;
        else
            csv.rows.push_back(fields);
        first = false;
    }
    return csv;
}

std::map<std::string, std::string> summaryOf(std::string const& out)
{
    std::map<std::string, std::string> m;
    auto const at = out.find("summary: ");
    if (at == std::string::npos)
        return m;
    std::istringstream s(out.substr(at + 9, out.find('\n', at) - at - 9));
    std::string kv;
    while (s >> kv)
        m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
}

class Ptp4lRun : public ::testing::Test {
protected:
    TempDir tmp;
    std::string csv() const { return tmp.path() + "/run.csv"; }
};

// A master on the PTP timescale 296 ns behind the local clock (both
// CLOCK_REALTIME here), as software-time-stamping ptp4l reports it: with the
// 37 s it folded into master_offset. The PTP time of local time L is then
// L - 296 exactly (skew 1), and UTC 37 s less, for L rounded to a double.
TEST_F(Ptp4lRun, PtpTimeAndUtcUndoPtp4lsUtcCorrection)
{
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37 * kSecond + 296;
    values.ingressAgeNs = 1'000'000;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "0.2", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    ASSERT_GE(c.rows.size(), 3u);
    // The first poll cannot know what ptp4l's last Sync was corrected
    // with: it waits for a Sync after its own start (the fake's, 1 ms old at
    // each answer, usually comes before it; later ones after it).
    if (c.at(0, "mode") != "currentDS") {
        EXPECT_EQ(c.at(0, "reason").rfind("waiting for a Sync after ptp4l's UTC correction (37 s)", 0), 0u);
    }
    for (std::size_t i = 1; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(c.rows[i].size(), c.header.size());
        EXPECT_EQ(c.at(i, "mode"), "currentDS");
        EXPECT_EQ(c.at(i, "ptp4l_utc_correction_s"), "37");
        std::uint64_t const local = std::stoull(c.at(i, "local_time_ns"));
        EXPECT_EQ(std::stoull(c.at(i, "ptp_time_ns")), local - 296);
        auto const rounded = static_cast<std::uint64_t>(static_cast<double>(local));
        EXPECT_EQ(std::stoull(c.at(i, "utc_time_ns")), rounded - 296 - 37 * static_cast<std::uint64_t>(kSecond));
    }
    EXPECT_NE(r.out.find("mode=currentDS ptpTime="), std::string::npos) << r.out;
}

// A rate from ptp4l (gPTP's cumulativeScaledRateOffset, here 2^30: a rate
// of 1 + 2^-11, 488.28125 ppm) scales the time since the Sync.
TEST_F(Ptp4lRun, Ptp4lsRateScalesTheTimeSinceTheSync)
{
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37 * kSecond + 296;
    values.ingressAgeNs = 5'000'000;
    values.rateOffset = 1 << 30;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    ASSERT_GE(c.rows.size(), 2u);
    for (std::size_t i = 1; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.at(i, "mode"), "currentDS");
        EXPECT_EQ(c.at(i, "rate_source"), "ptp4l");
        EXPECT_EQ(c.at(i, "rate_ppm"), "+488.281");
        std::uint64_t const local = std::stoull(c.at(i, "local_time_ns"));
        std::uint64_t const ingress = std::stoull(c.at(i, "ingress_time_ns"));
        // ingress - (master_offset - 37 s) + (local - ingress) (1 + 2^-11), truncated.
        std::uint64_t const since = local - ingress;
        EXPECT_EQ(std::stoull(c.at(i, "ptp_time_ns")), ingress - 296 + since + since / 2048);
    }
}

// ptp4l takes a master's UTC offset only while it follows one: the 40 s a
// port in MASTER reports (its own settings) never become the offset of the
// correction, and with 37 s announced (not traceable) later, 37 it is.
TEST_F(Ptp4lRun, TheUtcOffsetIsTrackedOnlyWhileFollowingAMaster)
{
    std::int64_t const follow = realtimeNs() + 200'000'000;
    FakePtp4l fake([&](Bytes const& req) {
        Ptp4lTest::Ptp4lValues v;
        v.masterOffset = 37 * kSecond;
        v.ingressAgeNs = 1'000'000;
        bool const master = realtimeNs() < follow;
        v.portState = master ? 6 : 9;
        v.utcOffsetLow = master ? 40 : 37;
        return Ptp4lTest::answer(req, v);
    });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "0.5", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    int following = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.at(i, "ptp4l_utc_correction_s"), "37");
        following += c.at(i, "port_state") == "SLAVE" ? 1 : 0;
    }
    EXPECT_GT(following, 0);
}

// Only SLAVE gives a current-data-set result; a Sync older than 4 sync
// intervals (here 2^-2 s: a 1 s bound) is not used.
TEST_F(Ptp4lRun, StateAndFreshnessGateTheCurrentDataSet)
{
    for (std::uint8_t const state : {std::uint8_t{8}, std::uint8_t{6}}) { // UNCALIBRATED, MASTER
        SCOPED_TRACE(int{state});
        Ptp4lTest::Ptp4lValues values;
        values.masterOffset = 37 * kSecond;
        values.ingressTime = realtimeNs();
        values.portState = state;
        FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
        ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
        ASSERT_EQ(r.status, 0) << r.err;
        Csv const c = readCsv(csv());
        ASSERT_GE(c.rows.size(), 2u);
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.at(i, "mode"), "local");
            EXPECT_EQ(c.at(i, "reason").rfind("port ", 0), 0u) << c.at(i, "reason");
        }
        EXPECT_EQ(summaryOf(r.out)["current_ds"], "0") << r.out;
    }

    // A Sync every poll until 0.3 s into the run, then none: the last one
    // passes the bound 1.3 s in.
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37 * kSecond;
    values.logSyncInterval = -2;
    std::int64_t const freeze = realtimeNs() + 300'000'000;
    std::int64_t lastIngress = 0;
    std::mutex mutex;
    FakePtp4l fake([&](Bytes const& req) {
        std::lock_guard lock(mutex);
        Ptp4lTest::Ptp4lValues v = values;
        if (realtimeNs() < freeze)
            lastIngress = realtimeNs() - 1'000'000;
        v.ingressTime = lastIngress;
        return Ptp4lTest::answer(req, v);
    });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "10", "--duration", "2", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    int fresh = 0, stale = 0;
    for (std::size_t i = 1; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        std::int64_t const age = static_cast<std::int64_t>(std::stoull(c.at(i, "local_time_ns"))) -
                                 static_cast<std::int64_t>(std::stoull(c.at(i, "ingress_time_ns")));
        EXPECT_EQ(c.at(i, "mode"), age <= kSecond ? "currentDS" : "local");
        ++(age <= kSecond ? fresh : stale);
    }
    EXPECT_GT(fresh, 0);
    EXPECT_GT(stale, 0);
    EXPECT_NE(r.out.find("mode: local from poll"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ms bound"), std::string::npos) << r.out;
}

// Data that cannot be true is counted as bad and never converted; the exit
// status says so.
TEST_F(Ptp4lRun, ImplausibleDataIsBadDataNotAReading)
{
    struct Row {
        char const* name;
        std::int64_t masterOffset;
        std::int64_t ingressFromNow;
        char const* says;
    } const rows[] = {
        {"ingress ahead of the local clock", 37 * kSecond, 10 * kSecond, "is ahead of the local clock"},
        {"master_offset INT64_MAX", INT64_MAX, 0, "beyond the --max-offset"},
        {"master_offset INT64_MIN", INT64_MIN, 0, "beyond the --max-offset"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Ptp4lTest::Ptp4lValues values;
        values.masterOffset = row.masterOffset;
        values.ingressTime = realtimeNs() + row.ingressFromNow;
        FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
        ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
        EXPECT_EQ(r.status, 1) << r.err;
        auto summary = summaryOf(r.out);
        EXPECT_EQ(summary["bad_data"], summary["polls"]) << r.out;
        EXPECT_EQ(summary["current_ds"], "0") << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ptpTime="), std::string::npos) << "no conversion printed\n" << r.out;
        Csv const c = readCsv(csv());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.at(i, "mode"), "bad_data");
            EXPECT_EQ(c.at(i, "ptp_time_ns"), "");
        }
    }
}

// ptp4l stops reading its socket after the first polls: the sends find the
// queue full, each poll fails within --timeout-ms, and --duration ends the
// run on time.
TEST_F(Ptp4lRun, APeerThatStopsReadingEndsOnTime)
{
    Ptp4lTest::Ptp4lValues values;
    values.ingressTime = realtimeNs();
    values.masterOffset = 37 * kSecond;
    std::atomic<int> answered{0};
    FakePtp4l fake([&](Bytes const& req) {
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    ToolRun const r =
        runTool(tmp, {"--uds", fake.path(), "--rate", "10", "--duration", "1.5", "--timeout-ms", "200"}, [&](pid_t) {
            while (answered < 8)
                ::usleep(1000);
            fake.stopReading();
            // Fill its queue as a hung ptp4l's fills.
            int const filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, fake.path().c_str(), sizeof addr.sun_path - 1);
            for (int i = 0; i < 100000; ++i)
                if (::sendto(filler, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 1)
                    break;
            ::close(filler);
        });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_NE(summary["failed_polls"], "0") << r.out;
    EXPECT_NE(r.err.find("not reading its socket"), std::string::npos) << r.err;
}

// A burst of junk with every reply costs no poll.
TEST_F(Ptp4lRun, JunkBurstsCostNoPoll)
{
    Ptp4lTest::Ptp4lValues values;
    values.ingressTime = realtimeNs();
    values.masterOffset = 37 * kSecond;
    FakePtp4l fake([&](Bytes const& req) {
        std::vector<Bytes> out(25, Bytes(70, 0x5A));
        for (Bytes const& b : Ptp4lTest::answer(req, values))
            out.push_back(b);
        return out;
    });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_EQ(summary["failed_polls"], "0") << r.out;
    EXPECT_NE(summary["stray_datagrams"], "0") << r.out;
}

// A free-running master at +-10 ppm with +-2 us of noise: ptp4l reports no
// rate (cumulativeScaledRateOffset 0), the tool estimates it. About 150
// Syncs over 3 s at 50 Hz; once the trend has 2 s, sigma of its slope is at
// most 1.155 us * sqrt(12 / 100) / 2 s = 0.2 ppm: 1 ppm is 5 sigma. The
// PTP time then follows the drifting master within the noise (2 us) plus
// rate error times the Sync's age (1 ppm * 1 ms).
TEST_F(Ptp4lRun, RateFromTheTrendAgainstAKnownDrift)
{
    for (double const ppm : {10.0, -10.0}) {
        SCOPED_TRACE(ppm);
        std::int64_t const t0 = realtimeNs();
        std::mutex mutex;
        std::uint32_t lcg = 99;
        std::int64_t ingress = 0, offset = 0;
        FakePtp4l fake([&](Bytes const& req) {
            std::lock_guard lock(mutex);
            if (Ptp4lTest::requestId(req) == 0xC000) {
                ingress = realtimeNs() - 1'000'000;
                lcg = lcg * 1664525u + 1013904223u;
                double const noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 4000;
                offset = 37 * kSecond + std::llround(-ppm * 1e-6 * static_cast<double>(ingress - t0) + noise);
            }
            Ptp4lTest::Ptp4lValues v;
            v.ingressTime = ingress;
            v.masterOffset = offset;
            v.logSyncInterval = -4;
            return Ptp4lTest::answer(req, v);
        });
        ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "3", "--csv", csv()});
        ASSERT_EQ(r.status, 0) << r.err;
        Csv const c = readCsv(csv());
        int trendRows = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.at(i, "rate_source") != "trend")
                continue;
            ++trendRows;
            EXPECT_NEAR(std::stod(c.at(i, "rate_ppm")), ppm, 1.0);
            auto const local = static_cast<std::int64_t>(std::stoull(c.at(i, "local_time_ns")));
            double const truth = static_cast<double>(local) + ppm * 1e-6 * static_cast<double>(local - t0);
            double const ptp = static_cast<double>(std::stoull(c.at(i, "ptp_time_ns")));
            EXPECT_NEAR(ptp - truth, 0, 2100);
        }
        EXPECT_GT(trendRows, 20);
        EXPECT_EQ(c.at(c.rows.size() - 1, "rate_source"), "trend");
        EXPECT_NE(r.out.find("rate=trend,"), std::string::npos);
    }
}

// --metrics parsed by a real parser of the Prometheus text format (Debian's
// python3-prometheus-client). The socket is reached through a link whose
// name holds a double quote, a backslash, a line feed and a space: every sample's uds
// label must give that name back once the parser has undone the escaping.
TEST_F(Ptp4lRun, MetricsFileParsesAsPrometheusText)
{
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37 * kSecond + 296;
    values.ingressAgeNs = 1'000'000;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    std::string const uds = tmp.path() + "/a \"b\\c\nd";
    ASSERT_EQ(::symlink(fake.path().c_str(), uds.c_str()), 0);
    std::string const prom = tmp.path() + "/horvane.prom";
    ToolRun const r =
        runTool(tmp, {"--uds", uds, "--domain", "3", "--rate", "50", "--duration", "0.1", "--metrics", prom});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string const script = tmp.path() + "/parse.py";
    // Keys: the sample's name and its labels other than uds and domain.
    std::ofstream(script) << "import sys\n"
                             "from prometheus_client.parser import text_string_to_metric_families\n"
                             "s = {}\n"
                             "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                             "    for x in f.samples:\n"
                             "        labels = dict(x.labels)\n"
                             "        assert labels.pop('uds') == sys.argv[2], x\n"
                             "        assert labels.pop('domain') == '3', x\n"
                             "        s[(x.name, tuple(sorted(labels.items())))] = x.value\n"
                             "assert s[('horvane_ptp4l_mode', (('mode', 'currentDS'),))] == 1, s\n"
                             "assert s[('horvane_ptp4l_mode', (('mode', 'local'),))] == 0, s\n"
                             "assert s[('horvane_ptp4l_mode', (('mode', 'noData'),))] == 0, s\n"
                             "assert abs(s[('horvane_ptp4l_master_offset_seconds', ())] - 296e-9) < 1e-12, s\n"
                             "assert abs(s[('horvane_ptp4l_system_offset_seconds', ())] - 296e-9) < 1e-7, s\n"
                             "assert s[('horvane_ptp4l_rate_offset_ratio', ())] == 0, s\n"
                             "assert s[('horvane_ptp4l_polls_total', (('mode', 'currentDS'),))] >= 2, s\n"
                             "assert s[('horvane_ptp4l_polls_total', (('mode', 'local'),))] == 1, s\n"
                             "assert s[('horvane_ptp4l_bad_data_total', ())] == 0, s\n"
                             "assert s[('horvane_ptp4l_failed_polls_total', ())] == 0, s\n"
                             "assert s[('horvane_ptp4l_sessions_total', ())] >= 1, s\n"
                             "assert 0 <= s[('horvane_ptp4l_sync_age_seconds', ())] < 5, s\n";
    std::string const command =
        "/usr/bin/python3 " + script + " " + prom + " '" + uds + "' > " + tmp.path() + "/parse.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << slurp(tmp.path() + "/parse.out") << slurp(prom);
    EXPECT_FALSE(std::ifstream(prom + ".tmp")) << "the temporary file is renamed into place";
    // Prometheus' own linter: names, units, types, HELP; silent when clean.
    if (std::system("command -v promtool > /dev/null 2>&1") == 0) {
        std::string const lint = "promtool check metrics < " + prom + " > " + tmp.path() + "/lint.out 2>&1";
        EXPECT_EQ(std::system(lint.c_str()), 0) << slurp(tmp.path() + "/lint.out") << slurp(prom);
        EXPECT_EQ(slurp(tmp.path() + "/lint.out"), "");
    }
}

// The system offset is the clock against the grandmaster's time only when the
// poll used the current data set; on a local poll (here: the port
// UNCALIBRATED) ptpTime is the model of the same clock, and the gauge is left
// out. The mode's gauge says which.
TEST_F(Ptp4lRun, MetricsFileHasTheSystemOffsetOnlyInCurrentDsMode)
{
    struct Row {
        std::uint8_t portState;
        char const* mode;
        bool systemOffset;
    } const rows[] = {{9, "currentDS", true}, {8, "local", false}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.mode);
        Ptp4lTest::Ptp4lValues values;
        values.masterOffset = 37 * kSecond + 296;
        values.ingressAgeNs = 1'000'000;
        values.portState = row.portState;
        FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
        std::string const prom = tmp.path() + "/" + row.mode + ".prom";
        ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--metrics", prom});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string const text = slurp(prom);
        std::string const labels = "{uds=\"" + fake.path() + "\",domain=\"0\"";
        EXPECT_NE(text.find("horvane_ptp4l_mode" + labels + ",mode=\"" + row.mode + "\"} 1\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("horvane_ptp4l_system_offset_seconds") != std::string::npos, row.systemOffset) << text;
    }
}

// The command takes the options every command takes, from the one parser:
// --trace, --csv (with its columns after the common sample columns), a
// number in any form the others accept; --help names every summary key.
TEST_F(Ptp4lRun, CommonOptionsAndHelp)
{
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37 * kSecond;
    values.ingressTime = realtimeNs();
    values.logSyncInterval = 4;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    ToolRun const r =
        runTool(tmp, {"--uds", fake.path(), "--rate", "2e1", "--duration", "0.1", "--trace", "1", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" Horvane 1 /src/Ptp/Horvane:"), std::string::npos) << "the trace reaches stderr";
    Csv const c = readCsv(csv());
    ASSERT_FALSE(c.header.empty());
    EXPECT_EQ(c.header[0], "sample") << "the common sample columns first";
    EXPECT_EQ(c.header.back(), "discrepancy_raised");

    if (std::system("command -v gnuplot > /dev/null 2>&1") == 0) {
        std::string const plot = tmp.path() + "/run.svg";
        ToolRun const p = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "0.2", "--plot", plot});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_NE(slurp(plot).find("<svg"), std::string::npos) << "--plot draws the run";
    }

    ToolRun const help = runTool(tmp, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("default /var/run/ptp4l"), std::string::npos) << help.out;
    for (auto const& [key, value] : summaryOf(r.out))
        EXPECT_NE(help.out.find(key), std::string::npos) << "--help does not explain " << key;
}

// Bad input: exit 2 with one line naming the problem, before any poll.
TEST_F(Ptp4lRun, BadInputExitsTwo)
{
    std::string const missing = tmp.path() + "/no-ptp4l";
    std::string const regular = tmp.path() + "/file";
    std::ofstream(regular) << "x";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::string says;
    } const rows[] = {
        {"unknown option", {"--uds", "/x", "--speed", "3"}, "unknown option '--speed'"},
        {"positional argument", {"--uds", "/x", "extra"}, "unexpected argument 'extra'"},
        {"empty socket path", {"--uds="}, "--uds: needs a socket path"},
        {"socket path too long", {"--uds", "/" + std::string(120, 'p')}, "longer than the 107"},
        {"domain above 255", {"--uds", "/x", "--domain", "256"}, "--domain"},
        {"transportSpecific above 15", {"--uds", "/x", "--transport-specific", "16"}, "--transport-specific"},
        {"zero timeout", {"--uds", "/x", "--timeout-ms", "0"}, "--timeout-ms"},
        {"rate above 100", {"--uds", "/x", "--rate", "100.5"}, "--rate"},
        {"negative duration", {"--uds", "/x", "--duration", "-1"}, "--duration"},
        {"sync age under one interval", {"--uds", "/x", "--max-sync-age", "0.5"}, "--max-sync-age"},
        {"empty metrics name", {"--uds", "/x", "--metrics="}, "--metrics: needs a file name"},
        {"unreachable socket", {"--uds", missing, "--duration", "1"}, "cannot reach ptp4l at " + missing},
        {"missing clock", {"--uds", missing, "--clock", tmp.path() + "/ptp9"}, "--clock: cannot open"},
        {"clock that is a plain file", {"--uds", missing, "--clock", regular}, "is not a PTP hardware clock"},
        {"clock device that is no clock", {"--uds", missing, "--clock", "/dev/null"}, "is not a PTP hardware clock"},
        {"CSV in a missing folder",
         {"--uds", missing, "--csv", tmp.path() + "/no/such/dir.csv"},
         "--csv: cannot write"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const r = runTool(tmp, row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("summary:"), std::string::npos) << r.out;
    }
}

TEST_F(Ptp4lRun, FailedPollsExitOneAndAFirstPollWithoutAnswerTwo)
{
    Ptp4lTest::Ptp4lValues values;
    values.ingressTime = realtimeNs();
    std::atomic<int> answered{0};
    FakePtp4l fake([&](Bytes const& req) {
        // The first poll's four requests, then silence.
        if (answered >= 4)
            return std::vector<Bytes>{};
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "0.2", "--timeout-ms", "20"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("poll 2: no reply from ptp4l at " + fake.path()), std::string::npos) << r.err;

    FakePtp4l silent([](Bytes const&) { return std::vector<Bytes>{}; });
    ToolRun const s = runTool(tmp, {"--uds", silent.path(), "--timeout-ms", "20", "--domain", "5"});
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.err.find("no reply from ptp4l at " + silent.path()), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("--domain 5"), std::string::npos) << s.err;
}

// A summary that cannot be written is a failed run: standard output on
// /dev/full gives exit status 1 and a message, never 0.
TEST_F(Ptp4lRun, LostSummaryIsAFailure)
{
    Ptp4lTest::Ptp4lValues values;
    values.ingressTime = realtimeNs();
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "0.2"}, {}, "/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

// SIGTERM in the middle of a run: the summary still comes and the exit
// status is 128 + 15.
TEST_F(Ptp4lRun, SigtermEndsTheRunWithItsSummary)
{
    Ptp4lTest::Ptp4lValues values;
    values.ingressTime = realtimeNs();
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    ToolRun const r = runTool(tmp, {"--uds", fake.path(), "--rate", "20", "--duration", "30"}, [&](pid_t pid) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slurp(tmp.path() + "/stdout").find("poll=2 ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            ::usleep(10000);
        ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("interrupted by"), std::string::npos) << r.err;
}

} // namespace
