#include "clocks/ClockFloor.h"

namespace HorvaneTool {

void ClockFloor::measure()
{
    PairReading const first = readPair(hw_, reads_);
    add(first, readPair(hw_, reads_));
}

void ClockFloor::add(PairReading const& first, PairReading const& second)
{
    // kNoBracket (a read that went back) is above every bound.
    auto const usable = [&](PairReading const& p) { return p.spreadNs <= maxPairNs_; };
    if (!usable(first) || !usable(second))
        return;
    // Twice the midpoints, so that no half nanosecond is lost: the value is
    // |2 (s2 - s1) - ((b2 + a2) - (b1 + a1))| / 2, rounded down.
    auto const twiceMid = [](PairReading const& p) { return 2 * p.hwBefore + p.spreadNs; };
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
