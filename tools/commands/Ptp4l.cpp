/*
 * Polls a running ptp4l and turns its answers, with a clock pair read in the same poll, into the
 * state machine's records, a printed line, CSV cells and metrics. A poll flows from askPtp4l and
 * readPair through the UTC correction, decide() for the mode and chooseRate for the rate into
 * writeRecords, and only then are times converted. ptp4lMain keeps what must outlive a poll: the
 * UTC offset, the OffsetTrend, and the correction in force with the local time from which Syncs
 * under it count.
 */
#include "commands/Ptp4l.h"

#include "clocks/Clocks.h"
#include "output/Numbers.h"
#include "output/OutputFile.h"
#include "run/Run.h"
#include "run/Signals.h"

#include "ptp4l/Ptp4lClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace HorvaneTool {
namespace Ptp4l {

// The offset can go down only on an announcement that is both valid and time traceable; any other
// can only raise it. From 37, an untraceable 36 changes nothing, an untraceable 38 gives 38, and a
// valid traceable 36 gives 36.
void Ptp4lUtcOffset::timePropertiesIs(TimeProperties const& tp)
{
    // ptp4l keeps the offset as an Integer16.
    int const announced = static_cast<std::int16_t>(tp.currentUtcOffset.value());
    if ((tp.currentUtcOffsetValid && tp.timeTraceable) || announced > offsetS_)
        offsetS_ = announced;
}

// Zero for a hardware clock and for an arbitrary timescale; otherwise an offset of 37 gives
// 37,000,000,000 ns. The seconds are widened before the multiplication because that product does
// not fit an int.
S64 ptp4lUtcCorrectionNs(bool clockIsRealtime, TimeProperties const& tp, int utcOffsetS)
{
    if (!clockIsRealtime || !tp.ptpTimescale)
        return 0;
    return S64{utcOffsetS} * static_cast<S64>(Kel::kNsPerSecond);
}

// Both go together: pending_ was judged against the line through the old points and means nothing
// without them.
void OffsetTrend::reset()
{
    points_.clear();
    pending_.reset();
}

// Least squares with the first point as origin. The origin is subtracted in integers, before the
// conversion to double: near 1.7e18 ns a double steps by 256 ns, which would swamp the offsets
// being fitted.
std::optional<OffsetTrend::Line> OffsetTrend::fit() const
{
    if (points_.size() < 2)
        return std::nullopt;
    // Centred sums in double: x spans at most the window (below 2^53 ns),
    // y differences stay far below it for any plausible offset.
    U64 const x0 = points_.front().x;
    S64 const y0 = points_.front().y;
    double sx = 0, sy = 0;
    for (Point const& p : points_) {
        sx += static_cast<double>(p.x - x0);
        sy += static_cast<double>(p.y - y0);
    }
    double const n = static_cast<double>(points_.size());
    double const mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (Point const& p : points_) {
        double const dx = static_cast<double>(p.x - x0) - mx;
        double const dy = static_cast<double>(p.y - y0) - my;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    // No spread in x leaves no slope to divide by.
    if (sxx <= 0)
        return std::nullopt;
    Line line;
    line.slope = sxy / sxx;
    // The intercept is the line's value at the first point's x, not at x = 0; predicted() measures
    // x from there too.
    line.intercept = static_cast<double>(y0) + my - line.slope * mx;
    double ss = 0;
    for (Point const& p : points_) {
        double const r = static_cast<double>(p.y) - predicted(line, p.x);
        ss += r * r;
    }
    // Root mean square of the residuals, from which syncIs() sets its tolerance.
    line.rms = std::sqrt(ss / n);
    return line;
}

// Takes x relative to the current front point, so a Line holds only until points_ loses its front
// or is reset. The unsigned difference is read as signed, so an x before the front gives a
// negative distance.
double OffsetTrend::predicted(Line const& line, U64 x) const
{
    return line.intercept + line.slope * static_cast<double>(static_cast<S64>(x - points_.front().x));
}

// The gap test comes before the fit, so that a line from before a long silence does not judge the
// first Sync after it. A point that passes the tests is appended, and old ones then leave at the
// front.
void OffsetTrend::syncIs(U64 ingressNs, S64 masterOffsetNs)
{
    if (!points_.empty() && ingressNs <= points_.back().x)
        return; // the same Sync again, or time going back: nothing new
    Point const p{ingressNs, masterOffsetNs};
    if (!points_.empty() && static_cast<double>(ingressNs - points_.back().x) > windowNs_)
        reset(); // a gap longer than the window: start again
    // With fewer than kMinSyncs points there is no line to test against, and the point is taken as
    // it is.
    if (std::optional<Line> const line = points_.size() >= kMinSyncs ? fit() : std::nullopt) {
        // Ten times the scatter, but at least kStepNs: a perfect fit has rms 0 and would otherwise
        // reject the slightest noise. An rms of 500 ns gives a bound of 5000 ns or kStepNs,
        // whichever is larger.
        double const bound = std::max(kStepNs, 10 * line->rms);
        if (std::abs(static_cast<double>(p.y) - predicted(*line, p.x)) > bound) {
            // Off the line: an outlier, unless the one before was off too
            // and this one continues it (a step).
            bool const step = pending_ && std::abs(static_cast<double>(p.y - pending_->y) -
                                                   line->slope * static_cast<double>(p.x - pending_->x)) <= bound;
            if (step) {
                Point const first = *pending_;
                reset();
                points_.push_back(first);
                points_.push_back(p);
            } else {
                pending_ = p;
            }
            return;
        }
    }
    pending_.reset();
    points_.push_back(p);
    // Exactly one window of span is still kept. With a 16 s window and a Sync each second, the
    // points at 0 to 16 s stay, and the one at 17 s pushes out the one at 0. Two points are kept
    // whatever their distance.
    while (points_.size() > 2 && static_cast<double>(points_.back().x - points_.front().x) > windowNs_)
        points_.pop_front();
    // Bounded in memory whatever the poll rate: at most 100 Hz over an hour.
    while (points_.size() > 360'000)
        points_.pop_front();
}

// Empty until there are enough points over a long enough span, since noise on a short baseline
// gives a wild slope.
std::optional<double> OffsetTrend::rate() const
{
    if (points_.size() < kMinSyncs || static_cast<double>(points_.back().x - points_.front().x) < kMinSpanS * 1e9)
        return std::nullopt;
    std::optional<Line> const line = fit();
    if (!line)
        return std::nullopt;
    // y is local minus master and x is local time, so the slope is 1 minus the master's rate per
    // local second. An offset growing by 10,000 ns per local second has slope 1e-5, which gives a
    // rate of 0.99999.
    return 1.0 - line->slope;
}

// The first matching test decides, so implausible data is reported as badData even when the port
// is not a slave. Later tests lean on earlier ones. The reason is empty only for currentDs.
Decision decide(SyncFacts const& f, S64 maxOffsetNs)
{
    // Adding a whole second to the remainder and cutting the leading 1 keeps the zeros:
    // 2,000,000,005 ns leaves 5, which becomes "1000000005" and then "2.000000005".
    auto const seconds = [](U64 ns) {
        return std::to_string(ns / Kel::kNsPerSecond) + "." +
               std::to_string(Kel::kNsPerSecond + ns % Kel::kNsPerSecond).substr(1);
    };
    auto const ms = [](S64 ns) {
        char text[40];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) * 1e-6);
        return std::string(text);
    };
    U64 const ingress = f.ingressNs;
    // Plausibility first: data that cannot be true is never used.
    if (ingress && ingress > f.localNs)
        return {Mode::badData, "ingress_time " + seconds(ingress) + " is ahead of the local clock's " +
                                   seconds(f.localNs) + " (is --clock the clock ptp4l time-stamps with?)"};
    // The test uses the offset on the PTP timescale while the message shows ptp4l's own figure.
    // Two comparisons take the place of a magnitude because the smallest S64, which the caller
    // uses for an overflowed offset, cannot be negated.
    if (ingress && (f.offsetPtpNs > maxOffsetNs || f.offsetPtpNs < -maxOffsetNs))
        return {Mode::badData, "master_offset " + std::to_string(f.masterOffsetNs) + " ns is beyond the --max-offset " +
                                   seconds(static_cast<U64>(maxOffsetNs)) + " s"};
    if (f.portState != kPortStateSlave)
        return {Mode::local, std::string("port ") + portStateName(f.portState)};
    if (!f.gmPresent)
        return {Mode::local, "no grandmaster"};
    // Must come before the age is computed: an ingress of 0 means no time stamp, and subtracting
    // it would give the whole local time as the age.
    if (!ingress)
        return {Mode::local, "no Sync since the master changed"};
    if (!offsetComputed(f))
        return {Mode::local, "ptp4l has no master_offset yet (no path delay measured)"};
    // Cannot wrap: an ingress ahead of the local clock has already returned as bad data.
    S64 const age = static_cast<S64>(f.localNs - ingress);
    // An age equal to the bound is still accepted.
    if (age > f.syncBoundNs)
        return {Mode::local, "last Sync " + ms(age) + " ms old, over the " + ms(f.syncBoundNs) + " ms bound"};
    // A Sync stamped at the very moment the correction was first seen is refused too. With
    // correctionSinceNs at 0 any time-stamped Sync passes.
    if (ingress <= f.correctionSinceNs)
        return {Mode::local, "waiting for a Sync after ptp4l's UTC correction (" +
                                 std::to_string(f.correctionNs / static_cast<S64>(Kel::kNsPerSecond)) +
                                 " s) came into force"};
    return {Mode::currentDs, {}};
}

// These spellings go into the printed line and the mode column of --csv; the metrics use their own
// for two of them.
char const* modeName(Mode mode)
{
    switch (mode) {
    case Mode::currentDs:
        return "currentDS";
    case Mode::local:
        return "local";
    case Mode::badData:
        return "bad_data";
    case Mode::noData:
        return "no_data";
    }
    return "?";
}

} // namespace Ptp4l

namespace {

using namespace Ptp4l;

constexpr double kTwo41 = 2199023255552.0; // 2^41

struct Ptp4lOptions {
    std::string socketPath = "/var/run/ptp4l"; // ptp4l's default uds_address, as pmc and phc2sys use it
    std::string clockPath;                     // empty: CLOCK_REALTIME
    U64 domainNumber = 0;
    U64 transportSpecific = 0;
    U64 timeoutMs = 1000;
    double rateHz = 4;
    // 0 means no end: ptp4lMain then runs until a stop signal.
    double durationS = 0;
    // Multiplied by the port's own sync interval, so 4 means 4 s at one Sync a second and 500 ms
    // at eight.
    double maxSyncAgeIntervals = 4;
    double maxOffsetS = 4294967296.0; // 2^32 s
    // Matters only when the clock is CLOCK_REALTIME, since the correction is 0 otherwise.
    S64 ptp4lUtcOffsetS = 37;
    double rateWindowS = 16;
    // Empty: no metrics are written.
    std::string metricsPath;
};

// Filled by four requests one after the other, so the parts can stem from slightly different
// moments.
struct PollValues {
    TimeStatusNp timeStatus;
    TimeProperties timeProperties;
    PortDataSet port;
    CurrentDataSet current;
};

// All four answers, or the first error.
Checked<PollValues> askPtp4l(Ptp4lClient& client)
{
    PollValues v;
    // Stops at the first failure, so a ptp4l that does not answer costs a poll one request's
    // time-out and not four. The failure is passed on with its fault, by which ptp4lMain tells an
    // interrupted request from a failed one.
    auto ts = client.timeStatus();
    if (!ts)
        return Checked<PollValues>::failure(ts);
    v.timeStatus = *ts;
    auto tp = client.timeProperties();
    if (!tp)
        return Checked<PollValues>::failure(tp);
    v.timeProperties = *tp;
    auto port = client.portDataSet();
    if (!port)
        return Checked<PollValues>::failure(port);
    v.port = *port;
    auto cur = client.currentDataSet();
    if (!cur)
        return Checked<PollValues>::failure(cur);
    v.current = *cur;
    return v;
}

// "1797966646.715426684": seconds and nanoseconds of a U64 ns count.
std::string secondsText(U64 ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / Kel::kNsPerSecond),
                  static_cast<unsigned long long>(ns % Kel::kNsPerSecond));
    return text;
}

// "2026-12-24T11:05:03.250Z" of CLOCK_REALTIME ns.
std::string isoText(U64 ns)
{
    auto const seconds = static_cast<std::time_t>(ns / Kel::kNsPerSecond);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    // The milliseconds are cut, not rounded: 999,999,999 ns prints as .999, where rounding would
    // give 1000 and need a carry into the seconds.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned>((ns % Kel::kNsPerSecond) / 1'000'000u));
    return text;
}

// "001122.fffe.334455", as ptp4l prints a clock identity.
std::string identityText(std::array<U8, 8> const& id)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02x%02x%02x.%02x%02x.%02x%02x%02x", id[0], id[1], id[2], id[3], id[4], id[5],
                  id[6], id[7]);
    return text;
}

// "251.285": ns as ms with three decimals.
std::string msText(S64 ns)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) * 1e-6);
    return text;
}

// The sign is printed for positive values as well, so 1.5 becomes "+1.500".
std::string ppmText(double ppm)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.3f", ppm);
    return text;
}

// Root mean square and largest magnitude of a series, for the summary.
class Spread {
public:
    // The squares are summed in double because they leave 64 bits quickly: an offset of 37 s is
    // 3.7e10 ns, and its square is about 1.4e21.
    void add(S64 v)
    {
        double const d = static_cast<double>(v);
        sumSquares_ += d * d;
        ++count_;
        // Negated as unsigned, so the smallest S64 yields 2^63 instead of overflowing.
        U64 const magnitude = v < 0 ? U64{0} - static_cast<U64>(v) : static_cast<U64>(v);
        max_ = std::max(max_, magnitude);
    }
    U64 count() const { return count_; }
    // Taken about zero, not about the mean, so a constant offset shows in full. The values 3 and
    // -4 give the root of 12.5, rounded to 4; an empty series gives 0.
    S64 rms() const
    {
        return count_ ? static_cast<S64>(std::llround(std::sqrt(sumSquares_ / static_cast<double>(count_)))) : 0;
    }
    U64 max() const { return max_; }

private:
    double sumSquares_ = 0;
    U64 count_ = 0;
    U64 max_ = 0;
};

// The columns the command adds to the sample row of --csv, one table for
// the header and every row.
enum Column : std::size_t {
    cPoll,
    cPortState,
    cGmPresent,
    cGmIdentity,
    cStepsRemoved,
    cMasterOffset,
    cPathDelay,
    cIngressTime,
    cSyncAge,
    cSyncAgeBound,
    cRateOffset,
    cUtcOffset,
    cUtcOffsetValid,
    cPtpTimescale,
    cLeap59,
    cLeap61,
    cUtcCorrection,
    cRateSource,
    cRatePpm,
    cLocalTime,
    cPtpTime,
    cUtcTime,
    cSystemOffset,
    cMode,
    cReason,
    cDiscrepancyRaised,
    cColumns
};
// Must keep the order of Column, whose values index both the names and the cells. A name too many
// does not compile, but one too few leaves a null pointer at the end, from which ptp4lMain would
// build a std::string.
char const* const kColumnNames[cColumns] = {"poll",
                                            "port_state",
                                            "gm_present",
                                            "gm_identity",
                                            "steps_removed",
                                            "master_offset_ns",
                                            "path_delay_ns",
                                            "ingress_time_ns",
                                            "sync_age_ns",
                                            "sync_age_bound_ns",
                                            "cumulative_scaled_rate_offset",
                                            "current_utc_offset_s",
                                            "current_utc_offset_valid",
                                            "ptp_timescale",
                                            "leap59",
                                            "leap61",
                                            "ptp4l_utc_correction_s",
                                            "rate_source",
                                            "rate_ppm",
                                            "local_time_ns",
                                            "ptp_time_ns",
                                            "utc_time_ns",
                                            "system_offset_ns",
                                            "mode",
                                            "reason",
                                            "discrepancy_raised"};

// A finished poll adds to polls and to exactly one of the other four, so these sum to polls. An
// interrupted poll is taken back out.
struct Counters {
    U64 polls = 0;
    U64 currentDs = 0;
    U64 local = 0;
    U64 badData = 0;
    U64 failed = 0;
};

// The last poll's figures for --metrics.
struct Metrics {
    // A fresh Metrics is made for each poll. What the poll did not yield stays unset, so no value
    // from an earlier poll is carried into the file.
    Mode mode = Mode::noData;
    std::optional<S64> masterOffsetNs; // ptp4l's UTC correction taken out
    std::optional<S64> systemOffsetNs; // only on currentDS polls
    std::optional<S64> syncAgeNs;
    std::optional<double> ratePpm;
    U64 pollTimeNs = 0;
};

// --metrics: the Prometheus text exposition format, as the node exporter's
// textfile collector reads it, replaced whole each poll: written to FILE.tmp
// and renamed over FILE, so that a scrape never sees half a file. Every
// sample carries uds="<socket path>" and domain="<N>", so that two instances
// on one host never collide.
class MetricsFile {
public:
    // A path that cannot be written fails here, before the run (the probe's
    // temporary file is removed again).
    MetricsFile(std::string path, std::string const& socketPath, U64 domainNumber)
        : path_(std::move(path)),
          labels_("uds=\"" + labelValue(socketPath) + "\",domain=\"" + std::to_string(domainNumber) + "\"")
    {
        // The unnamed object lives for this statement only and is not committed; it is made for
        // the exception its constructor throws on an unusable path.
        if (enabled())
            OutputFile("--metrics", path_, false);
    }
    bool enabled() const { return !path_.empty(); }
    // Throws RunError when the file cannot be written.
    void write(Metrics const& m, Counters const& c) const
    {
        // The whole text is built in memory before the file is opened.
        std::string t;
        // Kept apart from sample() because the format wants HELP and TYPE once per metric name,
        // while the two metrics split by mode have four samples under one heading.
        auto const family = [&t](char const* name, char const* type, char const* help) {
            t += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        };
        auto const sample = [this, &t](char const* name, char const* mode, std::string const& value) {
            t += std::string(name) + "{" + labels_ + (mode ? std::string(",mode=\"") + mode + "\"" : "") + "} " +
                 value + "\n";
        };
        // Seconds with 9 decimals are the ns exactly; the ratio to 1e-12.
        auto const gauge = [&](char const* name, char const* help, std::optional<double> v, int decimals = 9) {
            // An unset figure leaves out the whole family, heading included; a 0 would look like a
            // measured value.
            if (!v)
                return;
            char value[64];
            std::snprintf(value, sizeof value, "%.*f", decimals, *v);
            family(name, "gauge", help);
            sample(name, nullptr, value);
        };
        auto const seconds = [](std::optional<S64> ns) -> std::optional<double> {
            if (!ns)
                return std::nullopt;
            return static_cast<double>(*ns) * 1e-9;
        };
        auto const counter = [&](char const* name, char const* help, U64 n) {
            family(name, "counter", help);
            sample(name, nullptr, std::to_string(n));
        };
        gauge("horvane_ptp4l_master_offset_seconds",
              "ptp4l's master_offset at the last Sync with its UTC correction taken out (local minus master)",
              seconds(m.masterOffsetNs));
        gauge("horvane_ptp4l_system_offset_seconds", "CLOCK_REALTIME minus the PTP time of the same instant",
              seconds(m.systemOffsetNs));
        gauge("horvane_ptp4l_sync_age_seconds", "age of the last Sync on the local clock", seconds(m.syncAgeNs));
        std::optional<double> ratio;
        // From ppm to a plain ratio: 10 ppm is written as 0.000010000000.
        if (m.ratePpm)
            ratio = *m.ratePpm * 1e-6;
        gauge("horvane_ptp4l_rate_offset_ratio", "master rate per local rate minus 1, as converted", ratio, 12);
        // Three decimals here: near 1.7e9 s a double steps by about 0.24 microseconds, so nine
        // would show digits without meaning.
        gauge("horvane_ptp4l_last_poll_timestamp_seconds", "CLOCK_REALTIME of the last poll",
              static_cast<double>(m.pollTimeNs) * 1e-9, 3);
        // Lists the four modes so that each has a sample in every file, also those at 0; a series
        // then does not vanish when the mode changes.
        std::pair<Mode, U64> const byMode[] = {{Mode::currentDs, c.currentDs},
                                               {Mode::local, c.local},
                                               {Mode::badData, c.badData},
                                               {Mode::noData, c.failed}};
        family("horvane_ptp4l_mode", "gauge", "1 for the mode of the last poll, 0 for the others");
        for (auto const& [mode, n] : byMode)
            sample("horvane_ptp4l_mode", modeLabel(mode), mode == m.mode ? "1" : "0");
        family("horvane_ptp4l_polls_total", "counter", "polls by mode");
        for (auto const& [mode, n] : byMode)
            sample("horvane_ptp4l_polls_total", modeLabel(mode), std::to_string(n));
        counter("horvane_ptp4l_bad_data_total", "polls whose data failed the plausibility checks", c.badData);
        counter("horvane_ptp4l_failed_polls_total", "polls that got no answer from ptp4l", c.failed);
        // One session for the whole run: this command does not start a new
        // one when ptp4l restarts or the grandmaster changes.
        counter("horvane_ptp4l_sessions_total", "sessions started, the first included", 1);

        // Written beside the file and renamed into place, so that a scraper
        // never reads half a file (the textfile collector's convention).
        OutputFile out("--metrics", path_, false);
        // fputs reports failure with a negative value. The result is noted before commit(), which
        // puts the new text in place of the old file.
        out.noteWrite(std::fputs(t.c_str(), out.stream()) >= 0);
        out.commit();
    }

private:
    // The mode label's values: the modes' names in camel case.
    static char const* modeLabel(Mode mode)
    {
        // Only two names differ: bad_data becomes badData and no_data becomes noData; currentDS
        // and local are used as modeName() gives them.
        return mode == Mode::badData ? "badData" : mode == Mode::noData ? "noData" : modeName(mode);
    }
    // A label value as the exposition format escapes it: backslash, double
    // quote and line feed.
    static std::string labelValue(std::string const& text)
    {
        // One pass over the characters, so a backslash added for a quote is not escaped again, as
        // could happen with one replacement after another.
        std::string v;
        for (char const ch : text) {
            if (ch == '\\')
                v += "\\\\";
            else if (ch == '"')
                v += "\\\"";
            else if (ch == '\n')
                v += "\\n";
            else
                v += ch;
        }
        return v;
    }

    std::string path_;
    // Built once, since the socket path and domain stay the same for the run.
    std::string labels_;
};

// The master-per-local rate as skewNumerator / 2^41: ptp4l's where it
// reports one (gPTP's cumulativeScaledRateOffset, (rate - 1) 2^41), else
// the trend of master_offset, else 1.
struct RateChoice {
    U64 skewNumerator = U64{1} << 41;
    char const* source = "none";
};

// A reported 0 counts as no report, and the trend is then asked. If that has no rate yet either,
// the numerator stays 2^41, a rate of exactly 1, with source "none".
RateChoice chooseRate(S32 cumulativeScaledRateOffset, OffsetTrend const& trend)
{
    RateChoice c;
    if (cumulativeScaledRateOffset != 0) {
        c.source = "ptp4l";
        // A negative offset becomes a huge unsigned number, and the addition wraps round to the
        // right sum: -21,990,233, about -10 ppm, gives 2,199,001,265,319. It is widened to S64
        // first so that the sign survives.
        c.skewNumerator += static_cast<U64>(S64{cumulativeScaledRateOffset});
    } else if (std::optional<double> const rate = trend.rate()) {
        c.source = "trend";
        // The 1 is taken off before scaling, so only the small difference is rounded: a rate of
        // 0.99999 gives -21,990,233, the same scale as ptp4l's figure.
        c.skewNumerator += static_cast<U64>(static_cast<S64>(std::llround((*rate - 1.0) * kTwo41)));
    }
    return c;
}

// The records as an agent writes them after a poll (the active flag last).
void writeRecords(Host& host, PollValues const& v, bool active, U64 ingress, S64 offsetPtp, U64 skewNumerator)
{
    CurrentDsValues ds;
    ds.realLastSyncLocalTime = ingress;
    ds.lastSyncLocalTime = ingress;
    // Local minus master on the PTP timescale, without ptp4l's UTC correction. The agent's
    // offsetFromMaster below keeps ptp4l's figure as it was received.
    ds.offsetFromHardware = offsetPtp;
    // The same fraction that the agent fields carry as numerator and denominator. Both must come
    // from one skewNumerator, or the record would hold two different rates. The division is exact
    // because the divisor is a power of two and a numerator near 2^41 fits a double.
    ds.skew = static_cast<double>(skewNumerator) / kTwo41;
    CurrentDsAgentFields agent;
    agent.skewNumerator = skewNumerator;
    agent.skewDenominator = U64{1} << 41;
    agent.offsetFromMaster = v.current.offsetFromMaster;
    agent.meanPathDelay = v.current.meanPathDelay;
    agent.stepsRemoved = v.current.stepsRemoved;
    TimeProperties const& tp = v.timeProperties;
    // The time properties go in before the data set, so that it does not become active beside
    // those of the previous poll. In local mode the records are written as well, with the active
    // flag false.
    host.timePropertiesIs(tp.ptpTimescale, tp.currentUtcOffsetValid, tp.currentUtcOffset.value());
    host.timePropertiesFlagsIs(tp.leap59, tp.leap61, tp.timeTraceable, tp.frequencyTraceable, tp.timeSource);
    host.currentDsIs(active, ds, agent);
}

// ptp4l's figures of one poll into their --csv cells.
void fillCells(std::vector<std::string>& cells, PollValues const& v, S64 syncAgeNs, S64 syncBoundNs, S64 correctionNs)
{
    // Called before decide(), so the row of a poll with bad data still shows the figures that were
    // refused. After a failed poll it is not called, and these cells stay empty.
    TimeStatusNp const& ts = v.timeStatus;
    TimeProperties const& tp = v.timeProperties;
    cells[cPortState] = portStateName(v.port.portState);
    cells[cGmPresent] = ts.gmPresent ? "1" : "0";
    cells[cGmIdentity] = identityText(ts.gmIdentity);
    cells[cStepsRemoved] = std::to_string(v.current.stepsRemoved);
    cells[cMasterOffset] = std::to_string(ts.masterOffset);
    cells[cPathDelay] = std::to_string(v.current.meanPathDelay);
    cells[cIngressTime] = std::to_string(ts.ingressTime);
    // Without a Sync the cell stays empty; a 0 would read as a Sync that has just arrived.
    cells[cSyncAge] = ts.ingressTime > 0 ? std::to_string(syncAgeNs) : "";
    cells[cSyncAgeBound] = std::to_string(syncBoundNs);
    cells[cRateOffset] = std::to_string(ts.cumulativeScaledRateOffset);
    // Read as signed 16 bits, so that 65535 shows as -1.
    cells[cUtcOffset] = std::to_string(static_cast<std::int16_t>(tp.currentUtcOffset.value()));
    cells[cUtcOffsetValid] = tp.currentUtcOffsetValid ? "1" : "0";
    cells[cPtpTimescale] = tp.ptpTimescale ? "1" : "0";
    cells[cLeap59] = tp.leap59 ? "1" : "0";
    cells[cLeap61] = tp.leap61 ? "1" : "0";
    // The correction is made of whole seconds, so the division loses nothing: 37,000,000,000 ns
    // gives 37.
    cells[cUtcCorrection] = std::to_string(correctionNs / static_cast<S64>(Kel::kNsPerSecond));
}

// One poll's decision and conversion.
struct PollResult {
    Mode mode = Mode::noData;
    std::string reason;
    S64 syncAgeNs = 0;
    S64 correctionNs = 0;
};

// The command's options and the common ones; false after --help.
bool parsePtp4lOptions(CommandArgs args, Ptp4lOptions& o, CommonOptions& common)
{
    OptionParser parser(
        "ptp4l [OPTIONS]",
        "Runs beside a running ptp4l and feeds the state machine from it, as an agent would: each poll asks\n"
        "ptp4l over its management socket for TIME_STATUS_NP, TIME_PROPERTIES_DATA_SET, PORT_DATA_SET and\n"
        "CURRENT_DATA_SET, writes them into the records, samples the hardware clock against CLOCK_REALTIME,\n"
        "and prints ptpTime and utcTime of that hardware reading. The current data set is active only for\n"
        "a port in SLAVE with a grandmaster and a Sync younger than --max-sync-age; otherwise the library's\n"
        "own model answers (local mode), and the line says why.");
    parser.option("--uds", "PATH", "ptp4l's uds_address (default /var/run/ptp4l, as pmc and phc2sys use)",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a socket path");
                      // A Unix socket address holds its path in an array of fixed size, so a
                      // longer path is refused here with both lengths named.
                      if (v.size() > maxSocketPathLength())
                          throw UsageError("the path is " + std::to_string(v.size()) + " bytes, longer than the " +
                                           std::to_string(maxSocketPathLength()) + " a Unix socket path can have");
                      o.socketPath = v;
                  });
    // "realtime" is stored as an empty path, for which HwClock falls back to the POSIX clock given
    // in ptp4lMain, CLOCK_REALTIME.
    parser.option("--clock", "DEVICE",
                  "the clock ptp4l time-stamps with: /dev/ptpN, or realtime (software time stamping; the default)",
                  [&o](std::string_view v) { o.clockPath = (v == "realtime" || v == "CLOCK_REALTIME") ? "" : v; });
    parser.unsignedInteger("--domain", "N", "domainNumber of the requests", o.domainNumber, 0, 255, "");
    parser.unsignedInteger("--transport-specific", "N", "transportSpecific of the requests", o.transportSpecific, 0, 15,
                           "");
    parser.unsignedInteger("--timeout-ms", "MS", "longest wait per request, sending included", o.timeoutMs, 1, 60000,
                           "ms");
    parser.real("--rate", "HZ", "polls per second", o.rateHz, 0.01, 100, "Hz");
    parser.real("--duration", "SECONDS", "how long to run; 0 runs until SIGINT or SIGTERM", o.durationS, 0, 1e7,
                "seconds");
    parser.real("--max-sync-age", "INTERVALS",
                "the current data set is used only while the last Sync is younger than this many sync intervals "
                "(PORT_DATA_SET's logSyncInterval)",
                o.maxSyncAgeIntervals, 1, 1000, "intervals");
    parser.real("--max-offset", "SECONDS",
                "a master_offset beyond this magnitude is bad data (the default, 2^32 s, is 136 years)", o.maxOffsetS,
                1e-6, 4.6e9, "s"); // two offsets' difference stays within 64 bits
    // The range is that of a signed 16-bit integer, the width in which the announced offset is
    // read.
    parser.signedInteger("--ptp4l-utc-offset", "S",
                         "ptp4l's own utc_offset setting: the UTC offset it starts from (see README)",
                         o.ptp4lUtcOffsetS, -32768, 32767, "s");
    parser.real("--rate-window", "SECONDS",
                "the span of Syncs over which the rate is estimated from master_offset when ptp4l reports none",
                o.rateWindowS, 2, 3600, "s");
    parser.option("--metrics", "FILE",
                  "keep FILE in the Prometheus text format (replaced each poll), for the node exporter's textfile "
                  "collector",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a file name");
                      o.metricsPath = v;
                  });
    addCommonOptions(parser, common);
    parser.epilogue(
        "Each poll prints one line of key=value fields: time (UTC of CLOCK_REALTIME), state (the port's),\n"
        "gm (grandmaster identity), steps (stepsRemoved), master_offset_ns (ptp4l's, local minus master),\n"
        "path_delay_ns, utc_offset (currentUtcOffset, valid and ptp_timescale flags, leap59/leap61),\n"
        "sync_age_ms (local clock now minus the last Sync's ingress_time), rate (its source: ptp4l's\n"
        "cumulativeScaledRateOffset, the trend of master_offset, or none; and the rate in ppm), system_offset_ns\n"
        "(CLOCK_REALTIME minus the PTP time of the same instant), mode (currentDS, local with the reason) and\n"
        "ptpTime/utcTime. A poll whose data fails the plausibility checks (ingress_time ahead of the local\n"
        "clock, master_offset beyond --max-offset) prints a bad_data line and converts nothing.\n\n"
        "The summary line: samples, skew_ppm, err_median_ns, err_p99_ns and err_max_ns (the library's model:\n"
        "its skew, and its error in predicting CLOCK_REALTIME one poll ahead), polls, current_ds and local (polls by "
        "mode), bad_data,\n"
        "failed_polls, master_offset_rms_ns and master_offset_max_ns, system_offset_rms_ns and\n"
        "system_offset_max_ns (over the currentDS polls), rate_source and rate_ppm (last poll),\n"
        "discrepancy_raised and discrepancy_logged (PTP_TIME_DISCREPANCY), stale_replies and\n"
        "stray_datagrams (datagrams the client dropped), last_port_state.\n\n"
        "Exit status: 0 done, 1 some polls failed or had bad data, 2 bad input or ptp4l unreachable,\n"
        "128+N stopped by signal N (after the summary).\n\n"
        "example: horvane ptp4l --clock /dev/ptp0 --rate 4 --metrics /var/lib/node_exporter/horvane.prom\n");
    return parser.parseCommand(args, 0).has_value();
}

} // namespace

// The clock, the run, the metrics path and the client are set up before the first poll, so bad
// input ends the command early. An unanswered first poll ends it too, while later failures are
// counted and polling goes on. The loop is left by break on a stop or at the end of the duration,
// which leads to the summary.
int ptp4lMain(CommandArgs args)
{
    CommonOptions common;
    Ptp4lOptions o;
    if (!parsePtp4lOptions(args, o, common))
        return 0;
    // An unlimited run has no sample count to check.
    if (o.durationS > 0)
        requireSampleCount(o.durationS, o.rateHz);

    HwClock const hw(o.clockPath, CLOCK_REALTIME, "CLOCK_REALTIME");
    std::vector<std::string> const columns(std::begin(kColumnNames), std::end(kColumnNames));
    Run run("ptp4l", common, 0, columns);
    Host& host = run.host();
    host.discrepancyCheckEnabledIs(true);
    MetricsFile const metricsFile(o.metricsPath, o.socketPath, o.domainNumber);

    ClientOptions co;
    co.socketPath = o.socketPath;
    // The parser has limited both numbers, to 255 and to 15, so narrowing them loses nothing.
    co.domainNumber = static_cast<U8>(o.domainNumber);
    co.transportSpecific = static_cast<U8>(o.transportSpecific);
    co.timeoutMs = static_cast<int>(o.timeoutMs);
    std::string error;
    std::unique_ptr<Ptp4lClient> client = Ptp4lClient::open(co, &error);
    if (!client)
        throw UsageError(error);

    U64 const start = readClock(CLOCK_MONOTONIC);
    // Equals start for an unlimited run, so it may be used only together with `timed`.
    U64 const end = start + static_cast<U64>(std::llround(o.durationS * 1e9));
    bool const timed = o.durationS > 0;
    // --duration ends the run even in the middle of a request.
    client->stopTestIs([timed, end] { return stopRequested() || (timed && readClock(CLOCK_MONOTONIC) >= end); });

    std::printf("horvane ptp4l: %s (domain %llu, transportSpecific %llu), hardware clock %s, system clock "
                "CLOCK_REALTIME, %s Hz, library %s\n",
                o.socketPath.c_str(), static_cast<unsigned long long>(o.domainNumber),
                static_cast<unsigned long long>(o.transportSpecific), hw.name().c_str(), realText(o.rateHz).c_str(),
                run.library().path().c_str());
    // Flushed so that a reader at the other end of a pipe sees the line now and not when the
    // buffer fills.
    std::fflush(stdout);

    Ptp4lUtcOffset utcOffset(static_cast<int>(o.ptp4lUtcOffsetS));
    OffsetTrend trend(o.rateWindowS);
    // The grandmaster whose Syncs the trend holds; unset until the first Sync is taken.
    std::optional<std::array<U8, 8>> trendGm;
    Counters counters;
    Spread masterOffsets, systemOffsets;
    // Holds the last mode that converted a time. It starts at noData, which does not convert, so
    // the first converting poll is announced. A failed or bad poll leaves it alone, so currentDS,
    // bad_data, currentDS is announced once.
    Mode lastMode = Mode::noData;
    std::string lastPortState = "-", rateSource = "none";
    double ratePpm = 0;
    bool haveModel = false;
    // ptp4l applies its UTC correction to each Sync with the time properties
    // of that moment, and an Announce can change them between a Sync and our
    // poll: a Sync is used only when it came after the poll that first saw
    // the correction now in force (local clock ns; 0: any Sync). On
    // CLOCK_REALTIME the first poll counts as a change, since what ptp4l
    // applied before it is unknown; with a PTP hardware clock there is no
    // correction to change.
    std::optional<S64> correctionInForce;
    U64 correctionSince = 0;
    double const periodNs = 1e9 / o.rateHz;
    // The option's upper limit of 4.6e9 s gives 4.6e18 ns, which still fits an S64.
    S64 const maxOffsetNs = static_cast<S64>(std::llround(o.maxOffsetS * 1e9));

    for (U64 k = 0;; ++k) {
        // A poll that overran its slots (requests that timed out) is not
        // followed by a burst: the next poll takes the next slot from now.
        if (k > 0) {
            // The whole periods since the start. At 4 Hz, a poll due at 750 ms that ends at 1850
            // ms makes this 7, so k goes from 4 to 7; that slot has passed and is polled at once,
            // and the next follows at 2000 ms. A poll on time leaves k as it is. Slots count from
            // the start, so delays do not add up.
            auto const due = static_cast<U64>(static_cast<double>(readClock(CLOCK_MONOTONIC) - start) / periodNs);
            k = std::max(k, due);
        }
        double const offset = static_cast<double>(k) * periodNs;
        // The first poll is made however short the duration is.
        if (timed && k > 0 && offset >= o.durationS * 1e9)
            break;
        if (!sleepUntil(start + static_cast<U64>(std::llround(offset))))
            break;
        ++counters.polls;
        // Taken before the requests are sent. If their answers show a new UTC correction, Syncs
        // received up to this moment are refused.
        U64 const pollStartLocal = readClock(hw.id());
        Checked<PollValues> const values = askPtp4l(*client);
        if (!values && values.fault() == ReplyFault::interrupted) {
            // Cut short by the stop test and not by ptp4l, so it counts neither as a poll nor as a
            // failure, and no row is written.
            --counters.polls;
            break;
        }
        // Nothing has worked yet, so the fault is more likely in the socket path or the set-up
        // than a passing one.
        if (!values && counters.polls == 1)
            throw UsageError(values.error());

        // Read after the answers have come. A pair read before the requests could be older than a
        // Sync that arrived meanwhile, and decide() would then find ingress_time ahead of the
        // local clock.
        PairReading const pair = readPair(hw.id());
        U64 const local = pair.hwMid;
        SampleRow row;
        row.index = counters.polls - 1;
        row.timeS = static_cast<double>(readClock(CLOCK_MONOTONIC) - start) * 1e-9;
        row.fpgaTime = local;
        row.systemTime = pair.system;
        // The model's prediction of the system clock one poll ahead, before
        // it takes this poll's sample.
        if (haveModel)
            row.errorNs = static_cast<S64>(host.modelPtpTime(local) - pair.system);
        // Fed on every poll that gets this far, also when ptp4l did not answer, so the model is
        // kept up to date for local mode.
        host.sampleIs(local, pair.system);
        // The third poll is the first whose prediction rests on two earlier samples, and two are
        // needed for a slope.
        row.warm = haveModel && counters.polls >= 3;
        haveModel = true;
        row.model = host.model();

        std::vector<std::string> cells(cColumns);
        cells[cPoll] = std::to_string(counters.polls);
        cells[cLocalTime] = std::to_string(local);
        Metrics metrics;
        metrics.pollTimeNs = pair.system;
        PollResult result;
        std::string line = "poll=" + std::to_string(counters.polls) + " time=" + isoText(pair.system);

        if (!values) {
            // Without this the data set of an earlier poll would stay active although nothing
            // confirms it any more.
            host.currentDsActiveIs(false);
            ++counters.failed;
            result.mode = Mode::noData;
            result.reason = values.error();
            std::fprintf(stderr, "horvane ptp4l: poll %llu: %s\n", static_cast<unsigned long long>(counters.polls),
                         values.error().c_str());
            line += " mode=no_data reason=\"" + values.error() + "\"";
        } else {
            TimeStatusNp const& ts = values->timeStatus;
            TimeProperties const& tp = values->timeProperties;
            PortDataSet const& port = values->port;
            lastPortState = portStateName(port.portState);
            // ptp4l updates its offset where it takes a master's time
            // properties (clock_update_slave): in SLAVE and UNCALIBRATED.
            if (port.portState == kPortStateSlave || port.portState == kPortStateUncalibrated)
                utcOffset.timePropertiesIs(tp);
            // Follows the update above, so the correction reflects the time properties of this
            // very poll.
            result.correctionNs = ptp4lUtcCorrectionNs(hw.isRealtime(), tp, utcOffset.seconds());
            // An empty optional differs from any value, so the first answered poll comes in here.
            if (correctionInForce != result.correctionNs) {
                if (hw.isRealtime()) {
                    correctionSince = pollStartLocal;
                    // Offsets gathered under another correction do not fit the new ones: a change
                    // of one second would bend the line by 1e9 ns.
                    trend.reset();
                }
                correctionInForce = result.correctionNs;
            }
            // local minus master, both on the PTP timescale: ptp4l's figure
            // with its UTC correction taken back out.
            // Saturated: an offset within the correction of INT64_MIN is bad
            // data below anyway.
            S64 offsetPtp = 0;
            // A master_offset of 250 ns with a correction of 37 s gives -36,999,999,750 ns.
            if (__builtin_sub_overflow(ts.masterOffset, result.correctionNs, &offsetPtp))
                offsetPtp = std::numeric_limits<S64>::min();
            // Limits what a strange answer can do to the bound: at 16, with the largest allowed
            // 1000 intervals, it is about 6.6e16 ns and fits an S64, while an unlimited exponent
            // would overflow the rounding.
            int const logSync = std::clamp<int>(port.logSyncInterval, -16, 16);
            S64 const syncBoundNs = static_cast<S64>(std::llround(o.maxSyncAgeIntervals * std::ldexp(1e9, logSync)));
            // Zero and negative time stamps both count as no Sync.
            U64 const ingress = ts.ingressTime > 0 ? static_cast<U64>(ts.ingressTime) : 0;
            // Negative when the ingress is ahead of the local clock. The cell then shows it, and
            // decide() refuses the poll.
            result.syncAgeNs = ingress ? static_cast<S64>(local - ingress) : 0;

            fillCells(cells, *values, result.syncAgeNs, syncBoundNs, result.correctionNs);

            SyncFacts facts;
            facts.ingressNs = ingress;
            facts.localNs = local;
            facts.masterOffsetNs = ts.masterOffset;
            facts.offsetPtpNs = offsetPtp;
            facts.meanPathDelayNs = values->current.meanPathDelay;
            facts.portState = port.portState;
            facts.gmPresent = ts.gmPresent;
            facts.syncBoundNs = syncBoundNs;
            facts.correctionNs = result.correctionNs;
            facts.correctionSinceNs = correctionSince;
            Decision decision = decide(facts, maxOffsetNs);
            result.mode = decision.mode;
            result.reason = std::move(decision.reason);

            // The rate: ptp4l's where it has one (gPTP), else the trend of
            // master_offset over the recent Syncs of this grandmaster.
            if (ingress > correctionSince && result.mode != Mode::badData && offsetComputed(facts)) {
                // Another grandmaster has its own offset and rate, and a line through the Syncs of
                // both would have a false slope.
                if (!trendGm || *trendGm != ts.gmIdentity) {
                    trend.reset();
                    trendGm = ts.gmIdentity;
                }
                // Not tied to currentDs: Syncs are gathered in local mode too, so a rate may be
                // ready when the data set comes into use.
                trend.syncIs(ingress, offsetPtp);
            }
            // Chosen for a poll with bad data as well, so its rate cells are filled; the records
            // are not touched then.
            RateChoice const rate = chooseRate(ts.cumulativeScaledRateOffset, trend);
            U64 const skewNumerator = rate.skewNumerator;
            rateSource = rate.source;
            double const skew = static_cast<double>(skewNumerator) / kTwo41;
            ratePpm = skewPpm(skew);
            cells[cRateSource] = rateSource;
            cells[cRatePpm] = ppmText(ratePpm);

            if (result.mode == Mode::badData) {
                // Stops an earlier data set from being used on; neither ptpTime nor utcTime is
                // asked for in this poll.
                host.currentDsActiveIs(false);
                ++counters.badData;
                line += " bad_data=\"" + result.reason + "\" state=" + lastPortState +
                        " master_offset_ns=" + std::to_string(ts.masterOffset) +
                        " ingress_time=" + secondsText(ingress);
            } else {
                // Must come before the conversions below, which are to use this poll's data set
                // and time properties.
                writeRecords(host, *values, result.mode == Mode::currentDs, ingress, offsetPtp, skewNumerator);

                // The host counts over the whole run, so the difference across the two conversions
                // is this poll's share.
                U64 const raisedBefore = host.discrepancyRaised();
                U64 const ptp = host.ptpTime(local);
                U64 const utc = host.utcTime(local);
                // Both sides belong to one instant, the system reading and the PTP time of the
                // hardware midpoint. The unsigned difference read as signed is negative when the
                // system clock is behind, by about 37 s where it keeps UTC at that offset.
                S64 const systemOffset = static_cast<S64>(pair.system - ptp);
                cells[cPtpTime] = std::to_string(ptp);
                cells[cUtcTime] = std::to_string(utc);
                cells[cSystemOffset] = std::to_string(systemOffset);
                cells[cDiscrepancyRaised] = std::to_string(host.discrepancyRaised() - raisedBefore);
                // Left out in local mode, where ptpTime follows the model of CLOCK_REALTIME itself
                // and the difference would show little but the model's error.
                if (result.mode == Mode::currentDs)
                    metrics.systemOffsetNs = systemOffset;
                if (ingress) {
                    metrics.masterOffsetNs = offsetPtp;
                    metrics.syncAgeNs = result.syncAgeNs;
                }
                metrics.ratePpm = ratePpm;
                if (result.mode == Mode::currentDs) {
                    ++counters.currentDs;
                    // The summary takes ptp4l's figure with its correction included, whereas the
                    // metrics get the offset with the correction taken out.
                    masterOffsets.add(ts.masterOffset);
                    systemOffsets.add(systemOffset);
                } else {
                    ++counters.local;
                }
                // One line a poll (at most 100 a second): the temporaries of
                // the concatenation cost nothing that matters.
                // NOLINTBEGIN(performance-inefficient-string-concatenation)
                line += " state=" + lastPortState + " gm=" + identityText(ts.gmIdentity) +
                        " steps=" + std::to_string(values->current.stepsRemoved) +
                        " master_offset_ns=" + std::to_string(ts.masterOffset) +
                        " path_delay_ns=" + std::to_string(values->current.meanPathDelay) +
                        " utc_offset=" + cells[cUtcOffset] + (tp.currentUtcOffsetValid ? ",valid" : ",invalid") +
                        (tp.ptpTimescale ? ",ptp_timescale" : ",arb_timescale") +
                        (tp.leap61   ? ",leap61"
                         : tp.leap59 ? ",leap59"
                                     : "") +
                        " sync_age_ms=" + (ingress ? msText(result.syncAgeNs) : "-") + " rate=" + rateSource + "," +
                        cells[cRatePpm] + "ppm" + " system_offset_ns=" + std::to_string(systemOffset) +
                        " mode=" + modeName(result.mode) + (result.reason.empty() ? "" : "(" + result.reason + ")") +
                        " ptpTime=" + secondsText(ptp) + " utcTime=" + secondsText(utc);
                // NOLINTEND(performance-inefficient-string-concatenation)
            }
        }
        cells[cMode] = modeName(result.mode);
        cells[cReason] = result.reason;
        metrics.mode = result.mode;

        // A change between the data set and the model is announced once.
        bool const converts = result.mode == Mode::currentDs || result.mode == Mode::local;
        if (converts && result.mode != lastMode) {
            if (result.mode == Mode::currentDs)
                std::printf("mode: currentDS from poll %llu: ptpTime is the grandmaster's time through ptp4l's "
                            "current data set\n",
                            static_cast<unsigned long long>(counters.polls));
            else
                std::printf("mode: local from poll %llu (%s): ptpTime follows the library's model of "
                            "CLOCK_REALTIME; on a host whose system clock keeps UTC while the grandmaster keeps "
                            "PTP time it differs from PTP time by the UTC offset, by design\n",
                            static_cast<unsigned long long>(counters.polls), result.reason.c_str());
            lastMode = result.mode;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        run.rowIs(row, cells);
        // After the counters were raised, so the totals in the file include this poll.
        if (metricsFile.enabled())
            metricsFile.write(metrics, counters);
    }

    SummaryLine summary = run.summaryStart();
    summary.add("polls", counters.polls)
        .add("current_ds", counters.currentDs)
        .add("local", counters.local)
        .add("bad_data", counters.badData)
        .add("failed_polls", counters.failed)
        .add("master_offset_rms_ns", masterOffsets.rms())
        .add("master_offset_max_ns", masterOffsets.max())
        .add("system_offset_rms_ns", systemOffsets.rms())
        .add("system_offset_max_ns", systemOffsets.max())
        .add("rate_source", rateSource)
        .add("rate_ppm", ratePpm, 3)
        .add("discrepancy_raised", host.discrepancyRaised())
        .add("discrepancy_logged", host.discrepancyEmitted())
        .add("stale_replies", client->staleReplies())
        .add("stray_datagrams", client->strayDatagrams())
        .add("last_port_state", lastPortState);
    int const status = run.finish(summary.text());
    // The run's own status, such as the one for a stop signal, goes before the 1 for failed or bad
    // polls.
    if (status != 0)
        return status;
    return counters.failed > 0 || counters.badData > 0 ? 1 : 0;
}

} // namespace HorvaneTool
