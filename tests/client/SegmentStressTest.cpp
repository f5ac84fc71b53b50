// The sequence lock under load: one writer rewriting the segment as fast as
// it can (the tool's SegmentFile::write) against reader threads and reader
// processes, every read checked for consistency. Each write k stores fields
// that only fit together for that k (anchors k and 2k from a base, bound k,
// session k), so a read that mixed two writes shows as an interval off its
// session. Labelled threads: the tsan preset runs it under ThreadSanitizer.
#include "TempDir.h"
#include "publish/Segment.h"

#include <horvane/client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <sys/wait.h>

namespace {

using namespace HorvaneTool;
using Kel::U64;
using Clock = std::chrono::steady_clock;

constexpr U64 kBase = 1'798'000'000'000'000'000ull;
constexpr U64 kReading = kBase + 1'000'000'000'000ull; // converted by every read

U64 realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<U64>(ts.tv_sec) * 1'000'000'000u + static_cast<U64>(ts.tv_nsec);
}

Publish::SegmentFields fieldsOf(U64 k, U64 updateLocal)
{
    Publish::SegmentFields f;
    f.updateLocalNs = updateLocal;
    f.updateIntervalNs = 1'000'000'000'000'000ull; // never stale during the test
    f.status = HORVANE_SEGMENT_SYNCHRONIZED;
    f.flags = HORVANE_SEGMENT_HAS_ANCHOR;
    f.session = k;
    f.anchorLocalNs = kBase + k;
    f.anchorPtpNs = kBase + 2 * k;
    f.rateNumerator = U64{1} << 41;
    f.boundNs = k;
    f.boundLocalNs = kReading;
    f.validUntilLocalNs = ~U64{0};
    return f;
}

// Reads until `stop`; the reads that were not consistent with one write.
struct Tally {
    U64 reads = 0;
    U64 busy = 0;
    U64 torn = 0;
};

Tally readUntil(horvane_client const* c, std::atomic<bool> const* stop, Clock::time_point end)
{
    Tally t;
    while ((stop ? !stop->load(std::memory_order_relaxed) : true) && Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            horvane_reading r{};
            int const e = horvane_client_at(c, kReading, &r);
            ++t.reads;
            if (e == HORVANE_CLIENT_E_BUSY) {
                ++t.busy;
                continue;
            }
            // write k: PTP at the reading = kReading + k, bound k.
            U64 const k = r.session;
            if (e != 0 || r.status != HORVANE_CLIENT_SYNCHRONIZED || r.ptp.earliest_ns != kReading ||
                r.ptp.latest_ns != kReading + 2 * k)
                ++t.torn;
        }
    }
    return t;
}

TEST(SegmentStress, NoTornReadUnderAWriterAtFullRate)
{
    HorvaneTest::TempDir const dir;
    ASSERT_FALSE(dir.path().empty());
    std::string const path = dir.file("clock");
    constexpr auto kRun = std::chrono::milliseconds(1500);
    {
        Publish::SegmentFile file(path, 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
        U64 const start = realtimeNs();
        file.write(fieldsOf(1, start));
        // Reader processes first, before any thread of this process runs.
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            pid_t const pid = ::fork();
            if (pid == 0) {
                int e = 0;
                horvane_client* c = horvane_client_open(path.c_str(), &e);
                if (!c)
                    ::_exit(2);
                Tally const t = readUntil(c, nullptr, Clock::now() + kRun);
                horvane_client_close(c);
                ::_exit(t.torn != 0 ? 1 : t.reads == t.busy ? 3 : 0);
            }
            children.push_back(pid);
        }
        std::atomic<bool> stop{false};
        std::atomic<U64> writes{0};
        std::thread writer([&] {
            for (U64 k = 2; !stop.load(std::memory_order_relaxed); ++k) {
                file.write(fieldsOf(k, start));
                writes.store(k, std::memory_order_relaxed);
            }
        });
        int e = 0;
        horvane_client* c = horvane_client_open(path.c_str(), &e);
        ASSERT_NE(c, nullptr);
        unsigned const threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        std::vector<Tally> tallies(threads);
        std::vector<std::thread> readers;
        for (unsigned i = 0; i < threads; ++i)
            readers.emplace_back([&, i] { tallies[i] = readUntil(c, &stop, Clock::now() + kRun); });
        for (std::thread& t : readers)
            t.join();
        stop.store(true);
        writer.join();
        for (unsigned i = 0; i < threads; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i));
            EXPECT_EQ(tallies[i].torn, 0u);
            EXPECT_GT(tallies[i].reads, tallies[i].busy) << "no read got through";
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "reader process: 1 a torn read, 2 no open, 3 no read got through; status " << status;
        }
        std::printf("writes %llu; thread 0: %llu reads, %llu busy\n", static_cast<unsigned long long>(writes.load()),
                    static_cast<unsigned long long>(tallies[0].reads),
                    static_cast<unsigned long long>(tallies[0].busy));
        EXPECT_GT(writes.load(), 1000u);
        horvane_client_close(c);
    }
}

} // namespace
