// `horvane simulate`, the built tool run as a user runs it: a deterministic
// run, its plot, and its rows on standard output.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace HorvaneTest;

TEST_F(ToolTest, SimulateIsDeterministicAndWritesOneRowPerSample)
{
    std::string const csv = file("sim.csv");
    std::vector<std::string> const args = {
        "simulate", "--drift-ppm", "50", "--master-offset-ns", "37000000000", "--utc-offset",
        "37",       "--seed",      "5",  "--duration",         "60",          "--csv",
        csv};
    ToolRun const first = runTool(args);
    ASSERT_EQ(first.status, 0) << first.err;
    std::string const summary = summaryLine(first.out);
    // Without --rate the run takes 8 samples a second, so 60 s give 480. A drift of +50 ppm makes
    // the true skew 1 / 1.00005, which is 49.9975 ppm below 1. The discrepancy check raises twice
    // per sample, hence 960. The space after a value ends it, so samples=4800 would not match.
    for (char const* key : {"samples=480 ", "true_skew_ppm=-49.9975 ",
                            "master_err_median_ns=", "utc_err_max_ns=", "noise_rms_ns=", "discrepancy_raised=960"})
        EXPECT_NE(summary.find(key), std::string::npos) << key << " in " << summary;
    // 480 rows and the header line.
    EXPECT_EQ(lines(readFile(csv)).size(), 481u);
    EXPECT_NE(first.err.find("log: warning PTP_TIME_DISCREPANCY"), std::string::npos) << "the log sink's lines";

    ToolRun const second = runTool(args);
    // The same arguments, seed included, must print the same text. Both runs write to one CSV
    // path, so a path in the output could not make them differ.
    EXPECT_EQ(second.out, first.out);
}

TEST_F(ToolTest, PlotIsDrawnByGnuplot)
{
    // Asked for a plot without gnuplot on PATH, the tool exits with 2, so the status check below
    // would fail on such a machine.
    if (!haveGnuplot())
        GTEST_SKIP() << "gnuplot is not installed (apt-get install gnuplot-nox)";
    std::string const svg = file("plot.svg");
    // The step of 1 ms comes at 10 s, inside the 20 s run; a step time after the end would be
    // refused.
    ToolRun const run = runTool({"simulate", "--duration", "20", "--step", "0.001@10", "--plot", svg});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const text = readFile(svg);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("prediction error (ns)"), std::string::npos);
    EXPECT_NE(text.find("skew (ppm)"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos) << "the whole picture";
    EXPECT_NE(run.err.find("horvane simulate: plot written to " + svg + "\n"), std::string::npos) << run.err;
}

TEST_F(ToolTest, CsvDashWritesTheRowsToStandardOutput)
{
    ToolRun const run = runTool({"simulate", "--duration", "1", "--csv", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> const out = lines(run.out);
    ASSERT_EQ(out.size(), 9u) << "the header and 8 rows, nothing else: " << run.out;
    EXPECT_EQ(out[0].rfind("sample,time_s,fpga_ns,", 0), 0u);
    EXPECT_EQ(out[1].rfind("0,0.000000000,", 0), 0u);
    // One second at 8 Hz gives samples 0 to 7, the last at 7 / 8 = 0.875 s.
    EXPECT_EQ(out[8].rfind("7,0.875000000,", 0), 0u);
    EXPECT_NE(run.err.find("summary: samples=8 "), std::string::npos) << "the summary moves to standard error";
    EXPECT_NE(access("-", F_OK), 0) << "no file named '-'";
    // /dev/stdout into a pipe: a link of /proc whose text names no file,
    // written where the kernel resolves it.
    ToolRun const devStdout = runTool({"simulate", "--duration", "1", "--csv", "/dev/stdout"});
    ASSERT_EQ(devStdout.status, 0) << devStdout.err;
    // The newline in front demands that some line comes before the header: unlike '-', this path
    // leaves other text on standard output beside the rows.
    EXPECT_NE(devStdout.out.find("\nsample,time_s,fpga_ns,"), std::string::npos) << devStdout.out;
    EXPECT_NE(devStdout.out.find("\n7,0.875000000,"), std::string::npos) << devStdout.out;

    // replay: the results and the rows cannot share standard output.
    ToolRun const clash = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-"});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("--csv -: standard output carries the results; give --out FILE"), std::string::npos)
        << clash.err;
    std::string const results = file("results.csv");
    // With the results sent to a file, standard output is free for the rows, and each must start
    // with its own header.
    ToolRun const apart = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-", "--out", results});
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(lines(apart.out).at(0).rfind("sample,time_s,", 0), 0u);
    EXPECT_EQ(lines(readFile(results)).at(0), "line,query,local_ns,result_ns");
}

} // namespace
