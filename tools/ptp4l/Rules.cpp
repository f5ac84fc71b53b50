#include "ptp4l/Rules.h"

#include "output/Text.h"
#include "ptp4l/Ptp4lText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace HorvaneTool::Ptp4l {
namespace {

constexpr S64 kNsPerS = 1'000'000'000;
constexpr double kTwo41 = 2199023255552.0; // 2^41
// ptp4l's correction is compared across two Syncs at most this far apart:
// beyond it the drift of a free-running clock can hide a whole second.
constexpr double kCorrectionGapNs = 16e9;
// A step of whole seconds is one within this of a whole number of seconds,
// once the drift over the gap (band x gap) is allowed for.
constexpr double kWholeSecondToleranceNs = 1e6;
// A leap second may change ptp4l's correction by one second for this long
// after a leap flag was last seen.
constexpr U64 kLeapWindowNs = 60 * static_cast<U64>(kNsPerS);
// The largest bound a current result may have: beyond it the result is not
// worth the name (1 ms).
constexpr double kMaxBoundNs = 1e6;
// What the time stamps can be off by that no scatter shows (the asymmetry
// of receive and transmit stamps): software time stamping on
// CLOCK_REALTIME, and a PTP hardware clock's.
constexpr double kSoftwareStampFloorNs = 10'000;
constexpr double kHardwareStampFloorNs = 1'000;
// A level change of master_offset below the gate is a step from this size
// on (and three times the scatter): the least squares' band keeps points
// within 1 us of the robust line too.
constexpr double kSmallestStepNs = 1'000;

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

bool offsetComputed(PollReplies const& r) { return r.timeStatus.masterOffset != 0 || r.current.meanPathDelay != 0; }

} // namespace

int ptp4lUtcOffsetAfterStateDecision(int inUseS, TimeProperties const& tp)
{
    // ptp4l keeps the offset as an Integer16.
    int const announced = static_cast<std::int16_t>(tp.currentUtcOffset.value());
    if ((tp.currentUtcOffsetValid && tp.timeTraceable) || announced > inUseS)
        return announced;
    return inUseS;
}

S64 syncBoundNs(double intervals, int logSyncInterval)
{
    int const log = logSyncInterval >= -8 && logSyncInterval <= 8 ? logSyncInterval : 0;
    return static_cast<S64>(std::llround(intervals * std::ldexp(1e9, log)));
}

U64 skewNumeratorOf(double rateOffset)
{
    double const clamped = std::clamp(rateOffset, -RateTrend::kMaxRatePpm * 1e-6, RateTrend::kMaxRatePpm * 1e-6);
    return static_cast<U64>(static_cast<S64>(U64{1} << 41) + std::llround(clamped * kTwo41));
}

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

namespace {

// What the trend's slope may be off by: four standard errors, more while the
// fit has few points, with the points' scatter taken as at least a third of
// what the stamps can be off by (`floorNs`); a fit of fewer than three points
// shows no scatter, and its slope may be anything in the band.
double slopeBound(TrendLine const& line, double floorNs)
{
    return line.points >= 3 ? line.coverage(4) * line.slopeSigmaWith(floorNs / 3) : RateTrend::kMaxRatePpm * 1e-6;
}

} // namespace

// ---- the trend ----

void RateTrend::reset()
{
    points_.clear();
    pending_.reset();
    lastSeen_.reset();
    line_.reset();
}

void RateTrend::seed(std::vector<std::pair<U64, S64>> const& points)
{
    reset();
    for (auto const& [x, y] : points)
        points_.push_back({x, y});
    if (!points_.empty())
        lastSeen_ = points_.back();
    refit();
}

std::vector<std::pair<U64, S64>> RateTrend::stepPoints() const
{
    std::vector<std::pair<U64, S64>> out;
    if (pending_)
        out.emplace_back(pending_->x, pending_->y);
    if (lastSeen_ && (!pending_ || lastSeen_->x != pending_->x))
        out.emplace_back(lastSeen_->x, lastSeen_->y);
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
    double const scatter = line_ ? 6 * line_->residualSigma : 0;
    // Until the line has a rate, the slope may be anything in the band.
    double const slopeUncertainty = hasRate() ? 4 * line_->slopeSigma + 1e-7 : kMaxRatePpm * 1e-6;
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

bool RateTrend::near(Point const& from, Point const& to, double slope, double gate) const
{
    double const dx = static_cast<double>(to.x - from.x);
    double const dy = static_cast<double>(to.y - from.y); // both inside the --max-offset bound: no overflow
    return std::abs(dy - slope * dx) <= gate;
}

RateTrend::Outcome RateTrend::syncIs(U64 ingressNs, S64 offsetNs)
{
    Point const p{ingressNs, offsetNs};
    if (lastSeen_ && ingressNs <= lastSeen_->x)
        return Outcome::repeated;
    lastSeen_ = p;
    if (!points_.empty()) {
        Point const& last = points_.back();
        double const slope = hasRate() ? line_->slope : 0;
        if (!near(last, p, slope, gateNs(static_cast<double>(p.x - last.x)))) {
            // Off the prediction from the last accepted Sync: a step when it
            // continues the pending one, else pending itself (the one before,
            // if any, was an outlier).
            if (pending_ && near(*pending_, p, slope, gateNs(static_cast<double>(p.x - pending_->x))))
                return Outcome::step;
            pending_ = p;
            return Outcome::pending;
        }
    }
    pending_.reset();
    points_.push_back(p);
    while (points_.size() > 2 && static_cast<double>(points_.back().x - points_.front().x) > windowNs_)
        points_.pop_front();
    while (points_.size() > kMaxSyncs)
        points_.pop_front();
    refit();
    return Outcome::accepted;
}

void RateTrend::refit()
{
    std::size_t const n = points_.size();
    if (n < 2) {
        line_.reset();
        return;
    }
    TrendLine line;
    line.x0 = points_.front().x;
    line.y0 = points_.front().y;
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = static_cast<double>(points_[i].x - line.x0);
        ys[i] = static_cast<double>(points_[i].y - line.y0);
    }
    // The median of the pairwise slopes and of the intercepts they leave:
    // fewer than about three in ten bad points cannot move it.
    std::vector<double> slopes;
    slopes.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            slopes.push_back((ys[j] - ys[i]) / (xs[j] - xs[i])); // x strictly increasing
    double const robustSlope = median(slopes);
    std::vector<double> rest(n);
    for (std::size_t i = 0; i < n; ++i)
        rest[i] = ys[i] - robustSlope * xs[i];
    double const robustIntercept = median(rest);
    std::vector<double> deviations(n);
    for (std::size_t i = 0; i < n; ++i)
        deviations[i] = std::abs(rest[i] - robustIntercept);
    double const scale = 1.4826 * median(deviations);
    // Within four robust deviations of it (at least 1 us, the scatter of
    // hardware time stamps being far below that).
    double const keep = std::max(1000.0, 4 * scale);

    // Least squares over the points near the robust line, for the line's
    // uncertainties; an outlier the gate let in (one below 20 us) stays out.
    double sx = 0, sy = 0, m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(rest[i] - robustIntercept) <= keep) {
            sx += xs[i];
            sy += ys[i];
            ++m;
        }
    double const mx = sx / m, my = sy / m;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(rest[i] - robustIntercept) <= keep) {
            sxx += (xs[i] - mx) * (xs[i] - mx);
            sxy += (xs[i] - mx) * (ys[i] - my);
        }
    if (m >= 2 && sxx > 0) {
        line.slope = sxy / sxx;
        line.intercept = my - line.slope * mx;
    } else {
        line.slope = robustSlope;
        line.intercept = robustIntercept;
    }
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(rest[i] - robustIntercept) <= keep) {
            double const r = ys[i] - line.intercept - line.slope * xs[i];
            ss += r * r;
        }
    line.points = static_cast<std::size_t>(m);
    line.meanX = mx;
    line.sxx = sxx;
    line.residualSigma = m > 2 ? std::sqrt(ss / (m - 2)) : 0;
    line.slopeSigma = sxx > 0 ? line.residualSigma / std::sqrt(sxx) : 0;
    line.interceptSigma = line.sigmaAt(line.x0);
    line_ = line;
}

// ---- the rules ----

Rules::Rules(RulesOptions const& options)
    : options_(options), trend_(options.rateWindowS), utcOffsetS_(options.ptp4lUtcOffsetS)
{
}

void Rules::endSession(std::string cause)
{
    if (inSession_)
        endCause_ = std::move(cause);
    inSession_ = false;
}

void Rules::startSession(PollReplies const& r, bool stateDecision)
{
    ++sessions_;
    inSession_ = true;
    startedThisPoll_ = true;
    gm_ = r.timeStatus.gmIdentity;
    port_ = r.port.portIdentity;
    trend_.reset();
    sessionDelays_.reset();
    if (stateDecision) {
        if (!instanceKnown_)
            utcOffsetS_ = options_.ptp4lUtcOffsetS;
        instanceKnown_ = true;
        utcOffsetS_ = ptp4lUtcOffsetAfterStateDecision(utcOffsetS_, r.timeProperties);
        correctionNs_ = options_.clockIsRealtime && r.timeProperties.ptpTimescale ? utcOffsetS_ * kNsPerS : 0;
    }
    // ptp4l keeps master_offset and the path delay over a re-selection until
    // it has measured the delay anew: the Sync before the session's start
    // tells which values are old.
    if (lastSync_)
        stale_ = std::pair(lastSync_->masterOffsetNs, lastSync_->pathDelayNs);
    else
        stale_.reset();
    syncUnusable_ = "no Sync in this session yet";
}

S64 Rules::observedCorrection(PollReplies const& r, U64 ingress) const
{
    if (!options_.clockIsRealtime)
        return 0;
    TimeStatusNp const& ts = r.timeStatus;
    if (!lastSync_ || lastSync_->gm != ts.gmIdentity || ingress <= lastSync_->ingressNs)
        return correctionNs_;
    SeenSync const& last = *lastSync_;
    double const dt = static_cast<double>(ingress - last.ingressNs);
    if (dt > kCorrectionGapNs)
        return correctionNs_;
    // master_offset carries the correction ptp4l applied to each Sync: from
    // one Sync to the next it moves by the drift and by the change of the
    // correction, a whole number of seconds.
    double const drift = trend_.hasRate() ? trend_.line()->slope * dt : 0;
    double const d = static_cast<double>(ts.masterOffset) - static_cast<double>(last.masterOffsetNs) - drift;
    double const whole = std::round(d / 1e9);
    double const tolerance = kWholeSecondToleranceNs + RateTrend::kMaxRatePpm * 1e-6 * dt;
    if (whole == 0 || std::abs(d - whole * 1e9) > tolerance || std::abs(whole) > 1e4)
        return last.correctionNs;
    S64 const candidate = last.correctionNs + static_cast<S64>(whole) * kNsPerS;
    // A change that what ptp4l reports explains: the PTP timescale switched
    // (0 or the offset in use), a new offset announced, a leap second.
    int const announced = static_cast<std::int16_t>(r.timeProperties.currentUtcOffset.value());
    bool const leap =
        leapSeenAt_ && r.timeProperties.ptpTimescale && ingress - std::min(ingress, *leapSeenAt_) <= kLeapWindowNs;
    // ptp4l corrects by the flag of the time properties it reports (clock.c,
    // clock_utc_correct reads the same c->tds): no correction on another
    // timescale, the offset on the PTP timescale.
    bool const ptp = r.timeProperties.ptpTimescale;
    if ((!ptp && candidate == 0) ||
        (ptp && (candidate == S64{announced} * kNsPerS || candidate == S64{utcOffsetS_} * kNsPerS ||
                 (leap && std::abs(whole) == 1))))
        return candidate;
    return last.correctionNs; // a step of the clocks, not of the correction: the trend sees it
}

PollRecord Rules::finish(PollRecord& rec, Verdict verdict) const
{
    rec.mode = verdict.mode;
    rec.reason = std::move(verdict.reason);
    rec.session = sessions_;
    rec.sessionStarted = startedThisPoll_;
    rec.correctionNs = correctionNs_;
    if (verdict.mode != Mode::currentDs)
        rec.boundNs.reset();
    return rec;
}

std::optional<Rules::Verdict> Rules::endSessionAtBoundary(PollRecord& rec, PollInput const& input, U64 ingress)
{
    PollReplies const& r = rec.replies;
    TimeStatusNp const& ts = r.timeStatus;
    // Plausibility first: data that cannot be true is never used.
    if (ingress && ingress > input.localNs) {
        endSession("bad data");
        return Verdict{Mode::badData, "ingress_time " + Text::seconds(ingress) + " s is ahead of the local clock's " +
                                          Text::seconds(input.localNs) +
                                          " s (is --clock the clock ptp4l time-stamps with?)"};
    }
    if (ingress)
        rec.syncAgeNs = static_cast<S64>(input.localNs - ingress);

    // What ends a session, from what ptp4l reports.
    if (r.port.portState != kPortStateSlave) {
        endSession(std::string("port ") + portStateName(r.port.portState));
        return Verdict{Mode::local, std::string("port ") + portStateName(r.port.portState)};
    }
    if (!ts.gmPresent) {
        endSession("no grandmaster");
        return Verdict{Mode::local, "no grandmaster"};
    }
    if (!ingress) {
        endSession("no Sync");
        return Verdict{Mode::local, "no Sync since the master changed"};
    }
    if (!offsetComputed(r)) {
        endSession("no master_offset");
        return Verdict{Mode::local, "ptp4l has no master_offset yet (no path delay measured)"};
    }
    // A restarted ptp4l has measured the delay before its first offset; an
    // offset of exactly 0 is taken as not computed either (with it, at
    // worst one Sync of a locked servo is not used).
    if (ts.masterOffset == 0)
        return Verdict{Mode::local, "master_offset 0: ptp4l has not computed one for this Sync"};
    return std::nullopt;
}

void Rules::updateSession(PollRecord& rec, U64 ingress)
{
    PollReplies const& r = rec.replies;
    bool stateDecision = !inSession_;
    if (inSession_ && r.timeStatus.gmIdentity != gm_) {
        endSession("grandmaster " + identityText(r.timeStatus.gmIdentity));
        stateDecision = true;
    } else if (inSession_ && r.port.portIdentity != port_) {
        endSession("another port identity");
        stateDecision = true;
    } else if (inSession_ && lastSync_ && ingress < lastSync_->ingressNs) {
        endSession("ingress_time went back");
    }
    if (!inSession_)
        startSession(r, stateDecision);
    if (startedThisPoll_)
        rec.sessionCause = endCause_;
}

std::optional<Rules::Verdict> Rules::takeCorrection(PollRecord& rec, U64 ingress)
{
    TimeStatusNp const& ts = rec.replies.timeStatus;
    // A Sync no poll saw before: ptp4l's correction of it, then whether it
    // is a new measurement, then the trend.
    bool const newSync = !lastSync_ || ingress != lastSync_->ingressNs;
    rec.newSync = newSync;
    if (newSync) {
        correctionNs_ = observedCorrection(rec.replies, ingress);
        if (correctionNs_ != 0)
            utcOffsetS_ = static_cast<int>(correctionNs_ / kNsPerS);
    }
    S64 offsetPtp = 0;
    if (__builtin_sub_overflow(ts.masterOffset, correctionNs_, &offsetPtp) || offsetPtp > options_.maxOffsetNs ||
        offsetPtp < -options_.maxOffsetNs) {
        endSession("bad data");
        return Verdict{Mode::badData, "master_offset " + std::to_string(ts.masterOffset) +
                                          " ns is beyond the --max-offset " +
                                          Text::seconds(static_cast<U64>(options_.maxOffsetNs)) + " s"};
    }
    rec.offsetPtpNs = offsetPtp;
    rec.offsetKnown = true;
    return std::nullopt;
}

void Rules::takeNewSync(PollRecord& rec, U64 ingress)
{
    PollReplies const& r = rec.replies;
    TimeStatusNp const& ts = r.timeStatus;
    bool const stale = stale_ && ts.masterOffset == stale_->first && r.current.meanPathDelay == stale_->second;
    if (!stale)
        stale_.reset();
    lastSync_ = SeenSync{ingress, ts.masterOffset, r.current.meanPathDelay, correctionNs_, ts.gmIdentity};
    if (!stale) {
        S64 const d = r.current.meanPathDelay;
        sessionDelays_ = sessionDelays_
                             ? std::pair(std::min(sessionDelays_->first, d), std::max(sessionDelays_->second, d))
                             : std::pair(d, d);
    }
    if (stale) {
        syncUnusable_ = "master_offset " + std::to_string(ts.masterOffset) + " ns and path delay " +
                        std::to_string(r.current.meanPathDelay) +
                        " ns are those from before the session (ptp4l has not measured since)";
    } else if (*rec.syncAgeNs > rec.syncBoundNs) {
        syncUnusable_ = "Sync too old to enter the trend";
    } else {
        feedTrend(rec, ingress);
    }
}

void Rules::feedTrend(PollRecord& rec, U64 ingress)
{
    S64 const offsetPtp = rec.offsetPtpNs;
    switch (trend_.syncIs(ingress, offsetPtp)) {
    case RateTrend::Outcome::accepted:
        syncUnusable_.reset();
        rec.syncFed = true;
        restartAtStepBelowGate(rec);
        break;
    case RateTrend::Outcome::repeated:
        break;
    case RateTrend::Outcome::pending: {
        double const off = trend_.line() ? trend_.line()->residualOf(ingress, offsetPtp) : 0;
        syncUnusable_ =
            "last Sync off the trend by " + Text::fixed(off, 0) + " ns (an outlier, or the start of a step)";
        break;
    }
    case RateTrend::Outcome::step:
        restartAtStep(rec, trend_.stepPoints());
        syncUnusable_.reset();
        rec.syncFed = true;
        break;
    }
}

void Rules::restartAtStepBelowGate(PollRecord& rec)
{
    // A step below the gate: the last Syncs agree with each other off the
    // line by more than three times its scatter and 1 us (two of three: one
    // outlier cannot). The session ends as at any step, the new one starts
    // from the Syncs of the new level. A smaller one the bound covers (the
    // recent median and the last residual in it).
    std::optional<TrendLine> const& l = trend_.line();
    double const moved = trend_.recentResidualMedian(kRecentSyncs);
    double const limit = l ? std::max(kSmallestStepNs, 3 * l->residualSigma) : 0;
    if (l && l->points >= kFilterMinPoints && std::abs(moved) > limit) {
        // The Syncs of the new level: those off the line on the median's
        // side (at least two of the three).
        std::vector<std::pair<U64, S64>> points;
        for (auto const& [x, y] : trend_.lastPoints(kRecentSyncs)) {
            double const off = l->residualOf(x, y);
            if (off * moved > 0 && std::abs(off) > limit)
                points.emplace_back(x, y);
        }
        restartAtStep(rec, points);
    }
}

void Rules::restartAtStep(PollRecord& rec, std::vector<std::pair<U64, S64>> const& points)
{
    endSession("master_offset stepped");
    startSession(rec.replies, false);
    rec.sessionCause = endCause_;
    stale_.reset();
    trend_.seed(points);
}

bool Rules::setDsOffset(PollRecord& rec, U64 ingress) const
{
    // The offset the current data set carries. The trend's value at the
    // Sync averages the time stamps' noise over the window; a step has just
    // started a new session (above), so the line never blends the offsets
    // before and after one, and an outlier is not in the line. Only a Sync
    // in the line is filtered: one that is pending or too old is not
    // current anyway.
    std::optional<TrendLine> const& line = trend_.line();
    S64 const offsetPtp = rec.offsetPtpNs;
    bool const filtered =
        options_.offset == OffsetFilter::trend && !syncUnusable_ && line && line->points >= kFilterMinPoints;
    rec.dsOffsetNs = offsetPtp;
    if (filtered) {
        // offsetPtp less the residual: exact for an offset of any size.
        rec.dsOffsetNs = offsetPtp - static_cast<S64>(std::llround(line->residualOf(ingress, offsetPtp)));
        rec.dsOffsetSource = OffsetFilter::trend;
    }
    if (rec.syncFed && line && line->points >= kFilterMinPoints)
        rec.trendResidualNs = line->residualOf(ingress, offsetPtp);
    return filtered;
}

std::optional<Rules::Verdict> Rules::rateVerdict(PollRecord& rec, std::optional<double>& rateSigma) const
{
    TimeStatusNp const& ts = rec.replies.timeStatus;
    std::optional<TrendLine> const& line = trend_.line();
    double const stampFloor = stampFloorNs();
    // The rate: ptp4l's where it reports one (gPTP), else the trend's.
    double rateOffset = 0;
    if (ts.cumulativeScaledRateOffset != 0) {
        rateOffset = static_cast<double>(ts.cumulativeScaledRateOffset) / kTwo41;
        rec.rateSource = RateSource::ptp4l;
        if (std::abs(rateOffset) > RateTrend::kMaxRatePpm * 1e-6)
            return Verdict{Mode::badData, "ptp4l's rate " + Text::fixed(rateOffset * 1e6, 3, true) +
                                              " ppm is outside the +-" + Text::fixed(RateTrend::kMaxRatePpm, 0) +
                                              " ppm a clock can have"};
        if (trend_.hasRate())
            rateSigma = std::max(slopeBound(*line, stampFloor), std::abs(rateOffset + line->slope));
    } else if (trend_.hasRate()) {
        // local minus master falls by the master's extra rate: rate offset = -slope.
        rateOffset = -line->slope;
        rec.rateSource = RateSource::trend;
        if (std::abs(rateOffset) > RateTrend::kMaxRatePpm * 1e-6)
            return Verdict{Mode::badData, "the trend of master_offset gives " + Text::fixed(rateOffset * 1e6, 3, true) +
                                              " ppm, outside the +-" + Text::fixed(RateTrend::kMaxRatePpm, 0) +
                                              " ppm a clock can have"};
        rateSigma = slopeBound(*line, stampFloor);
    }
    rec.rateOffset = rateOffset;
    rec.skewNumerator = skewNumeratorOf(rateOffset);
    return std::nullopt;
}

double Rules::stampFloorNs() const { return options_.clockIsRealtime ? kSoftwareStampFloorNs : kHardwareStampFloorNs; }

double Rules::boundOf(PollRecord const& rec, bool filtered, double rateSigma) const
{
    std::optional<TrendLine> const& line = trend_.line();
    U64 const ingress = rec.ingressNs;
    S64 const offsetPtp = rec.offsetPtpNs;
    double const stampFloor = stampFloorNs();
    // How far the offset has left the line at its end: the median of the
    // last three Syncs' residuals (a step below the gate that moved it
    // beyond three times the scatter has started a new session above).
    double const recent = trend_.recentResidualMedian(kRecentSyncs);
    // The bound of the PTP time this poll converts to (docs/design.md, "The bound"):
    //   the offset carried against the truth: the raw offset's distance
    //     from the line plus three standard errors of the line there
    //     (before three Syncs: the gate's floor, 20 us); the trend's value,
    //     three standard errors of the line there, the median of the last
    //     three Syncs' residuals (a bend of the offset or a step below the
    //     gate that the line lags) and the last Sync's residual beyond three
    //     times the scatter (the first Sync of such a step); plus what the
    //     stamps can be off by that no scatter shows (the floor: 10 us for
    //     software time stamps, 1 us for a PTP hardware clock);
    //   the rate's error over the Sync's age (four standard errors of the
    //     trend's slope, or the whole band, 500 ppm, while the session has
    //     no rate, plus the skew's rounding, 2^-41);
    //   the clock-read bracket of the pair reading, and 1 ns of rounding.
    // The standard errors take the points' scatter as at least a third of
    // the floor (a few Syncs can fall on a line by chance), and a few points
    // more of them (TrendLine::coverage: Student's t for the fit's degrees
    // of freedom), since a scatter seen on a few points is itself uncertain.
    // Before three Syncs show their scatter, it is taken as the gate's floor.
    double offsetError = RateTrend::kGateFloorNs;
    if (filtered)
        offsetError = line->coverage(3) * line->sigmaAt(ingress, stampFloor / 3) + std::abs(recent) +
                      std::max(0.0, std::abs(line->residualOf(ingress, offsetPtp)) - 3 * line->residualSigma);
    else if (line && line->points >= 3)
        offsetError =
            std::abs(line->residualOf(ingress, offsetPtp)) + line->coverage(3) * line->sigmaAt(ingress, stampFloor / 3);
    offsetError += stampFloor;
    // master_offset is the Sync's stamps less ptp4l's path delay estimate,
    // and an error of that estimate moves every offset alike, which no
    // scatter shows: a restarted ptp4l's first delay measurement was seen
    // 60 us too large beside real ptp4l. The estimate may be off by the
    // spread of the delays this session has seen, and while it has seen one
    // alone, by that delay itself (a cold first measurement only adds
    // latency, so it errs by at most its own size).
    if (sessionDelays_) {
        auto const [least, greatest] = *sessionDelays_;
        offsetError += least == greatest ? std::fabs(static_cast<double>(least))
                                         : static_cast<double>(greatest) - static_cast<double>(least);
    }
    double const rateError = (rateSigma + 1.0 / kTwo41) * static_cast<double>(*rec.syncAgeNs);
    return offsetError + rateError + static_cast<double>(rec.bracketNs) + 1;
}

Rules::Verdict Rules::decide(PollRecord& rec, bool filtered, std::optional<double> rateSigma) const
{
    // The decision: a fresh Sync that entered the trend, a rate, a bound.
    S64 const age = *rec.syncAgeNs;
    if (age > rec.syncBoundNs)
        return {Mode::local,
                "last Sync " + Text::ms(age) + " ms old, over the " + Text::ms(rec.syncBoundNs) + " ms bound"};
    if (syncUnusable_)
        return {Mode::local, *syncUnusable_};
    // One Sync alone cannot show that master_offset moves at a rate inside
    // the band: the second, within the gate of the first, does.
    if (trend_.syncs() < 2)
        return {Mode::local, "one Sync in this session: its rate is not yet checked"};
    // Without a rate of its own the rate may be anything in the band.
    if (!rateSigma)
        rateSigma = RateTrend::kMaxRatePpm * 1e-6;
    double const bound = boundOf(rec, filtered, *rateSigma);
    if (bound > kMaxBoundNs)
        return {Mode::local, "the bound " + Text::fixed(bound / 1e3, 1) + " us is over " +
                                 Text::fixed(kMaxBoundNs / 1e3, 0) + " us"};
    rec.boundNs = static_cast<S64>(std::ceil(bound));
    return {Mode::currentDs, {}};
}

PollRecord Rules::pollIs(PollInput const& input)
{
    PollRecord rec;
    rec.localNs = input.localNs;
    rec.bracketNs = input.bracketNs;
    startedThisPoll_ = false;
    if (!input.replies) {
        endSession("no answer from ptp4l");
        // A ptp4l that comes back may be a new one, starting from its setting.
        instanceKnown_ = false;
        return finish(rec, {Mode::noData, input.error});
    }
    PollReplies const& r = *input.replies;
    rec.answered = true;
    rec.replies = r;
    if (r.timeProperties.leap59 || r.timeProperties.leap61)
        leapSeenAt_ = input.localNs;
    U64 const ingress = r.timeStatus.ingressTime > 0 ? static_cast<U64>(r.timeStatus.ingressTime) : 0;
    rec.ingressNs = ingress;
    rec.syncBoundNs = syncBoundNs(options_.maxSyncAgeIntervals, r.port.logSyncInterval);

    if (auto verdict = endSessionAtBoundary(rec, input, ingress))
        return finish(rec, std::move(*verdict));
    updateSession(rec, ingress);
    if (auto verdict = takeCorrection(rec, ingress))
        return finish(rec, std::move(*verdict));
    if (rec.newSync)
        takeNewSync(rec, ingress);
    rec.correctionNs = correctionNs_;
    bool const filtered = setDsOffset(rec, ingress);
    std::optional<double> rateSigma;
    if (auto verdict = rateVerdict(rec, rateSigma))
        return finish(rec, std::move(*verdict));
    return finish(rec, decide(rec, filtered, rateSigma));
}

} // namespace HorvaneTool::Ptp4l
