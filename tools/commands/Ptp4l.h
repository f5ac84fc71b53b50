// `horvane ptp4l`: beside a running ptp4l, its current data set and time
// properties fed to the state machine, as an agent would, and the result
// printed per poll. Built from the tool's common parts (options, Run, Host,
// Clocks); ptp4l's management protocol is in tools/ptp4l/.
//
// The pieces below are the command's rules, apart so that tests can check
// them by hand-worked cases.
#pragma once

#include "run/Options.h"

#include "ptp4l/ManagementMessages.h"

#include <deque>
#include <optional>
#include <string>

namespace HorvaneTool {

int ptp4lMain(CommandArgs args);

namespace Ptp4l {

// The UTC offset ptp4l uses, tracked as linuxptp 3.1.1 tracks it
// (clock.c, clock_update_slave): it starts at ptp4l's `utc_offset` setting
// (37 by default) and takes the master's currentUtcOffset when that is
// valid and traceable, or when it is larger than the one in use.
class Ptp4lUtcOffset {
public:
    explicit Ptp4lUtcOffset(int configuredS) : offsetS_(configuredS) {}
    // The time properties ptp4l reports for its master (each poll).
    void timePropertiesIs(TimeProperties const& tp);
    int seconds() const { return offsetS_; }

private:
    int offsetS_;
};

// What ptp4l added to master_offset (ns): when its clock is CLOCK_REALTIME
// it takes that clock as UTC, and for a master on the PTP timescale it adds
// the UTC offset to master_offset (clock.c, clock_utc_correct), so that
// ingress_time - master_offset is UTC. Zero for a PTP hardware clock or a
// master on an arbitrary timescale.
S64 ptp4lUtcCorrectionNs(bool clockIsRealtime, TimeProperties const& tp, int utcOffsetS);

// The rate of the master per local clock from the trend of master_offset
// (already in PTP terms) over the Syncs of the last `windowS` seconds: a
// least-squares line through (ingress_time, master_offset), rate = 1 - slope.
// A repeated Sync (same ingress_time) or one older than the last is
// ignored. One Sync off the line by more than the step bound is dropped as
// an outlier; two in a row that agree with each other are a step, and the
// window starts again from them.
class OffsetTrend {
public:
    explicit OffsetTrend(double windowS) : windowNs_(windowS * 1e9) {}
    void syncIs(U64 ingressNs, S64 masterOffsetNs);
    void reset();
    // Master ns per local ns, once the window holds kMinSyncs Syncs over at
    // least kMinSpanS seconds.
    std::optional<double> rate() const;
    std::size_t syncs() const { return points_.size(); }

    static constexpr std::size_t kMinSyncs = 8;
    static constexpr double kMinSpanS = 2.0;
    // A step: off the line by more than this (ns), or than 10 times the
    // line's rms residual.
    static constexpr double kStepNs = 100'000;

private:
    struct Point {
        U64 x;
        S64 y;
    };
    struct Line {
        double slope = 0;     // ns of master_offset per ns of ingress_time
        double intercept = 0; // at points_.front().x
        double rms = 0;
    };
    std::optional<Line> fit() const;
    double predicted(Line const& line, U64 x) const;

    double windowNs_;
    std::deque<Point> points_;
    std::optional<Point> pending_; // an outlier that may be the start of a step
};

// Why the current data set is used or not, for one poll.
enum class Mode { currentDs, local, badData, noData };
char const* modeName(Mode mode);

inline constexpr U8 kPortStateUncalibrated = 8;
inline constexpr U8 kPortStateSlave = 9;

// What one poll knows about the last Sync (ns; times on the local clock).
struct SyncFacts {
    U64 ingressNs = 0;       // TIME_STATUS_NP.ingress_time; 0: none
    U64 localNs = 0;         // the local clock's reading at the poll
    S64 masterOffsetNs = 0;  // as ptp4l reports it
    S64 offsetPtpNs = 0;     // less ptp4l's UTC correction
    S64 meanPathDelayNs = 0; // CURRENT_DATA_SET's
    U8 portState = 0;
    bool gmPresent = false;
    S64 syncBoundNs = 0;       // the freshness bound
    S64 correctionNs = 0;      // ptp4l's UTC correction in force
    U64 correctionSinceNs = 0; // a Sync at or before this may predate it
};

struct Decision {
    Mode mode = Mode::noData;
    std::string reason; // empty for currentDs
};

// ptp4l moves ingress_time with every Sync but computes master_offset only
// once it has measured the path delay: until then both read 0 (the offset
// is not computed, not zero).
inline bool offsetComputed(SyncFacts const& f) { return f.masterOffsetNs != 0 || f.meanPathDelayNs != 0; }

// The current data set, local mode (and why), or bad data: plausibility
// first (ingress_time ahead of the local clock, |offset| beyond
// `maxOffsetNs`), then port state SLAVE, a grandmaster, a Sync, an offset
// ptp4l has computed, the Sync's age within the bound, and a Sync after the
// correction came into force.
Decision decide(SyncFacts const& facts, S64 maxOffsetNs);

} // namespace Ptp4l
} // namespace HorvaneTool
