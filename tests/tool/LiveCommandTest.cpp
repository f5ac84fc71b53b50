// `horvane live`, the built tool run as a user runs it: the smoke run and
// its summary, the clock-read floor, an interrupted run, and a run that
// ends with its duration.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace HorvaneTest;

TEST_F(ToolTest, LiveSmokeRunEndsWithItsSummary)
{
    ToolRun const run = runTool({"live", "--duration", "1", "--rate", "20"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const summary = summaryLine(run.out);
    ASSERT_FALSE(summary.empty()) << run.out;
    for (char const* key :
         {"samples=", "skew_ppm=", "err_median_ns=", "err_p99_ns=", "err_max_ns=", "dropped=", "pair_median_ns=",
          "pair_max_ns=", "floor_median_ns=", "floor_p99_ns=", "err_floor_median_ratio=", "err_floor_p99_ratio=",
          "read_floor_median_ns=", "read_floor_p99_ns="})
        EXPECT_NE(summary.find(key), std::string::npos) << key;
}

// The read floor, measured in the same run: both keys, as whole
// nanoseconds, the median at most the p99, which two pairs of at most
// --max-pair-ns (default 1000 ns) each cannot exceed.
TEST_F(ToolTest, LiveSummaryGivesTheClockReadFloor)
{
    ToolRun const run = runTool({"live", "--duration", "1", "--rate", "50"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const summary = summaryLine(run.out);
    auto const value = [&](std::string const& key) -> long long {
        std::size_t const at = summary.find(" " + key + "=");
        if (at == std::string::npos)
            return -1;
        return std::stoll(summary.substr(at + key.size() + 2));
    };
    long long const median = value("read_floor_median_ns");
    long long const p99 = value("read_floor_p99_ns");
    ASSERT_GE(median, 0) << summary;
    EXPECT_LE(median, p99) << summary;
    EXPECT_LE(p99, 1000) << summary;
    // The model's floor: whole nanoseconds, the median at most the p99.
    long long const modelMedian = value("floor_median_ns");
    ASSERT_GE(modelMedian, 0) << summary;
    EXPECT_LE(modelMedian, value("floor_p99_ns")) << summary;
}

TEST_F(ToolTest, InterruptedRunStillPrintsItsSummaryAndWritesItsFile)
{
    std::string const csv = file("live.csv");
    bool sent = false;
    // The first progress line (after 1 s) shows the run under way.
    ToolRun const run = runTool({"live", "--duration", "30", "--rate", "20", "--csv", csv},
                                RunOptions().withWhileRunning([&](RunningTool const& tool) {
                                    if (tool.waitForErr("progress:")) {
                                        kill(tool.pid(), SIGINT);
                                        sent = true;
                                    }
                                }));
    ASSERT_TRUE(sent) << run.err;
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_FALSE(summaryLine(run.out).empty()) << run.out;
    EXPECT_GE(lines(readFile(csv)).size(), 2u) << "header and at least one sample";
}

// At 0.01 Hz the query halfway to the next sample lies 50 s out; a 1 s run
// must not wait for it.
TEST_F(ToolTest, LiveEndsWhenItsDurationIsOver)
{
    auto const start = std::chrono::steady_clock::now();
    ToolRun const run = runTool({"live", "--rate", "0.01", "--duration", "1"});
    double const tookS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(summaryLine(run.out).find("samples=1 "), std::string::npos) << run.out;
    EXPECT_GE(tookS, 1.0) << "the run lasts its duration";
    EXPECT_LT(tookS, 10.0) << "and ends then, not at the next query";
}

// --clock takes the same values in every command: a clock by name as well
// as a PTP clock device (ptp4l's: Ptp4lCommandTest.cpp).
TEST_F(ToolTest, LiveTakesAClockByName)
{
    for (auto const& [value, name] :
         {std::pair{"realtime", "CLOCK_REALTIME"}, std::pair{"CLOCK_REALTIME", "CLOCK_REALTIME"},
          std::pair{"monotonic_raw", "CLOCK_MONOTONIC_RAW"}}) {
        SCOPED_TRACE(value);
        ToolRun const run = runTool({"live", "--clock", value, "--duration", "0.3", "--rate", "8"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(std::string("horvane live: ") + name + " against CLOCK_REALTIME"), std::string::npos)
            << run.err;
    }
}

} // namespace
