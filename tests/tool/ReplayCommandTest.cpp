// `horvane replay`, the built tool run as a user runs it: the sample file
// against results worked out by hand, standard input, traces, an
// interrupted read, and the memory a large file takes.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTest;

// tools/samples/basic.csv, worked out by hand from the model's rules:
//
// - Local mode answers lastSyncLocalTime − offsetFromSystemTime +
//   trunc(skew·(t − realLastSyncLocalTime)). The handler sets
//   offsetFromSystemTime = lastSyncLocalTime − S and realLastSyncLocalTime = F
//   for the last sample pair (F, S) with both times nonzero, so this is
//   S + trunc(skew·(t − F)). Before any sample, and after a reset, every
//   anchor is 0 and skew 1: the identity.
// - skew = mean(system diffs) / mean(FPGA diffs) over the queued pairs; each
//   mean is an integer, the remainder dropped. A pair is queued when it and
//   its predecessor have nonzero times and both times grew.
// - The current data set, active with both anchors nonzero, answers
//   L − O + trunc(k·(t − R)) (R, L its anchors, O offsetFromHardware, k skew).
// - utcTime(t) = ptpTime(t rounded to 53 bits) − 37e9 with PTP timescale and
//   a valid offset of 37 s.
//
// A = 2^30 = 1073741824. Skews 1 + 2^-n are exact in double and each
// product below is an integer, so the truncation needs no care except on
// line 13.
TEST_F(ToolTest, ReplayOfTheSampleFileGivesTheResultsWorkedOutByHand)
{
    struct Row {
        char const* line;
        char const* query;
        char const* local;
        char const* result;
    };
    Row const rows[] = {
        // No sample yet: identity.
        {"6", "ptptime", "5000", "5000"},
        // (F1, S1) = (A, 1.7e18), skew 1: S1 + (1.5·A − A) = S1 + 2^29.
        {"9", "ptptime", "1610612736", "1700000000536870912"},
        // (F2, S2) = (2A, S1 + A + 2^14): one queued pair, skew = (A + 2^14)/A
        // = 1 + 2^-16. t − F2 = 2^29: S2 + 2^29 + 2^13 = S2 + 536879104.
        {"12", "ptptime", "2684354560", "1700000001610637312"},
        // t − F2 = −1000: −1000·(1 + 2^-16) = −1000.0152…, truncated toward
        // zero to −1000: S2 − 1000.
        {"13", "ptptime", "2147482648", "1700000001073757208"},
        // (F3, S3) = (3A, S2 + A + 3·2^14 + 1): system diffs A + 2^14 and
        // A + 3·2^14 + 1 sum to 2A + 2^16 + 1; the mean drops the 1:
        // A + 2^15, skew 1 + 2^-15. t − F3 = 2^20: S3 + 2^20 + 2^5.
        {"16", "ptptime", "3222274048", "1700000002148597793"},
        // (F4, S4) = (4A, S3 + A − 10 s): the system time fell, no pair is
        // queued, skew stays 1 + 2^-15; the anchor moves: S4 + 2^20 + 2^5.
        {"19", "ptptime", "4296015872", "1699999993222339617"},
        // The zero pair changes no anchor: the same answer.
        {"22", "ptptime", "4296015872", "1699999993222339617"},
        // (F5, S5) = (5A, S4 + A), queued not (its predecessor was zero); the
        // anchor moves: S5 + 2^20 + 2^5.
        {"24", "ptptime", "5369757696", "1699999994296081441"},
        // After the reset: identity.
        {"28", "ptptime", "123456789", "123456789"},
        // (F6, S6) = (6A, 1.70000001e18), skew 1 again: S6 + 1000.
        {"30", "ptptime", "6442451944", "1700000010000001000"},
        // Active but realLastSyncLocalTime 0: the model answers as before.
        {"33", "ptptime", "6442451944", "1700000010000001000"},
        // R = L = A, O = A − 1700000037e9, so L − O = 1700000037e9; k = 1 + 2^-10.
        // t − R = A: A + 2^20 = 1074790400 on top.
        {"36", "ptptime", "2147483648", "1700000038074790400"},
        // Less 37 s.
        {"39", "utctime", "2147483648", "1700000001074790400"},
        // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2 and rounds to the
        // even 2^53. (2^53 − A)·(1 + 2^-10) = 2^53 − 2^30 + 2^43 − 2^20 =
        // 9015994272972800, on 1700000037e9, less 37 s.
        {"40", "utctime", "9007199254740993", "1709015994272972800"},
        // Not the PTP timescale: no offset.
        {"43", "utctime", "2147483648", "1700000038074790400"},
        // The offset not valid: no offset.
        {"45", "utctime", "2147483648", "1700000038074790400"},
        // The current data set off: the model's S6 + 1000 again.
        {"48", "ptptime", "6442451944", "1700000010000001000"},
    };
    std::string const csv = file("replay.csv");
    ToolRun const run = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", csv});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> const out = lines(run.out);
    ASSERT_EQ(out.size(), std::size(rows) + 1) << run.out;
    EXPECT_EQ(out[0], "line,query,local_ns,result_ns");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Row const& r = rows[i];
        SCOPED_TRACE(std::string("line ") + r.line);
        EXPECT_EQ(out[i + 1], std::string(r.line) + "," + r.query + "," + r.local + "," + r.result);
    }

    // The per-sample file: error_ns is the model's ptpTime of the sample's
    // FPGA time, taken just before the sample, minus its system time.
    struct SampleRow {
        char const* skew;
        char const* error;
    };
    SampleRow const samples[] = {
        {"1", ""},                            // no earlier sample
        {"1.0000152587890625", "-16384"},     // S1 + A − S2 = −2^14
        {"1.000030517578125", "-32769"},      // S2 + A + 2^14 − S3 = −(2^15 + 1)
        {"1.000030517578125", "10000032768"}, // S3 + A + 2^15 − S4 = 10 s + 2^15
        {"1.000030517578125", ""},            // a zero pair: no prediction
        {"1.000030517578125", "32768"},       // from (F4, S4): S4 + A + 2^15 − S5
        {"1", ""},                            // the first after the reset
    };
    std::vector<std::string> const rowsOut = lines(readFile(csv));
    ASSERT_EQ(rowsOut.size(), std::size(samples) + 1);
    EXPECT_TRUE(rowsOut[0].starts_with("sample,time_s,fpga_ns,system_ns,skew,"));
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        std::vector<std::string> const f = splitCsvLine(rowsOut[i + 1]);
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[4], samples[i].skew);
        EXPECT_EQ(f[9], samples[i].error);
    }

    // The same with --out: the same bytes, in the file; and from standard input.
    std::string const outFile = file("results.csv");
    ToolRun const again = runTool({"replay", "--out", outFile, HORVANE_SAMPLES_DIR "/basic.csv"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(readFile(outFile), run.out);
    ToolRun const piped = runTool({"replay", "-"}, RunOptions().withInput(readFile(HORVANE_SAMPLES_DIR "/basic.csv")));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, run.out);
}

TEST_F(ToolTest, TraceSwitchesTheLevelsOfTheHorvaneHandle)
{
    std::string const input = "event,a,b,c,d,e\nsample,1000,2000\nptptime,1500\n";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        bool level1; // ptpTime's values
        bool level8; // entry to an operation
    };
    Row const rows[] = {
        {"off by default", {"replay", "-"}, false, false},
        {"one level", {"replay", "-", "--trace", "1"}, true, false},
        {"a list", {"replay", "-", "--trace", "1,8"}, true, true},
        {"a range", {"replay", "-", "--trace=0-8"}, true, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const run = runTool(row.args, RunOptions().withInput(input));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find(" Horvane 1 /src/Ptp/Horvane:") != std::string::npos, row.level1) << run.err;
        EXPECT_EQ(run.err.find(" Horvane 8 /src/Ptp/Horvane:") != std::string::npos, row.level8) << run.err;
        // Traces go to standard error only: the results stay as they are.
        EXPECT_EQ(run.out, "line,query,local_ns,result_ns\n3,ptptime,1500,2500\n");
    }
}

// A FIFO whose writer never closes it: the first SIGINT ends the read, and
// the run, with 130 and nothing replayed.
TEST_F(ToolTest, ReplayStopsOnSigintWhileReading)
{
    std::string const fifo = file("input.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write, so that opening does not wait for a reader and the FIFO
    // never sees its writer go.
    int const writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string const header = "event,a,b,c,d,e\nsample,1000,2000\n";
    ASSERT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    auto const sent = std::make_shared<bool>(false);
    ToolRun const run = runTool({"replay", fifo}, RunOptions().withWhileRunning([&](RunningTool const& tool) {
        // Once the tool has taken what was written, it waits for more.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int pending = 1;
        while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(ioctl(writer, FIONREAD, &pending), 0);
            usleep(10'000);
        }
        usleep(100'000);
        kill(tool.pid(), SIGINT);
        *sent = true;
    }));
    close(writer);
    ASSERT_TRUE(*sent);
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    EXPECT_NE(run.err.find("horvane replay: interrupted by SIGINT while reading " + fifo + "; nothing was replayed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

// The events of a 32 MB replay file are held in less than its size again
// (the file's text is not kept). Skipped under the sanitizers, whose own
// bookkeeping dwarfs this.
TEST_F(ToolTest, ReplayHoldsLessThanTwiceItsInput)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' memory overhead hides the tool's own";
#endif
    std::string const big = file("big.csv");
    {
        std::ofstream out(big);
        out << "event,a,b,c,d,e\n";
        // 41-byte sample lines, a query every 16th.
        for (unsigned long long i = 0; i < 800'000; ++i) {
            out << "sample," << 1'000'000'000'000ull + i * 125'000'000ull << ","
                << 1'704'067'200'000'000'000ull + i * 125'000'000ull << "\n";
            if (i % 16 == 0)
                out << "ptptime," << 1'000'000'000'000ull + i * 125'000'000ull + 1000 << "\n";
        }
    }
    struct stat st = {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 32'000'000);
    ToolRun const small = runTool({"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--out", "/dev/null"});
    ASSERT_EQ(small.status, 0) << small.err;
    ToolRun const large = runTool({"replay", big, "--out", "/dev/null"});
    ASSERT_EQ(large.status, 0) << large.err;
    long const grownKiB = large.maxRssKiB - small.maxRssKiB;
    EXPECT_LT(grownKiB * 1024, 2 * st.st_size)
        << "peak resident set grew by " << grownKiB << " KiB for a " << st.st_size / 1024 << " KiB file";
}

} // namespace
