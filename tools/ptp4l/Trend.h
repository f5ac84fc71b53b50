// The estimator of `horvane ptp4l`: the trend of master_offset against
// ingress_time over a session's Syncs, and the bound of a result that rests
// on it. Pure arithmetic, no I/O; the rules (Rules.h) feed it and decide.
// Tests: tests/tool/ptp4l/Ptp4lTrendTest.cpp and Ptp4lRulesTest.cpp.
//
// The math, stated once. Each Sync is a point (x, y): x its ingress_time
// (local ns), y master_offset less ptp4l's UTC correction (local minus
// master, ns). Over the points of the window (`--rate-window` s):
//   robust line   b = the median of the slopes (y_j - y_i)/(x_j - x_i) over
//                 all pairs i < j (Theil-Sen; fewer than about 29 % bad points
//                 cannot move it), a = the median of y_i - b x_i;
//                 scale = 1.4826 median|y_i - b x_i - a| (the MAD as a normal
//                 sigma).
//   inliers       |y_i - b x_i - a| <= max(1 us, 4 scale).
//   the line      least squares over the m inliers: slope, intercept,
//                 s = sqrt(sum r^2 / (m - 2)) (two parameters fitted),
//                 sigma(line at x) = s sqrt(1/m + (x - mean x)^2 / Sxx),
//                 sigma(slope) = s / sqrt(Sxx).
//   the gate      a Sync dt after the last accepted one is on the line when
//                 |dy - slope dt| <= G = max(20 us, 6 s) + (4 sigma(slope)
//                 + 1e-7) dt, or the whole +-500 ppm band for the slope
//                 until the line has a rate (4 Syncs over 2 s); with a rate,
//                 also when its distance from the line is within G. Off it
//                 a Sync is pending; three in a row that agree (each within
//                 the gate of the one before) are a step, and a result
//                 rests on the new level from the Sync after them; one back
//                 on the line makes the pending ones outliers.
//   slope bound   what a vouched result takes for the rate's error:
//                 t99(m - 2) sigma(slope) with s taken as at least floor/3
//                 (slopeBound), and the whole band below three points.
// The gate and the slope bound differ on purpose. The gate is a detector:
// it only decides whether a Sync waits as pending, and a Sync it lets in
// costs no truth (the least squares' band keeps it out of the line and the
// bound takes its residual), so it uses the fit's own sigma and a fixed
// 0.1 ppm for the slope the line has not seen yet. The slope bound is part
// of a bound a result is vouched with: a few points that happen to fall on
// a line show a scatter the stamps do not have, hence the floor, and a
// scatter seen on few points is itself uncertain, hence Student's t.
//
// The bound of one result (offsetBound, ns):
//   e + floor + delay + (rateSigma + g + 2^-41) age + bracket + 1
// with e the error of the offset carried: the trend's value
//   t99(m - 2)|3 sigma(line at the Sync) + max(|m3|, |r|)
// (m3 the median of the last three residuals, r the last Sync's), the raw
// offset |r| + t99(m - 2)|3 sigma(line there), and 20 us (the gate's floor)
// before three points show their scatter; g the largest distance from the
// slope the conversion uses of the rate between consecutive ones of the
// last three Syncs seen (RateTrend::recentRateGap). floor is what the stamps
// can be off by that no scatter shows (10 us software, 1 us PTP hardware
// clock), delay the spread of the session's path delays (or the delay
// itself while there is one), age the Sync's age, bracket the spread of
// the clock pair reading, 1 ns the rounding. docs/design.md ("The bound")
// gives the reasons for each term.
// Why e and g. A result converts with the offset L carried at the Sync and
// the rate b of the line over the age a; against the truth o it is off by
//   (o(x_n) - L) + (rate of o since x_n - b) a.
// Where the offset follows the line, the first is the line's own error
// (t99 sigma) and the second the slope's (rateSigma). Where the recent
// Syncs leave the line (a bend, a wander, a step below the gate not yet
// confirmed) the line cannot see either: the first is as far as the last
// Syncs are from it (max(|m3|, |r|): the median for a last Sync that is an
// outlier back toward the line, r for a one-way swing the median lags by a
// Sync interval), the second the recent rate's distance from b, g. The
// Syncs the line left out count for g: a wander of +-400 ppm reversing
// every second, seen once a second, falls on its corners 400 us apart,
// every other Sync is pending and dropped, and the line through the others
// is flat; a poll 760 ms after a Sync is then 400 ppm x 760 ms = 304 us off,
// where the bound without g was 21 to 29 us; with g = 400 ppm it takes
// 304 us more. What g costs where the offset is a line: the rate between
// two Syncs of +-2 us stamps 62.5 ms apart scatters by some 40 ppm, 2.5 us
// over an age of 62.5 ms; the recordings' bounds grew by 2 to 4 %.
#pragma once

#include "ptp4l/ManagementMessages.h"
#include "ptp4l/SlopeMedian.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace HorvaneTool::Ptp4l {

// A line through (ingress_time, master_offset less the correction) with
// its uncertainties: the slope (ns per ns, local minus master), the line's
// value at a time and the scatter of the Syncs around it.
struct TrendLine {
    U64 x0 = 0;            // the time the intercept is at (local ns)
    S64 y0 = 0;            // offsets are taken from this one (ns)
    double intercept = 0;  // ns above y0, at x0
    double slope = 0;      // ns of offset per ns of local time
    double slopeSigma = 0; // standard error of the slope
    double interceptSigma = 0;
    double meanX = 0;         // mean of x - x0 over the points of the fit
    double sxx = 0;           // sum of (x - mean)^2
    double residualSigma = 0; // scatter of the points about the line (ns)
    std::size_t points = 0;
    double valueAt(U64 x) const;
    // y less the line's value at x (ns), exact for any offset's size.
    double residualOf(U64 x, S64 y) const;
    // Standard error of valueAt(x).
    double sigmaAt(U64 x) const;
    // The same with the points' scatter taken as at least `minSigma` (ns):
    // a few points that happen to fall on a line show a scatter the stamps
    // do not have.
    double sigmaAt(U64 x, double minSigma) const;
    double slopeSigmaWith(double minSigma) const;
    // How many standard errors a bound takes: `k`, or more while the fit has
    // few points and its scatter is itself uncertain (Student's t at 99 %
    // for points - 2 degrees of freedom; infinite below three points).
    double coverage(double k) const;
};

// What the trend's slope may be off by in a bound (ns per ns): see the
// header's "slope bound"; `floorNs` is what the stamps can be off by.
double slopeBound(TrendLine const& line, double floorNs);

// The rate of the master against the local clock from master_offset, robust
// from the first Sync: each Sync enters once (by ingress_time), a Sync off
// the prediction from the last accepted one and off the line (once it has a
// rate) by more than the gate waits as
// pending, and so do the ones after it that agree with it; a Sync back on
// the line makes them outliers (dropped), the kStepSyncs-th in a row that
// agree a step (Outcome::step: the caller starts a new session from
// stepPoints()). The first Sync of a step is confirmed only by the Syncs
// after it: two outliers in a row stay two outliers when the third Sync
// comes back.
class RateTrend {
public:
    // Offsets (ns) within +-2^62, as the rules' --max-offset keeps them;
    // `maxSyncs` and `maxFitSyncs` other than the defaults only for tests.
    explicit RateTrend(double windowS, std::size_t maxSyncs = kMaxSyncs, std::size_t maxFitSyncs = kMaxFitSyncs)
        : windowNs_(windowS * 1e9), maxSyncs_(maxSyncs), maxFitSyncs_(maxFitSyncs)
    {
    }
    enum class Outcome { accepted, pending, step, repeated };
    Outcome syncIs(U64 ingressNs, S64 offsetNs);
    void reset();
    // Seeds a new session with the Syncs that made a step.
    void seed(std::vector<std::pair<U64, S64>> const& points);
    std::vector<std::pair<U64, S64>> stepPoints() const;
    // The last `count` accepted Syncs, oldest first.
    std::vector<std::pair<U64, S64>> lastPoints(std::size_t count) const;
    std::optional<TrendLine> const& line() const { return line_; }
    std::size_t syncs() const { return points_.size(); }
    U64 spanNs() const { return points_.size() < 2 ? 0 : points_.back().x - points_.front().x; }
    // Whether the line may give the rate: kMinSyncs over kMinSpanS.
    bool hasRate() const;
    // Whether a result may rest on the session's level: always, but in a
    // session seeded at a step until one Sync after the kStepSyncs that made
    // it has agreed with them (up to kStepSyncs outliers in a row are, as far
    // as the trend can tell, a step: the one after tells).
    bool levelConfirmed() const { return !seeded_ || points_.size() > kStepSyncs; }
    // The median of the last `count` accepted Syncs' distances from the line
    // (ns; 0 without a line): how far the offset has left the line at its
    // end, which one outlier cannot move.
    double recentResidualMedian(std::size_t count) const;
    // Gate for a Sync `dtNs` after the last accepted one (ns).
    double gateNs(double dtNs) const;
    // How far the rate between two consecutive ones of the last kRecentSeen
    // Syncs seen runs from `slope` at most (ns per ns; 0 with fewer than
    // two), those the line left out (pending, outliers) included: what the
    // line's slope does not see of the offset's recent rate.
    double recentRateGap(double slope) const;
    static constexpr std::size_t kRecentSeen = 3;

    // A step is this many Syncs in a row that agree with each other off the
    // line: the first and the two after it.
    static constexpr std::size_t kStepSyncs = 3;

    static constexpr std::size_t kMinSyncs = 4;
    static constexpr double kMinSpanS = 2.0;
    // At most this many Syncs in the window: the longest --rate-window,
    // 3600 s, at the fastest poll, 100 Hz (the trend takes one Sync a poll at
    // most), so that the whole window holds at any rate the command accepts;
    // 24 bytes each, 8.6 MB at most.
    static constexpr std::size_t kMaxSyncs = 360'000;
    // The fit takes at most this many of them, every s-th Sync by arrival
    // (s the least that fits), so that its cost per Sync stays bounded (the
    // median of slopes is O(n log n): about 3 ms at 6 000 Syncs) over any
    // window: at 100 Hz the 60 s default window fits whole.
    static constexpr std::size_t kMaxFitSyncs = 8192;
    // The gate's floor: software time stamps scatter by some us.
    static constexpr double kGateFloorNs = 20'000;
    // The gate takes the line's scatter this many times, and the slope's
    // standard error this many times plus kGateSlopeSlack for what the line
    // has not seen yet (a crystal's wander over the gap).
    static constexpr double kGateScatterSigmas = 6;
    static constexpr double kGateSlopeSigmas = 4;
    static constexpr double kGateSlopeSlack = 1e-7;
    // The band of plausible rates, local minus master: a crystal is within
    // +-100 ppm, so two are within +-200; ptp4l's cumulativeScaledRateOffset
    // spans +-976 ppm. Beyond +-500 ppm a rate is not believed.
    static constexpr double kMaxRatePpm = 500;
    static constexpr double kMaxRate = kMaxRatePpm * 1e-6;

private:
    struct Point {
        U64 x;
        S64 y;
        U64 arrival; // the count of Syncs accepted before it
    };
    void refit();
    bool near(Point const& from, Point const& to, double slope, double gate) const;

    double windowNs_;
    std::size_t maxSyncs_;
    std::size_t maxFitSyncs_;
    std::deque<Point> points_;
    std::vector<Point> pending_; // Syncs in a row off the line that agree, oldest first
    std::optional<Point> lastSeen_;
    std::deque<Point> recentSeen_; // the last kRecentSeen Syncs seen, oldest first
    std::optional<TrendLine> line_;
    SlopeMedian slopes_;
    U64 arrivals_ = 0;
    bool seeded_ = false;
};

// What a result's bound is made of (see the header's "bound").
struct BoundInputs {
    TrendLine const* line = nullptr; // the trend's, if any
    bool filtered = false;           // the offset carried is the line's value at the Sync
    U64 ingressNs = 0;               // the Sync
    S64 offsetNs = 0;                // its master_offset less the correction
    double recentResidualNs = 0;     // the median of the last three Syncs' residuals
    double recentRateGap = 0;        // RateTrend::recentRateGap against the rate the conversion uses
    double stampFloorNs = 0;         // what the stamps can be off by that no scatter shows
    double delaySpreadNs = 0;        // what ptp4l's path delay estimate may be off by
    double rateSigma = 0;            // what the rate may be off by (ns per ns)
    S64 syncAgeNs = 0;
    U64 bracketNs = 0; // the pair reading's spread
};
double offsetBound(BoundInputs const& in);

} // namespace HorvaneTool::Ptp4l
