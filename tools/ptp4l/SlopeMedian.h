// The median of all pairwise slopes of a point set (the Theil-Sen slope),
// exact and in O(n log n) per fit where the naive form sorts n^2/2 slopes.
//
// Points (x_i, y_i), x strictly increasing. The slopes s_ij = (y_j - y_i) /
// (x_j - x_i), i < j, are compared exactly as fractions in 128-bit integers;
// the median is the slope of rank N/2 of the N = n(n-1)/2 (the mean of ranks
// N/2 - 1 and N/2 for an even N), each converted to double as the exact
// differences y_j - y_i and x_j - x_i, each rounded once, divided: the
// same value the naive form gives from doubles, as long as the differences
// are exact in double (below 2^53 ns: 104 days).
//
// How a rank is found without listing the slopes. For a slope t = P/Q,
// z_i = y_i Q - P x_i orders the points so that s_ij > t exactly when
// z_j > z_i: the slopes below t are the inversions of that order against
// x's, counted in O(n log n) with a Fenwick tree; the slopes between two
// thresholds are the inversions of one order against the other, and can be
// drawn at random or listed in O(log n) each. The selection narrows an open
// interval of slopes around the rank: a random sample of n slopes from it,
// two of them as thresholds about the rank's place in the sample, until the
// interval holds at most kListLimit x n slopes, which are listed. The
// random draws (a fixed seed) change only the cost, never the result.
// One Sync in and one out move a fixed slope's rank by at most 2(n - 1),
// so the interval of the last fit (the slopes n ranks either side of its
// median, where known) is tried first: in a steady window it mostly still
// holds the median, and the fit costs two counts and one listing; where it
// does not, the search goes on from the side that does.
//
// Limits: n < 2^32; |y| <= 2^62 and x - x_0 < 2^62 (the products stay below
// 2^126); memory O(n) and O(kListLimit x n) for the listing.
#pragma once

#include <Kel/Types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace HorvaneTool::Ptp4l {

using Kel::S64;
__extension__ typedef __int128 S128;

class SlopeMedian {
public:
    // x relative to a point at or before the first (ns, strictly increasing
    // from 0 or more), y as
    // they are (ns); at least two points.
    double of(std::vector<S64> const& x, std::vector<S64> const& y);
    // Forgets the interval of the last fit (a new session's points).
    void reset() { hint_.reset(); }

    // The interval is listed from this many n slopes down.
    static constexpr std::size_t kListLimit = 4;

    // A slope as a fraction, den > 0.
    struct Fraction {
        S128 num;
        S128 den;
    };

private:
    struct Interval {
        std::optional<Fraction> lo, hi; // none: unbounded
    };
    std::optional<Interval> hint_;
};

} // namespace HorvaneTool::Ptp4l
