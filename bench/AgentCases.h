// Benchmark cases as an agent meets the library, beside the hot loops of
// BenchCases.h: an agent samples 1 to 16 times a second and converts now and
// then, so its calls find cold caches, a heap that other code has scattered,
// and (in the thread-safe pointer mode) atomic reference counts.
//
// - Cold cases evict the caches before each call and time that one call
//   alone (Google Benchmark's manual time, two steady_clock reads around the
//   call; the clock reads, about 20 ns, are in the figure).
// - The fragmented case scatters the heap first: many blocks of the queue
//   entries' size, every other one freed in random order, so that whatever
//   the host allocator hands out next lies anywhere in 16 MiB.
// - Latency cases chain the calls: each input depends on the previous
//   result, so a call cannot overlap the next one as it does in the
//   throughput loops.
// - Traced cases switch one trace level on: the cost of its records.
#pragma once

#include "BenchCases.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace HorvaneBench {

// Calls timed per cold case: each evicts 64 MiB (about 1 ms), so a case
// takes a few seconds.
inline constexpr benchmark::IterationCount kColdIterations = 2000;

// Twice the last-level cache of the development machine (32 MiB): writing
// one byte per 64-byte line of it pushes every earlier line out of every
// level, and the TLB with it.
class CacheEvictor {
public:
    static constexpr std::size_t kBytes = std::size_t{64} << 20;
    static constexpr std::size_t kLine = 64;

    void evict() noexcept
    {
        for (std::size_t i = 0; i < kBytes; i += kLine)
            buffer_[i] = static_cast<unsigned char>(buffer_[i] + 1);
        benchmark::ClobberMemory();
    }

private:
    std::unique_ptr<unsigned char[]> buffer_ = std::make_unique<unsigned char[]>(kBytes);
};

// Holds a heap scattered by blocks of `size` bytes: 2^18 of them allocated
// back to back (16 MiB of 64-byte chunks), then every other one freed in a
// random order, so the host allocator's free lists hold holes from all over
// that range in no order. The kept half stays allocated for the lifetime of
// the case, as another part of an agent's heap would.
class ScatteredHeap {
public:
    explicit ScatteredHeap(std::size_t size)
    {
        constexpr std::size_t kBlocks = std::size_t{1} << 18;
        std::vector<void*> all(kBlocks);
        for (void*& p : all)
            p = std::malloc(size);
        std::vector<void*> freed;
        freed.reserve(kBlocks / 2);
        kept_.reserve(kBlocks / 2);
        for (std::size_t i = 0; i < kBlocks; ++i)
            (i % 2 == 0 ? freed : kept_).push_back(all[i]);
        std::shuffle(freed.begin(), freed.end(), std::mt19937_64(4096));
        for (void* p : freed)
            std::free(p);
    }
    ~ScatteredHeap()
    {
        for (void* p : kept_)
            std::free(p);
    }
    ScatteredHeap(ScatteredHeap const&) = delete;
    ScatteredHeap& operator=(ScatteredHeap const&) = delete;

private:
    std::vector<void*> kept_;
};

// Scatters the heap with blocks of the queue entries' size before the
// state machine and its full window are made.
class FragmentedHeapBase {
protected:
    ScatteredHeap scattered_{sizeof(Horvane::HorvaneSm::KelRecentSkewNumerator)};
};

class SampleFullWindowFragmented : private FragmentedHeapBase, public SampleFullWindow {};

// Thread-safe pointers on for the lifetime of the case: set before the
// first object is made, cleared after the last is gone.
class ThreadSafePointersBase {
protected:
    ThreadSafePointersBase() { Kel::VFPtrInterface::threadSafePointers_.store(true); }
    ~ThreadSafePointersBase() { Kel::VFPtrInterface::threadSafePointers_.store(false); }
    ThreadSafePointersBase(ThreadSafePointersBase const&) = delete;
    ThreadSafePointersBase& operator=(ThreadSafePointersBase const&) = delete;
};

class SampleFullWindowThreadSafe : private ThreadSafePointersBase, public SampleFullWindow {};

// The framework's slot pool on for the lifetime of the case (it is off by
// default; a host switches it on with Kel::PtrInterface::slotPoolIs): set
// before the first object is made, cleared after the last is gone.
class SlotPoolBase {
protected:
    SlotPoolBase() { Kel::PtrInterface::slotPoolIs(true); }
    ~SlotPoolBase() { Kel::PtrInterface::slotPoolIs(false); }
    SlotPoolBase(SlotPoolBase const&) = delete;
    SlotPoolBase& operator=(SlotPoolBase const&) = delete;
};

class SampleFullWindowPool : private SlotPoolBase, public SampleFullWindow {};
// The heap is scattered before the pool is switched on, so that what the
// host allocator hands out next is scattered as without the pool.
class SampleFullWindowFragmentedPool : private FragmentedHeapBase, private SlotPoolBase, public SampleFullWindow {};
class SampleFullWindowThreadSafePool : private ThreadSafePointersBase, private SlotPoolBase, public SampleFullWindow {};

// The product cases with each difference depending on the previous result
// (its lowest bit added in), so one product must finish before the next
// starts: the latency of a call, plus one `and` and one `add`.
template <class Way>
class ProductChainCase : private ProductCase<Way> {
public:
    S64 step(std::size_t i) noexcept
    {
        last_ = this->way_.product(this->params_[i], this->differences_[i] + (last_ & 1));
        return last_;
    }

private:
    S64 last_ = 0;
};

// A case with one trace level of "Horvane" on, its records handed to a sink
// that counts and drops them: the cost of building and handing over each
// record, without the default sink's write to standard error.
template <class Case, unsigned Level>
class TracedCase : public Case {
public:
    TracedCase()
    {
        records_ = 0;
        Kel::traceSinkIs([](Kel::TraceRecord const&) { ++records_; });
        Horvane::HorvaneSm::_defaultTraceHandle().levelsIs(static_cast<Kel::U16>(1u << Level));
    }
    ~TracedCase()
    {
        Horvane::HorvaneSm::_defaultTraceHandle().levelsIs(0);
        Kel::traceSinkIs(nullptr);
    }
    TracedCase(TracedCase const&) = delete;
    TracedCase& operator=(TracedCase const&) = delete;
    // Records of the last case made (one runs at a time).
    static U64 records() { return records_; }

private:
    static inline U64 records_ = 0;
};

// The throughput loop, reporting the records each call wrote.
template <class Case>
void tracedLoop(benchmark::State& state)
{
    benchLoop<Case>(state);
    state.counters["records_per_call"] =
        static_cast<double>(Case::records()) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

inline CacheEvictor& cacheEvictor()
{
    static CacheEvictor e;
    return e;
}

// One call per iteration after evicting the caches; only the call is timed.
// Besides the mean (the benchmark's time), the counters p50_ns and p90_ns
// give the median and 90th percentile of the calls, which an interrupt or a
// neighbour's burst on the shared machine moves far less than the mean.
template <class Case>
void coldLoop(benchmark::State& state)
{
    Case c;
    CacheEvictor& evictor = cacheEvictor();
    std::vector<double> ns;
    ns.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t i = 0;
    for (auto _ : state) {
        evictor.evict();
        auto const start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(c.step(i));
        auto const end = std::chrono::steady_clock::now();
        std::chrono::duration<double> const took = end - start;
        state.SetIterationTime(took.count());
        ns.push_back(took.count() * 1e9);
        i = (i + 1) & kRingMask;
    }
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[(ns.size() - 1) / 2];
    state.counters["p90_ns"] = ns[(ns.size() - 1) * 9 / 10];
}

struct AgentCaseEntry {
    CaseEntry entry;
    // Timed by coldLoop (manual time, kColdIterations) in horvane-bench.
    bool cold;
};

// For the instruction counts the cold cases run the hot loop over the same
// scene: eviction costs instructions that are not the library's.
template <class Case>
constexpr AgentCaseEntry coldEntry(char const* name)
{
    return {{name, &coldLoop<Case>, &driveLoop<Case>}, true};
}

template <class Case>
constexpr AgentCaseEntry hotEntry(char const* name)
{
    return {entry<Case>(name), false};
}

template <class Case>
constexpr AgentCaseEntry tracedEntry(char const* name)
{
    return {{name, &tracedLoop<Case>, &driveLoop<Case>}, false};
}

inline constexpr AgentCaseEntry kAgentCases[] = {
    hotEntry<ProductChainCase<DoubleWay>>("Product_Double_Latency"),
    hotEntry<ProductChainCase<Float128Way>>("Product_Float128_Latency"),
    hotEntry<ProductChainCase<ExactWay>>("Product_Exact_Latency"),
    hotEntry<ProductChainCase<ExactPerCallWay>>("Product_ExactPerCall_Latency"),
    hotEntry<ProductChainCase<KernelMultShiftWay>>("Product_KernelMultShift_Latency"),
    hotEntry<ProductChainCase<Kernel128Way>>("Product_Kernel128_Latency"),
    hotEntry<ProductChainCase<DpdkWay>>("Product_DpdkFraction_Latency"),
    coldEntry<PtpTimeLocal>("PtpTime_Local_Cold"),
    hotEntry<SampleFullWindowThreadSafe>("Sample_FullWindow_ThreadSafe"),
    coldEntry<SampleFullWindow>("Sample_FullWindow_Cold"),
    coldEntry<SampleFullWindowFragmented>("Sample_FullWindow_Fragmented"),
    hotEntry<SampleFullWindowPool>("Sample_FullWindow_Pool"),
    hotEntry<SampleFullWindowThreadSafePool>("Sample_FullWindow_ThreadSafe_Pool"),
    coldEntry<SampleFullWindowPool>("Sample_FullWindow_Cold_Pool"),
    coldEntry<SampleFullWindowFragmentedPool>("Sample_FullWindow_Fragmented_Pool"),
    tracedEntry<TracedCase<PtpTimeLocal, 8>>("PtpTime_Local_Trace8"),
    tracedEntry<TracedCase<PtpTimeLocal, 1>>("PtpTime_Local_Trace1"),
    tracedEntry<TracedCase<UtcTimeOffset, 3>>("UtcTime_Offset_Trace3"),
    tracedEntry<TracedCase<SampleFullWindow, 2>>("Sample_FullWindow_Trace2"),
};

} // namespace HorvaneBench
