// With thread-safe pointers on, several threads copy and drop counted
// references to shared records and state machines at once; every object must
// be destroyed exactly once. Run under ThreadSanitizer by the tsan preset.
#include <Ptp/Horvane.h>

#include "KelTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> destroyed{0};

class Counted : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()

protected:
    ~Counted() override { destroyed.fetch_add(1, std::memory_order_relaxed); }
};

class ThreadSafePointerTest : public KelTest::ThreadSafeLeakCheck {};

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

// Each thread takes copies of the shared pointers, keeps a few, drops them
// in another order, and finally drops its own reference to the originals.
template <class T>
void churn(std::vector<Kel::Ptr<T>> shared)
{
    std::vector<Kel::Ptr<T>> held;
    for (int i = 0; i < kRounds; ++i) {
        held.push_back(shared[static_cast<std::size_t>(i) % shared.size()]);
        if (held.size() > 5)
            held.erase(held.begin() + (i % 5));
    }
}

TEST_F(ThreadSafePointerTest, PlainObjectsDieOnce)
{
    destroyed = 0;
    std::vector<Kel::Ptr<Counted>> objects;
    for (int i = 0; i < 16; ++i)
        objects.push_back(Kel::kelNew<Counted>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(churn<Counted>, objects);
    objects.clear(); // the threads now hold the last references
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(destroyed.load(), 16);
}

TEST_F(ThreadSafePointerTest, RecordsAndStateMachinesDieOnce)
{
    auto hw = Ptp::HwTime::HwTimeIs(1000, 2000);
    auto status = Ptp::Status::StatusIs();
    auto config = Ptp::Config::ConfigIs(true);
    std::vector<Kel::Ptr<Horvane::HorvaneSm>> machines;
    for (int i = 0; i < 4; ++i)
        machines.push_back(Horvane::horvaneSmFactory(hw, status, config));
    std::vector<Kel::Ptr<Ptp::Status>> statuses{status};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        if (t % 2)
            threads.emplace_back(churn<Horvane::HorvaneSm>, machines);
        else
            threads.emplace_back(churn<Ptp::Status>, statuses);
    }
    machines.clear();
    statuses.clear();
    status = nullptr;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(KelTest::liveObjects<Horvane::HorvaneSm>(), 0u);
    EXPECT_EQ(KelTest::liveObjects<Ptp::Status>(), 0u);
    EXPECT_EQ(hw->references(), 1u) << "every reactor released its record";
}

} // namespace
