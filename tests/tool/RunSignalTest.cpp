// The exit-status rule for stop signals (tools/run/Signals.h), in process: a
// signal counts when a run loop saw it and stopped early; one that lands
// after the last sample leaves a complete run with exit 0 and no
// "interrupted" line. Each case runs in a child (a death test), since the
// handler answers a second signal with the default action.
#include "run/Run.h"
#include "run/Signals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using HorvaneTool::CommonOptions;
using HorvaneTool::Run;
using HorvaneTool::SampleRow;

// In the child: a run of three samples; `loopSawTheSignal` says whether a
// run loop tested the flag after the signal came (as it does before each
// sample). Exits 0 when the status is `expectedStatus` and an
// "interrupted" line was printed exactly when `expectInterrupted`; else a
// code that names what went wrong.
[[noreturn]] void runWithSignal(bool loopSawTheSignal, int expectedStatus, bool expectInterrupted)
{
    std::FILE* const err = std::tmpfile();
    if (!err || dup2(fileno(err), STDERR_FILENO) < 0)
        std::_Exit(10);
    HorvaneTool::stopOnSignals();
    CommonOptions options;
    options.libraryPath = HORVANE_LIBRARY_PATH;
    Run run("simulate", options, 0);
    for (Kel::U64 i = 0; i < 3; ++i) {
        SampleRow row;
        row.index = i;
        row.timeS = static_cast<double>(i);
        run.rowIs(row);
    }
    std::raise(SIGINT);
    if (loopSawTheSignal && !HorvaneTool::stopRequested())
        std::_Exit(11);
    int const status = run.finish(run.summaryStart().text());
    std::fflush(stderr);
    std::string text(4096, '\0');
    std::rewind(err);
    text.resize(std::fread(text.data(), 1, text.size(), err));
    bool const interrupted = text.find("interrupted by SIGINT; results so far:") != std::string::npos;
    if (status != expectedStatus)
        std::_Exit(12);
    std::_Exit(interrupted == expectInterrupted ? 0 : 13);
}

TEST(RunSignalDeathTest, ASignalThatCutsTheRunShortGives128PlusItsNumber)
{
    EXPECT_EXIT(runWithSignal(true, 128 + SIGINT, true), ::testing::ExitedWithCode(0), "");
}

TEST(RunSignalDeathTest, ASignalAfterTheLastSampleLeavesTheRunComplete)
{
    EXPECT_EXIT(runWithSignal(false, 0, false), ::testing::ExitedWithCode(0), "");
}

} // namespace
