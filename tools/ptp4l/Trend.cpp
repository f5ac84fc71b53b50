#include "ptp4l/Trend.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace HorvaneTool::Ptp4l {
namespace {

// The median absolute deviation of normal noise times this is its sigma.
constexpr double kMadToSigma = 1.4826;
// The least squares keep the points within this many robust sigmas of the
// robust line, and within kKeepFloorNs at least: the scatter of hardware
// time stamps is far below 1 us, and a band narrower than the stamps'
// rounding would drop good points.
constexpr double kKeepSigmas = 4;
constexpr double kKeepFloorNs = 1'000;
// The bound takes this many standard errors of the line's value at the Sync.
constexpr double kOffsetSigmas = 3;
// The slope bound's standard errors.
constexpr double kSlopeSigmas = 4;
// In a bound's standard errors the points' scatter is taken as at least the
// stamp floor over this: a few Syncs can fall on a line by chance.
constexpr double kScatterFloorDivisor = 3;
// The skew written into the records is rounded to 2^-41.
constexpr double kSkewRounding = 1.0 / static_cast<double>(kTwo41);

double median(std::vector<double>& v)
{
    std::size_t const mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double const upper = v[mid];
    if (v.size() % 2)
        return upper;
    double const lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

// The points of a fit: x relative to the first (ns), y as they are (ns);
// and both relative to the first as doubles.
struct Points {
    std::vector<S64> x, y;
    std::vector<double> xs, ys;
};

// The robust line (Theil-Sen) and the points near it.
struct RobustLine {
    double slope = 0;
    double intercept = 0;
    std::vector<bool> inlier;
};

RobustLine robustLineOf(Points const& p, SlopeMedian& slopes)
{
    std::size_t const n = p.xs.size();
    RobustLine robust;
    robust.slope = slopes.of(p.x, p.y);
    std::vector<double> rest(n);
    for (std::size_t i = 0; i < n; ++i)
        rest[i] = p.ys[i] - robust.slope * p.xs[i];
    // median() reorders what it is given: the inlier test below needs rest
    // in the points' order.
    std::vector<double> order = rest;
    robust.intercept = median(order);
    std::vector<double> deviations(n);
    for (std::size_t i = 0; i < n; ++i)
        deviations[i] = std::abs(rest[i] - robust.intercept);
    double const keep = std::max(kKeepFloorNs, kKeepSigmas * (kMadToSigma * median(deviations)));
    robust.inlier.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        robust.inlier[i] = std::abs(rest[i] - robust.intercept) <= keep;
    return robust;
}

// Least squares over the robust line's inliers, for the line's
// uncertainties; an outlier the gate let in (one below 20 us) stays out.
void leastSquaresOver(Points const& p, RobustLine const& robust, TrendLine& line)
{
    std::size_t const n = p.xs.size();
    double sx = 0, sy = 0, m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (robust.inlier[i]) {
            sx += p.xs[i];
            sy += p.ys[i];
            ++m;
        }
    double const mx = sx / m, my = sy / m;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (robust.inlier[i]) {
            sxx += (p.xs[i] - mx) * (p.xs[i] - mx);
            sxy += (p.xs[i] - mx) * (p.ys[i] - my);
        }
    if (m >= 2 && sxx > 0) {
        line.slope = sxy / sxx;
        line.intercept = my - line.slope * mx;
    } else {
        line.slope = robust.slope;
        line.intercept = robust.intercept;
    }
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (robust.inlier[i]) {
            double const r = p.ys[i] - line.intercept - line.slope * p.xs[i];
            ss += r * r;
        }
    line.points = static_cast<std::size_t>(m);
    line.meanX = mx;
    line.sxx = sxx;
    line.residualSigma = m > 2 ? std::sqrt(ss / (m - 2)) : 0;
    line.slopeSigma = sxx > 0 ? line.residualSigma / std::sqrt(sxx) : 0;
    line.interceptSigma = line.sigmaAt(line.x0);
}

} // namespace

// ---- the line ----

double TrendLine::valueAt(U64 x) const
{
    return static_cast<double>(y0) + intercept + slope * static_cast<double>(static_cast<S64>(x - x0));
}

double TrendLine::residualOf(U64 x, S64 y) const
{
    double const dy = static_cast<double>(y - y0); // the session's offsets stay far inside 64 bits of each other
    return dy - intercept - slope * static_cast<double>(static_cast<S64>(x - x0));
}

double TrendLine::sigmaAt(U64 x) const { return sigmaAt(x, 0); }

double TrendLine::sigmaAt(U64 x, double minSigma) const
{
    double const sigma = std::max(residualSigma, minSigma);
    if (points == 0 || sxx <= 0)
        return sigma;
    double const d = static_cast<double>(static_cast<S64>(x - x0)) - meanX;
    return sigma * std::sqrt(1.0 / static_cast<double>(points) + d * d / sxx);
}

double TrendLine::slopeSigmaWith(double minSigma) const
{
    return sxx > 0 ? std::max(residualSigma, minSigma) / std::sqrt(sxx) : slopeSigma;
}

double TrendLine::coverage(double k) const
{
    // Two-sided 99 % quantiles of Student's t for 1 to 12 degrees of
    // freedom; past 12 the quantile is below 3 and k (3 or 4) is taken.
    static constexpr double kT99[] = {63.66, 9.925, 5.841, 4.604, 4.032, 3.707,
                                      3.499, 3.355, 3.250, 3.169, 3.106, 3.055};
    if (points < 3)
        return std::numeric_limits<double>::infinity();
    std::size_t const dof = points - 2;
    return dof <= std::size(kT99) ? std::max(k, kT99[dof - 1]) : k;
}

double slopeBound(TrendLine const& line, double floorNs)
{
    return line.points >= 3 ? line.coverage(kSlopeSigmas) * line.slopeSigmaWith(floorNs / kScatterFloorDivisor)
                            : RateTrend::kMaxRate;
}

// ---- the trend ----

void RateTrend::reset()
{
    slopes_.reset();
    seeded_ = false;
    points_.clear();
    pending_.clear();
    lastSeen_.reset();
    recentSeen_.clear();
    line_.reset();
}

void RateTrend::seed(std::vector<std::pair<U64, S64>> const& points)
{
    reset();
    seeded_ = true;
    for (auto const& [x, y] : points) {
        points_.push_back({x, y, arrivals_++});
        recentSeen_.push_back(points_.back());
        if (recentSeen_.size() > kRecentSeen)
            recentSeen_.pop_front();
    }
    if (!points_.empty())
        lastSeen_ = points_.back();
    refit();
}

std::vector<std::pair<U64, S64>> RateTrend::stepPoints() const
{
    std::vector<std::pair<U64, S64>> out;
    for (Point const& p : pending_)
        out.emplace_back(p.x, p.y);
    return out;
}

std::vector<std::pair<U64, S64>> RateTrend::lastPoints(std::size_t count) const
{
    std::vector<std::pair<U64, S64>> out;
    for (std::size_t i = points_.size() - std::min(count, points_.size()); i < points_.size(); ++i)
        out.emplace_back(points_[i].x, points_[i].y);
    return out;
}

bool RateTrend::hasRate() const
{
    return line_ && points_.size() >= kMinSyncs && static_cast<double>(spanNs()) >= kMinSpanS * 1e9;
}

double RateTrend::gateNs(double dtNs) const
{
    double const scatter = line_ ? kGateScatterSigmas * line_->residualSigma : 0;
    // Until the line has a rate, the slope may be anything in the band.
    double const slopeUncertainty = hasRate() ? kGateSlopeSigmas * line_->slopeSigma + kGateSlopeSlack : kMaxRate;
    return std::max(kGateFloorNs, scatter) + slopeUncertainty * dtNs;
}

double RateTrend::recentResidualMedian(std::size_t count) const
{
    if (!line_ || points_.empty())
        return 0;
    std::vector<double> r;
    for (std::size_t i = points_.size() - std::min(count, points_.size()); i < points_.size(); ++i)
        r.push_back(line_->residualOf(points_[i].x, points_[i].y));
    return median(r);
}

double RateTrend::recentRateGap(double slope) const
{
    double gap = 0;
    for (std::size_t i = 1; i < recentSeen_.size(); ++i) {
        double const dx = static_cast<double>(recentSeen_[i].x - recentSeen_[i - 1].x);
        double const dy = static_cast<double>(recentSeen_[i].y - recentSeen_[i - 1].y); // inside the --max-offset bound
        gap = std::max(gap, std::abs(dy / dx - slope));
    }
    return gap;
}

bool RateTrend::near(Point const& from, Point const& to, double slope, double gate) const
{
    double const dx = static_cast<double>(to.x - from.x);
    double const dy = static_cast<double>(to.y - from.y); // both inside the --max-offset bound: no overflow
    return std::abs(dy - slope * dx) <= gate;
}

RateTrend::Outcome RateTrend::syncIs(U64 ingressNs, S64 offsetNs)
{
    Point const p{ingressNs, offsetNs, arrivals_};
    if (lastSeen_ && ingressNs <= lastSeen_->x)
        return Outcome::repeated;
    lastSeen_ = p;
    recentSeen_.push_back(p);
    if (recentSeen_.size() > kRecentSeen)
        recentSeen_.pop_front();
    if (!points_.empty()) {
        Point const& last = points_.back();
        bool const rated = hasRate();
        double const slope = rated ? line_->slope : 0;
        double const gate = gateNs(static_cast<double>(p.x - last.x));
        // On the line: within the gate of the prediction from the last
        // accepted Sync (which follows a bend the line has not caught up
        // with), or, once the line has a rate, of the line itself (an
        // accepted Sync at the edge of the scatter would otherwise take
        // the next one, off by as much the other way, for a step).
        bool const onLine = near(last, p, slope, gate) || (rated && std::abs(line_->residualOf(p.x, p.y)) <= gate);
        if (!onLine) {
            // Off the line both ways: one more of a step when it continues the pending ones, else the first of
            // another (the ones before, if any, were outliers).
            Point const* const previous = pending_.empty() ? nullptr : &pending_.back();
            if (previous && near(*previous, p, slope, gateNs(static_cast<double>(p.x - previous->x)))) {
                pending_.push_back(p);
                return pending_.size() >= kStepSyncs ? Outcome::step : Outcome::pending;
            }
            pending_.assign(1, p);
            return Outcome::pending;
        }
    }
    pending_.clear();
    points_.push_back(p);
    ++arrivals_;
    while (points_.size() > 2 && static_cast<double>(points_.back().x - points_.front().x) > windowNs_)
        points_.pop_front();
    while (points_.size() > maxSyncs_)
        points_.pop_front();
    refit();
    return Outcome::accepted;
}

void RateTrend::refit()
{
    if (points_.size() < 2) {
        line_.reset();
        return;
    }
    // Every stride-th Sync by arrival: the same ones from fit to fit while
    // the stride holds.
    U64 const stride = (points_.size() + maxFitSyncs_ - 1) / maxFitSyncs_;
    TrendLine line;
    line.x0 = points_.front().x;
    line.y0 = points_.front().y;
    Points p;
    for (Point const& q : points_) {
        if (q.arrival % stride != 0)
            continue;
        p.x.push_back(static_cast<S64>(q.x - line.x0));
        p.y.push_back(q.y);
        p.xs.push_back(static_cast<double>(q.x - line.x0));
        p.ys.push_back(static_cast<double>(q.y - line.y0));
    }
    leastSquaresOver(p, robustLineOf(p, slopes_), line);
    line_ = line;
}

// ---- the bound ----

double offsetBound(BoundInputs const& in)
{
    TrendLine const* line = in.line;
    double const floorSigma = in.stampFloorNs / kScatterFloorDivisor;
    double offsetError = RateTrend::kGateFloorNs;
    if (in.filtered && line)
        offsetError = line->coverage(kOffsetSigmas) * line->sigmaAt(in.ingressNs, floorSigma) +
                      std::max(std::abs(in.recentResidualNs), std::abs(line->residualOf(in.ingressNs, in.offsetNs)));
    else if (line && line->points >= 3)
        offsetError = std::abs(line->residualOf(in.ingressNs, in.offsetNs)) +
                      line->coverage(kOffsetSigmas) * line->sigmaAt(in.ingressNs, floorSigma);
    offsetError += in.stampFloorNs;
    offsetError += in.delaySpreadNs;
    double const rateError = (in.rateSigma + in.recentRateGap + kSkewRounding) * static_cast<double>(in.syncAgeNs);
    return offsetError + rateError + static_cast<double>(in.bracketNs) + 1;
}

} // namespace HorvaneTool::Ptp4l
