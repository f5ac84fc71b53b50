// Tracing: the level syntax, settings before and after a handle exists,
// records that are off, and the stream's formats.
#include <Kel/Trace.h>

#include "KelTestSupport.h"

#include <string>

namespace {

// Checks how level lists become bit masks, how settings reach trace handles by name, and what
// records and streams produce. A setting given before its handle exists is picked up when the
// handle is built, and a later one changes the live handle. A record whose level is off must not
// evaluate its arguments.
TEST(TraceTest, LevelSyntax)
{
    struct Row {
        char const* text;
        bool ok;
        Kel::U16 mask;
    } const rows[] = {
        {"1-3,8", true, 0x010e}, {"0", true, 0x0001}, {"all", true, 0xffff}, {"none", true, 0},  {"15", true, 0x8000},
        {"16", false, 0},        {"3-1", false, 0},   {"x", false, 0},       {"1,,2", false, 0}, {"1-", false, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        // No row expects this value, so a parser that clears the mask before failing is noticed.
        Kel::U16 mask = 0x5555;
        EXPECT_EQ(Kel::parseTraceLevels(r.text, &mask), r.ok);
        EXPECT_EQ(mask, r.ok ? r.mask : 0x5555) << "a malformed list changes nothing";
    }
}

TEST(TraceTest, SettingsApplyBeforeAndAfterAHandleIsBuilt)
{
    ASSERT_TRUE(Kel::traceSettingIs("Early:2;Other:all"));
    Kel::TraceHandle early("Early", false);
    EXPECT_EQ(early.levels(), 0x0004);
    EXPECT_TRUE(Kel::traceLevelsIs("Early", "0,9"));
    EXPECT_TRUE(early.enabled(9));
    EXPECT_FALSE(early.enabled(2));
    // Returns false for the bad part, yet Late still gets level 1, mask 0x0002, and Early keeps
    // 0x0201 from "0,9".
    EXPECT_FALSE(Kel::traceSettingIs("Early:bad;Late:1"));
    Kel::TraceHandle late("Late", false);
    EXPECT_EQ(late.levels(), 0x0002) << "well-formed parts of a setting still apply";
    EXPECT_EQ(early.levels(), 0x0201);
}

TEST(TraceTest, OffRecordsEvaluateNothing)
{
    Kel::TraceHandle h("Counting", false);
    KelTest::TraceCapture capture("3", "Counting");
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    KEL_TRACE_RECORD(h, 2, "/f", 1, "fn") << "off " << arg();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records.empty());
    KEL_TRACE_RECORD(h, 3, "/f", 2, "fn") << "on " << arg();
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].text, "on 1");
    // The line is the macro's argument, not the place in the source.
    EXPECT_EQ(capture.records[0].line, 2u);
}

TEST(TraceTest, StreamFormats)
{
    Kel::TraceStream s;
    // 1.0000001 must keep its last digit, which six significant digits would round away, while 1.0
    // prints as plain 1.
    s << "t" << true << ' ' << false << ' ' << Kel::S64{-5} << ' ' << Kel::U64{18446744073709551615u} << ' '
      << 1.0000001 << ' ' << 1.0 << ' ' << std::string("str");
    EXPECT_EQ(s.text(), "ttrue false -5 18446744073709551615 1.0000001 1 str");
}

} // namespace
