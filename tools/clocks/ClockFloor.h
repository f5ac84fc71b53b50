// The measuring floor of `horvane live`: how closely this machine's clocks
// alone let any model predict the system clock from the hardware clock.
//
// Two hardware/system/hardware read pairs taken back to back, with no
// library call between them, map hardware time onto system time the same
// way but for the noise of the reads: the difference of their system
// readings less the difference of their hardware midpoints would be 0 with
// exact reads. Each system read lies within half its pair's spread of the
// midpoint, so one value is at most the mean of the two spreads, and never
// above --max-pair-ns (pairs above it are not used, as live drops them).
// The model's errors cannot be expected to come below these values.
#pragma once

#include "clocks/Clocks.h"
#include "output/Stats.h"

#include <time.h>

namespace HorvaneTool {

class ClockFloor {
public:
    // Each pair is read as the samples are: the best of `reads` reads.
    ClockFloor(clockid_t hw, U64 maxPairNs, U64 reads = kDefaultPairReads)
        : hw_(hw), maxPairNs_(maxPairNs), reads_(reads)
    {
    }

    // Reads two pairs back to back and records their floor value.
    void measure();
    // Records the floor value of two pairs read one after the other; a pair
    // whose hardware reads lie more than maxPairNs apart (or go back) is
    // left out.
    void add(PairReading const& first, PairReading const& second);
    ErrorSeries const& values() const { return values_; }
    // floor_median_ns and floor_p99_ns; "n/a" when nothing was recorded.
    void addTo(SummaryLine& line) const;
    // err_floor_median_ratio and err_floor_p99_ratio: the median and p99 of
    // `errors` over the floor's own, two decimals; "n/a" when either side
    // is empty or the floor's figure is 0 (no ratio to a floor of 0).
    void addRatiosTo(SummaryLine& line, ErrorSeries const& errors) const;

private:
    clockid_t hw_;
    U64 maxPairNs_;
    U64 reads_;
    ErrorSeries values_;
};

} // namespace HorvaneTool
