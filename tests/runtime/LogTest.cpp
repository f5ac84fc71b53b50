// Logging: the message text with its value, and the rate limit.
#include <Kel/Log.h>

#include "KelTestSupport.h"

#include <chrono>

namespace {

TEST(LogTest, FillsTheValueAndLimitsTheRate)
{
    Kel::LogHandle h("TEST_MESSAGE", Kel::LogSeverity::warning, "value is %s!", "b", "c", Kel::Seconds(0), 1.0, 0, 0);
    EXPECT_EQ(Kel::LogHandle::find("TEST_MESSAGE"), &h);
    h.rateLimitIs(2, std::chrono::hours(1));
    KelTest::LogCapture capture;
    for (long long v = 1; v <= 5; ++v)
        Kel::log(h, v);
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].text, "value is 1!");
    EXPECT_EQ(h.raised(), 5u);
    EXPECT_EQ(h.suppressed(), 3u);
    EXPECT_EQ(h.lastValue(), 5);
    // A new window lets messages through again and reports what was suppressed.
    h.rateLimitIs(2, std::chrono::nanoseconds(0));
    Kel::log(h, -9);
    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[2].text, "value is -9!");
    EXPECT_EQ(capture.records[2].suppressedBefore, 3u);
}

} // namespace
