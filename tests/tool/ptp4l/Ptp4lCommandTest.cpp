// `horvane ptp4l`: its options, the bad-input rows (exit 2), and whole runs
// against a fake ptp4l with the real state machine behind them.
#include "Ptp4lCommand.h"

#include "ChildProcess.h"
#include "FakePtp4l.h"
#include "LinkedStateMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <sys/wait.h>

namespace {

using namespace Horvane::Ptp4l;
using Ptp4lTest::Bytes;
using Ptp4lTest::FakePtp4l;
using Ptp4lTest::TempDir;

struct Outcome {
    int code;
    std::string out, err;
};

Outcome run(std::vector<std::string> const& args)
{
    std::vector<char const*> argv;
    for (auto const& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int const code = ptp4lMain(argv, linkedStateMachineFactory(), out, err);
    return {code, out.str(), err.str()};
}

std::vector<std::vector<std::string>> readCsv(std::string const& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream s(line);
        while (std::getline(s, field, ','))
            fields.push_back(field);
        if (!line.empty() && line.back() == ',')
            fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

TEST(Ptp4lOptions, DefaultsAndBothSpellings)
{
    std::ostringstream out, err;
    bool help = true;
    std::vector<char const*> a{"--uds", "/run/ptp4l"};
    auto o = parsePtp4lOptions(a, out, err, &help);
    ASSERT_TRUE(o) << err.str();
    EXPECT_FALSE(help);
    EXPECT_EQ(o->socketPath, "/run/ptp4l");
    EXPECT_EQ(o->domainNumber, 0);
    EXPECT_EQ(o->transportSpecific, 0);
    EXPECT_EQ(o->timeoutMs, 1000);
    EXPECT_EQ(o->rateHz, 4.0);
    EXPECT_EQ(o->durationSeconds, 0.0);
    EXPECT_TRUE(o->clockPath.empty());

    std::vector<char const*> b{"--uds=/x",         "--domain=24", "--transport-specific", "1",     "--timeout-ms=250",
                               "--rate",           "0.5",         "--duration=2.25",      "--csv", "out.csv",
                               "--clock=/dev/ptp0"};
    auto p = parsePtp4lOptions(b, out, err, &help);
    ASSERT_TRUE(p) << err.str();
    EXPECT_EQ(p->socketPath, "/x");
    EXPECT_EQ(p->domainNumber, 24);
    EXPECT_EQ(p->transportSpecific, 1);
    EXPECT_EQ(p->timeoutMs, 250);
    EXPECT_EQ(p->rateHz, 0.5);
    EXPECT_EQ(p->durationSeconds, 2.25);
    EXPECT_EQ(p->csvPath, "out.csv");
    EXPECT_EQ(p->clockPath, "/dev/ptp0");
}

TEST(Ptp4lOptions, Help)
{
    Outcome const r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("usage: horvane ptp4l --uds PATH"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

// The bad-input rows: each one exits 2 with one line saying what is wrong.
TEST(Ptp4lOptions, BadInputExitsTwo)
{
    TempDir tmp;
    std::string const missing = tmp.path() + "/no-ptp4l";
    std::string const regular = tmp.path() + "/file";
    std::ofstream(regular) << "x";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::string says;
    } const rows[] = {
        {"no --uds", {"--rate", "4"}, "--uds PATH is required"},
        {"unknown option", {"--uds", "/x", "--speed", "3"}, "unknown option '--speed'"},
        {"positional argument", {"--uds", "/x", "extra"}, "unexpected argument 'extra'"},
        {"value missing at the end", {"--uds"}, "option --uds needs a value"},
        {"empty socket path", {"--uds="}, "--uds needs a socket path"},
        {"socket path too long", {"--uds", "/" + std::string(120, 'p')}, "longer than the 107"},
        {"domain above 255", {"--uds", "/x", "--domain", "256"}, "--domain '256'"},
        {"negative domain", {"--uds", "/x", "--domain", "-1"}, "--domain '-1'"},
        {"domain not a number", {"--uds", "/x", "--domain", "0x10"}, "--domain '0x10'"},
        {"transportSpecific above 15", {"--uds", "/x", "--transport-specific", "16"}, "--transport-specific '16'"},
        {"zero timeout", {"--uds", "/x", "--timeout-ms", "0"}, "--timeout-ms '0'"},
        {"zero rate", {"--uds", "/x", "--rate", "0"}, "--rate '0'"},
        {"rate above 100", {"--uds", "/x", "--rate", "100.5"}, "--rate '100.5'"},
        {"rate with trailing text", {"--uds", "/x", "--rate=4x"}, "--rate '4x'"},
        {"rate not finite", {"--uds", "/x", "--rate", "inf"}, "--rate 'inf'"},
        {"negative duration", {"--uds", "/x", "--duration", "-1"}, "--duration '-1'"},
        {"empty CSV name", {"--uds", "/x", "--csv="}, "--csv needs a file name"},
        {"unreachable socket", {"--uds", missing, "--duration", "1"}, "cannot reach ptp4l at " + missing},
        {"missing clock", {"--uds", missing, "--clock", tmp.path() + "/ptp9"}, "cannot open the clock"},
        {"clock that is a plain file", {"--uds", missing, "--clock", regular}, "is not a character device"},
        {"clock device that is no clock",
         {"--uds", missing, "--clock", "/dev/null"},
         "cannot read the clock /dev/null"},
        {"CSV in a missing folder",
         {"--uds", missing, "--csv", tmp.path() + "/no/such/dir.csv"},
         "cannot write the CSV file"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome const r = run(row.args);
        EXPECT_EQ(r.code, kExitBadInput);
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("summary:"), std::string::npos);
    }
}

TEST(Ptp4lOptions, SkewOfRateOffset)
{
    EXPECT_EQ(skewOfRateOffset(0), 1.0);
    EXPECT_EQ(skewOfRateOffset(1 << 30), 1.0 + 1.0 / 2048);
    EXPECT_EQ(skewOfRateOffset(-2048), 1.0 - 0x1p-30);
    // Exact at both ends of the 32-bit range.
    EXPECT_EQ(skewOfRateOffset(-2147483647 - 1), 1.0 - 0x1p-10);
    EXPECT_EQ(skewOfRateOffset(2147483647), 1.0 + 2147483647.0 * 0x1p-41);
}

class Ptp4lRun : public ::testing::Test {
protected:
    TempDir tmp;
    std::string csv() const { return tmp.path() + "/run.csv"; }
};

// ptp4l with a master 37 s behind the local clock and the offset valid: the
// state machine's answer is ingress_time - master_offset + (local - ingress),
// and UTC 37 s below that for the local time rounded to a double.
TEST_F(Ptp4lRun, CurrentDsModeFollowsPtp4lsValues)
{
    Ptp4lTest::Ptp4lValues values;
    values.masterOffset = 37000000411;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    values.ingressTime = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    Outcome const r = run({"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("SLAVE  master_offset 37000000411 ns"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("summary: polls="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" errors=0 "), std::string::npos) << r.out;

    auto const rows = readCsv(csv());
    ASSERT_GE(rows.size(), 2u);
    std::vector<std::string> const& header = rows[0];
    auto col = [&header](std::string const& name) {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name)
                return i;
        ADD_FAILURE() << "no column " << name;
        return std::size_t{0};
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto const& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        ASSERT_EQ(row.size(), header.size());
        EXPECT_EQ(row[col("mode")], "currentDS");
        EXPECT_EQ(row[col("current_utc_offset_s")], "37") << "network order kept: 0x00 0x25";
        Kel::U64 const local = std::stoull(row[col("local_time_ns")]);
        Kel::U64 const ptp = std::stoull(row[col("ptp_time_ns")]);
        Kel::U64 const utc = std::stoull(row[col("utc_time_ns")]);
        Kel::U64 const mo = 37000000411;
        EXPECT_EQ(ptp, local - mo) << "skew 1: master time is local time less master_offset";
        Kel::U64 const rounded = static_cast<Kel::U64>(static_cast<double>(local));
        EXPECT_EQ(utc, rounded - mo - 37000000000u);
        EXPECT_EQ(row[col("discrepancy_raised")], "2") << "both conversions are 37 s off";
    }
}

TEST_F(Ptp4lRun, WithoutAGrandmasterTheModelAnswers)
{
    Ptp4lTest::Ptp4lValues values;
    values.gmPresent = false;
    values.ingressTime = 1000;
    values.timeFlags = 0x00; // no offset
    values.portState = 6;    // MASTER
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    Outcome const r = run({"--uds", fake.path(), "--rate", "50", "--duration", "0.1", "--csv", csv()});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    auto const rows = readCsv(csv());
    ASSERT_GE(rows.size(), 2u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i][14], "local");
        EXPECT_EQ(rows[i][2], "MASTER");
        EXPECT_EQ(rows[i][15], "0") << "no check in local mode";
        // The model follows CLOCK_REALTIME, which is also the hardware clock here.
        auto const local = static_cast<long long>(std::stoull(rows[i][10]));
        auto const ptp = static_cast<long long>(std::stoull(rows[i][12]));
        EXPECT_LT(std::llabs(ptp - local), 1000000) << "within 1 ms of the local time";
    }
    EXPECT_NE(r.out.find(" currentDS=0 "), std::string::npos) << r.out;
}

TEST_F(Ptp4lRun, LaterFailedPollsAreReportedAndExitOne)
{
    Ptp4lTest::Ptp4lValues values;
    int answered = 0;
    FakePtp4l fake([&](Bytes const& req) {
        // The first poll's four requests, then silence.
        if (answered >= 4)
            return std::vector<Bytes>{};
        ++answered;
        return Ptp4lTest::answer(req, values);
    });
    Outcome const r =
        run({"--uds", fake.path(), "--rate", "20", "--duration", "0.2", "--timeout-ms", "20", "--csv", csv()});
    EXPECT_EQ(r.code, kExitPollErrors) << r.err;
    EXPECT_NE(r.err.find("poll 2: no reply from ptp4l at " + fake.path()), std::string::npos) << r.err;
    auto const rows = readCsv(csv());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(rows[1][1].empty());
    EXPECT_EQ(rows[2].size(), rows[0].size()) << "an error row has every column";
    EXPECT_EQ(rows[2][1].rfind("no reply", 0), 0u);
}

TEST_F(Ptp4lRun, FirstPollWithoutAnswerExitsTwo)
{
    FakePtp4l fake([](Bytes const&) { return std::vector<Bytes>{}; });
    Outcome const r = run({"--uds", fake.path(), "--timeout-ms", "20", "--domain", "5"});
    EXPECT_EQ(r.code, kExitBadInput);
    EXPECT_NE(r.err.find("no reply from ptp4l at " + fake.path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--domain 5"), std::string::npos) << r.err;
}

// SIGTERM in the middle of a run: the summary still comes, the exit status
// is 128 + 15, and the client's private directory is gone.
TEST_F(Ptp4lRun, SigtermEndsTheRunWithItsSummary)
{
    PTP4L_SKIP_FORK_UNDER_SANITIZERS();
    Ptp4lTest::Ptp4lValues values;
    FakePtp4l fake([&values](Bytes const& req) { return Ptp4lTest::answer(req, values); });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        std::vector<char const*> argv{"--uds", fake.path().c_str(), "--rate", "20", "--duration", "30"};
        int const code = ptp4lMain(argv, linkedStateMachineFactory(), std::cout, std::cerr);
        std::cout.flush();
        std::_Exit(code);
    }
    ::close(fds[1]);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string out;
    char c;
    bool signalled = false;
    while (Ptp4lTest::readByte(fds[0], &c, deadline)) {
        out += c;
        // Told to stop once its first poll is printed.
        if (!signalled && out.find("poll 1 ") != std::string::npos && c == '\n') {
            ::kill(pid, SIGTERM);
            signalled = true;
        }
    }
    int const status = Ptp4lTest::waitBounded(pid, deadline);
    ::close(fds[0]);
    ASSERT_TRUE(signalled) << out;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_NE(out.find("summary: polls="), std::string::npos) << out;
    EXPECT_NE(out.find("stopped_by=SIGTERM"), std::string::npos) << out;
    EXPECT_TRUE(tmp.empty()) << "the client's directory is removed";
}

} // namespace
