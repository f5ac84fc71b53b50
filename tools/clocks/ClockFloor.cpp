#include "clocks/ClockFloor.h"

#include "clocks/Clocks.h"

namespace HorvaneTool {

ClockFloor::Pair ClockFloor::readPair(clockid_t hw)
{
    Pair p;
    p.hwBefore = readClock(hw);
    p.system = readClock(CLOCK_REALTIME);
    p.hwAfter = readClock(hw);
    return p;
}

void ClockFloor::measure()
{
    Pair const first = readPair(hw_);
    add(first, readPair(hw_));
}

void ClockFloor::add(Pair const& first, Pair const& second)
{
    auto const usable = [&](Pair const& p) { return p.hwAfter >= p.hwBefore && p.hwAfter - p.hwBefore <= maxPairNs_; };
    if (!usable(first) || !usable(second))
        return;
    // Twice the midpoints, so that no half nanosecond is lost: the value is
    // |2 (s2 - s1) - ((b2 + a2) - (b1 + a1))| / 2, rounded down.
    auto const twiceMid = [](Pair const& p) { return p.hwBefore + p.hwAfter; };
    S64 const twice = static_cast<S64>(2 * (second.system - first.system) - (twiceMid(second) - twiceMid(first)));
    values_.add(twice / 2);
}

void ClockFloor::addTo(SummaryLine& line) const
{
    if (values_.count() == 0) {
        line.add("floor_median_ns", "n/a").add("floor_p99_ns", "n/a");
        return;
    }
    line.add("floor_median_ns", values_.quantile(0.5)).add("floor_p99_ns", values_.quantile(0.99));
}

} // namespace HorvaneTool
