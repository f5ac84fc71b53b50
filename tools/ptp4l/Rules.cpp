#include "ptp4l/Rules.h"

#include "output/Text.h"
#include "ptp4l/Ptp4lText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace HorvaneTool::Ptp4l {
namespace {

constexpr S64 kNsPerS = 1'000'000'000;
// ptp4l's correction is compared across two Syncs at most this far apart:
// beyond it the drift of a free-running clock can hide a whole second.
constexpr double kCorrectionGapNs = 16e9;
// A step of whole seconds is one within this of a whole number of seconds,
// once the drift over the gap (band x gap) is allowed for.
constexpr double kWholeSecondToleranceNs = 1e6;
constexpr U64 kNsPerDay = 86'400 * static_cast<U64>(kNsPerS);
// ptp4l takes a leap flag as one for the coming UTC midnight only after
// 06:00 UTC, and moves its correction by the flag's sign from that midnight
// until 06:00 UTC after it (linuxptp 3.1.1, util.c, leap_second_status).
constexpr U64 kLeapSplitNs = 21'600 * static_cast<U64>(kNsPerS); // 6 h
// The Sync interval is measured over the last five gaps between successive
// ingress_times, from three on: their median, which neither a lost Sync
// (a gap of two intervals) nor one short gap (a late Sync, a poll that
// came early) moves, and which follows a change of the interval after
// three gaps at the new one.
constexpr std::size_t kIntervalGaps = 5;
constexpr std::size_t kIntervalMinGaps = 3;
// PTP time past this is beyond what the records hold (2^63 ns).
constexpr U64 kPtpTimeLimitNs = U64{1} << 63;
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

std::string syncIntervalText(int logSyncInterval)
{
    if (logSyncInterval >= 0)
        return std::to_string(U64{1} << logSyncInterval) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", std::ldexp(1000.0, logSyncInterval));
    return text;
}

S64 syncBoundNs(double intervals, int logSyncInterval)
{
    int const log = logSyncInterval >= -8 && logSyncInterval <= 8 ? logSyncInterval : 0;
    return static_cast<S64>(std::llround(intervals * std::ldexp(1e9, log)));
}

U64 skewNumeratorOf(double rateOffset)
{
    double const clamped = std::clamp(rateOffset, -RateTrend::kMaxRate, RateTrend::kMaxRate);
    return static_cast<U64>(static_cast<S64>(kTwo41) + std::llround(clamped * kTwo41));
}

// ---- the rules ----

Rules::Rules(RulesOptions const& options)
    : options_(options), trend_(options.rateWindowS), utcOffsetS_(options.ptp4lUtcOffsetS)
{
}

void Rules::endSession(std::string cause)
{
    if (inSession_)
        endedThisPoll_ = std::move(cause);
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
    priorUtcClaims_.clear();
    newestUtcClaim_.reset();
    if (stateDecision) {
        if (!instanceKnown_)
            utcOffsetS_ = options_.ptp4lUtcOffsetS;
        instanceKnown_ = true;
        utcOffsetS_ = ptp4lUtcOffsetAfterStateDecision(utcOffsetS_, r.timeProperties);
        correctionNs_ = options_.clockIsRealtime && r.timeProperties.ptpTimescale ? utcOffsetS_ * kNsPerS : 0;
    }
    // ptp4l keeps master_offset and the path delay over a re-selection until
    // it has measured the delay anew: the last poll before the session's
    // start tells which values are old. That poll's, not its Sync's: ptp4l
    // measures the delay between Syncs, and a delay measured after the last
    // Sync is the one it keeps.
    stale_ = lastSeenValues_;
    syncUnusable_ = "no Sync in this session yet";
}

void Rules::unstartSession()
{
    --sessions_;
    inSession_ = false;
    startedThisPoll_ = false;
}

S64 Rules::leapCorrectionNs(U64 ingress) const
{
    if (!leap_ || ingress < leap_->midnightNs || ingress - leap_->midnightNs > kLeapSplitNs)
        return 0;
    return leap_->sign * kNsPerS;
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
    // ptp4l's correction of a Sync (linuxptp 3.1.1, clock.c,
    // clock_utc_correct) is 0 when the time properties in force as it
    // corrects the Sync say another timescale, else its utc_offset: the one
    // it took at its last state decision (clock_update_slave), moved by a
    // leap flag's sign from the UTC midnight of the flagged day on. The time
    // properties in force are those of the master's last Announce, which a
    // later poll need not see: a switch between 0 and the offset in use is
    // taken from master_offset whatever the poll reports, and the poll's
    // time properties are checked against it (see decide).
    S64 const inUse = S64{utcOffsetS_} * kNsPerS;
    S64 const leapNs = leapCorrectionNs(ingress);
    // The first Sync past the flagged midnight: ptp4l's correction moves by
    // the flag's sign whether or not the local clock leapt with it.
    bool const crossed = leapNs != 0 && last.ingressNs < leap_->midnightNs;
    S64 const unchanged = crossed && last.correctionNs == inUse ? inUse + leapNs : last.correctionNs;
    // master_offset carries the correction ptp4l applied to each Sync: from
    // one Sync to the next it moves by the drift and by the change of the
    // correction, a whole number of seconds.
    double const drift = trend_.hasRate() ? trend_.line()->slope * dt : 0;
    double const d = static_cast<double>(ts.masterOffset) - static_cast<double>(last.masterOffsetNs) - drift;
    double const whole = std::round(d / 1e9);
    double const tolerance = kWholeSecondToleranceNs + RateTrend::kMaxRate * dt;
    if (whole == 0 || std::abs(d - whole * 1e9) > tolerance || std::abs(whole) > 1e4)
        return unchanged;
    S64 const candidate = last.correctionNs + static_cast<S64>(whole) * kNsPerS;
    // The changes ptp4l's rule allows: the timescale switched (0 or the
    // offset in use), a state decision that took the announced offset, and
    // the leap second from the flagged midnight on.
    S64 const afterDecision = S64{ptp4lUtcOffsetAfterStateDecision(utcOffsetS_, r.timeProperties)} * kNsPerS;
    if (candidate == 0 || candidate == inUse || candidate == afterDecision ||
        (leapNs != 0 && candidate == inUse + leapNs))
        return candidate;
    return unchanged; // a step of the clocks, not of the correction: the trend sees it
}

PollRecord Rules::finish(PollRecord& rec, Verdict verdict) const
{
    rec.mode = verdict.mode;
    rec.reason = std::move(verdict.reason);
    rec.session = sessions_;
    rec.inSession = inSession_;
    rec.sessionStarted = startedThisPoll_;
    rec.sessionEndCause = endedThisPoll_;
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
    // A session that starts where the last one ended has that event for
    // its cause; one that starts later, what ptp4l reports now.
    if (startedThisPoll_)
        rec.sessionCause = !endedThisPoll_.empty()
                               ? endedThisPoll_
                               : "port SLAVE, grandmaster " + identityText(r.timeStatus.gmIdentity) + ", master_offset";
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
        // The correction observed is ptp4l's offset in use, but for the
        // leap second's, which ptp4l adds to it for a few hours.
        S64 const leapNs = leapCorrectionNs(ingress);
        if (correctionNs_ != 0 && !(leapNs != 0 && correctionNs_ == S64{utcOffsetS_} * kNsPerS + leapNs))
            utcOffsetS_ = static_cast<int>(correctionNs_ / kNsPerS);
    }
    S64 offsetPtp = 0;
    if (__builtin_sub_overflow(ts.masterOffset, correctionNs_, &offsetPtp) || offsetPtp > options_.maxOffsetNs ||
        offsetPtp < -options_.maxOffsetNs) {
        endSession("bad data");
        // The figure compared: master_offset less the correction, where
        // that is one.
        std::string const compared = correctionNs_ == 0
                                         ? std::to_string(ts.masterOffset) + " ns"
                                         : std::to_string(ts.masterOffset) + " ns less ptp4l's correction of " +
                                               std::to_string(correctionNs_ / kNsPerS) + " s";
        return Verdict{Mode::badData, "master_offset " + compared + " is beyond the --max-offset " +
                                          Text::seconds(static_cast<U64>(options_.maxOffsetNs)) + " s"};
    }
    // The PTP time the poll converts to is the local time less that offset
    // (and the Sync's, its ingress_time less it): both inside the records'
    // range, 0 to 2^63 ns, or the conversion would wrap.
    for (U64 const at : {ingress, rec.localNs}) {
        U64 const magnitude = offsetPtp >= 0 ? static_cast<U64>(offsetPtp) : U64{0} - static_cast<U64>(offsetPtp);
        bool const before = offsetPtp >= 0 && magnitude > at;
        bool const past = offsetPtp < 0 ? magnitude >= kPtpTimeLimitNs || at >= kPtpTimeLimitNs - magnitude
                                        : at - std::min(at, magnitude) >= kPtpTimeLimitNs;
        if (before || past) {
            endSession("bad data");
            rec.ptpTimeOutOfRange = true;
            return Verdict{Mode::badData, before ? "PTP time would be before 1970" : "PTP time would be past 2^63 ns"};
        }
    }
    rec.offsetPtpNs = offsetPtp;
    rec.offsetKnown = true;
    return std::nullopt;
}

void Rules::takeNewSync(PollRecord& rec, U64 ingress)
{
    PollReplies const& r = rec.replies;
    TimeStatusNp const& ts = r.timeStatus;
    // ptp4l takes a Delay_Resp between Syncs: over a re-selection it may
    // have measured the delay anew while master_offset is still the old
    // one, with a fresh ingress_time (a Sync it could not compute an offset
    // for). The old master_offset alone makes the Sync one from before the
    // session, whatever the delay; an equal offset newly computed costs one
    // Sync.
    bool const stale = stale_ && ts.masterOffset == stale_->first;
    if (!stale)
        stale_.reset();
    lastSync_ =
        SeenSync{ingress, ts.masterOffset, r.current.meanPathDelay, correctionNs_, ts.gmIdentity, r.timeProperties};
    if (!stale) {
        S64 const d = r.current.meanPathDelay;
        sessionDelays_ = sessionDelays_
                             ? std::pair(std::min(sessionDelays_->first, d), std::max(sessionDelays_->second, d))
                             : std::pair(d, d);
    }
    if (stale) {
        syncUnusable_ = r.current.meanPathDelay == stale_->second
                            ? "master_offset " + std::to_string(ts.masterOffset) + " ns and path delay " +
                                  std::to_string(r.current.meanPathDelay) +
                                  " ns are those from before the session (ptp4l has not measured since)"
                            : "master_offset " + std::to_string(ts.masterOffset) +
                                  " ns is that from before the session (ptp4l has measured the path delay since, "
                                  "not the offset)";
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
    // A step below the gate: the last three Syncs off the line on one side
    // by more than three times its scatter and 1 us (the first confirmed by
    // the two after it, as a step beyond the gate). The session ends as at
    // any step, the new one starts from those three. A smaller one, and one
    // not yet confirmed, the bound covers (the recent median and the last
    // residual in it).
    std::optional<TrendLine> const& l = trend_.line();
    if (!l || l->points < kFilterMinPoints || trend_.syncs() < RateTrend::kStepSyncs)
        return;
    double const limit = std::max(kSmallestStepNs, 3 * l->residualSigma);
    std::vector<std::pair<U64, S64>> const points = trend_.lastPoints(RateTrend::kStepSyncs);
    double const side = l->residualOf(points.front().first, points.front().second);
    for (auto const& [x, y] : points) {
        double const off = l->residualOf(x, y);
        if (off * side <= 0 || std::abs(off) <= limit)
            return;
    }
    restartAtStep(rec, points);
}

void Rules::restartAtStep(PollRecord& rec, std::vector<std::pair<U64, S64>> const& points)
{
    endSession("master_offset stepped");
    startSession(rec.replies, false);
    rec.sessionCause = endedThisPoll_;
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
        if (std::abs(rateOffset) > RateTrend::kMaxRate)
            return Verdict{Mode::badData, "ptp4l's rate " + Text::fixed(rateOffset * 1e6, 3, true) +
                                              " ppm is outside the +-" + Text::fixed(RateTrend::kMaxRatePpm, 0) +
                                              " ppm a clock can have"};
        if (trend_.hasRate())
            rateSigma = std::max(slopeBound(*line, stampFloor), std::abs(rateOffset + line->slope));
    } else if (trend_.hasRate()) {
        // local minus master falls by the master's extra rate: rate offset = -slope.
        rateOffset = -line->slope;
        rec.rateSource = RateSource::trend;
        if (std::abs(rateOffset) > RateTrend::kMaxRate)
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

double Rules::boundOf(PollRecord const& rec, bool filtered, double rateSigma, double rateGap) const
{
    BoundInputs in;
    in.line = trend_.line() ? &*trend_.line() : nullptr;
    in.filtered = filtered;
    in.ingressNs = rec.ingressNs;
    in.offsetNs = rec.offsetPtpNs;
    // A step below the gate that moved the recent median beyond three times
    // the scatter has started a new session above.
    in.recentResidualNs = trend_.recentResidualMedian(kRecentSyncs);
    in.recentRateGap = rateGap;
    in.stampFloorNs = stampFloorNs();
    // master_offset is the Sync's stamps less ptp4l's path delay estimate,
    // and an error of that estimate moves every offset alike, which no
    // scatter shows: a restarted ptp4l's first delay measurement was seen
    // 60 us too large beside real ptp4l. The estimate may be off by the
    // spread of the delays this session has seen, and while it has seen one
    // alone, by that delay itself (a cold first measurement only adds
    // latency, so it errs by at most its own size).
    if (sessionDelays_) {
        auto const [least, greatest] = *sessionDelays_;
        in.delaySpreadNs = least == greatest ? std::fabs(static_cast<double>(least))
                                             : static_cast<double>(greatest) - static_cast<double>(least);
    }
    in.rateSigma = rateSigma;
    in.syncAgeNs = *rec.syncAgeNs;
    in.bracketNs = rec.bracketNs;
    return offsetBound(in);
}

bool Rules::timePropertiesChanged(PollRecord const& rec) const
{
    TimeProperties const& now = rec.replies.timeProperties;
    // The time properties the poll reports against the correction ptp4l
    // applied to its Sync: on CLOCK_REALTIME, one on the PTP timescale and
    // none on another (a utc_offset of 0 cannot tell them apart).
    bool const corrected = rec.correctionNs != 0;
    if (options_.clockIsRealtime && utcOffsetS_ != 0 && corrected != now.ptpTimescale)
        return true;
    // Against those of the first poll that saw the Sync: the UTC offset
    // and its flags the records carry are the ones in force for it.
    TimeProperties const& then = lastSync_->properties;
    return then.ptpTimescale != now.ptpTimescale || then.currentUtcOffsetValid != now.currentUtcOffsetValid ||
           then.currentUtcOffset.value() != now.currentUtcOffset.value();
}

std::string Rules::utcDisagreement(PollRecord const& rec, bool& unconfirmed) const
{
    unconfirmed = false;
    TimeProperties const& tp = rec.replies.timeProperties;
    if (!tp.ptpTimescale || !tp.currentUtcOffsetValid)
        return {}; // no offset applies: the state machine's UTC is PTP time
    int const claimed = utcOffsetOf(tp);
    // ptp4l's correction cannot vouch for the offset: it is the offset
    // ptp4l took at its last state decision, and linuxptp 3.1.1 keeps
    // correcting by 37 s for as long as a grandmaster that changed its
    // announcement to 38 stays selected. The observation is the offsets
    // announced with the session's Syncs before this one. A grandmaster's
    // offset changes once (a leap second, a correction of its setting):
    // the first kUtcClaims Syncs after a change are not yet confirmed (the
    // poll is not current, as at a step of master_offset), and an offset
    // that changes again within them is flipping: UTC is not known until
    // kUtcClaims Syncs agree, while PTP time, which does not rest on it,
    // keeps its mode.
    std::size_t changes = 0;
    for (std::size_t i = 0; i < priorUtcClaims_.size(); ++i) {
        int const next = i + 1 < priorUtcClaims_.size() ? priorUtcClaims_[i + 1] : claimed;
        changes += priorUtcClaims_[i] != next ? 1u : 0u;
    }
    auto const differing = std::find_if(priorUtcClaims_.begin(), priorUtcClaims_.end(),
                                        [claimed](int before) { return before != claimed; });
    if (differing == priorUtcClaims_.end())
        return {};
    unconfirmed = changes == 1;
    if (unconfirmed)
        return "the UTC offset changed from " + std::to_string(priorUtcClaims_.front()) + " to " +
               std::to_string(claimed) + " s: not yet confirmed by " + std::to_string(kUtcClaims) + " Syncs";
    return "the UTC offset " + std::to_string(claimed) + " s announced disagrees with the " +
           std::to_string(*differing) + " s announced with a Sync before";
}

void Rules::utcClaimIs(PollRecord const& rec)
{
    TimeProperties const& tp = rec.replies.timeProperties;
    if (newestUtcClaim_) {
        priorUtcClaims_.push_back(*newestUtcClaim_);
        if (priorUtcClaims_.size() > kUtcClaims)
            priorUtcClaims_.pop_front();
    }
    newestUtcClaim_.reset();
    if (tp.ptpTimescale && tp.currentUtcOffsetValid)
        newestUtcClaim_ = utcOffsetOf(tp);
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
    if (timePropertiesChanged(rec)) {
        rec.timePropertiesChanged = true;
        return {Mode::local, "time properties changed since the Sync was corrected"};
    }
    // One Sync alone cannot show that master_offset moves at a rate inside
    // the band: the second, within the gate of the first, does.
    if (trend_.syncs() < 2)
        return {Mode::local, "one Sync in this session: its rate is not yet checked"};
    if (!trend_.levelConfirmed())
        return {Mode::local, "master_offset stepped: the new level is not yet confirmed by a Sync after the step"};
    // Without a rate of its own the rate may be anything in the band.
    if (!rateSigma)
        rateSigma = RateTrend::kMaxRate;
    double const rateGap = trend_.recentRateGap(-rec.rateOffset);
    double const bound = boundOf(rec, filtered, *rateSigma, rateGap);
    if (bound > kMaxBoundNs)
        return {Mode::local, "the bound " + Text::fixed(bound / 1e3, 1) + " us is over " +
                                 Text::fixed(kMaxBoundNs / 1e3, 0) + " us"};
    rec.boundNs = static_cast<S64>(std::ceil(bound));
    // What the bound grows by per ns of age: the same rate error as above,
    // the recent rates' gap from the line included (the skew's rounding apart).
    rec.rateSigma = *rateSigma + rateGap;
    return {Mode::currentDs, {}};
}

void Rules::leapFlagIs(TimeProperties const& tp, U64 localNs)
{
    // A flag counts for the coming UTC midnight once seen after 06:00 UTC
    // (ptp4l's rule; before, it is one left over from the last midnight).
    // leap61 before leap59, as ptp4l reads them.
    if (!options_.clockIsRealtime || !(tp.leap61 || tp.leap59) || localNs % kNsPerDay <= kLeapSplitNs)
        return;
    leap_ = LeapFlag{tp.leap61 ? 1 : -1, (localNs / kNsPerDay + 1) * kNsPerDay};
}

namespace {

// log2 (s) of the median of `gaps` (ns), rounded to the nearest power of two
// and held to -8..8.
int logOfMedian(std::vector<U64> gaps)
{
    auto const mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), mid, gaps.end());
    return std::clamp(static_cast<int>(std::lround(std::log2(static_cast<double>(*mid) / 1e9))), -8, 8);
}

} // namespace

std::optional<int> Rules::measureSyncInterval(U64 ingress, int configured)
{
    if (ingress && intervalLastIngress_ && ingress == *intervalLastIngress_) {
        repeatSinceSync_ = true;
    } else if (ingress) {
        if (intervalLastIngress_ && ingress > *intervalLastIngress_) {
            // Seen whole when a poll between the two Syncs saw the older
            // again: no Sync came between them unseen, and the gap is the
            // grandmaster's interval (or a multiple, a Sync lost). Else the
            // polls are slower than the Syncs, and the gap only bounds the
            // interval from above.
            intervalGaps_.push_back({ingress - *intervalLastIngress_, repeatSinceSync_});
            if (intervalGaps_.size() > kIntervalGaps)
                intervalGaps_.pop_front();
        } else {
            intervalGaps_.clear(); // ingress_time went back: measure anew
        }
        repeatSinceSync_ = false;
        intervalLastIngress_ = ingress;
    }
    std::vector<U64> whole, all;
    for (auto const& [gap, seenWhole] : intervalGaps_) {
        all.push_back(gap);
        if (seenWhole)
            whole.push_back(gap);
    }
    intervalMeasured_ = whole.size() >= kIntervalMinGaps;
    if (intervalMeasured_)
        return logOfMedian(whole);
    bool const configuredKnown = configured >= -8 && configured <= 8;
    if (all.size() >= kIntervalMinGaps)
        return configuredKnown ? std::min(configured, logOfMedian(all)) : logOfMedian(all);
    return configuredKnown ? std::optional<int>(configured) : std::nullopt;
}

std::optional<Rules::Verdict> Rules::unanswered(PollRecord& rec, PollInput const& input)
{
    if (input.repliesDiffer) {
        endSession("bad data");
        rec.repliesDiffer = true;
        return Verdict{Mode::badData, "two replies to one request differ"};
    }
    if (!input.replies) {
        endSession("no answer from ptp4l");
        // A ptp4l that comes back may be a new one, starting from its setting.
        instanceKnown_ = false;
        return Verdict{Mode::noData, input.error};
    }
    return std::nullopt;
}

void Rules::syncIntervalIs(PollRecord& rec, U64 ingress, int configured)
{
    std::optional<int> const interval = measureSyncInterval(ingress, configured);
    rec.syncBoundNs = syncBoundNs(options_.maxSyncAgeIntervals, interval ? *interval : configured);
    if (interval && intervalMeasured_ && *interval != configured && configured >= -8 && configured <= 8) {
        rec.syncIntervalDiffers = true;
        rec.notice = "the grandmaster sends a Sync every " + syncIntervalText(*interval) +
                     "; the port is configured for " + syncIntervalText(configured);
    }
}

std::optional<Rules::Verdict> Rules::servedAgain(PollRecord& rec, PollReplies const& r, U64 ingress)
{
    // A reply is one answer: the Sync the last poll saw served again with
    // another master_offset is not ptp4l's.
    if (lastSync_ && ingress == lastSync_->ingressNs && r.timeStatus.masterOffset != lastSync_->masterOffsetNs &&
        r.timeStatus.gmIdentity == lastSync_->gm) {
        endSession("bad data");
        rec.repliesDiffer = true;
        return Verdict{Mode::badData, "the Sync of ingress_time " + Text::seconds(ingress) +
                                          " s served again with another master_offset"};
    }
    return std::nullopt;
}

PollRecord Rules::pollIs(PollInput const& input)
{
    PollRecord rec;
    rec.localNs = input.localNs;
    rec.bracketNs = input.bracketNs;
    startedThisPoll_ = false;
    endedThisPoll_.clear();
    if (auto verdict = unanswered(rec, input))
        return finish(rec, std::move(*verdict));
    PollReplies const& r = *input.replies;
    rec.answered = true;
    rec.replies = r;
    leapFlagIs(r.timeProperties, input.localNs);
    U64 const ingress = r.timeStatus.ingressTime > 0 ? static_cast<U64>(r.timeStatus.ingressTime) : 0;
    rec.ingressNs = ingress;
    syncIntervalIs(rec, ingress, r.port.logSyncInterval);
    if (auto verdict = servedAgain(rec, r, ingress))
        return finish(rec, std::move(*verdict));

    if (auto verdict = endSessionAtBoundary(rec, input, ingress))
        return finish(rec, std::move(*verdict));
    updateSession(rec, ingress);
    lastSeenValues_ = std::pair(r.timeStatus.masterOffset, r.current.meanPathDelay);
    std::string const endedBefore = endedThisPoll_;
    if (auto verdict = takeCorrection(rec, ingress)) {
        // A session starts only with a Sync it can use: one this poll
        // started for a Sync that is bad data is none, and did not end.
        if (startedThisPoll_) {
            unstartSession();
            endedThisPoll_ = endedBefore;
        }
        return finish(rec, std::move(*verdict));
    }
    if (rec.newSync) {
        takeNewSync(rec, ingress);
        utcClaimIs(rec);
    }
    rec.correctionNs = correctionNs_;
    bool utcUnconfirmed = false;
    rec.utcDisagreement = utcDisagreement(rec, utcUnconfirmed);
    if (!rec.utcDisagreement.empty() && !utcUnconfirmed)
        rec.notice = rec.notice.empty() ? rec.utcDisagreement : rec.notice + "; " + rec.utcDisagreement;
    bool const filtered = setDsOffset(rec, ingress);
    std::optional<double> rateSigma;
    if (auto verdict = rateVerdict(rec, rateSigma))
        return finish(rec, std::move(*verdict));
    if (utcUnconfirmed)
        return finish(rec, {Mode::local, rec.utcDisagreement});
    return finish(rec, decide(rec, filtered, rateSigma));
}

} // namespace HorvaneTool::Ptp4l
