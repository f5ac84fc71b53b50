// `horvane ptp4l`: whole runs of the built tool against a fake ptp4l: the
// mapping, the freshness and state gating, bad data, a peer that stops
// reading, junk, the rate with a known drift, adversarial series end to
// end, record and replay, the metrics file and the common options. The
// rules on their own: Ptp4lRulesTest.cpp.

#include "FakePtp4l.h"
#include "TempDir.h"
#include "ToolOutput.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using HorvaneTest::Csv;
using HorvaneTest::readCsv;
using HorvaneTest::readFile;
using HorvaneTest::RunningTool;
using HorvaneTest::RunOptions;
using HorvaneTest::runTool;
using HorvaneTest::summaryOf;
using HorvaneTest::TempDir;
using HorvaneTest::ToolRun;
using Ptp4lTest::Bytes;
using Ptp4lTest::FakePtp4l;
using Ptp4lTest::followingSlave;
using Ptp4lTest::Ptp4lValues;

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// The tool's ptp4l command with `args`.
ToolRun runPtp4l(std::vector<std::string> args, RunOptions const& options = {})
{
    args.insert(args.begin(), "ptp4l");
    return runTool(args, options);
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
    FakePtp4l fake(followingSlave());
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.2", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    ASSERT_GE(c.rows.size(), 3u);
    // The first Sync of a session alone does not show its rate: local.
    EXPECT_EQ(c.at(0, "mode"), "local");
    EXPECT_EQ(c.at(0, "reason"), "one Sync in this session: its rate is not yet checked");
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
    EXPECT_NE(r.out.find(" utc_correction_s=37 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mode=currentDS bound_ns="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(0 s)"), std::string::npos) << "no correction that does not exist is named\n" << r.out;
}

// A rate from ptp4l (gPTP's cumulativeScaledRateOffset, here 2^30: a rate
// of 1 + 2^-11, 488.28125 ppm) scales the time since the Sync.
TEST_F(Ptp4lRun, Ptp4lsRateScalesTheTimeSinceTheSync)
{
    FakePtp4l fake(Ptp4lValues().withMasterOffset(37 * kSecond + 296).withSyncAge(5'000'000).withRateOffset(1 << 30));
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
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
        auto v = Ptp4lValues().withMasterOffset(37 * kSecond).withSyncAge(1'000'000);
        bool const master = realtimeNs() < follow;
        v.portState = master ? 6 : 9;
        v.utcOffsetLow = master ? 40 : 37;
        return Ptp4lTest::answer(req, v);
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "0.5", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    int following = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        if (c.at(i, "port_state") != "SLAVE")
            continue;
        EXPECT_EQ(c.at(i, "ptp4l_utc_correction_s"), "37");
        ++following;
    }
    EXPECT_GT(following, 0);
}

// Only SLAVE gives a current-data-set result; a Sync older than 4 sync
// intervals (here 2^-2 s: a 1 s bound) is not used.
TEST_F(Ptp4lRun, StateAndFreshnessGateTheCurrentDataSet)
{
    for (std::uint8_t const state : {std::uint8_t{8}, std::uint8_t{6}}) { // UNCALIBRATED, MASTER
        SCOPED_TRACE(int{state});
        auto const values =
            Ptp4lValues().withMasterOffset(37 * kSecond).withIngressTime(realtimeNs()).withPortState(state);
        FakePtp4l fake(values);
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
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
    // passes the bound 0.8 s in. The bound is four Sync intervals as
    // measured from the ingress_times (one each 100 ms poll: 2^-3 s, the
    // nearest power of two), not as configured (2^-2 s).
    auto const values = Ptp4lValues().withMasterOffset(37 * kSecond).withLogSyncInterval(-2);
    std::int64_t const freeze = realtimeNs() + 300'000'000;
    std::int64_t lastIngress = 0;
    std::mutex mutex;
    FakePtp4l fake([&](Bytes const& req) {
        std::lock_guard lock(mutex);
        Ptp4lValues v = values;
        if (realtimeNs() < freeze)
            lastIngress = realtimeNs() - 1'000'000;
        v.ingressTime = lastIngress;
        return Ptp4lTest::answer(req, v);
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "10", "--duration", "2", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv const c = readCsv(csv());
    int fresh = 0, stale = 0;
    for (std::size_t i = 1; i < c.rows.size(); ++i) {
        SCOPED_TRACE(i);
        std::int64_t const age = static_cast<std::int64_t>(std::stoull(c.at(i, "local_time_ns"))) -
                                 static_cast<std::int64_t>(std::stoull(c.at(i, "ingress_time_ns")));
        if (i < 5) // the interval is measured from the fourth Sync on
            continue;
        EXPECT_EQ(c.at(i, "mode"), age <= kSecond / 2 ? "currentDS" : "local") << c.at(i, "reason");
        ++(age <= kSecond / 2 ? fresh : stale);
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
        FakePtp4l fake(
            Ptp4lValues().withMasterOffset(row.masterOffset).withIngressTime(realtimeNs() + row.ingressFromNow));
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.3", "--csv", csv()});
        EXPECT_EQ(r.status, 1) << r.err;
        auto summary = summaryOf(r.out);
        // Every answered poll is bad data; on a loaded machine the poll
        // that the end of the run cuts short counts as failed instead.
        EXPECT_GE(std::stoi(summary["bad_data"]), 1) << r.out;
        EXPECT_EQ(std::stoi(summary["bad_data"]) + std::stoi(summary["failed_polls"]), std::stoi(summary["polls"]))
            << r.out;
        EXPECT_EQ(summary["current_ds"], "0") << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ptpTime="), std::string::npos) << "no conversion printed\n" << r.out;
        Csv const c = readCsv(csv());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_TRUE(c.at(i, "mode") == "badData" || c.at(i, "mode") == "noData") << c.at(i, "mode");
            EXPECT_EQ(c.at(i, "ptp_time_ns"), "");
        }
    }
}

// ptp4l stops reading its socket after the first polls: the sends find the
// queue full, each poll fails within --timeout-ms, and --duration ends the
// run on time.
TEST_F(Ptp4lRun, APeerThatStopsReadingEndsOnTime)
{
    auto const values = Ptp4lValues().withIngressTime(realtimeNs()).withMasterOffset(37 * kSecond);
    std::atomic<int> answered{0};
    FakePtp4l fake([&](Bytes const& req) {
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    ToolRun const r =
        runPtp4l({"--uds", fake.path(), "--rate", "10", "--duration", "1.5", "--timeout-ms", "200"},
                 RunOptions().withWhileRunning([&](RunningTool const&) {
                     // Bounded: a tool that stopped before two polls fails
                     // here instead of hanging the test.
                     auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                     while (answered < 2 * Ptp4lTest::kRequestsPerPoll && std::chrono::steady_clock::now() < end)
                         ::usleep(1000);
                     if (answered < 2 * Ptp4lTest::kRequestsPerPoll) {
                         ADD_FAILURE() << "the tool asked " << answered << " questions in 10 s, not two polls'";
                         return;
                     }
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
                 }));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_NE(summary["failed_polls"], "0") << r.out;
    EXPECT_NE(r.err.find("not reading its socket"), std::string::npos) << r.err;
}

// A burst of junk with every reply costs no poll.
TEST_F(Ptp4lRun, JunkBurstsCostNoPoll)
{
    auto const values = Ptp4lValues().withIngressTime(realtimeNs()).withMasterOffset(37 * kSecond);
    FakePtp4l fake([&](Bytes const& req) {
        std::vector<Bytes> out(25, Bytes(70, 0x5A));
        for (Bytes const& b : Ptp4lTest::answer(req, values))
            out.push_back(b);
        return out;
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "0.3"});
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
            return Ptp4lTest::answer(
                req, Ptp4lValues().withIngressTime(ingress).withMasterOffset(offset).withLogSyncInterval(-4));
        });
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "3", "--csv", csv()});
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

// The system offset against the timescale the host's system clock keeps.
// The fake shares CLOCK_REALTIME with the tool and plays ptp4l on a host
// whose system clock is `systemAheadNs` off the timescale it keeps: on a
// UTC host ptp4l corrects master_offset by the 37 s of the UTC offset, so
// it reports systemAheadNs; on a host that keeps PTP time it reports 37 s
// more. The truth, by hand: the offset is systemAheadNs; none where UTC is
// not known.
TEST_F(Ptp4lRun, SystemOffsetIsAgainstTheTimescaleTheHostKeeps)
{
    struct Case {
        char const* name;
        char const* systemClock; // --system-clock, nullptr for the default (utc)
        std::int64_t masterOffset;
        std::uint8_t timeFlags;
        std::optional<std::int64_t> offsetNs; // none: absent from the line and the metrics
        std::uint16_t utcOffset = 37;         // on the wire: an Integer16
    };
    constexpr std::int64_t kMs = 1'000'000;
    Case const cases[] = {
        {"UTC host, in step", nullptr, 296, 0x0C, 296},
        {"UTC host, 1 ms ahead", nullptr, kMs, 0x0C, kMs},
        {"UTC host, 1 ms behind", "utc", -kMs, 0x0C, -kMs},
        {"PTP host", "ptp", 37 * kSecond + 296, 0x0C, 296},
        {"PTP host taken for a UTC host: the UTC offset shows", nullptr, 37 * kSecond + 296, 0x0C, 37 * kSecond + 296},
        {"UTC offset not valid: UTC not known", nullptr, 296, 0x08, std::nullopt},
        {"arbitrary timescale: UTC not known", nullptr, 296, 0x04, std::nullopt},
        {"arbitrary timescale, PTP host", "ptp", 296, 0x00, 296},
        // Traceable, so ptp4l takes the -1 s and -32768 s into master_offset:
        // PTP time is right, and a TAI - UTC below 0 is no UTC (the state
        // machine reads the offset unsigned, 65536 s off).
        {"UTC offset -1 s: UTC not known", nullptr, 296 - kSecond, 0x1C, std::nullopt, 0xFFFF},
        {"UTC offset -32768 s: UTC not known", nullptr, 296 - 32768 * kSecond, 0x1C, std::nullopt, 0x8000},
        {"UTC offset -1 s, PTP host", "ptp", 296 - kSecond, 0x1C, 296, 0xFFFF},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Ptp4lTest::Ptp4lValues values;
        values.masterOffset = c.masterOffset;
        values.timeFlags = c.timeFlags;
        values.withUtcOffset(c.utcOffset);
        values.ingressAgeNs = 1'000'000;
        FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
        std::string const prom = tmp.path() + "/horvane.prom";
        std::vector<std::string> args{"--uds", fake.path(), "--rate", "50",    "--duration",
                                      "0.1",   "--metrics", prom,     "--csv", csv()};
        if (c.systemClock)
            args.insert(args.end(), {"--system-clock", c.systemClock});
        ToolRun const r = runPtp4l(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string const timescale = c.systemClock ? c.systemClock : "utc";
        EXPECT_NE(
            r.out.find("system clock CLOCK_REALTIME keeping " + std::string(timescale == "utc" ? "UTC" : "PTP time")),
            std::string::npos)
            << r.out;
        // The last poll's line: currentDS, with the offset or without it.
        std::string const last = r.out.substr(r.out.rfind("\npoll=") + 1);
        EXPECT_NE(last.find("mode=currentDS"), std::string::npos) << last;
        // UTC below the PTP timescale's is not known: no utcTime anywhere.
        bool const negativeUtc = static_cast<std::int16_t>(c.utcOffset) < 0;
        EXPECT_EQ(last.find(" utcTime="), negativeUtc ? std::string::npos : last.find(" utcTime=")) << last;
        Csv const rows = readCsv(csv());
        ASSERT_FALSE(rows.rows.empty());
        EXPECT_EQ(rows.at(rows.rows.size() - 1, "utc_time_ns").empty(), negativeUtc);
        EXPECT_EQ(rows.at(rows.rows.size() - 1, "current_utc_offset_s"),
                  std::to_string(static_cast<std::int16_t>(c.utcOffset)));
        std::smatch m;
        std::string const metrics = readFile(prom);
        bool const inLine = std::regex_search(last, m, std::regex(" system_offset_ns=(-?\\d+) "));
        bool const inMetrics = metrics.find("horvane_ptp4l_system_offset_seconds{") != std::string::npos;
        if (!c.offsetNs) {
            EXPECT_FALSE(inLine) << last;
            EXPECT_FALSE(inMetrics) << metrics;
            continue;
        }
        ASSERT_TRUE(inLine) << last;
        EXPECT_NEAR(static_cast<double>(std::stoll(m[1])), static_cast<double>(*c.offsetNs), 1000) << last;
        EXPECT_NE(metrics.find("horvane_ptp4l_system_offset_seconds{uds=\"" + fake.path() +
                               "\",domain=\"0\",timescale=\"" + timescale + "\"}"),
                  std::string::npos)
            << metrics;
        EXPECT_EQ(summaryOf(r.out)["system_clock"], timescale) << r.out;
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
    // The usual host: ptp4l steers CLOCK_REALTIME to UTC, so its
    // master_offset (local minus master plus the 37 s it corrects by) is
    // the system clock's 296 ns from UTC, which the system offset shows.
    FakePtp4l fake(followingSlave().withMasterOffset(296));
    std::string const uds = tmp.path() + "/a \"b\\c\nd";
    ASSERT_EQ(::symlink(fake.path().c_str(), uds.c_str()), 0);
    std::string const prom = tmp.path() + "/horvane.prom";
    ToolRun const r = runPtp4l({"--uds", uds, "--domain", "3", "--rate", "50", "--duration", "0.1", "--metrics", prom});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string const script = tmp.path() + "/parse.py";
    // Keys: the sample's name and its labels other than uds and domain.
    std::ofstream(script)
        << "import sys\n"
           "from prometheus_client.parser import text_string_to_metric_families\n"
           "s = {}\n"
           "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
           "    for x in f.samples:\n"
           "        labels = dict(x.labels)\n"
           "        assert labels.pop('uds') == sys.argv[2], x\n"
           "        assert labels.pop('domain') == '3', x\n"
           "        s[(x.name, tuple(sorted(labels.items())))] = x.value\n"
           "def at(name, **extra):\n"
           "    return s[(name, tuple(sorted(extra.items())))]\n"
           "assert at('horvane_ptp4l_mode', mode='currentDS') == 1, s\n"
           "assert at('horvane_ptp4l_mode', mode='local') == 0, s\n"
           "assert at('horvane_ptp4l_mode', mode='badData') == 0, s\n"
           "assert at('horvane_ptp4l_mode', mode='noData') == 0, s\n"
           "assert abs(at('horvane_ptp4l_master_offset_seconds') + 37 - 296e-9) < 1e-12, s\n"
           "assert abs(at('horvane_ptp4l_system_offset_seconds', timescale='utc') - 296e-9) < 1e-6, s\n"
           "assert at('horvane_ptp4l_utc_offset_seconds') == 37, s\n"
           "assert at('horvane_ptp4l_utc_offset_valid') == 1, s\n"
           "assert at('horvane_ptp4l_ptp_timescale') == 1, s\n"
           "assert at('horvane_ptp4l_leap59') == 0 and at('horvane_ptp4l_leap61') == 0, s\n"
           "assert at('horvane_ptp4l_port_state', state='SLAVE') == 1, s\n"
           "assert at('horvane_ptp4l_port_state', state='MASTER') == 0, s\n"
           "assert at('horvane_ptp4l_grandmaster_info', gm_identity='101112.1314.151617') == 1, s\n"
           "assert at('horvane_ptp4l_steps_removed') == 1, s\n"
           "assert at('horvane_ptp4l_grandmaster_clock_class') == 6, s\n"
           "assert at('horvane_ptp4l_grandmaster_clock_accuracy') == 0x21, s\n"
           "assert at('horvane_ptp4l_grandmaster_offset_scaled_log_variance') == 0x4E5D, s\n"
           "assert at('horvane_ptp4l_grandmaster_priority1') == 128, s\n"
           "assert at('horvane_ptp4l_grandmaster_priority2') == 127, s\n"
           "assert abs(at('horvane_ptp4l_path_delay_seconds') - 1800e-9) < 1e-12, s\n"
           "assert 0 < at('horvane_ptp4l_bound_seconds') < 1e-3, s\n"
           "assert ('horvane_ptp4l_rate_offset_ratio', ()) not in s, s  # no rate yet\n"
           "assert at('horvane_ptp4l_polls_total', mode='currentDS') >= 2, s\n"
           "assert at('horvane_ptp4l_polls_total', mode='local') == 1, s\n"
           "assert at('horvane_ptp4l_bad_data_total') == 0, s\n"
           "assert at('horvane_ptp4l_failed_polls_total') == 0, s\n"
           "assert at('horvane_ptp4l_sessions_total') == 1, s\n"
           "assert 0 <= at('horvane_ptp4l_sync_age_seconds') < 5, s\n";
    std::string const command =
        "/usr/bin/python3 " + script + " " + prom + " '" + uds + "' > " + tmp.path() + "/parse.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(tmp.path() + "/parse.out") << readFile(prom);
    EXPECT_FALSE(std::ifstream(prom + ".tmp")) << "the temporary file is renamed into place";
    // Prometheus' own linter: names, units, types, HELP; silent when clean.
    if (std::system("command -v promtool > /dev/null 2>&1") == 0) {
        std::string const lint = "promtool check metrics < " + prom + " > " + tmp.path() + "/lint.out 2>&1";
        EXPECT_EQ(std::system(lint.c_str()), 0) << readFile(tmp.path() + "/lint.out") << readFile(prom);
        EXPECT_EQ(readFile(tmp.path() + "/lint.out"), "");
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
        FakePtp4l fake(followingSlave().withPortState(row.portState));
        std::string const prom = tmp.path() + "/" + row.mode + ".prom";
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--metrics", prom});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string const text = readFile(prom);
        std::string const labels = "{uds=\"" + fake.path() + "\",domain=\"0\"";
        EXPECT_NE(text.find("horvane_ptp4l_mode" + labels + ",mode=\"" + row.mode + "\"} 1\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("horvane_ptp4l_system_offset_seconds") != std::string::npos, row.systemOffset) << text;
    }
}

// The summary line with the key whose figure hangs on the wall clock
// (the library's rate-limited discrepancy log) taken out.
std::string withoutWallClockKeys(std::string text)
{
    auto const at = text.find(" discrepancy_logged=");
    if (at != std::string::npos)
        text.erase(at, text.find(' ', at + 1) - at);
    return text;
}

// Adversarial series end to end, against the fake peer: what ptp4l says
// changes from poll to poll (each its own Sync), and every current row is
// checked against the truth the fake was given.
TEST_F(Ptp4lRun, AdversarialSeriesNeverGiveAWrongCurrentResult)
{
    struct Row {
        char const* name;
        // master_offset (local minus master, less the 37 s) at ns since start.
        std::function<double(std::int64_t sinceNs)> reported;
        bool truthKnown; // the reported offsets are the truth
        char const* mustSay;
    } const rows[] = {
        {"a 1 ms step after 1 s", [](std::int64_t t) { return t < kSecond ? 500.0 : 1'000'500.0; }, true,
         "master_offset stepped"},
        {"master_offset growing 1.5 ns per ns", [](std::int64_t t) { return 1.5 * static_cast<double>(t); }, false,
         "off the trend"},
        {"one 1 ms outlier", [](std::int64_t t) { return t / 100'000'000 == 10 ? 1'000'500.0 : 500.0; }, true,
         "off the trend"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::int64_t const t0 = realtimeNs();
        std::mutex mutex;
        std::int64_t ingress = 0, offset = 0;
        FakePtp4l fake([&](Bytes const& req) {
            std::lock_guard lock(mutex);
            if (Ptp4lTest::requestId(req) == 0xC000) {
                ingress = realtimeNs() - 1'000'000;
                offset = 37 * kSecond + std::llround(row.reported(ingress - t0));
            }
            return Ptp4lTest::answer(
                req, Ptp4lValues().withIngressTime(ingress).withMasterOffset(offset).withLogSyncInterval(-4));
        });
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "2", "--csv", csv()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(row.mustSay), std::string::npos) << r.out;
        Csv const c = readCsv(csv());
        int current = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.at(i, "mode") != "currentDS")
                continue;
            ++current;
            EXPECT_TRUE(row.truthKnown) << "current where ptp4l reports a rate no clock has";
            auto const local = static_cast<std::int64_t>(std::stoull(c.at(i, "local_time_ns")));
            auto const ptp = static_cast<std::int64_t>(std::stoull(c.at(i, "ptp_time_ns")));
            double const truth = static_cast<double>(local) - row.reported(local - t0);
            // The fake's offset holds from its Sync on: the truth at the
            // Sync, which is 1 ms before the answer.
            double const atSync =
                static_cast<double>(local) - row.reported(std::stoll(c.at(i, "ingress_time_ns")) - t0);
            double const error =
                std::min(std::fabs(static_cast<double>(ptp) - truth), std::fabs(static_cast<double>(ptp) - atSync));
            EXPECT_LE(error, std::stod(c.at(i, "bound_ns"))) << c.at(i, "reason");
        }
        EXPECT_EQ(current > 0, row.truthKnown);
    }
}

// Claims that disagree with what was observed, served by the fake peer as a
// broken or hostile grandmaster would make ptp4l report them: every
// currentDS row is checked against the truth derived beside each row (the
// offset ptp4l's rule gives, local minus master in PTP time), and each
// disagreement is said with its message and counted in the summary.
TEST_F(Ptp4lRun, ClaimsThatDisagreeWithTheObservationsAreNeverCurrent)
{
    constexpr std::uint8_t kValidPtp = 0x0C, kLeap61 = 0x01;
    struct Serve {
        std::int64_t ingress = 0;
        std::int64_t masterOffset = 0;
        std::uint8_t timeFlags = kValidPtp;
        std::int8_t logSyncInterval = -4;
        int copies = 1;                   // replies to TIME_STATUS_NP
        std::int64_t firstCopyOffset = 0; // added to the first of them
    };
    struct Row {
        char const* name;
        // What the peer serves at `now` (ns since the start); `k` counts
        // the TIME_STATUS_NP requests.
        std::function<Serve(std::int64_t now, int k)> serve;
        // The true offset (local minus master, PTP time) of a row's Sync at
        // its ingress time (ns since the start); none: no row may be current.
        std::function<std::optional<double>(std::int64_t sync)> truth;
        char const* says;    // in the output or the CSV's reasons
        char const* counted; // the summary's count that must be above 0
        double seconds = 2;
    } const rows[] = {
        // ptp4l moves its correction for a leap only at the flagged UTC
        // midnight: a whole-second step elsewhere is the clocks'.
        {"leap61 flagged and master_offset stepped by 1 s away from midnight",
         [](std::int64_t now, int) {
             std::int64_t const sync = now - 1'000'000;
             return Serve{sync, (sync < kSecond ? 37 : 38) * kSecond + 500, kValidPtp | kLeap61};
         },
         [](std::int64_t sync) { return std::optional<double>(sync < kSecond ? 500.0 : 1e9 + 500); },
         "master_offset stepped", ""},
        // 2^61 ns (73 years) inside --max-offset, more than the time since
        // 1970: PTP time would be negative.
        {"master_offset past the local clock's time since 1970",
         [](std::int64_t now, int) {
             return Serve{now - 1'000'000, 37 * kSecond + (std::int64_t{1} << 61)};
         },
         [](std::int64_t) { return std::optional<double>(); }, "PTP time would be before 1970",
         "ptp_time_out_of_range"},
        // ptp4l corrects each Sync by the flag of the last Announce; the
        // flag flips every 170 ms and the Sync is 40 ms old, so a poll
        // often reports the next one. 170 ms is no multiple of the 50 ms
        // poll: the polls walk through the flip's phase in 10 ms steps and
        // 4 of every 17 fall between a flip and the next Sync, whatever the
        // tool's start phase (at a period of 150 ms a start 47 ms after the
        // second locked every poll onto an agreeing answer).
        {"the PTP timescale flipping every 170 ms",
         [](std::int64_t now, int) {
             std::int64_t const sync = now - 40'000'000;
             bool const ptpAtSync = (sync / 170'000'000) % 2 == 0, ptpNow = (now / 170'000'000) % 2 == 0;
             return Serve{sync, (ptpAtSync ? 37 * kSecond : 0) + 500,
                          static_cast<std::uint8_t>(ptpNow ? kValidPtp : 0x04)};
         },
         [](std::int64_t) { return std::optional<double>(500.0); },
         "time properties changed since the Sync was corrected", "time_properties_changed"},
        // One Sync, two answers: neither can be vouched for.
        {"the same Sync served again with another master_offset",
         [sync = std::int64_t{0}](std::int64_t now, int k) mutable {
             if (k % 2 == 0)
                 sync = now - 1'000'000;
             return Serve{sync, 37 * kSecond + 500 + (k % 2) * 5'000'000};
         },
         [](std::int64_t) { return std::optional<double>(); }, "served again with another master_offset",
         "replies_differ"},
        // 1000 datagrams answer one request, the first +5 ms: the truth is
        // the 999's 500 ns, and the poll is bad data.
        {"a thousand replies to one request, the first 5 ms off",
         [](std::int64_t now, int) {
             Serve s{now - 1'000'000, 37 * kSecond + 500};
             s.copies = 1000;
             s.firstCopyOffset = 5'000'000;
             return s;
         },
         [](std::int64_t) { return std::optional<double>(500.0); }, "two replies to one request differ",
         "replies_differ"},
        // logSyncInterval 3 (8 s) claimed, Syncs every 125 ms that stop at
        // 1 s: the Sync is stale 4 x 125 ms after the last.
        {"8 s claimed, Syncs every 125 ms that stop",
         [](std::int64_t now, int) {
             std::int64_t const sync = std::min(now, kSecond) / 125'000'000 * 125'000'000;
             Serve s{sync, 37 * kSecond + 500};
             s.logSyncInterval = 3;
             return s;
         },
         [](std::int64_t) { return std::optional<double>(500.0); },
         "the grandmaster sends a Sync every 125 ms; the port is configured for 8 s", "sync_interval_differs"},
        // 62.5 ms claimed, Syncs every 250 ms: fresh for 1 s, current.
        {"62.5 ms claimed, Syncs every 250 ms",
         [](std::int64_t now, int) {
             return Serve{now / 250'000'000 * 250'000'000, 37 * kSecond + 500};
         },
         [](std::int64_t) { return std::optional<double>(500.0); },
         "the grandmaster sends a Sync every 250 ms; the port is configured for 62.5 ms", "sync_interval_differs", 3},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // The leap row's step is the clocks' only away from a UTC midnight,
        // where ptp4l would apply a flagged leap; a run that would come
        // within 90 s of one (either reading of CLOCK_REALTIME, UTC or PTP)
        // waits until it has passed.
        constexpr std::int64_t kDay = 86'400 * kSecond, kNearMidnight = 90 * kSecond;
        while ((realtimeNs() + kNearMidnight) % kDay < 2 * kNearMidnight)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        // The world's time from the start, on the same CLOCK_REALTIME.
        std::int64_t const t0 = realtimeNs() / kSecond * kSecond + kSecond;
        while (realtimeNs() < t0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::mutex mutex;
        int k = 0;
        Serve now;
        FakePtp4l fake([&](Bytes const& req) {
            std::lock_guard lock(mutex);
            if (Ptp4lTest::requestId(req) == 0xC000)
                now = row.serve(realtimeNs() - t0, k++);
            Ptp4lTest::Ptp4lValues v;
            v.ingressTime = now.ingress + t0;
            v.masterOffset = now.masterOffset;
            v.timeFlags = now.timeFlags;
            v.logSyncInterval = now.logSyncInterval;
            std::vector<Bytes> out = Ptp4lTest::answer(req, v);
            if (Ptp4lTest::requestId(req) == 0xC000 && now.copies > 1) {
                out.clear();
                for (int i = 0; i < now.copies; ++i)
                    out.push_back(Ptp4lTest::responseTo(
                        req, Ptp4lTest::timeStatusData(v.masterOffset + (i == 0 ? now.firstCopyOffset : 0),
                                                       v.ingressTime, 0, true)));
            }
            return out;
        });
        std::string const duration = std::to_string(row.seconds);
        ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", duration, "--csv", csv()});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
        Csv const c = readCsv(csv());
        std::string reasons;
        int current = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE(i);
            reasons += c.at(i, "reason") + "\n";
            if (c.at(i, "mode") != "currentDS")
                continue;
            ++current;
            std::int64_t const sync = std::stoll(c.at(i, "ingress_time_ns")) - t0;
            std::optional<double> const truth = row.truth(sync);
            if (!truth) {
                ADD_FAILURE() << "current where no PTP time can be vouched for: " << c.at(i, "reason");
                continue;
            }
            auto const local = static_cast<std::int64_t>(std::stoull(c.at(i, "local_time_ns")));
            auto const ptp = static_cast<std::int64_t>(std::stoull(c.at(i, "ptp_time_ns")));
            EXPECT_LE(std::fabs(static_cast<double>(ptp) - (static_cast<double>(local) - *truth)),
                      std::stod(c.at(i, "bound_ns")));
            // No Sync older than four intervals as measured (125 or 250 ms,
            // or the 62.5 ms configured where every poll sees a new one).
            EXPECT_LE(local - std::stoll(c.at(i, "ingress_time_ns")), kSecond);
        }
        std::string const all = r.out + r.err + reasons;
        EXPECT_NE(all.find(row.says), std::string::npos) << all;
        if (*row.counted) {
            EXPECT_NE(summaryOf(r.out)[row.counted], "0") << r.out;
        }
        if (std::string(row.name).find("leap61") != std::string::npos) {
            EXPECT_EQ(r.out.find("utc_correction_s=38"), std::string::npos) << "a leap taken at no midnight";
        }
        if (std::string(row.name).find("62.5 ms claimed") != std::string::npos) {
            // Recovery once measured: 3 of 4 polls current over the last 1.5 s.
            int late = 0, lateCurrent = 0;
            for (std::size_t i = 0; i < c.rows.size(); ++i)
                if (std::stoll(c.at(i, "local_time_ns")) - t0 >= static_cast<std::int64_t>(1.5e9)) {
                    ++late;
                    lateCurrent += c.at(i, "mode") == "currentDS" ? 1 : 0;
                }
            EXPECT_GE(4 * lateCurrent, 3 * late) << lateCurrent << " of " << late;
        }
        if (std::string(row.name).find("stop") != std::string::npos) {
            // The Syncs stopped at 1 s: nothing current past 1.5 s.
            for (std::size_t i = 0; i < c.rows.size(); ++i)
                if (std::stoll(c.at(i, "local_time_ns")) - t0 > static_cast<std::int64_t>(1.5e9)) {
                    EXPECT_NE(c.at(i, "mode"), "currentDS") << i;
                }
        }
    }
}

// A recorded run replays to the same lines, CSV and metrics, byte for byte
// (the library's rate-limited log aside), with no socket.
TEST_F(Ptp4lRun, ARecordingReplaysToTheSameOutputs)
{
    std::int64_t const t0 = realtimeNs();
    std::mutex mutex;
    std::int64_t ingress = 0, offset = 0;
    int polls = 0;
    FakePtp4l fake([&](Bytes const& req) {
        std::lock_guard lock(mutex);
        if (Ptp4lTest::requestId(req) == 0xC000) {
            ++polls;
            ingress = realtimeNs() - 1'000'000;
            offset = 37 * kSecond + 300 + (ingress - t0) / 100'000 + (polls % 7) * 150;
        }
        auto v = Ptp4lValues().withIngressTime(ingress).withMasterOffset(offset).withLogSyncInterval(-4);
        // A few polls unanswered, one in UNCALIBRATED.
        if (polls == 9)
            return std::vector<Bytes>{};
        if (polls == 14)
            v.portState = 8;
        return Ptp4lTest::answer(req, v);
    });
    std::string const record = tmp.path() + "/run.rec";
    std::string const prom = tmp.path() + "/live.prom";
    ToolRun const live = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "1.5", "--timeout-ms", "30",
                                   "--csv", csv(), "--metrics", prom, "--record", record});
    ASSERT_EQ(live.status, 1) << live.err; // one poll failed
    std::string const liveCsv = readFile(csv());
    std::string const liveProm = readFile(prom);

    std::string const replayCsv = tmp.path() + "/replay.csv";
    std::string const replayProm = tmp.path() + "/replay.prom";
    ToolRun const replay = runPtp4l({"--replay", record, "--csv", replayCsv, "--metrics", replayProm});
    EXPECT_EQ(replay.status, 1) << replay.err;
    EXPECT_EQ(withoutWallClockKeys(replay.out), withoutWallClockKeys(live.out));
    EXPECT_EQ(readFile(replayCsv), liveCsv);
    EXPECT_EQ(readFile(replayProm), liveProm);
    EXPECT_NE(live.out.find("session=2"), std::string::npos) << live.out;

    // A file that is no recording is bad input.
    std::string const junk = tmp.path() + "/junk.rec";
    std::ofstream(junk) << "poll 1 2 3\n";
    ToolRun const bad = runPtp4l({"--replay", junk});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("is not a recording"), std::string::npos) << bad.err;
}

// The poll lines ("poll=...") of a run's standard output, in order.
std::vector<std::string> pollLines(std::string const& out)
{
    std::vector<std::string> polls;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("poll="))
            polls.push_back(line);
    return polls;
}

// A recording survives the process: a run killed with SIGKILL mid-run
// leaves it in place under its own name, and it replays to the run's own
// lines up to the last whole poll. A recording whose last line was cut
// short plays every whole poll before it and says where it stopped.
TEST_F(Ptp4lRun, ARecordingSurvivesAKill)
{
    std::mutex mutex;
    int polls = 0;
    FakePtp4l fake([&](Bytes const& req) {
        std::lock_guard lock(mutex);
        if (Ptp4lTest::requestId(req) == 0xC000)
            ++polls;
        return Ptp4lTest::answer(req, Ptp4lValues()
                                          .withMasterOffset(37 * kSecond + 300 + (polls % 5) * 40)
                                          .withSyncAge(2'000'000)
                                          .withLogSyncInterval(-4));
    });
    std::string const record = tmp.path() + "/run.rec";
    std::string const out = tmp.path() + "/live.out";
    ToolRun const live =
        runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "30", "--record", record},
                 RunOptions().withStdout(out).withWhileRunning([&](RunningTool const& tool) {
                     // Killed once it has printed some polls (10 s at most).
                     auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                     while (std::chrono::steady_clock::now() < until && pollLines(readFile(out)).size() < 15)
                         ::usleep(20'000);
                     ::kill(tool.pid(), SIGKILL);
                 }));
    ASSERT_EQ(live.status, 128 + SIGKILL) << live.err;
    std::vector<std::string> const livePolls = pollLines(readFile(out));
    ASSERT_GE(livePolls.size(), 15u);
    // In place under its name; no temporary file beside it.
    for (auto const& entry : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".run.rec")) << entry.path();

    ToolRun const replay = runPtp4l({"--replay", record});
    EXPECT_TRUE(replay.status == 0 || replay.status == 1) << replay.err;
    std::vector<std::string> const replayed = pollLines(replay.out);
    // The recording holds every poll the run printed, and at most the one
    // it was taking when it was killed besides.
    ASSERT_GE(replayed.size(), livePolls.size()) << replay.err;
    EXPECT_LE(replayed.size(), livePolls.size() + 1);
    for (std::size_t i = 0; i < livePolls.size(); ++i)
        EXPECT_EQ(replayed[i], livePolls[i]) << "poll " << i + 1;

    // The same recording cut inside its last line, as a kill during the
    // write leaves it: the whole polls replay, and the tool says where it
    // stopped.
    std::string const text = readFile(record);
    std::string const cut = tmp.path() + "/cut.rec";
    std::ofstream(cut) << text.substr(0, text.size() - 20);
    ToolRun const partial = runPtp4l({"--replay", cut});
    EXPECT_TRUE(partial.status == 0 || partial.status == 1) << partial.err;
    std::vector<std::string> const partialPolls = pollLines(partial.out);
    EXPECT_EQ(partialPolls.size(), replayed.size() - 1);
    for (std::size_t i = 0; i < partialPolls.size(); ++i)
        EXPECT_EQ(partialPolls[i], replayed[i]) << "poll " << i + 1;
    std::size_t const lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(partial.err.find("line " + std::to_string(lines) + " is cut short"), std::string::npos) << partial.err;
    EXPECT_NE(partial.err.find("the " + std::to_string(partialPolls.size()) + " whole polls before it are replayed"),
              std::string::npos)
        << partial.err;
}

// Recordings of real ptp4l transitions (made by make_recordings.sh: the
// slave ptp4l restarted, the grandmaster restarted, the UTC offset changed
// mid-run, at 4 Syncs a second; the slave restarted before the rate had a
// fit, at 16 Syncs a second; both ptp4l on this machine's CLOCK_REALTIME, so the wire time is
// the local time) replay to the output kept beside them, and every current
// row is within its bound of the wire time, utcTime the offset in force less.
TEST_F(Ptp4lRun, RealTransitionsReplayToTheirRecordedOutput)
{
    for (char const* name : {"slave-restart", "gm-restart", "utc-offset", "slave-restart-early-16hz"}) {
        SCOPED_TRACE(name);
        std::string const base = std::string(HORVANE_RECORDINGS) + "/" + name;
        ToolRun const r = runPtp4l({"--replay", base + ".rec", "--csv", csv()});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        std::string const out = r.out.substr(r.out.find('\n') + 1); // the header names this build's library
        EXPECT_EQ(withoutWallClockKeys(out), withoutWallClockKeys(readFile(base + ".out")));
        // Every current row within its bound of the wire time, UTC the
        // offset in force less: the one check of the bound's truth.
        std::string const check = "python3 " HORVANE_BOUND_CHECK " --csv " + csv() +
                                  " --utc-offset-column current_utc_offset_s --min-current 51 > " + tmp.path() +
                                  "/check.out 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << readFile(tmp.path() + "/check.out");
        // UTC is PTP time less the offset the row names, to the rounding of a
        // double.
        Csv const c = readCsv(csv());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.at(i, "mode") != "currentDS")
                continue;
            auto const ptp = static_cast<std::int64_t>(std::stoull(c.at(i, "ptp_time_ns")));
            auto const utc = static_cast<std::int64_t>(std::stoull(c.at(i, "utc_time_ns")));
            EXPECT_LE(std::llabs(ptp - utc - std::stoll(c.at(i, "current_utc_offset_s")) * kSecond), 1000);
        }
        if (std::string(name) == "utc-offset") {
            // ptp4l 3.1.1 keeps correcting by 37 s after the grandmaster
            // announced 38: the tool follows what ptp4l applies.
            EXPECT_EQ(out.find("utc_correction_s=38"), std::string::npos);
            EXPECT_NE(out.find("utc_offset=38,valid"), std::string::npos);
            // The library's discrepancy log, with its unit.
            EXPECT_TRUE(std::regex_search(r.err, std::regex("difference detected: -?[0-9]+ ns\n"))) << r.err;
        } else {
            EXPECT_NE(r.out.find("session: 2 from poll"), std::string::npos) << "the transition starts a session";
        }
    }
}

// The offset the current data set carries: a recording made before the
// choice existed replays with the command line's, the trend by default; raw
// carries master_offset less the correction on every row.
TEST_F(Ptp4lRun, TheOffsetCarriedIsTheTrendsOrRaw)
{
    std::string const rec = std::string(HORVANE_RECORDINGS) + "/utc-offset.rec";
    for (char const* choice : {"trend", "raw"}) {
        SCOPED_TRACE(choice);
        ToolRun const r = runPtp4l({"--replay", rec, "--offset", choice, "--csv", csv()});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        Csv const c = readCsv(csv());
        int trendRows = 0, differ = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            if (c.at(i, "mode") != "currentDS")
                continue;
            trendRows += c.at(i, "ds_offset_source") == "trend";
            differ += c.at(i, "ds_offset_ns") != c.at(i, "master_offset_ptp_ns");
        }
        if (std::string(choice) == "raw") {
            EXPECT_EQ(trendRows, 0);
            EXPECT_EQ(differ, 0) << "raw carries master_offset less the correction";
        } else {
            EXPECT_GT(trendRows, 50);
            EXPECT_GT(differ, 50) << "the trend's value is not the last Sync's";
        }
    }
}

// An output that fails mid-run fails the run: exit 1, the summary, the CSV
// kept. --metrics takes only a regular file (a FIFO's open would block).
TEST_F(Ptp4lRun, OutputsThatCannotHangOrLie)
{
    FakePtp4l fake(followingSlave());
    std::string const folder = tmp.path() + "/metrics";
    std::filesystem::create_directory(folder);
    ToolRun const r = runPtp4l(
        {"--uds", fake.path(), "--rate", "20", "--duration", "3", "--metrics", folder + "/m.prom", "--csv", csv()},
        RunOptions().withWhileRunning([&](RunningTool const& tool) {
            tool.waitForOut("poll=3 ");
            // The tool may make or rename its temporary file in the folder
            // while it goes: removal races it, so it is tried until the
            // folder is gone (a few tries at most).
            for (int i = 0; i < 100 && std::filesystem::exists(folder); ++i) {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
            EXPECT_FALSE(std::filesystem::exists(folder));
        }));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--metrics"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
    EXPECT_FALSE(readCsv(csv()).rows.empty()) << "the CSV is kept";

    std::string const fifo = tmp.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolRun const f = runPtp4l({"--uds", fake.path(), "--duration", "0.2", "--metrics", fifo});
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.err.find("is not a regular file"), std::string::npos) << f.err;
}

// ptp4l that stops answering for good: the poll cut short by the end of
// the run counts as failed too.
TEST_F(Ptp4lRun, TheLastUnansweredPollCounts)
{
    auto const values = Ptp4lValues().withSyncAge(1'000'000).withMasterOffset(37 * kSecond);
    std::atomic<int> answered{0};
    FakePtp4l fake([&](Bytes const& req) {
        if (answered >= Ptp4lTest::kRequestsPerPoll)
            return std::vector<Bytes>{};
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "2", "--duration", "1.2"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_EQ(summary["polls"], "2") << r.out;
    EXPECT_EQ(summary["failed_polls"], "1") << r.out;
}

// --csv -: standard output is the CSV alone (one header, every row as wide),
// and the banner, the session and mode lines, the poll lines and the
// summary go to standard error.
TEST_F(Ptp4lRun, CsvDashCarriesOnlyTheCsv)
{
    FakePtp4l fake(followingSlave());
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.2", "--csv", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(out, line))
        rows.push_back(line);
    ASSERT_GE(rows.size(), 3u) << r.out;
    EXPECT_TRUE(rows[0].starts_with("sample,")) << rows[0];
    auto const width = [](std::string const& row) { return std::count(row.begin(), row.end(), ',') + 1; };
    for (std::string const& row : rows)
        EXPECT_EQ(width(row), width(rows[0])) << row;
    for (char const* text : {"horvane ptp4l: ", "session: 1 from poll 1", "mode: ", "poll=1 ", "summary: "})
        EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
}

// A poll outside a session and a summary of nothing measured: the figures
// that are not known are absent or n/a, never 0 (the table of cases in
// process: Ptp4lOutputsTest.cpp).
TEST_F(Ptp4lRun, ARunWithoutASyncShowsNoFigureAsZero)
{
    // LISTENING: no Sync, no offset, no delay
    auto const values = Ptp4lValues().withPortState(4).withMasterOffset(0).withGmPresent(false);
    FakePtp4l fake(values);
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "50", "--duration", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_EQ(summary["current_ds"], "0") << r.out;
    for (char const* key : {"master_offset_rms_ns", "master_offset_max_ns", "system_offset_rms_ns",
                            "system_offset_max_ns", "system_master_rms_ratio", "rate_ppm"})
        EXPECT_EQ(summary[key], "n/a") << key << "\n" << r.out;
    for (char const* text : {"session=", "system_offset_ns=", "master_offset_ns=", "+0.000ppm"})
        EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// Every change of mode is announced, noData and badData included; a
// session's end is announced at the poll it ends with its cause, the next
// session's start at its own poll with its own cause; a poll between two
// sessions belongs to none.
TEST_F(Ptp4lRun, ModeAndSessionLinesAsTheyHappen)
{
    std::atomic<int> polls{0};
    FakePtp4l fake([&](Bytes const& req) {
        if (Ptp4lTest::requestId(req) == 0xC000)
            ++polls;
        auto v = followingSlave();
        int const k = polls;
        if (k >= 8 && k < 12) // an outage
            return std::vector<Bytes>{};
        if (k >= 12 && k < 16)
            v.portState = 4; // ptp4l back, LISTENING
        return Ptp4lTest::answer(req, v);
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "1.2", "--timeout-ms", "20"});
    ASSERT_EQ(r.status, 1) << r.err; // polls failed
    std::regex const ended("session: 1 ended at poll ([0-9]+) \\(no answer from ptp4l\\)\n"
                           "mode: noData from poll ([0-9]+) \\([^\n]*\\): nothing is converted\n"
                           "poll=([0-9]+) [^\n]* mode=noData");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, ended)) << r.out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[1], m[3]);
    int const end = std::stoi(m[1]);
    // The poll that ended the session and those after it up to the next belong to none.
    std::regex const noSession("poll=" + std::to_string(end) + " time=[^ ]* mode=");
    EXPECT_TRUE(std::regex_search(r.out, noSession)) << r.out;
    std::regex const started("session: 2 from poll ([0-9]+) \\(port SLAVE, grandmaster [0-9a-f.]+, master_offset\\)");
    ASSERT_TRUE(std::regex_search(r.out, m, started)) << r.out;
    EXPECT_GT(std::stoi(m[1]), end + 4) << "the start is announced where it happens, not at the end";
    EXPECT_NE(r.out.find("mode: local from poll"), std::string::npos) << r.out;
}

// The command takes the options every command takes, from the one parser:
// --trace, --csv (with its columns after the common sample columns), a
// number in any form the others accept; --help names every summary key.
TEST_F(Ptp4lRun, CommonOptionsAndHelp)
{
    FakePtp4l fake(Ptp4lValues().withMasterOffset(37 * kSecond).withIngressTime(realtimeNs()).withLogSyncInterval(4));
    ToolRun const r =
        runPtp4l({"--uds", fake.path(), "--rate", "2e1", "--duration", "0.1", "--trace", "1", "--csv", csv()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" Horvane 1 /src/Ptp/Horvane:"), std::string::npos) << "the trace reaches stderr";
    Csv const c = readCsv(csv());
    ASSERT_FALSE(c.header.empty());
    EXPECT_EQ(c.header[0], "sample") << "the common sample columns first";
    for (char const* column : {"discrepancy_raised", "bound_ns", "reason", "session", "master_offset_ptp_ns"})
        EXPECT_NE(std::find(c.header.begin(), c.header.end(), column), c.header.end()) << column;

    if (std::system("command -v gnuplot > /dev/null 2>&1") == 0) {
        std::string const plot = tmp.path() + "/run.svg";
        ToolRun const p = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "0.2", "--plot", plot});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_NE(readFile(plot).find("<svg"), std::string::npos) << "--plot draws the run";
    }

    ToolRun const help = runPtp4l({"--help"});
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
        {"offset neither trend nor raw",
         {"--uds", "/x", "--offset", "median"},
         "--offset: 'median' is neither trend nor raw"},
        {"unreachable socket", {"--uds", missing, "--duration", "1"}, "cannot reach ptp4l at " + missing},
        {"missing clock", {"--uds", missing, "--clock", tmp.path() + "/ptp9"}, "--clock: cannot open"},
        {"clock that is a plain file", {"--uds", missing, "--clock", regular}, "is not a PTP hardware clock"},
        {"clock device that is no clock", {"--uds", missing, "--clock", "/dev/null"}, "is not a PTP hardware clock"},
        {"a clock ptp4l never time-stamps with",
         {"--uds", missing, "--clock", "monotonic_raw"},
         "--clock: ptp4l never time-stamps with CLOCK_MONOTONIC_RAW"},
        {"a replay's socket", {"--replay", regular, "--uds", "/x"}, "--uds: a replay takes the recording's settings"},
        {"a replay's clock", {"--replay", regular, "--clock", "realtime"}, "--clock: a replay takes the recording's"},
        {"a replay's rate", {"--replay", regular, "--rate", "2"}, "--rate: a replay takes the recording's"},
        {"a replay's duration", {"--replay", regular, "--duration", "2"}, "--duration: a replay takes the recording's"},
        {"a replay's timeout", {"--replay", regular, "--timeout-ms", "9"}, "--timeout-ms: a replay takes the"},
        {"CSV in a missing folder",
         {"--uds", missing, "--csv", tmp.path() + "/no/such/dir.csv"},
         "--csv: cannot write"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const r = runPtp4l(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("summary:"), std::string::npos) << r.out;
    }
}

TEST_F(Ptp4lRun, FailedPollsExitOneAndAFirstPollWithoutAnswerTwo)
{
    auto const values = Ptp4lValues().withIngressTime(realtimeNs());
    std::atomic<int> answered{0};
    FakePtp4l fake([&](Bytes const& req) {
        // The first poll's requests, then silence.
        if (answered >= Ptp4lTest::kRequestsPerPoll)
            return std::vector<Bytes>{};
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "0.2", "--timeout-ms", "20"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("poll 2: no reply from ptp4l at " + fake.path()), std::string::npos) << r.err;

    FakePtp4l silent([](Bytes const&) { return std::vector<Bytes>{}; });
    ToolRun const s = runPtp4l({"--uds", silent.path(), "--timeout-ms", "20", "--domain", "5"});
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.err.find("no reply from ptp4l at " + silent.path()), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("domainNumber 5 (--domain) and transportSpecific 0 (--transport-specific)"), std::string::npos)
        << s.err;
}

// --clock realtime (and CLOCK_REALTIME) is the default clock, named; a
// recording whose offset choice is its own refuses another --offset.
TEST_F(Ptp4lRun, ClockByNameAndAReplaysOwnOffset)
{
    FakePtp4l fake(followingSlave());
    std::string const record = tmp.path() + "/run.rec";
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--clock", "realtime", "--rate", "50", "--duration", "0.1",
                                "--record", record, "--offset", "raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("hardware clock CLOCK_REALTIME"), std::string::npos) << r.out;
    ToolRun const same = runPtp4l({"--replay", record, "--offset", "raw"});
    EXPECT_EQ(same.status, 0) << same.err;
    ToolRun const other = runPtp4l({"--replay", record, "--offset", "trend"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("--offset: the recording carries its own (raw)"), std::string::npos) << other.err;
}

// A ptp4l that drops requests of another domainNumber or transportSpecific
// without a word: the message names the option really at fault, not the
// other one.
TEST_F(Ptp4lRun, NoAnswerNamesTheOptionAtFault)
{
    // ptp4l here: domainNumber 0, transportSpecific 0.
    FakePtp4l fake([](Bytes const& req) {
        if ((req[0] >> 4) != 0 || req[4] != 0)
            return std::vector<Bytes>{};
        Ptp4lTest::Ptp4lValues v;
        v.ingressAgeNs = 1'000'000;
        v.masterOffset = 37 * kSecond + 100;
        return Ptp4lTest::answer(req, v);
    });
    struct Row {
        char const* name;
        std::vector<std::string> args;
        char const* named;
        char const* notNamed;
    };
    Row const rows[] = {
        {"transportSpecific", {"--transport-specific", "1"}, "--transport-specific 1 is not its", "--domain"},
        {"domainNumber", {"--domain", "4"}, "--domain 4 is not its", "--transport-specific"},
        {"both", {"--domain", "4", "--transport-specific", "2"}, "neither --domain 4 nor --transport-specific 2", ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"--uds", fake.path(), "--timeout-ms", "50", "--duration", "0.2"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ToolRun const r = runPtp4l(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(row.named), std::string::npos) << r.err;
        if (*row.notNamed) {
            EXPECT_EQ(r.err.find(row.notNamed), std::string::npos) << r.err;
        }
    }
}

// A summary that cannot be written is a failed run: standard output on
// /dev/full gives exit status 1 and a message, never 0.
TEST_F(Ptp4lRun, LostSummaryIsAFailure)
{
    FakePtp4l fake(Ptp4lValues().withIngressTime(realtimeNs()));
    ToolRun const r =
        runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "0.2"}, RunOptions().withStdout("/dev/full"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

// SIGTERM in the middle of a run: the summary still comes and the exit
// status is 128 + 15.
TEST_F(Ptp4lRun, SigtermEndsTheRunWithItsSummary)
{
    FakePtp4l fake(Ptp4lValues().withIngressTime(realtimeNs()));
    ToolRun const r = runPtp4l({"--uds", fake.path(), "--rate", "20", "--duration", "30"},
                               RunOptions().withWhileRunning([&](RunningTool const& tool) {
                                   tool.waitForOut("poll=2 ");
                                   ::kill(tool.pid(), SIGTERM);
                               }));
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("interrupted by"), std::string::npos) << r.err;
}

} // namespace
