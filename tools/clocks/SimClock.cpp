#include "clocks/SimClock.h"

#include <cmath>

namespace HorvaneTool {
namespace {

// τ·ppm·1e-6 rounded to ns. For τ up to 1e16 ns (116 days) and |ppm| up
// to 1000 the product stays below 1e13 ns, where double resolves 0.002 ns.
S64 ppmOf(S64 tauNs, double ppm) { return static_cast<S64>(std::llround(static_cast<double>(tauNs) * ppm * 1e-6)); }

} // namespace

double Rng::uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

double Rng::normal()
{
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    double u, v, s;
    do {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    double const f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * f;
    hasSpare_ = true;
    return u * f;
}

U64 SimClockPair::hwTime(S64 tauNs) const
{
    return config_.hwStartNs + static_cast<U64>(tauNs + ppmOf(tauNs, config_.driftPpm));
}

U64 SimClockPair::systemTime(S64 tauNs) const
{
    S64 stepped = 0;
    for (ClockStep const& s : config_.steps)
        if (tauNs >= s.atNs)
            stepped += s.stepNs;
    return config_.systemStartNs + static_cast<U64>(tauNs + stepped);
}

SamplePair SimClockPair::samplePair(S64 tauNs, Rng& rng) const
{
    // Both draws happen whatever the jitter, so that a run's sequence of
    // draws does not depend on it.
    S64 const hwNoise = std::llround(rng.normal() * config_.jitterNs);
    S64 const systemNoise = std::llround(rng.normal() * config_.jitterNs);
    return {hwTime(tauNs) + static_cast<U64>(hwNoise), systemTime(tauNs) + static_cast<U64>(systemNoise)};
}

U64 Servo::masterTime(S64 tauNs) const
{
    return clocks_.config().systemStartNs + static_cast<U64>(master_.offsetNs + tauNs + ppmOf(tauNs, master_.ppm));
}

CurrentDsValues Servo::syncAt(S64 tauNs, U64 hwStamp) const
{
    return {hwStamp, hwStamp, static_cast<S64>(hwStamp - masterTime(tauNs)), skew()};
}

} // namespace HorvaneTool
