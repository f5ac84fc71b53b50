// The benchmark cases, shared by horvane-bench (wall-clock times through
// Google Benchmark) and horvane-callgrind-driver (instruction counts), so
// that both measure exactly the same loop.
//
// Each case is a class whose constructor sets up the scene once and whose
// step(i) makes one call with the i-th input of a precomputed ring, so that
// no input is a constant the compiler could fold; every result goes through
// benchmark::DoNotOptimize. Inputs come from a fixed seed: an instruction
// count is exactly reproducible for one binary.
#pragma once

#include <Kel/Log.h>
#include <Ptp/Horvane.h>
#include <Ptp/ScaledProduct.h>

#include "Peers.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <random>

namespace HorvaneBench {

using Kel::S64;
using Kel::U64;

// Inputs per ring; a power of two, so the index wraps with a mask. Too many
// random values for a branch predictor to learn, few enough (32 KiB a ring)
// to stay in cache.
inline constexpr std::size_t kRing = 4096;
inline constexpr std::size_t kRingMask = kRing - 1;

// A TAI time stamp of late 2026 (ns since 1970), so that the anchors have
// the width of real ones (above 2^60).
inline constexpr U64 kAnchorNs = 1798000000000000000u;

// Signed differences from an anchor, up to 2^40 ns (about 18 minutes)
// either way: the ordinary range between two syncs and far beyond it.
inline std::array<S64, kRing> const& differences()
{
    static std::array<S64, kRing> const ring = [] {
        std::array<S64, kRing> r{};
        std::mt19937_64 gen(20261222);
        std::uniform_int_distribution<S64> dist(-(S64{1} << 40), S64{1} << 40);
        for (S64& d : r)
            d = dist(gen);
        return r;
    }();
    return ring;
}

// Skews within 100 ppm of 1, the rate of a hardware clock against a master.
inline std::array<double, kRing> const& skews()
{
    static std::array<double, kRing> const ring = [] {
        std::array<double, kRing> r{};
        std::mt19937_64 gen(1588);
        std::uniform_real_distribution<double> dist(1.0 - 1e-4, 1.0 + 1e-4);
        for (double& s : r)
            s = dist(gen);
        return r;
    }();
    return ring;
}

// One way of computing the product (Peers.h), each call with the i-th
// skew and difference of the rings. A way's parameters are prepared from
// each skew of the ring once, before the loop: per distinct skew value, as a
// user converting many time stamps with one skew would.
template <class Way>
class ProductCase {
public:
    ProductCase()
    {
        for (std::size_t i = 0; i < kRing; ++i)
            params_[i] = Way::prepare(skews()[i]);
    }
    S64 step(std::size_t i) noexcept { return way_.product(params_[i], differences_[i]); }

protected:
    Way way_;
    std::array<typename Way::Param, kRing> params_{};
    std::array<S64, kRing> const& differences_ = differences();
};

// A state machine over the three records, as an agent sets it up, with
// traces off.
class Scene {
public:
    Scene()
        : hw_(Ptp::HwTime::HwTimeIs()), status_(Ptp::Status::StatusIs()), config_(Ptp::Config::ConfigIs(true)),
          sm_(Horvane::horvaneSmFactory(hw_, status_, config_))
    {
        Horvane::HorvaneSm::_defaultTraceHandle().levelsIs(0);
    }

protected:
    Kel::Ptr<Ptp::HwTime> hw_;
    Kel::Ptr<Ptp::Status> status_;
    Kel::Ptr<Ptp::Config> config_;
    Kel::Ptr<Horvane::HorvaneSm> sm_;
};

// Local mode: the model of the state machine, with an anchor of realistic
// width and a skew 7 ppm fast.
class LocalModeScene : public Scene {
public:
    LocalModeScene()
    {
        sm_->realLastSyncLocalTimeIs(kAnchorNs);
        sm_->lastSyncLocalTimeIs(kAnchorNs + 123456789);
        sm_->offsetFromSystemTimeIs(-987654321);
        sm_->skewIs(1.000007);
        for (std::size_t i = 0; i < kRing; ++i)
            localTimes_[i] = kAnchorNs + static_cast<U64>(differences()[i]);
    }

protected:
    std::array<U64, kRing> localTimes_{};
};

class PtpTimeLocal : public LocalModeScene {
public:
    U64 step(std::size_t i) const { return sm_->ptpTime(localTimes_[i]); }
};

// HorvaneSm::ptpTime's local-mode arithmetic with the product through
// binary128 and no trace records: the reference for the cost of the exact
// integer product inside a whole conversion. Out of line, as ptpTime is.
[[gnu::noinline]] inline U64 ptpTimeLocalFloat128(Horvane::HorvaneSm const& sm, U64 localTime) noexcept
{
    S64 const d = static_cast<S64>(localTime - sm.realLastSyncLocalTime());
    S64 const s = Horvane::scaledProductFloat128(sm.skew(), d);
    return static_cast<U64>(s) + sm.lastSyncLocalTime() - static_cast<U64>(sm.offsetFromSystemTime());
}

class PtpTimeLocalFloat128 : public LocalModeScene {
public:
    U64 step(std::size_t i) const { return ptpTimeLocalFloat128(*sm_, localTimes_[i]); }
};

// currentDS mode with the discrepancy check on. The data set maps its
// anchor onto itself at a rate 2^-30 (about 0.93 ppb) fast, so over the
// inputs' 2^35 ns either way local and master time differ by at most 32 ns:
// below the 50 ns at which the check raises its message.
class PtpTimeCurrentDs : public Scene {
public:
    PtpTimeCurrentDs()
    {
        auto ds = Ptp::CurrentDS::CurrentDSIs();
        ds->realLastSyncLocalTimeIs(kAnchorNs);
        ds->lastSyncLocalTimeIs(kAnchorNs + 5000);
        ds->offsetFromHardwareIs(5000);
        ds->skewIs(1.0 + 0x1p-30);
        status_->currentDSIs(ds);
        status_->currentDsActiveIs(true);
        status_->discrepancyCheckEnabledIs(true);
        for (std::size_t i = 0; i < kRing; ++i)
            localTimes_[i] = kAnchorNs + static_cast<U64>(differences()[i] >> 5);
    }
    U64 step(std::size_t i) const { return sm_->ptpTime(localTimes_[i]); }

private:
    std::array<U64, kRing> localTimes_{};
};

// currentDS mode with the discrepancy check on and local and master time
// about 1 us apart, so every call raises PTP_TIME_DISCREPANCY. The rate
// limit lets the first few messages through (to a sink that drops them)
// and suppresses the rest: what this measures is a suppressed raise.
class PtpTimeCurrentDsDiscrepancy : public PtpTimeCurrentDs {
public:
    PtpTimeCurrentDsDiscrepancy()
    {
        Kel::logSinkIs([](Kel::LogRecord const&) {});
        status_->currentDS()->offsetFromHardwareIs(6000);
    }
    ~PtpTimeCurrentDsDiscrepancy() { Kel::logSinkIs({}); }
    PtpTimeCurrentDsDiscrepancy(PtpTimeCurrentDsDiscrepancy const&) = delete;
    PtpTimeCurrentDsDiscrepancy& operator=(PtpTimeCurrentDsDiscrepancy const&) = delete;
};

// utcTime in local mode with a valid UTC offset of 37 s on the PTP
// timescale, so the offset applies.
class UtcTimeOffset : public LocalModeScene {
public:
    UtcTimeOffset()
    {
        auto tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
        tp->currentUtcOffsetIs(NetU16::fromHost(37));
        tp->currentUtcOffsetValidIs(true);
        tp->ptpTimescaleIs(true);
        status_->timePropertiesDSIs(tp);
    }
    U64 step(std::size_t i) const { return sm_->utcTime(localTimes_[i]); }
};

// One new sample pair per step, written into Ptp::HwTime and taken through
// the reactor into the model, with both queues holding the full window of
// 128 entries: each sample enqueues one entry per queue, drops the oldest
// and averages the window. Sample pairs are 1 ms apart, the system clock
// running up to 49 ppm off, so every pair is accepted; a run of 10^9 steps
// covers about 12 days and cannot wrap.
class SampleFullWindow : public Scene {
public:
    SampleFullWindow()
    {
        for (std::size_t i = 0; i < kRing; ++i)
            systemSteps_[i] = 1000000 + differences()[i] % 50;
        // The first pair has no predecessor; 128 more fill the window.
        for (std::size_t i = 0; i <= Horvane::HorvaneSm::kSkewWindow; ++i)
            step(i);
    }
    U64 step(std::size_t i)
    {
        fpga_ += 1000000;
        system_ += static_cast<U64>(systemSteps_[i]);
        hw_->sampleIs(fpga_, system_);
        return sm_->lastSyncLocalTime();
    }

private:
    U64 fpga_ = kAnchorNs;
    U64 system_ = kAnchorNs;
    std::array<S64, kRing> systemSteps_{};
};

// Factory and release of a whole state machine over the same records.
class CreateDestroy : public Scene {
public:
    U64 step(std::size_t) const
    {
        Kel::Ptr<Horvane::HorvaneSm> sm = Horvane::horvaneSmFactory(hw_, status_, config_);
        benchmark::DoNotOptimize(sm.ptr());
        return sm->skewNumerator();
    }
};

template <class Case>
void benchLoop(benchmark::State& state)
{
    Case c;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.step(i));
        i = (i + 1) & kRingMask;
    }
}

// The same loop, n calls, for an instruction count.
template <class Case>
void driveLoop(U64 n)
{
    Case c;
    std::size_t i = 0;
    for (U64 k = 0; k < n; ++k) {
        benchmark::DoNotOptimize(c.step(i));
        i = (i + 1) & kRingMask;
    }
}

struct CaseEntry {
    char const* name;
    void (*bench)(benchmark::State&);
    void (*drive)(U64 n);
};

template <class Case>
constexpr CaseEntry entry(char const* name)
{
    return {name, &benchLoop<Case>, &driveLoop<Case>};
}

// Names are kept from run to run, so that results can be compared.
inline constexpr CaseEntry kCases[] = {
    entry<ProductCase<DoubleWay>>("Product_Double"),
    entry<ProductCase<Float128Way>>("Product_Float128"),
    entry<ProductCase<ExactWay>>("Product_Exact"),
    entry<ProductCase<ExactPerCallWay>>("Product_ExactPerCall"),
    entry<ProductCase<KernelMultShiftWay>>("Product_KernelMultShift"),
    entry<ProductCase<Kernel128Way>>("Product_Kernel128"),
    entry<ProductCase<DpdkWay>>("Product_DpdkFraction"),
    entry<PtpTimeLocal>("PtpTime_Local"),
    entry<PtpTimeLocalFloat128>("PtpTime_LocalFloat128"),
    entry<PtpTimeCurrentDs>("PtpTime_CurrentDs"),
    entry<PtpTimeCurrentDsDiscrepancy>("PtpTime_CurrentDs_Discrepancy"),
    entry<UtcTimeOffset>("UtcTime_Offset"),
    entry<SampleFullWindow>("Sample_FullWindow"),
    entry<CreateDestroy>("Create_Destroy"),
};

} // namespace HorvaneBench
