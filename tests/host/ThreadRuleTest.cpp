// A host in thread-safe pointer mode that follows the rule of
// Kel/PtrInterface.h: one writer thread runs every operation on a state
// machine (samples through Ptp::HwTime, conversions), other threads copy and
// drop references to it at the same time, and the last release comes only
// after the writer's operations (the writer's own drop, or a releasing
// thread's once the writer has dropped its own). Run under ThreadSanitizer
// by the tsan preset: it must find no race.
#include <Ptp/CurrentDS.h>
#include <Ptp/Horvane.h>

#include "KelTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Horvane::HorvaneSm;
using Kel::U64;

class ThreadRuleTest : public KelTest::ThreadSafeLeakCheck {};

constexpr int kRounds = 40;
constexpr int kReleasers = 3;
constexpr int kSamples = 300;

TEST_F(ThreadRuleTest, ReleasingThreadsBesideTheWriter)
{
    for (int round = 0; round < kRounds; ++round) {
        auto hw = Ptp::HwTime::HwTimeIs();
        auto status = Ptp::Status::StatusIs();
        auto config = Ptp::Config::ConfigIs(true);
        Kel::Ptr<HorvaneSm> sm = Horvane::horvaneSmFactory(hw, status, config);

        // Each releaser starts with a reference of its own, copies and drops
        // more while the writer works, and drops its own at a point of its
        // own choosing: with an odd round it keeps it until the writer has
        // dropped the writer's, so that a releaser makes the last release.
        std::atomic<bool> writerDone{false};
        std::vector<std::thread> releasers;
        for (int r = 0; r < kReleasers; ++r) {
            releasers.emplace_back([held = Kel::Ptr<HorvaneSm>(sm), &writerDone, round, r]() mutable {
                for (int i = 0; i < 200 + 100 * r; ++i) {
                    Kel::Ptr<HorvaneSm> copy = held;
                    Kel::Ptr<HorvaneSm> another(copy);
                }
                if (round % 2 == 1)
                    while (!writerDone.load(std::memory_order_acquire))
                        std::this_thread::yield();
                held = nullptr;
            });
        }

        U64 fpga = 1000000000, system = 1700000000000000000;
        U64 last = 0;
        for (int i = 0; i < kSamples; ++i) {
            hw->sampleIs(fpga += 1000000, system += 1000010);
            last = sm->ptpTime(fpga + 500000);
            static_cast<void>(sm->utcTime(fpga + 500000));
        }
        // 1000010 ns of system time per 1000000 ns of FPGA time: halfway to
        // the next sample the model is 500005 ns past the last system time.
        EXPECT_EQ(last, system + 500005) << "round " << round;
        // The writer's operations are over; its drop is the last release
        // unless a releaser still holds one, whose drop then is.
        sm = nullptr;
        writerDone.store(true, std::memory_order_release);
        for (auto& t : releasers)
            t.join();
        EXPECT_EQ(KelTest::liveObjects<HorvaneSm>(), 0u);
    }
}

} // namespace
