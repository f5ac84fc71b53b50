// The log's rate limit on its lock-free path: a raise suppressed without a
// lock or (mostly) a clock read still counts exactly, and a window's end is
// still seen once raises stop coming fast.
#include <Kel/Log.h>

#include "KelTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Kel::U64;

TEST(LogRateLimitTest, FastRaisesAreCountedAndTheNextWindowOpens)
{
    Kel::LogHandle h(Kel::String("RATE_TEST"), Kel::LogSeverity::warning, Kel::String("value %s"), Kel::String("b"),
                     Kel::String("c"), Kel::Seconds(0), 1.0, 0, 0);
    h.rateLimitIs(2, std::chrono::milliseconds(20));
    KelTest::LogCapture capture;
    // Far more raises than the window lets through, as fast as they come:
    // the suppressed path stops reading the clock on every raise.
    constexpr long long kFast = 200000;
    auto const start = std::chrono::steady_clock::now();
    for (long long v = 1; v <= kFast; ++v)
        Kel::log(h, v);
    auto const windows = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(20) + 2;
    ASSERT_LE(capture.records.size(), static_cast<std::size_t>(2 * windows)) << "2 messages per window of 20 ms";
    EXPECT_EQ(h.raised(), U64{kFast});
    EXPECT_EQ(h.emitted(), capture.records.size());
    EXPECT_EQ(h.lastValue(), kFast);

    // Quiet for two windows, then raises one by one: the window has ended,
    // and one of the next 64 raises (the most the suppressed path passes
    // without a clock read) gets through, carrying every raise suppressed
    // since the previous message.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::size_t const before = capture.records.size();
    long long v = kFast;
    while (capture.records.size() == before && v < kFast + 64)
        Kel::log(h, ++v);
    ASSERT_EQ(capture.records.size(), before + 1);
    EXPECT_EQ(capture.records.back().value, v);
    U64 reportedSuppressed = 0;
    for (auto const& r : capture.records)
        reportedSuppressed += r.suppressedBefore;
    EXPECT_EQ(reportedSuppressed + h.emitted(), h.raised()) << "every suppressed raise reported once";
    EXPECT_EQ(h.suppressed(), reportedSuppressed);
}

TEST(LogRateLimitTest, RaisesFromManyThreadsAreCountedExactly)
{
    Kel::LogHandle h(Kel::String("RATE_TEST_THREADS"), Kel::LogSeverity::warning, Kel::String("value %s"),
                     Kel::String("b"), Kel::String("c"), Kel::Seconds(0), 1.0, 0, 0);
    h.rateLimitIs(3, std::chrono::hours(1));
    std::atomic<int> delivered{0}; // the sink runs on the raising threads
    Kel::logSinkIs([&](Kel::LogRecord const&) { delivered.fetch_add(1); });
    constexpr int kThreads = 4;
    constexpr long long kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&h] {
            for (long long v = 0; v < kEach; ++v)
                Kel::log(h, v);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(h.raised(), U64{kThreads * kEach});
    EXPECT_EQ(h.emitted(), 3u);
    EXPECT_EQ(h.suppressed(), U64{kThreads * kEach} - 3);
    EXPECT_EQ(delivered.load(), 3);
    Kel::logSinkIs(nullptr);
}

} // namespace
