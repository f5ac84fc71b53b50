#include "clocks/ClockFloor.h"

#include <algorithm>
#include <cmath>

namespace HorvaneTool {

void ModelFloor::queryIs(U64 hwMid, U64 system)
{
    if (!samples_.empty())
        queries_.push_back({samples_.size() - 1, {hwMid, system}});
}

ErrorSeries ModelFloor::values() const
{
    // Differences first, in signed ns, so that the doubles hold small
    // numbers: a rate span of 16 s is 1.6e10 ns, exact in a double.
    auto const since = [](U64 later, U64 earlier) { return static_cast<double>(static_cast<S64>(later - earlier)); };
    ErrorSeries out;
    for (Query const& q : queries_) {
        std::size_t const first = q.sample > kRateSpan ? q.sample - kRateSpan : 0;
        std::size_t const last = std::min(samples_.size() - 1, q.sample + kRateSpan);
        if (first == last)
            continue;
        Reading const& a = samples_[first];
        Reading const& b = samples_[last];
        double const hwSpan = since(b.hwMid, a.hwMid);
        if (hwSpan <= 0)
            continue;
        double const rate = since(b.system, a.system) / hwSpan;
        Reading const& s = samples_[q.sample];
        double const predicted = rate * since(q.reading.hwMid, s.hwMid);
        out.add(static_cast<S64>(std::llround(predicted - since(q.reading.system, s.system))));
    }
    return out;
}

void ModelFloor::addTo(SummaryLine& line, ErrorSeries const& errors) const
{
    ErrorSeries const floor = values();
    if (floor.count() == 0)
        line.add("floor_median_ns", "n/a").add("floor_p99_ns", "n/a");
    else
        line.add("floor_median_ns", floor.quantile(0.5)).add("floor_p99_ns", floor.quantile(0.99));
    auto const ratio = [&](std::string_view key, double q) {
        U64 const floorFigure = floor.quantile(q);
        if (errors.count() == 0 || floor.count() == 0 || floorFigure == 0)
            line.add(key, "n/a");
        else
            line.add(key, static_cast<double>(errors.quantile(q)) / static_cast<double>(floorFigure), 2);
    };
    ratio("err_floor_median_ratio", 0.5);
    ratio("err_floor_p99_ratio", 0.99);
}

void ReadFloor::measure()
{
    PairReading const first = readPair(hw_, reads_);
    add(first, readPair(hw_, reads_));
}

void ReadFloor::add(PairReading const& first, PairReading const& second)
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

void ReadFloor::addTo(SummaryLine& line) const
{
    if (values_.count() == 0) {
        line.add("read_floor_median_ns", "n/a").add("read_floor_p99_ns", "n/a");
        return;
    }
    line.add("read_floor_median_ns", values_.quantile(0.5)).add("read_floor_p99_ns", values_.quantile(0.99));
}

} // namespace HorvaneTool
