// The rules of `horvane ptp4l` (tools/ptp4l/Rules.h) per poll, against the
// trend's window: one new Sync a poll at 100 Hz, the window set to hold 256,
// 1 000 or 6 000 Syncs and filled before the loop, so that each step is a
// poll in a steady session (a Sync in, the oldest out, the fit redone, the
// bound). master_offset: -20 ppm plus +-2 us of noise from a fixed seed.
#pragma once

#include "BenchCases.h"

#include "ptp4l/Rules.h"

#include <random>

namespace HorvaneBench {

template <std::size_t Syncs>
class Ptp4lRulesPoll {
public:
    static constexpr U64 kSyncNs = 10'000'000; // 100 Syncs a second

    Ptp4lRulesPoll() : rules_(options())
    {
        std::mt19937_64 gen(1588);
        std::uniform_int_distribution<S64> dist(-2000, 2000);
        for (S64& n : noise_)
            n = dist(gen);
        for (std::size_t k = 0; k < Syncs + 16; ++k)
            poll();
    }
    U64 step(std::size_t) { return poll(); }

private:
    static HorvaneTool::Ptp4l::RulesOptions options()
    {
        HorvaneTool::Ptp4l::RulesOptions o;
        o.rateWindowS = static_cast<double>(Syncs * kSyncNs) / 1e9;
        return o;
    }
    U64 poll()
    {
        using namespace HorvaneTool::Ptp4l;
        U64 const ingress = kAnchorNs + k_ * kSyncNs;
        PollReplies r;
        r.timeStatus.ingressTime = static_cast<S64>(ingress);
        r.timeStatus.masterOffset =
            37'000'000'000 + 500 - static_cast<S64>(k_ * kSyncNs / 50'000) + noise_[k_ & kRingMask];
        r.timeStatus.gmPresent = true;
        r.timeStatus.gmIdentity = {1, 2, 3, 0xff, 0xfe, 4, 5, 6};
        r.timeProperties.currentUtcOffset = NetU16::fromHost(37);
        r.timeProperties.currentUtcOffsetValid = true;
        r.timeProperties.ptpTimescale = true;
        r.port.portState = kPortStateSlave;
        r.port.portIdentity.portNumber = 1;
        r.port.logSyncInterval = -6;
        r.current.meanPathDelay = 1800;
        r.current.stepsRemoved = 1;
        PollInput in;
        in.replies = r;
        in.localNs = ingress + 2'000'000;
        in.bracketNs = 40;
        ++k_;
        PollRecord const rec = rules_.pollIs(in);
        return rec.boundNs ? static_cast<U64>(*rec.boundNs) : 0;
    }

    HorvaneTool::Ptp4l::Rules rules_;
    std::array<S64, kRing> noise_{};
    U64 k_ = 0;
};

// Names are kept from run to run, so that results can be compared.
inline constexpr CaseEntry kPtp4lCases[] = {
    entry<Ptp4lRulesPoll<256>>("Ptp4lRules_Poll_256"),
    entry<Ptp4lRulesPoll<1000>>("Ptp4lRules_Poll_1000"),
    entry<Ptp4lRulesPoll<6000>>("Ptp4lRules_Poll_6000"),
};

} // namespace HorvaneBench
