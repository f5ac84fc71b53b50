// The rules of `horvane ptp4l`, apart from every socket, clock and file: a
// pure function from what one poll got from ptp4l (the decoded replies) and
// the local clock's reading to one poll record, plus the state the rules
// carry from poll to poll (the session, the trend of master_offset, ptp4l's
// UTC correction as observed). The command (tools/commands/Ptp4l.cpp) asks
// ptp4l, reads the clocks and renders the record; a replay feeds recorded
// polls through the same rules. Tests: tests/tool/ptp4l/Ptp4lRulesTest.cpp.
//
// The invariant: a poll is a current-data-set result only when the PTP time
// it converts to is the grandmaster's time within `boundNs`, a bound derived
// from what the poll knows (offsetBound, Trend.h). Whatever the rules
// cannot vouch for is local mode or bad data, with the reason.
//
// Sessions. The trend and the other state built from past polls belong to
// one session: one ptp4l instance, one grandmaster, one run of the port in
// SLAVE, no step. A session ends at a poll that got no answer, a port state
// other than SLAVE, another grandmaster or port identity, an ingress_time
// that goes back, no Sync or no computed offset, and a step of
// master_offset; the next poll that can start one does.
#pragma once

#include "ptp4l/ManagementMessages.h"
#include "ptp4l/Trend.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace HorvaneTool::Ptp4l {

// Why the current data set is used or not, for one poll. The names are
// those on the line, in the CSV and in the metrics' mode label.
// Their names: ptp4l/Ptp4lText.h.
enum class Mode { currentDs, local, badData, noData };

inline constexpr U8 kPortStateUncalibrated = 8;
inline constexpr U8 kPortStateSlave = 9;

// The four data sets of one answered poll.
struct PollReplies {
    TimeStatusNp timeStatus;
    TimeProperties timeProperties;
    PortDataSet port;
    CurrentDataSet current;
    // The grandmaster's clock quality; none from a recording made before
    // the command asked for it, or a ptp4l that refuses it.
    std::optional<ParentDataSet> parent;
};

// What the rules get from one poll.
struct PollInput {
    std::optional<PollReplies> replies; // none: ptp4l did not answer
    std::string error;                  // why not, when it did not
    U64 localNs = 0;                    // the local clock at the conversion (the pair reading's midpoint)
    U64 bracketNs = 0;                  // the pair reading's spread: the local clock read twice around the system clock
    // Two replies to one of the poll's requests differed (the client's
    // check): the poll is bad data, whatever it got.
    bool repliesDiffer = false;
};

// Which offset the current data set carries: the session's trend line at
// the last Sync (the noise of one Sync's time stamps averaged out over the
// trend's window), or the last Sync's master_offset as ptp4l reports it.
enum class OffsetFilter { trend, raw };

// Where a poll's rate comes from: none yet, ptp4l's
// cumulativeScaledRateOffset (gPTP), or the session's trend.
enum class RateSource { none, ptp4l, trend };

// The timescale the system clock (CLOCK_REALTIME) keeps, which its offset
// is measured against: UTC, as on a host where phc2sys -w or ptp4l -S steer
// it while the grandmaster keeps PTP time (the usual set-up), or the
// grandmaster's PTP time itself. Not the rules' (they never read the system
// clock): the outputs' and a recording's.
enum class SystemClock { utc, ptp };

struct RulesOptions {
    bool clockIsRealtime = true;    // ptp4l time-stamps with CLOCK_REALTIME (software time stamping)
    int ptp4lUtcOffsetS = 37;       // ptp4l's utc_offset setting: the UTC offset it starts from
    double maxSyncAgeIntervals = 4; // the freshness bound, in sync intervals
    S64 maxOffsetNs = S64{1} << 62; // |master_offset| beyond this (less the correction) is bad data
    double rateWindowS = 60;        // the span of Syncs the trend keeps
    OffsetFilter offset = OffsetFilter::trend;
};

// What one poll knows and decides: everything the outputs show.
struct PollRecord {
    Mode mode = Mode::noData;
    std::string reason; // empty for currentDs
    bool answered = false;
    PollReplies replies;
    U64 localNs = 0;
    U64 bracketNs = 0;
    U64 session = 0;             // the last session started: 1 for the first; 0 before any
    bool inSession = false;      // the poll belongs to `session` (false from the poll that ended it on)
    bool sessionStarted = false; // this poll started `session`
    std::string sessionCause;    // why it did
    // Why the session this poll ended ended (empty: none ended here). A
    // poll can end one session and start the next (a step, another
    // grandmaster).
    std::string sessionEndCause;
    S64 correctionNs = 0; // ptp4l's UTC correction in force at the last Sync, as observed
    S64 offsetPtpNs = 0;  // master_offset less the correction: local minus master, PTP time
    // The offset the current data set carries (local minus master, PTP
    // time): the trend line's value at the Sync, or offsetPtpNs (raw).
    S64 dsOffsetNs = 0;
    OffsetFilter dsOffsetSource = OffsetFilter::raw;
    // A Sync that entered a line of at least kFilterMinPoints: its distance
    // from that line (ns), the spread of master_offset about the trend.
    std::optional<double> trendResidualNs;
    bool offsetKnown = false; // offsetPtpNs and correctionNs are those of this poll's Sync
    U64 ingressNs = 0;        // 0: no Sync
    std::optional<S64> syncAgeNs;
    S64 syncBoundNs = 0;
    bool newSync = false; // a Sync no earlier poll saw
    bool syncFed = false; // it entered the trend
    RateSource rateSource = RateSource::none;
    double rateOffset = 0;      // master rate per local rate minus 1 (0 without a rate)
    U64 skewNumerator = kTwo41; // over 2^41: master ns per local ns as written into the records
    std::optional<S64> boundNs; // on current polls
    // On current polls: the rate's error the bound takes (ns per ns: the
    // slope's uncertainty and the recent rates' gap from it, the skew's
    // rounding apart): what the bound grows by per ns of age.
    double rateSigma = 0;
    // The disagreements of a claim with what was observed that the poll
    // found, each counted in the summary and the metrics.
    bool timePropertiesChanged = false; // "time properties changed since the Sync was corrected"
    bool syncIntervalDiffers = false;   // the measured Sync interval is not the configured one (see notice)
    bool repliesDiffer = false;         // two replies to one request, or one Sync served twice, differ
    bool ptpTimeOutOfRange = false;     // the PTP time would be before 1970 or past 2^63 ns
    // Why the UTC offset the poll's time properties announce is not vouched
    // for (empty: it is, or none applies): it differs from an offset the
    // session's last Syncs before it were announced with. A first change is
    // not yet confirmed (the poll is local, this its reason); an offset
    // that changes again within those Syncs flips, and UTC alone is not
    // known (the outputs leave it out; PTP time keeps its mode).
    std::string utcDisagreement;
    std::string notice; // a disagreement that does not decide the mode, said on its own line
    bool writesRecords() const { return answered && mode != Mode::badData; }
};

// ptp4l's UTC offset, as linuxptp 3.1.1 sets it in clock.c's
// clock_update_slave (run at a state decision that makes a port SLAVE):
// the master's currentUtcOffset when valid and traceable, or when larger
// than the one in use.
int ptp4lUtcOffsetAfterStateDecision(int inUseS, TimeProperties const& tp);

// The freshness bound (ns) of a logSyncInterval: `intervals` of it; an
// interval outside -8..8 (127 means unknown) gives that of ptp4l's default,
// logSyncInterval 0 (one Sync a second).
S64 syncBoundNs(double intervals, int logSyncInterval);
// "1 s", "62.5 ms": the interval of a logSyncInterval in -8..8.
std::string syncIntervalText(int logSyncInterval);

// The skew written into the records for a rate offset (master per local
// minus 1): (2^41 + round(offset 2^41)) over 2^41. Only called with offsets
// inside the band, so it can neither wrap nor overflow.
U64 skewNumeratorOf(double rateOffset);

class Rules {
public:
    // The trend's line gives the offset from this many Syncs in its fit on:
    // with fewer, its standard error rests on too few residuals to be
    // believed, and the raw offset with the bound from its own residual is
    // used.
    static constexpr std::size_t kFilterMinPoints = 8;
    // The Syncs whose median residual tells whether the offset still
    // follows the line at its end: three, so that one outlier cannot.
    static constexpr std::size_t kRecentSyncs = 3;

    explicit Rules(RulesOptions const& options);
    PollRecord pollIs(PollInput const& input);
    U64 sessions() const { return sessions_; }
    RulesOptions const& options() const { return options_; }

private:
    // How a poll ends: its mode and why (empty for currentDs).
    struct Verdict {
        Mode mode;
        std::string reason;
    };
    // Fills in what every poll record carries and returns it.
    PollRecord finish(PollRecord& rec, Verdict verdict) const;
    // A poll without ptp4l's replies (none, or two that differ): ends the
    // session and returns its verdict.
    std::optional<Verdict> unanswered(PollRecord& rec, PollInput const& input);
    // Measures the Sync interval and sets the bound of a Sync's age from
    // it; notes a measured interval other than the port's configured one.
    void syncIntervalIs(PollRecord& rec, U64 ingress, int configured);
    // The Sync the last poll saw served again with another master_offset:
    // ends the session and returns bad data.
    std::optional<Verdict> servedAgain(PollRecord& rec, PollReplies const& r, U64 ingress);
    // The checks that end a session or keep a poll from one: data that
    // cannot be true, a port not in SLAVE, no grandmaster, no Sync, no
    // computed offset. Ends the session at one and returns its verdict;
    // sets the Sync's age.
    std::optional<Verdict> endSessionAtBoundary(PollRecord& rec, PollInput const& input, U64 ingress);
    // Ends the session at another grandmaster, port identity or an
    // ingress_time that went back; starts one where none is running.
    void updateSession(PollRecord& rec, U64 ingress);
    // At a new Sync, takes ptp4l's UTC correction as observed; sets
    // master_offset less it, or returns bad data beyond --max-offset.
    std::optional<Verdict> takeCorrection(PollRecord& rec, U64 ingress);
    // A new Sync: keeps it as the last one seen, then feeds it to the trend
    // when it is a new measurement and fresh enough.
    void takeNewSync(PollRecord& rec, U64 ingress);
    void feedTrend(PollRecord& rec, U64 ingress);
    // A step of master_offset below the trend's gate: restarts the session.
    void restartAtStepBelowGate(PollRecord& rec);
    // Ends the session at a step and starts the next from `points`, the
    // Syncs of the new level.
    void restartAtStep(PollRecord& rec, std::vector<std::pair<U64, S64>> const& points);
    // Sets the offset the current data set carries; true when it is the
    // trend's.
    bool setDsOffset(PollRecord& rec, U64 ingress) const;
    // Sets the rate and its error (`rateSigma`: none without one); returns
    // bad data for a rate outside the band.
    std::optional<Verdict> rateVerdict(PollRecord& rec, std::optional<double>& rateSigma) const;
    // What the time stamps can be off by that no scatter shows (ns).
    double stampFloorNs() const;
    // The bound (ns) of the PTP time a poll converts to; `rateGap` the
    // recent rates' distance from the one converted with (ns per ns).
    double boundOf(PollRecord const& rec, bool filtered, double rateSigma, double rateGap) const;
    // current, local or bad data; writes the bound of a current poll.
    Verdict decide(PollRecord& rec, bool filtered, std::optional<double> rateSigma) const;

    void endSession(std::string cause);
    // `stateDecision`: ptp4l has made a state decision since the last
    // session (a port state change, another master, a restart), at which it
    // may have taken a new UTC offset.
    void startSession(PollReplies const& r, bool stateDecision);
    // Takes back the session this poll started, whose Sync turned out bad
    // data: it is not counted and ends nothing.
    void unstartSession();
    // ptp4l's correction of a new Sync: observed as a step of whole seconds
    // in master_offset from the Sync before, else as predicted.
    S64 observedCorrection(PollReplies const& r, U64 ingress) const;
    // What ptp4l adds to its offset in use at a Sync for a flagged leap
    // second (ns): the flag's sign in seconds from the UTC midnight of the
    // flagged day until 06:00 after it, else 0.
    S64 leapCorrectionNs(U64 ingress) const;
    // Keeps the leap flag of a poll's time properties for its midnight.
    void leapFlagIs(TimeProperties const& tp, U64 localNs);
    // The Sync interval that counts (log2 s): the one measured from
    // successive ingress_times once three gaps were seen whole (a poll saw
    // the older Sync again); before, the configured one, or the gaps' when
    // they are shorter (the polls slower than the Syncs); none when neither
    // is known.
    std::optional<int> measureSyncInterval(U64 ingress, int configured);
    // Whether the poll's time properties disagree with those ptp4l
    // corrected the last Sync with.
    bool timePropertiesChanged(PollRecord const& rec) const;
    // Why the UTC offset the poll announces is not vouched for (empty: it
    // is, or none applies); see PollRecord::utcDisagreement.
    // `unconfirmed`: the offset changed once within the last kUtcClaims
    // Syncs (the poll is not current); else it flips (UTC alone unknown).
    std::string utcDisagreement(PollRecord const& rec, bool& unconfirmed) const;
    // Keeps the offset announced with a new Sync for the next ones.
    void utcClaimIs(PollRecord const& rec);

    // A Sync as the rules keep it from poll to poll.
    struct SeenSync {
        U64 ingressNs = 0;
        S64 masterOffsetNs = 0;
        S64 pathDelayNs = 0;
        S64 correctionNs = 0; // ptp4l's correction of it, as observed
        std::array<U8, 8> gm{};
        TimeProperties properties; // as the first poll that saw it reported them
    };
    // A leap flag as ptp4l takes it: its sign and the midnight it is for.
    struct LeapFlag {
        int sign = 0;       // +1 leap61, -1 leap59
        U64 midnightNs = 0; // UTC midnight, local ns
    };

    RulesOptions options_;
    RateTrend trend_;
    U64 sessions_ = 0;
    bool inSession_ = false;
    bool instanceKnown_ = false; // false: ptp4l's offset is that of its setting
    int utcOffsetS_ = 37;        // ptp4l's utc_offset as the rules believe it
    S64 correctionNs_ = 0;
    std::array<U8, 8> gm_{};
    PortIdentity port_;
    // The last Sync seen (any session): for the correction's steps and for
    // an offset ptp4l did not compute anew.
    std::optional<SeenSync> lastSync_;
    // The path delays ptp4l reported with this session's Syncs (ns): their
    // spread is what its delay estimate may still be off by (see boundOf).
    std::optional<std::pair<S64, S64>> sessionDelays_; // least, greatest
    std::optional<LeapFlag> leap_;
    // The UTC offsets (s) announced with this session's last Syncs before
    // the newest (at most kUtcClaims), and with the newest, where one
    // applied (valid, on the PTP timescale).
    static constexpr std::size_t kUtcClaims = 2;
    std::deque<int> priorUtcClaims_;
    std::optional<int> newestUtcClaim_;
    // The Sync interval's measurement: the last ingress_time seen, the last
    // gaps between new ones (ns, and whether seen whole), whether a poll saw
    // a Sync twice since the last new one, whether the interval is measured.
    std::optional<U64> intervalLastIngress_;
    std::deque<std::pair<U64, bool>> intervalGaps_;
    bool repeatSinceSync_ = false;
    bool intervalMeasured_ = false;
    bool startedThisPoll_ = false;
    std::string endedThisPoll_; // why a session ended at this poll; empty: none did
    // Why the last new Sync cannot be used; none: it entered the trend.
    std::optional<std::string> syncUnusable_;
    // At a session's start: the offset and path delay of the poll before
    // it, which ptp4l keeps over a re-selection until it measures again.
    std::optional<std::pair<S64, S64>> stale_;
    // master_offset and the path delay of the last poll that reached the
    // session's checks (a SLAVE port with a Sync and an offset).
    std::optional<std::pair<S64, S64>> lastSeenValues_;
};

} // namespace HorvaneTool::Ptp4l
