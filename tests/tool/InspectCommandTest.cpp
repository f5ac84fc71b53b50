// `horvane inspect`, the built tool run as a user runs it.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace HorvaneTest;

TEST_F(ToolTest, InspectShowsEveryAttributeThroughTheModuleRecord)
{
    // 20 s at 8 Hz: 160 pairs, 159 skew samples, so both windows are full.
    ToolRun const run = runTool({"inspect", "--duration", "20", "--rate", "8", "--drift-ppm", "50"});
    // Everything below reads run.out, so a failed run stops here and shows the tool's standard
    // error instead of a string of missing names.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Horvane::HorvaneSm (module Horvane), 22 attributes"), std::string::npos) << run.out;
    // The 22 names must stay in step with the count in the heading above. The space on each side
    // makes a match a whole word: without the trailing one, "skew" would be found in
    // "skewNumerator".
    for (char const* name : {"hwTime",
                             "status",
                             "config",
                             "handleFpgaAndSystemTime",
                             "recentSkewNumerator",
                             "recentSkewDenominator",
                             "fpgaTime",
                             "systemTime",
                             "formerFpgaTime",
                             "formerSystemTime",
                             "lastSyncLocalTime",
                             "realLastSyncLocalTime",
                             "offsetFromSystemTime",
                             "skewNumerator",
                             "skewDenominator",
                             "skew",
                             "calculateSkewAndUpdateSyncTime",
                             "ptpTime",
                             "utcTime",
                             "handleSyncFromSystemTime",
                             "initialized",
                             "handleInitialized"})
        EXPECT_NE(run.out.find(std::string(" ") + name + " "), std::string::npos) << name;
    EXPECT_NE(run.out.find("128 entries, version "), std::string::npos);
    EXPECT_NE(run.out.find("U64(U64 localTime)"), std::string::npos) << "operations show their arguments";
    // The match ends at 0x because the address after it can differ from run to run.
    EXPECT_NE(run.out.find("Ptp::HwTime at 0x"), std::string::npos) << "records read back as objects";
    // The queue listings: 128 entries each, four to a line, the oldest
    // (index 31: 159 samples, 31 of them gone) first.
    std::size_t const listing = run.out.find("recentSkewNumerator, front to back");
    // A search starting at npos finds nothing, so without this stop the check that 30 is absent
    // would pass on a missing listing.
    ASSERT_NE(listing, std::string::npos);
    // 159 - 128 = 31, so the kept indices are 31 to 158, and 31 opens the first row.
    EXPECT_NE(run.out.find("        31: ", listing), std::string::npos);
    // The search runs to the end of the output, so no later listing may open a row at 30 either.
    EXPECT_EQ(run.out.find("        30: ", listing), std::string::npos);
}

} // namespace
