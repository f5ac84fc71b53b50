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
    // The whole-nanosecond midpoints that live gives the library, so that
    // the value is what a model with the exact rate would show, predicting
    // the second pair's system reading from the first (the rate's share is
    // nil over the ~100 ns between them): its rounding included.
    S64 const value = static_cast<S64>((second.system - first.system) - (second.hwMid - first.hwMid));
    values_.add(value);
}

void ClockFloor::addTo(SummaryLine& line) const
{
    if (values_.count() == 0) {
        line.add("floor_median_ns", "n/a").add("floor_p99_ns", "n/a");
        return;
    }
    line.add("floor_median_ns", values_.quantile(0.5)).add("floor_p99_ns", values_.quantile(0.99));
}

void ClockFloor::addRatiosTo(SummaryLine& line, ErrorSeries const& errors) const
{
    auto const add = [&](std::string_view key, double q) {
        U64 const floorFigure = values_.quantile(q);
        if (errors.count() == 0 || values_.count() == 0 || floorFigure == 0)
            line.add(key, "n/a");
        else
            line.add(key, static_cast<double>(errors.quantile(q)) / static_cast<double>(floorFigure), 2);
    };
    add("err_floor_median_ratio", 0.5);
    add("err_floor_p99_ratio", 0.99);
}

} // namespace HorvaneTool
