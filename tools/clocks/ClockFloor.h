// The measuring floors of `horvane live`: how closely this machine's clocks
// and the run's own reads let any model predict the system clock from the
// hardware clock.
//
// ModelFloor, the floor of the model's error: the error a model with the
// exact rate would show with the run's own reads. Each query is predicted
// from the sample before it, as the library does (the sample's system
// reading plus the hardware time since it, times the rate), but with the
// ideal rate: the slope through the samples up to kRateSpan before and
// after that sample, worked out once the run is over (no lag, and the read
// noise of two samples seconds apart is a part in 10^9 of the rate or
// less). What is left is the noise of the sample's and the query's reads
// and the system clock's own wander between them, the same quantity as the
// model's error, in the same whole nanoseconds.
//
// ReadFloor, the floor of the reads alone: two pairs read back to back, with
// no library call between them, map hardware time onto system time the same
// way but for the noise of the reads: the difference of their system
// readings less the difference of their hardware midpoints would be 0 with
// exact reads. Each system read lies within half its pair's spread of the
// midpoint, so one value is at most the mean of the two spreads (plus 1 ns
// for the midpoints' rounding), and never above --max-pair-ns (pairs above
// it are not used, as live drops them). It misses what the system clock
// does over the ~60 ms between a sample and its query.
#pragma once

#include "clocks/Clocks.h"
#include "output/Stats.h"

#include <vector>

#include <time.h>

namespace HorvaneTool {

class ModelFloor {
public:
    // Samples on either side of a query's sample that give its ideal rate.
    static constexpr std::size_t kRateSpan = 64;

    // An accepted sample (hardware midpoint as given to the library), in
    // the order of the run.
    void sampleIs(U64 hwMid, U64 system) { samples_.push_back({hwMid, system}); }
    // A query read after the last sample: it gets a floor value. A query
    // before any sample is ignored.
    void queryIs(U64 hwMid, U64 system);
    // The floor values of the queries so far; a query whose sample has no
    // other sample to give a rate (the only one of the run) has none.
    ErrorSeries values() const;
    // floor_median_ns and floor_p99_ns of values(); "n/a" when empty. Then
    // err_floor_median_ratio and err_floor_p99_ratio: the median and p99
    // of `errors` over those of the floor, two decimals; "n/a" when either
    // side is empty or the floor's figure is 0 (no ratio to a floor of 0).
    void addTo(SummaryLine& line, ErrorSeries const& errors) const;

private:
    struct Reading {
        U64 hwMid;
        U64 system;
    };
    struct Query {
        std::size_t sample;
        Reading reading;
    };
    std::vector<Reading> samples_;
    std::vector<Query> queries_;
};

class ReadFloor {
public:
    // Each pair is read as the samples are: the best of `reads` reads.
    ReadFloor(clockid_t hw, U64 maxPairNs, U64 reads = kDefaultPairReads)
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
    // read_floor_median_ns and read_floor_p99_ns; "n/a" when nothing was
    // recorded.
    void addTo(SummaryLine& line) const;

private:
    clockid_t hw_;
    U64 maxPairNs_;
    U64 reads_;
    ErrorSeries values_;
};

} // namespace HorvaneTool
