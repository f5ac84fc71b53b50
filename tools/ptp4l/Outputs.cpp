#include "ptp4l/Outputs.h"

#include "output/Text.h"
#include "ptp4l/Ptp4lText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace HorvaneTool::Ptp4l {
namespace {

// Signed, so that dividing a negative correction keeps its sign: -37'000'000'000 ns gives -37 s.
constexpr S64 kNsPerS = 1'000'000'000;

// "2026-12-24T11:05:03.250Z" of CLOCK_REALTIME ns.
std::string isoText(U64 ns)
{
    // Integer division drops the fraction, and the milliseconds below come from the remainder,
    // also cut and not rounded. 1'250'999'999 ns gives second 1 and 250 ms, so the millisecond
    // part stays within 999 and cannot carry into the second.
    auto const seconds = static_cast<std::time_t>(ns / kNsPerS);
    std::tm tm{};
    // gmtime_r fills the caller's struct and works in UTC, whatever time zone the process runs in;
    // the Z at the end of the text relies on that.
    gmtime_r(&seconds, &tm);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>((ns % kNsPerS) / 1'000'000u));
    return text;
}

// rateOffset is a plain ratio minus 1, so 2.5e-6 is shown as 2.5 ppm. The CSV cell and the poll's
// line share this text.
std::string ratePpmText(PollRecord const& r) { return Text::fixed(r.rateOffset * 1e6, 3, true); }

// The figures ptp4l reports as 0 for "none", and the tool's own that exist
// on some polls only: each output leaves out what these say is not known.
bool hasSync(PollRecord const& r) { return r.answered && r.ingressNs != 0; }
// A master_offset of 0 is ptp4l's "not computed" (Rules.cpp reads it so).
bool hasMasterOffset(PollRecord const& r) { return hasSync(r) && r.replies.timeStatus.masterOffset != 0; }
bool hasPathDelay(PollRecord const& r) { return r.answered && r.replies.current.meanPathDelay != 0; }
bool hasRate(PollRecord const& r) { return r.answered && r.rateSource != RateSource::none; }
// ptp4l names its own clock as the grandmaster while it follows none, 0
// steps away from it: neither is a figure of a grandmaster then.
bool hasGrandmaster(PollRecord const& r) { return r.answered && r.replies.timeStatus.gmPresent; }
// The system offset (CLOCK_REALTIME against the timescale it keeps, see
// Conversion) is a figure on currentDS polls only: on a local poll ptpTime
// follows the library's model of CLOCK_REALTIME, so the difference is that
// model's error (about 0 by construction, or the UTC offset), not an offset.
std::optional<S64> systemOffsetOf(PollView const& v)
{
    if (v.record.mode != Mode::currentDs || !v.conversion)
        return std::nullopt;
    return v.conversion->systemOffsetNs;
}
// The session a poll belongs to; none outside one (before the first, and
// from the poll that ended one to the poll that starts the next).
std::optional<U64> sessionOf(PollRecord const& r) { return r.inSession ? std::optional(r.session) : std::nullopt; }
template <class T>
std::string textOr(std::optional<T> const& v)
{
    return v ? std::to_string(*v) : std::string();
}

// The columns the command adds to the sample row of --csv, one table for
// the header and every row.
struct Column {
    char const* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; all they
    // need comes in through the PollView.
    std::string (*cell)(PollView const&);
};

// Gives an empty cell for an unanswered poll without calling f, so the replies are not read and
// the row still has its full number of cells.
template <class F>
std::string ifAnswered(PollView const& v, F f)
{
    return v.record.answered ? f(v.record) : std::string();
}
// The same guard for converted values. It tests the conversion itself and not the answer, because
// the dereference depends on that alone.
template <class F>
std::string ifConverted(PollView const& v, F f)
{
    return v.conversion ? f(*v.conversion) : std::string();
}
std::string flag(bool b) { return b ? "1" : "0"; }

Column const kColumns[] = {
    {"poll", [](PollView const& v) { return std::to_string(v.number); }},
    {"port_state",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return std::string(portStateName(r.replies.port.portState)); });
     }},
    {"gm_present",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return flag(r.replies.timeStatus.gmPresent); });
     }},
    // Neither is a figure of a grandmaster while ptp4l follows none (see
    // hasGrandmaster).
    {"gm_identity",
     [](PollView const& v) {
         return hasGrandmaster(v.record) ? identityText(v.record.replies.timeStatus.gmIdentity) : std::string();
     }},
    {"steps_removed",
     [](PollView const& v) {
         return hasGrandmaster(v.record) ? std::to_string(v.record.replies.current.stepsRemoved) : std::string();
     }},
    {"master_offset_ns",
     [](PollView const& v) {
         return hasMasterOffset(v.record) ? std::to_string(v.record.replies.timeStatus.masterOffset) : std::string();
     }},
    {"path_delay_ns",
     [](PollView const& v) {
         return hasPathDelay(v.record) ? std::to_string(v.record.replies.current.meanPathDelay) : std::string();
     }},
    {"ingress_time_ns",
     [](PollView const& v) {
         return hasSync(v.record) ? std::to_string(v.record.replies.timeStatus.ingressTime) : std::string();
     }},
    {"sync_age_ns",
     [](PollView const& v) {
         return ifAnswered(
             v, [](PollRecord const& r) { return r.syncAgeNs ? std::to_string(*r.syncAgeNs) : std::string(); });
     }},
    {"sync_age_bound_ns",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return std::to_string(r.syncBoundNs); });
     }},
    // 0 is ptp4l's "no rate ratio" (the rules take it so).
    {"cumulative_scaled_rate_offset",
     [](PollView const& v) {
         S32 const c = v.record.replies.timeStatus.cumulativeScaledRateOffset;
         return v.record.answered && c != 0 ? std::to_string(c) : std::string();
     }},
    {"current_utc_offset_s",
     [](PollView const& v) {
         return ifAnswered(v,
                           [](PollRecord const& r) { return std::to_string(utcOffsetOf(r.replies.timeProperties)); });
     }},
    {"current_utc_offset_valid",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return flag(r.replies.timeProperties.currentUtcOffsetValid); });
     }},
    {"ptp_timescale",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return flag(r.replies.timeProperties.ptpTimescale); });
     }},
    {"leap59",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return flag(r.replies.timeProperties.leap59); });
     }},
    {"leap61",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return flag(r.replies.timeProperties.leap61); });
     }},
    {"ptp4l_utc_correction_s",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) {
             return r.offsetKnown ? std::to_string(r.correctionNs / static_cast<S64>(kNsPerS)) : std::string();
         });
     }},
    {"rate_source",
     [](PollView const& v) {
         return ifAnswered(v, [](PollRecord const& r) { return std::string(rateSourceName(r.rateSource)); });
     }},
    {"rate_ppm", [](PollView const& v) { return hasRate(v.record) ? ratePpmText(v.record) : std::string(); }},
    {"local_time_ns", [](PollView const& v) { return std::to_string(v.record.localNs); }},
    {"ptp_time_ns",
     [](PollView const& v) { return ifConverted(v, [](Conversion const& c) { return std::to_string(c.ptpTime); }); }},
    {"utc_time_ns",
     [](PollView const& v) { return ifConverted(v, [](Conversion const& c) { return textOr(c.utcTime); }); }},
    {"system_offset_ns", [](PollView const& v) { return textOr(systemOffsetOf(v)); }},
    {"mode", [](PollView const& v) { return std::string(modeName(v.record.mode)); }},
    {"reason", [](PollView const& v) { return v.record.reason; }},
    {"discrepancy_raised",
     [](PollView const& v) {
         return ifConverted(v, [](Conversion const& c) { return std::to_string(c.discrepancyRaised); });
     }},
    {"bound_ns",
     [](PollView const& v) { return v.record.boundNs ? std::to_string(*v.record.boundNs) : std::string(); }},
    {"session", [](PollView const& v) { return textOr(sessionOf(v.record)); }},
    {"master_offset_ptp_ns",
     [](PollView const& v) { return v.record.offsetKnown ? std::to_string(v.record.offsetPtpNs) : std::string(); }},
    {"ds_offset_ns",
     [](PollView const& v) { return v.record.offsetKnown ? std::to_string(v.record.dsOffsetNs) : std::string(); }},
    {"ds_offset_source",
     [](PollView const& v) {
         return v.record.offsetKnown ? std::string(offsetFilterName(v.record.dsOffsetSource)) : std::string();
     }},
};

// A Prometheus label value, escaped as the text format wants.
std::string labelValue(std::string const& v)
{
    // Works through the input once and writes to a separate string, so the backslashes it adds are
    // not escaped again: a"b becomes a\"b, and a single backslash becomes two.
    std::string out;
    for (char const c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

std::optional<S64> systemOffsetOn(SystemClock clock, U64 systemNs, U64 ptpTime, std::optional<U64> utcTime,
                                  TimeProperties const& tp)
{
    if (clock == SystemClock::ptp)
        return static_cast<S64>(systemNs - ptpTime);
    // Without a valid UTC offset on the PTP timescale the library's utcTime
    // is PTP time unchanged: UTC is not known, nor the offset from it.
    if (!tp.ptpTimescale || !tp.currentUtcOffsetValid || !utcTime)
        return std::nullopt;
    return static_cast<S64>(systemNs - *utcTime);
}

// Squares are summed about zero, with no mean taken off, so a constant series of 5 has an rms of
// 5. The samples themselves are not kept.
void Spread::add(S64 v)
{
    // Squared as a double because a 64-bit integer square would overflow from about 3.04e9, which
    // in ns is only some three seconds.
    double const d = static_cast<double>(v);
    sumSquares_ += d * d;
    ++count_;
    // Negated in unsigned arithmetic: the lowest S64 has no positive S64 counterpart, but its
    // magnitude, 2^63, fits a U64.
    U64 const magnitude = v < 0 ? U64{0} - static_cast<U64>(v) : static_cast<U64>(v);
    max_ = std::max(max_, magnitude);
}

std::optional<S64> Spread::rms() const
{
    if (!count_)
        return std::nullopt;
    return static_cast<S64>(std::llround(std::sqrt(sumSquares_ / static_cast<double>(count_))));
}

void Tally::pollIs(PollView const& v, U64 sessionsSoFar)
{
    PollRecord const& r = v.record;
    ++polls;
    sessions = sessionsSoFar;
    switch (r.mode) {
    case Mode::currentDs:
        ++currentDs;
        break;
    case Mode::local:
        ++local;
        break;
    case Mode::badData:
        ++badData;
        break;
    case Mode::noData:
        ++failed;
        break;
    }
    if (r.answered) {
        lastPortState = portStateName(r.replies.port.portState);
        rateSource = r.rateSource;
        ratePpm = hasRate(r) ? std::optional(r.rateOffset * 1e6) : std::nullopt;
    }
    timePropertiesChanged += r.timePropertiesChanged ? 1 : 0;
    syncIntervalDiffers += r.syncIntervalDiffers ? 1 : 0;
    repliesDiffer += r.repliesDiffer ? 1 : 0;
    ptpTimeOutOfRange += r.ptpTimeOutOfRange ? 1 : 0;
    utcOffsetDiffers += r.utcDisagreement.empty() ? 0u : 1u;
    if (r.trendResidualNs)
        masterOffsets.add(static_cast<S64>(std::llround(*r.trendResidualNs)));
    if (std::optional<S64> const system = systemOffsetOf(v))
        systemOffsets.add(*system);
}

std::optional<std::string> UncalibratedHint::pollIs(PollView const& v, U64 monotonicNs)
{
    if (!v.record.answered || v.record.replies.port.portState != kPortStateUncalibrated) {
        since_.reset();
        told_ = false;
        return std::nullopt;
    }
    if (!since_)
        since_ = std::pair(v.number, monotonicNs);
    if (told_ || monotonicNs - since_->second < kHintAfterNs)
        return std::nullopt;
    told_ = true;
    return "hint: the port has been UNCALIBRATED since poll " + std::to_string(since_->first) + " (" +
           Text::fixed(static_cast<double>(monotonicNs - since_->second) * 1e-9, 1) +
           " s): a ptp4l that does not steer its clock (free_running 1) leaves the port UNCALIBRATED until told its "
           "synchronization is certain: pmc -u -b 0 'SET SYNCHRONIZATION_UNCERTAIN_NP 0'; otherwise its servo has "
           "not locked (see ptp4l's log)";
}

std::string rmsRatioText(Spread const& a, Spread const& b)
{
    std::optional<S64> const ra = a.rms();
    std::optional<S64> const rb = b.rms();
    if (!ra || !rb || *rb == 0)
        return "n/a";
    return Text::fixed(static_cast<double>(*ra) / static_cast<double>(*rb), 2);
}

// The poll's line: key=value fields (see the help text).
std::string lineOf(PollView const& v)
{
    PollRecord const& r = v.record;
    std::string line = "poll=" + std::to_string(v.number);
    Text::keyValue(line, "time", isoText(v.systemNs));
    if (std::optional<U64> const session = sessionOf(r))
        Text::keyValue(line, "session", std::to_string(*session));
    std::string const mode = std::string(modeName(r.mode)) + (r.reason.empty() ? "" : "(" + r.reason + ")");
    if (!r.answered) {
        Text::keyValue(line, "mode", mode);
        return line;
    }
    TimeStatusNp const& ts = r.replies.timeStatus;
    TimeProperties const& tp = r.replies.timeProperties;
    Text::keyValue(line, "state", portStateName(r.replies.port.portState));
    if (!r.writesRecords()) {
        Text::keyValue(line, "mode", mode);
        if (hasMasterOffset(r))
            Text::keyValue(line, "master_offset_ns", std::to_string(ts.masterOffset));
        if (hasSync(r))
            Text::keyValue(line, "ingress_time", Text::seconds(r.ingressNs));
        return line;
    }
    if (hasGrandmaster(r)) {
        Text::keyValue(line, "gm", identityText(ts.gmIdentity));
        Text::keyValue(line, "steps", std::to_string(r.replies.current.stepsRemoved));
    }
    if (hasMasterOffset(r))
        Text::keyValue(line, "master_offset_ns", std::to_string(ts.masterOffset));
    if (r.offsetKnown)
        Text::keyValue(line, "ds_offset_ns", std::to_string(r.dsOffsetNs) + "," + offsetFilterName(r.dsOffsetSource));
    if (hasPathDelay(r))
        Text::keyValue(line, "path_delay_ns", std::to_string(r.replies.current.meanPathDelay));
    Text::keyValue(line, "utc_offset",
                   std::to_string(utcOffsetOf(tp)) + (tp.currentUtcOffsetValid ? ",valid" : ",invalid") +
                       (tp.ptpTimescale ? ",ptp_timescale" : ",arb_timescale") +
                       (tp.leap61   ? ",leap61"
                        : tp.leap59 ? ",leap59"
                                    : ""));
    // Only a correction that exists is named.
    if (r.offsetKnown && r.correctionNs != 0)
        Text::keyValue(line, "utc_correction_s", std::to_string(r.correctionNs / static_cast<S64>(kNsPerS)));
    if (r.syncAgeNs)
        Text::keyValue(line, "sync_age_ms", Text::ms(*r.syncAgeNs));
    Text::keyValue(line, "rate",
                   hasRate(r) ? std::string(rateSourceName(r.rateSource)) + "," + ratePpmText(r) + "ppm" : "none");
    if (std::optional<S64> const system = systemOffsetOf(v))
        Text::keyValue(line, "system_offset_ns", std::to_string(*system));
    Text::keyValue(line, "mode", mode);
    if (r.boundNs)
        Text::keyValue(line, "bound_ns", std::to_string(*r.boundNs));
    Text::keyValue(line, "ptpTime", Text::seconds(v.conversion->ptpTime));
    if (v.conversion->utcTime)
        Text::keyValue(line, "utcTime", Text::seconds(*v.conversion->utcTime));
    else if (!r.utcDisagreement.empty())
        Text::keyValue(line, "utcTime", "unknown,utc_offset_differs"); // the disagreement's text: the notice
    return line;
}

std::vector<std::string> columnNames()
{
    std::vector<std::string> names;
    for (Column const& c : kColumns)
        names.emplace_back(c.name);
    return names;
}

// Runs the same table in the same order as columnNames, so cell i belongs to name i.
std::vector<std::string> cellsOf(PollView const& v)
{
    std::vector<std::string> cells;
    cells.reserve(std::size(kColumns));
    for (Column const& c : kColumns)
        cells.push_back(c.cell(v));
    return cells;
}

std::string sourceLabels(std::string const& socketPath, U64 domainNumber)
{
    // The braces are left to metricsOf, which may append more labels. Only the path needs
    // escaping, as the domain is a number.
    return "uds=\"" + labelValue(socketPath) + "\",domain=\"" + std::to_string(domainNumber) + "\"";
}

namespace {

// The --metrics text as it is written: families of samples, each sample
// with the source's labels.
class MetricsText {
public:
    explicit MetricsText(std::string const& labels) : labels_(labels) {}

    void family(char const* name, char const* type, char const* help)
    {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(char const* name, std::string const& extra, std::string const& value)
    {
        text_ += std::string(name) + "{" + labels_ + extra + "} " + value + "\n";
    }
    // A gauge of one sample; none when the value is not known.
    void gauge(char const* name, char const* help, std::optional<std::string> const& value)
    {
        if (!value)
            return;
        family(name, "gauge", help);
        sample(name, "", *value);
    }
    void flag(char const* name, char const* help, bool set) { gauge(name, help, set ? "1" : "0"); }
    std::string take() { return std::move(text_); }

private:
    std::string const& labels_;
    std::string text_;
};

// Seconds with 9 decimals are the ns exactly.
std::string exactSeconds(S64 ns) { return Text::fixed(static_cast<double>(ns) * 1e-9, 9); }

// The offsets, the rate and the bound of the last poll, each when known.
void addOffsets(MetricsText& m, PollView const& v)
{
    PollRecord const& r = v.record;
    bool const sync = r.offsetKnown;
    m.gauge("horvane_ptp4l_master_offset_seconds",
            "ptp4l's master_offset at the last Sync with ptp4l's UTC correction taken out (local minus master)",
            sync ? std::optional(exactSeconds(r.offsetPtpNs)) : std::nullopt);
    m.gauge("horvane_ptp4l_ds_offset_seconds",
            "the offset the current data set carries (local minus master): the trend's at the last Sync, or raw",
            sync ? std::optional(exactSeconds(r.dsOffsetNs)) : std::nullopt);
    // Against the timescale the system clock keeps (the label timescale).
    if (std::optional<S64> const system = systemOffsetOf(v)) {
        m.family("horvane_ptp4l_system_offset_seconds", "gauge",
                 "CLOCK_REALTIME minus the time of the same instant on the timescale it keeps (timescale: utc or ptp)");
        m.sample("horvane_ptp4l_system_offset_seconds",
                 std::string(",timescale=\"") + systemClockName(v.systemClock) + "\"", exactSeconds(*system));
    }
    m.gauge("horvane_ptp4l_sync_age_seconds", "age of the last Sync on the local clock",
            sync && r.syncAgeNs ? std::optional(exactSeconds(*r.syncAgeNs)) : std::nullopt);
    m.gauge("horvane_ptp4l_rate_offset_ratio", "master rate per local rate minus 1, as converted",
            r.writesRecords() && hasRate(r) ? std::optional(Text::fixed(r.rateOffset, 15)) : std::nullopt);
    m.gauge("horvane_ptp4l_bound_seconds", "the bound derived for the current-data-set result of the last poll",
            r.boundNs ? std::optional(exactSeconds(*r.boundNs)) : std::nullopt);
    m.gauge("horvane_ptp4l_last_poll_timestamp_seconds", "CLOCK_REALTIME of the last poll",
            Text::fixed(static_cast<double>(v.systemNs) * 1e-9, 3));
}

// The grandmaster the port follows and its clock quality as its Announce
// carries it; nothing without a grandmaster.
void addGrandmaster(MetricsText& m, PollReplies const& p)
{
    if (!p.timeStatus.gmPresent)
        return;
    m.family("horvane_ptp4l_grandmaster_info", "gauge", "the grandmaster the port follows (always 1)");
    m.sample("horvane_ptp4l_grandmaster_info", ",gm_identity=\"" + identityText(p.timeStatus.gmIdentity) + "\"", "1");
    // The quality only where PARENT_DATA_SET names the grandmaster
    // TIME_STATUS_NP names: a re-selection between the two requests would
    // show one grandmaster's quality beside another's identity.
    std::optional<ParentDataSet> const& g = p.parent;
    if (!g || g->grandmasterIdentity != p.timeStatus.gmIdentity)
        return;
    m.gauge("horvane_ptp4l_grandmaster_clock_class",
            "the grandmaster's clockClass (6: locked to a primary "
            "reference; 248: default, none)",
            std::to_string(g->grandmasterClockClass));
    // IEEE 1588's codes for a figure not known, clockAccuracy 0xFE
    // (unknown) and offsetScaledLogVariance 0xFFFF (not computed), are no
    // figures: absent, never 254 or 65535.
    if (g->grandmasterClockAccuracy != kClockAccuracyUnknown)
        m.gauge("horvane_ptp4l_grandmaster_clock_accuracy",
                "the grandmaster's clockAccuracy code (0x21 = 33: within 100 ns; absent where unknown, 0xFE)",
                std::to_string(g->grandmasterClockAccuracy));
    if (g->grandmasterOffsetScaledLogVariance != kVarianceNotComputed)
        m.gauge("horvane_ptp4l_grandmaster_offset_scaled_log_variance",
                "the grandmaster's offsetScaledLogVariance (absent where not computed, 0xFFFF)",
                std::to_string(g->grandmasterOffsetScaledLogVariance));
    m.gauge("horvane_ptp4l_grandmaster_priority1", "the grandmaster's priority1",
            std::to_string(g->grandmasterPriority1));
    m.gauge("horvane_ptp4l_grandmaster_priority2", "the grandmaster's priority2",
            std::to_string(g->grandmasterPriority2));
}

// What ptp4l reported at the last poll, as it reported it; none of it
// when it did not answer.
void addReplies(MetricsText& m, PollRecord const& r)
{
    if (!r.answered)
        return;
    PollReplies const& p = r.replies;
    m.family("horvane_ptp4l_port_state", "gauge", "1 for the port's state at the last poll, 0 for the others");
    for (U8 state = 1; state <= 10; ++state)
        m.sample("horvane_ptp4l_port_state", std::string(",state=\"") + portStateName(state) + "\"",
                 state == p.port.portState ? "1" : "0");
    addGrandmaster(m, p);
    m.gauge("horvane_ptp4l_steps_removed", "stepsRemoved of the current data set: boundary clocks to the grandmaster",
            hasGrandmaster(r) ? std::optional(std::to_string(p.current.stepsRemoved)) : std::nullopt);
    // ptp4l reports 0 until it has measured the delay.
    m.gauge("horvane_ptp4l_path_delay_seconds", "meanPathDelay of the current data set",
            p.current.meanPathDelay != 0 ? std::optional(exactSeconds(p.current.meanPathDelay)) : std::nullopt);
    TimeProperties const& tp = p.timeProperties;
    m.gauge("horvane_ptp4l_utc_offset_seconds",
            "currentUtcOffset as the grandmaster announces it (TAI - UTC; see horvane_ptp4l_utc_offset_valid)",
            std::to_string(utcOffsetOf(tp)));
    m.flag("horvane_ptp4l_utc_offset_valid", "1 when the grandmaster says currentUtcOffset is valid",
           tp.currentUtcOffsetValid);
    m.flag("horvane_ptp4l_ptp_timescale", "1 when the grandmaster keeps the PTP timescale, 0 for an arbitrary one",
           tp.ptpTimescale);
    m.flag("horvane_ptp4l_leap61", "1 when the last minute of the current UTC day has 61 seconds", tp.leap61);
    m.flag("horvane_ptp4l_leap59", "1 when the last minute of the current UTC day has 59 seconds", tp.leap59);
    m.flag("horvane_ptp4l_time_traceable", "1 when the grandmaster's time is traceable to a primary reference",
           tp.timeTraceable);
    m.flag("horvane_ptp4l_frequency_traceable",
           "1 when the grandmaster's frequency is traceable to a primary reference", tp.frequencyTraceable);
}

// The last poll's mode and the run's counts.
void addCounts(MetricsText& m, PollRecord const& r, Tally const& t)
{
    Mode const modes[] = {Mode::currentDs, Mode::local, Mode::badData, Mode::noData};
    m.family("horvane_ptp4l_mode", "gauge", "1 for the mode of the last poll, 0 for the others");
    for (Mode const mode : modes)
        m.sample("horvane_ptp4l_mode", std::string(",mode=\"") + modeName(mode) + "\"", mode == r.mode ? "1" : "0");
    m.family("horvane_ptp4l_polls_total", "counter", "polls by mode");
    U64 const byMode[] = {t.currentDs, t.local, t.badData, t.failed};
    for (std::size_t i = 0; i < std::size(modes); ++i)
        m.sample("horvane_ptp4l_polls_total", std::string(",mode=\"") + modeName(modes[i]) + "\"",
                 std::to_string(byMode[i]));
    m.family("horvane_ptp4l_bad_data_total", "counter", "polls whose data failed the plausibility checks");
    m.sample("horvane_ptp4l_bad_data_total", "", std::to_string(t.badData));
    m.family("horvane_ptp4l_failed_polls_total", "counter", "polls that got no answer from ptp4l");
    m.sample("horvane_ptp4l_failed_polls_total", "", std::to_string(t.failed));
    m.family("horvane_ptp4l_sessions_total", "counter",
             "sessions started: one ptp4l instance, one grandmaster, one run of SLAVE, no step");
    m.sample("horvane_ptp4l_sessions_total", "", std::to_string(t.sessions));
    m.family("horvane_ptp4l_disagreements_total", "counter",
             "polls at which what ptp4l claims disagreed with what was observed, by check");
    std::pair<char const*, U64> const disagreements[] = {{"time_properties_changed", t.timePropertiesChanged},
                                                         {"sync_interval_differs", t.syncIntervalDiffers},
                                                         {"replies_differ", t.repliesDiffer},
                                                         {"ptp_time_out_of_range", t.ptpTimeOutOfRange},
                                                         {"utc_offset_differs", t.utcOffsetDiffers}};
    for (auto const& [check, count] : disagreements)
        m.sample("horvane_ptp4l_disagreements_total", std::string(",check=\"") + check + "\"", std::to_string(count));
}

} // namespace

// The --metrics text of the last poll and the run's counts.
std::string metricsOf(PollView const& v, Tally const& t, std::string const& labels)
{
    MetricsText m(labels);
    addOffsets(m, v);
    addReplies(m, v.record);
    addCounts(m, v.record, t);
    return m.take();
}

std::vector<PlotPanel> plotPanels()
{
    // What a PTP engineer looks for, every transition visible: each mode a
    // level of its own inside the frame, the bound around the system offset
    // it bounds, a poll without a value a gap in its curve.
    return {{"master offset (ns, correction out)", {{0, "master_offset", false}}, ""},
            {"CLOCK_REALTIME - its timescale, UTC or PTP time (ns)",
             {{1, "system offset, currentDS", false}, {2, "+bound", false}, {3, "-bound", false}},
             ""},
            {"rate (ppm)", {{4, "rate as converted", false}}, ""},
            {"mode", {{5, "3 currentDS, 2 local, 1 badData, 0 noData", true}}, "[-0.5:3.5]"},
            {"session", {{6, "session (none between sessions)", true}}, ""}};
}

// The --plot row of a poll, in the order of plotPanels: the master offset
// (correction out), the system offset and its bound on currentDS polls, the
// rate, the mode's level and the session.
std::vector<std::optional<double>> plotValuesOf(PollView const& v)
{
    PollRecord const& r = v.record;
    auto const modeLevel = [](Mode m) {
        switch (m) {
        case Mode::currentDs:
            return 3.0;
        case Mode::local:
            return 2.0;
        case Mode::badData:
            return 1.0;
        case Mode::noData:
            break;
        }
        return 0.0;
    };
    std::optional<double> system;
    if (std::optional<S64> const s = systemOffsetOf(v))
        system = static_cast<double>(*s);
    std::optional<double> bound;
    if (system && r.boundNs)
        bound = static_cast<double>(*r.boundNs);
    std::optional<U64> const session = sessionOf(r);
    return {r.offsetKnown ? std::optional(static_cast<double>(r.offsetPtpNs)) : std::nullopt,
            system,
            bound,
            bound ? std::optional(-*bound) : std::nullopt,
            r.writesRecords() && hasRate(r) ? std::optional(r.rateOffset * 1e6) : std::nullopt,
            modeLevel(r.mode),
            session ? std::optional(static_cast<double>(*session)) : std::nullopt};
}

} // namespace HorvaneTool::Ptp4l
