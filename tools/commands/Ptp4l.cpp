#include "commands/Ptp4l.h"

#include "clocks/Clocks.h"
#include "errors/Errors.h"
#include "output/MetricsFile.h"
#include "output/Numbers.h"
#include "output/OutputFile.h"
#include "output/Text.h"
#include "run/Run.h"
#include "run/Signals.h"

#include "ptp4l/Journal.h"
#include "ptp4l/Outputs.h"
#include "ptp4l/Ptp4lClient.h"
#include "ptp4l/Ptp4lText.h"
#include "ptp4l/Recording.h"
#include "ptp4l/Rules.h"
#include "publish/Segment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace HorvaneTool {
namespace {

using namespace Ptp4l;

// The command's options: the settings a recording keeps, and the rest.
struct Ptp4lOptions {
    RunSettings run;
    std::string clockPath;          // empty: CLOCK_REALTIME
    std::vector<std::string> given; // the options on the command line
    U64 timeoutMs = 1000;
    double durationS = 0;
    bool journal = false;
    std::string metricsPath;
    std::string recordPath;
    std::string replayPath;
    Publish::PublishOptions publish;
};

// ---- the poll ----

// The answers' data as received, or the first fault.
RawPoll askPtp4l(Ptp4lClient& client)
{
    RawPoll p;
    ManagementId const ids[] = {ManagementId::timeStatusNp, ManagementId::timePropertiesDataSet,
                                ManagementId::portDataSet, ManagementId::currentDataSet};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        Checked<std::vector<U8>> const data = client.get(ids[i]);
        if (!data) {
            p.fault = data.fault();
            p.error = data.error();
            return p;
        }
        p.data[i] = *data;
    }
    // The grandmaster's clock quality, for the metrics: a ptp4l that
    // refuses it (an error status) still answered the poll.
    Checked<std::vector<U8>> const parent = client.get(ManagementId::parentDataSet);
    if (parent) {
        p.parentData = *parent;
    } else if (parent.fault() != ReplyFault::errorStatus) {
        p.fault = parent.fault();
        p.error = parent.error();
        return p;
    }
    p.answered = true;
    return p;
}

// The records as an agent writes them after a poll (the active flag last).
void writeRecords(Host& host, PollRecord const& r)
{
    CurrentDsValues ds;
    ds.realLastSyncLocalTime = r.ingressNs;
    ds.lastSyncLocalTime = r.ingressNs;
    ds.offsetFromHardware = r.dsOffsetNs;
    ds.skew = static_cast<double>(r.skewNumerator) / kTwo41;
    CurrentDsAgentFields agent;
    agent.skewNumerator = r.skewNumerator;
    agent.skewDenominator = kTwo41;
    agent.offsetFromMaster = r.replies.current.offsetFromMaster;
    agent.meanPathDelay = r.replies.current.meanPathDelay;
    agent.stepsRemoved = r.replies.current.stepsRemoved;
    TimeProperties const& tp = r.replies.timeProperties;
    host.timePropertiesIs(tp.ptpTimescale, tp.currentUtcOffsetValid, tp.currentUtcOffset.value());
    host.timePropertiesFlagsIs(tp.leap59, tp.leap61, tp.timeTraceable, tp.frequencyTraceable, tp.timeSource);
    host.currentDsIs(r.mode == Mode::currentDs, ds, agent);
}

// Everything a run does with one poll, live or replayed: the rules, the
// records, the conversion and the outputs.
class PollRun {
public:
    // `journal`: no line per poll, the discrepancy warnings summarised (see
    // ptp4l/Journal.h).
    PollRun(Run& run, RulesOptions const& rules, std::string labels, std::string const& metricsPath,
            SystemClock systemClock, bool journal, Publish::Publisher* publisher = nullptr)
        : run_(run), rules_(rules), labels_(std::move(labels)), metrics_(metricsPath), publisher_(publisher),
          systemClock_(systemClock), journal_(journal), text_(run.csvToStdout() ? stderr : stdout)
    {
        run_.plotPanelsIs(plotPanels());
        if (journal_)
            run_.logFilterIs([this](Kel::LogRecord const& r) {
                if (std::strcmp(r.handle->name().c_str(), "PTP_TIME_DISCREPANCY") != 0)
                    return false;
                pacer_.discrepancyTextIs(r.text);
                return true;
            });
    }

    // Throws RunError when an output cannot be written.
    void pollIs(RawPoll const& raw)
    {
        PollView v;
        v.number = tally_.polls + 1;
        v.systemNs = raw.systemNs;
        v.systemClock = systemClock_;
        v.record = rules_.pollIs(decode(raw));
        if (publisher_)
            publisher_->pollIs(v.record);
        SampleRow const row = sampleRowOf(raw);
        convert(v, raw);
        tally_.pollIs(v, rules_.sessions());
        staleReplies_ = raw.staleReplies;
        strayDatagrams_ = raw.strayDatagrams;
        announce(v, raw);
        if (!journal_)
            std::fprintf(text_, "%s\n", lineOf(v).c_str());
        std::fflush(text_);
        run_.rowIs(row, cellsOf(v));
        run_.plotValuesIs(row.timeS, plotValuesOf(v));
        if (metrics_.enabled())
            metrics_.write(metricsOf(v, tally_, labels_));
    }

    // The end of the run: what the journal's pacing still holds.
    void finish() { printLines(pacer_.finish(lastMonotonicNs_)); }

    Tally const& tally() const { return tally_; }
    SystemClock systemClock() const { return systemClock_; }
    U64 staleReplies() const { return staleReplies_; }
    U64 strayDatagrams() const { return strayDatagrams_; }

private:
    // The poll's CSV row, with the model's prediction of the system clock
    // one poll ahead, made before the model takes this poll's sample.
    SampleRow sampleRowOf(RawPoll const& raw)
    {
        Host& host = run_.host();
        SampleRow row;
        row.index = tally_.polls;
        row.timeS = static_cast<double>(raw.monotonicNs) * 1e-9;
        row.fpgaTime = raw.localNs;
        row.systemTime = raw.systemNs;
        if (haveModel_)
            row.errorNs = static_cast<S64>(host.modelPtpTime(raw.localNs) - raw.systemNs);
        host.sampleIs(raw.localNs, raw.systemNs);
        row.warm = haveModel_ && tally_.polls >= 2;
        haveModel_ = true;
        row.model = host.model();
        return row;
    }

    // A poll that writes the records converts the hardware clock's reading
    // through them; any other takes the current data set out of use.
    void convert(PollView& v, RawPoll const& raw)
    {
        Host& host = run_.host();
        if (!v.record.writesRecords()) {
            host.currentDsActiveIs(false);
            return;
        }
        writeRecords(host, v.record);
        U64 const raisedBefore = host.discrepancyRaised();
        Conversion c;
        c.ptpTime = host.ptpTime(raw.localNs);
        U64 const utc = host.utcTime(raw.localNs);
        if (!utcOffsetBelowZero(v.record.replies.timeProperties) && v.record.utcDisagreement.empty())
            c.utcTime = utc;
        c.systemOffsetNs =
            systemOffsetOn(systemClock_, raw.systemNs, c.ptpTime, c.utcTime, v.record.replies.timeProperties);
        c.discrepancyRaised = host.discrepancyRaised() - raisedBefore;
        v.conversion = c;
    }

    // The lines said beside the poll's own: outages, the journal's
    // discrepancy counts, notices, sessions, the mode and the hint.
    void announce(PollView const& v, RawPoll const& raw)
    {
        // An outage: a line at its start, at its end, and once a minute.
        lastMonotonicNs_ = raw.monotonicNs;
        printLines(
            pacer_.pollIs(raw.monotonicNs, v.number, v.record.answered, v.record.reason, v.record.repliesDiffer));
        if (journal_)
            printLines(pacer_.discrepanciesIs(raw.monotonicNs, run_.host().discrepancyRaised()));
        // A disagreement that does not decide the mode is said once, when
        // it is first seen or changes.
        if (v.record.notice != lastNotice_) {
            lastNotice_ = v.record.notice;
            if (!lastNotice_.empty())
                std::fprintf(stderr, "horvane ptp4l: poll %llu: %s\n", static_cast<unsigned long long>(v.number),
                             lastNotice_.c_str());
        }
        // Each session's end and start are announced at the poll they
        // happen at, each with its own cause.
        if (!v.record.sessionEndCause.empty())
            std::fprintf(text_, "session: %llu ended at poll %llu (%s)\n",
                         static_cast<unsigned long long>(v.record.session - (v.record.sessionStarted ? 1 : 0)),
                         static_cast<unsigned long long>(v.number), v.record.sessionEndCause.c_str());
        if (v.record.sessionStarted)
            std::fprintf(text_, "session: %llu from poll %llu (%s)\n",
                         static_cast<unsigned long long>(v.record.session), static_cast<unsigned long long>(v.number),
                         v.record.sessionCause.c_str());
        announceMode(v);
        if (std::optional<std::string> const hint = uncalibrated_.pollIs(v, raw.monotonicNs))
            std::fprintf(text_, "%s\n", hint->c_str());
    }

    static void printLines(std::vector<std::string> const& lines)
    {
        for (std::string const& line : lines)
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Every change of mode is announced once, at the poll it happens at.
    void announceMode(PollView const& v)
    {
        Mode const mode = v.record.mode;
        if (lastMode_ && mode == *lastMode_)
            return;
        unsigned long long const poll = v.number;
        char const* const reason = v.record.reason.c_str();
        switch (mode) {
        case Mode::currentDs:
            std::fprintf(text_,
                         "mode: currentDS from poll %llu: ptpTime is the grandmaster's time through ptp4l's "
                         "current data set\n",
                         poll);
            break;
        case Mode::local:
            std::fprintf(text_,
                         "mode: local from poll %llu (%s): ptpTime follows the library's model of "
                         "CLOCK_REALTIME; on a host whose system clock keeps UTC while the grandmaster keeps "
                         "PTP time it differs from PTP time by the UTC offset, by design\n",
                         poll, reason);
            break;
        case Mode::badData:
            std::fprintf(text_, "mode: badData from poll %llu (%s): the data cannot be true; nothing is converted\n",
                         poll, reason);
            break;
        case Mode::noData:
            std::fprintf(text_, "mode: noData from poll %llu (%s): nothing is converted\n", poll, reason);
            break;
        }
        lastMode_ = mode;
    }

    Run& run_;
    Rules rules_;
    std::string labels_;
    MetricsFile metrics_;
    Publish::Publisher* publisher_; // --publish; none without
    SystemClock systemClock_;
    bool journal_;
    JournalPacer pacer_;
    U64 lastMonotonicNs_ = 0;
    Tally tally_;
    bool haveModel_ = false;
    std::optional<Mode> lastMode_; // none before the first poll
    UncalibratedHint uncalibrated_;
    // Where the line and the announcements go: standard error when
    // standard output carries the CSV (--csv -).
    std::FILE* text_;
    U64 staleReplies_ = 0;
    U64 strayDatagrams_ = 0;
    std::string lastNotice_; // the last notice said (see pollIs)
};

// ---- options ----

// An option of a recorded number: its name, range and unit from kSettings.
void settingOption(OptionParser& parser, RunSettings& run, std::string_view key, std::string valueName,
                   std::string help)
{
    Setting const& s = settingOf(key);
    std::visit(
        [&](auto const member) {
            auto& target = run.*member;
            using T = std::remove_cvref_t<decltype(target)>;
            if constexpr (std::is_same_v<T, double>)
                parser.real(s.option, std::move(valueName), std::move(help), target, s.min, s.max, s.unit);
            else if constexpr (std::is_same_v<T, U64>)
                parser.unsignedInteger(s.option, std::move(valueName), std::move(help), target, static_cast<U64>(s.min),
                                       static_cast<U64>(s.max), s.unit);
            else if constexpr (std::is_same_v<T, S64>)
                parser.signedInteger(s.option, std::move(valueName), std::move(help), target, static_cast<S64>(s.min),
                                     static_cast<S64>(s.max), s.unit);
            else
                throw std::logic_error(std::string(key) + " is not a number");
        },
        s.member);
}

// --uds, --clock, the request's fields and the run's pace and length.
void addSourceOptions(OptionParser& parser, Ptp4lOptions& o)
{
    RunSettings& run = o.run;
    parser.option("--uds", "PATH", "ptp4l's uds_address (default /var/run/ptp4l, as pmc and phc2sys use)",
                  [&run](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a socket path");
                      if (v.size() > maxSocketPathLength())
                          throw UsageError("the path is " + std::to_string(v.size()) + " bytes, longer than the " +
                                           std::to_string(maxSocketPathLength()) + " a Unix socket path can have");
                      run.socketPath = v;
                  });
    parser.option("--clock", "DEVICE",
                  std::string("the clock ptp4l time-stamps with: ") + kClockValues +
                      " (the default CLOCK_REALTIME: software time stamping)",
                  [&o](std::string_view v) { o.clockPath = v; });
    settingOption(parser, run, "domain", "N", "domainNumber of the requests");
    settingOption(parser, run, "transport_specific", "N", "transportSpecific of the requests");
    parser.unsignedInteger("--timeout-ms", "MS", "longest wait per request, sending included", o.timeoutMs, 1, 60000,
                           "ms");
    settingOption(parser, run, "rate", "HZ", "polls per second");
    parser.real("--duration", "SECONDS", "how long to run; 0 runs until SIGINT or SIGTERM", o.durationS, 0, 1e7,
                "seconds");
}

// The settings of the rules: when the current data set is used, and what
// the offsets are measured against.
void addRuleOptions(OptionParser& parser, RunSettings& run)
{
    settingOption(parser, run, "max_sync_age", "INTERVALS",
                  "the current data set is used only while the last Sync is younger than this many sync intervals "
                  "(PORT_DATA_SET's logSyncInterval; outside -8..8, or 127 for unknown, that of one Sync a second)");
    settingOption(parser, run, "max_offset", "SECONDS",
                  "a master_offset beyond this magnitude is bad data (the default, 2^32 s, is 136 years)");
    settingOption(parser, run, "ptp4l_utc_offset", "S",
                  "ptp4l's own utc_offset setting: the UTC offset it starts from (see man horvane)");
    settingOption(parser, run, "rate_window", "SECONDS",
                  "the span of Syncs over which the rate is estimated from master_offset when ptp4l reports none");
    parser.option("--offset", "trend|raw",
                  "the offset the current data set carries: the trend line of master_offset at the last Sync (the "
                  "default), or the last Sync's master_offset as ptp4l reports it (raw); a replay takes the "
                  "recording's",
                  [&run](std::string_view v) {
                      std::optional<OffsetFilter> const f = offsetFilterOf(v);
                      if (!f)
                          throw UsageError("'" + std::string(v) + "' is neither trend nor raw");
                      run.offset = *f;
                  });
    parser.option("--system-clock", "utc|ptp",
                  "the timescale CLOCK_REALTIME keeps, which the system offset is measured against: utc (the "
                  "default: phc2sys -w or ptp4l -S steer it to UTC while the grandmaster keeps PTP time; not known "
                  "while the UTC offset is not valid), or ptp (it carries the grandmaster's time); a replay takes "
                  "the recording's",
                  [&run](std::string_view v) {
                      std::optional<SystemClock> const c = systemClockOf(v);
                      if (!c)
                          throw UsageError("'" + std::string(v) + "' is neither utc nor ptp");
                      run.systemClock = *c;
                  });
}

// An option naming a FILE, which must not be empty.
void fileOption(OptionParser& parser, char const* name, char const* help, std::string& target)
{
    parser.option(name, "FILE", help, [&target](std::string_view v) {
        if (v.empty())
            throw UsageError("needs a file name");
        target = v;
    });
}

// The journal form and the files the command keeps or replays.
void addFileOptions(OptionParser& parser, Ptp4lOptions& o)
{
    parser.flag("--journal",
                "write for a journal (the command as a service): no line per poll on standard output, and "
                "PTP_TIME_DISCREPANCY counted, a line a minute at most with the count",
                [&o] { o.journal = true; });
    fileOption(parser, "--metrics",
               "keep FILE (a regular file) in the Prometheus text format, replaced each poll, for the node "
               "exporter's textfile collector",
               o.metricsPath);
    fileOption(parser, "--record", "keep every poll's replies as received and its clock readings in FILE",
               o.recordPath);
    fileOption(parser, "--replay",
               "run the polls of a --record FILE again, with its settings and no socket: the same lines, CSV "
               "and metrics",
               o.replayPath);
}

// The help is a summary: the manual (horvane(1)) explains each field, the
// session, the bound, the files and the exit status, once.
bool parsePtp4lOptions(CommandArgs args, Ptp4lOptions& o, CommonOptions& common)
{
    OptionParser parser(
        "ptp4l [OPTIONS]",
        "Runs beside a running ptp4l and feeds the state machine from it, as an agent would: each poll asks\n"
        "ptp4l over its management socket for its time status and data sets, writes them into the records and\n"
        "prints ptpTime and utcTime of a reading of the hardware clock. The current data set is used only when\n"
        "the tool can vouch for the result within a bound it derives (bound_ns); otherwise the library's own\n"
        "model answers (local mode), and the line says why.");
    addSourceOptions(parser, o);
    addRuleOptions(parser, o.run);
    addFileOptions(parser, o);
    Publish::addPublishOptions(parser, o.publish);
    addCommonOptions(parser, common, "draw the figures listed under --plot below");
    parser.epilogue(
        "Each poll prints one line of key=value fields (time, session, state, gm, steps, master_offset_ns,\n"
        "path_delay_ns, utc_offset, utc_correction_s, sync_age_ms, rate, ds_offset_ns, system_offset_ns, mode,\n"
        "bound_ns, ptpTime, utcTime), the run one summary line (samples, skew_ppm, err_median_ns, err_p99_ns,\n"
        "err_max_ns, polls, current_ds, local, bad_data, failed_polls, sessions, master_offset_rms_ns,\n"
        "master_offset_max_ns, system_offset_rms_ns, system_offset_max_ns, system_master_rms_ratio, rate_source,\n"
        "rate_ppm, time_properties_changed, sync_interval_differs, replies_differ, ptp_time_out_of_range,\n"
        "utc_offset_differs, discrepancy_raised, discrepancy_logged, stale_replies, stray_datagrams,\n"
        "last_port_state, system_clock).\n"
        "What each field means, the session and the bound, the files and the exit status: man horvane, command\n"
        "ptp4l.\n\n"
        "--plot draws, over the run's time: the master offset (ptp4l's UTC correction taken out), the system\n"
        "offset (against the timescale of --system-clock) on currentDS polls with the bound on either side, the\n"
        "rate as converted, the mode (a level each) and the session as steps, so that every transition shows; a\n"
        "poll without a value is a gap in its curve.\n\n"
        "example: horvane ptp4l --clock /dev/ptp0 --rate 4 --metrics "
        "/var/lib/prometheus/node-exporter/horvane-ptp4l.prom\n");
    if (!parser.parseCommand(args, 0))
        return false;
    o.given = parser.given();
    return true;
}

// The checks of the options together, after the parse.
void checkPtp4lOptions(Ptp4lOptions const& o)
{
    if (!o.recordPath.empty() && !o.replayPath.empty())
        throw UsageError("--record and --replay: a replay records nothing");
    if (!o.publish.path.empty() && !o.replayPath.empty())
        throw UsageError("--publish and --replay: a replay's polls are not the time now");
    // A replay asks no ptp4l, reads no clock and takes the settings its
    // rules ran with from the recording: an option for any of these would
    // be ignored without a word, so it is refused.
    if (!o.replayPath.empty())
        for (std::string const& name : o.given)
            for (char const* const ignored :
                 {"--uds", "--clock", "--domain", "--transport-specific", "--timeout-ms", "--rate", "--duration",
                  "--max-sync-age", "--max-offset", "--ptp4l-utc-offset", "--rate-window", "--system-clock"})
                if (name == ignored)
                    throw UsageError(std::string(name)
                                         .append(": a replay takes the recording's settings and asks no ptp4l; leave ")
                                         .append(name)
                                         .append(" out with --replay"));
    if (!o.publish.path.empty())
        Publish::checkPublishPath(o.publish.path);
    // Opening a FIFO or a device for writing can block, and renaming over
    // one replaces it: only a regular file (or none yet) is taken.
    struct stat st {};
    if (!o.metricsPath.empty() && ::stat(o.metricsPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw UsageError("--metrics: " + o.metricsPath + " is not a regular file");
}

RulesOptions rulesOf(RunSettings const& o)
{
    RulesOptions r;
    r.clockIsRealtime = o.realtime;
    r.ptp4lUtcOffsetS = static_cast<int>(o.ptp4lUtcOffsetS);
    r.maxSyncAgeIntervals = o.maxSyncAgeIntervals;
    r.maxOffsetNs = static_cast<S64>(std::llround(o.maxOffsetS * 1e9));
    r.rateWindowS = o.rateWindowS;
    r.offset = o.offset;
    return r;
}

// The banner, on standard output unless that carries the CSV.
void printHeader(RunSettings const& o, Run const& run)
{
    std::FILE* const to = run.csvToStdout() ? stderr : stdout;
    std::fprintf(to,
                 "horvane ptp4l: %s (domain %llu, transportSpecific %llu), hardware clock %s, system clock "
                 "CLOCK_REALTIME keeping %s, %s Hz, library %s\n",
                 o.socketPath.c_str(), static_cast<unsigned long long>(o.domainNumber),
                 static_cast<unsigned long long>(o.transportSpecific), o.clockName.c_str(),
                 o.systemClock == SystemClock::utc ? "UTC" : "PTP time", realText(o.rateHz).c_str(),
                 run.library().path().c_str());
    std::fflush(to);
}

// Why the first poll got no answer, naming the option really at fault
// where asking again can tell: ptp4l drops a request of another
// domainNumber or another transportSpecific without a word, so each of the
// two set away from its default (0) is tried once more at 0 (one
// --timeout-ms each), and an answer names the option. Otherwise both
// settings are named, neither blamed.
std::string noAnswerHint(Ptp4lOptions const& o, ReplyFault fault)
{
    RunSettings const& r = o.run;
    std::string const domain = std::to_string(r.domainNumber);
    std::string const ts = std::to_string(r.transportSpecific);
    if (fault != ReplyFault::noReply)
        return " (is ptp4l running there?)";
    auto const answers = [&o](U64 domainNumber, U64 transportSpecific) {
        ClientOptions co;
        co.socketPath = o.run.socketPath;
        co.domainNumber = static_cast<U8>(domainNumber);
        co.transportSpecific = static_cast<U8>(transportSpecific);
        co.timeoutMs = static_cast<int>(o.timeoutMs);
        std::string error;
        std::unique_ptr<Ptp4lClient> const probe = Ptp4lClient::open(co, &error);
        return probe && probe->get(ManagementId::timeStatusNp);
    };
    if (r.transportSpecific != 0 && answers(r.domainNumber, 0))
        return " (ptp4l answers transportSpecific 0: --transport-specific " + ts + " is not its transportSpecific)";
    if (r.domainNumber != 0 && answers(0, r.transportSpecific))
        return " (ptp4l answers domainNumber 0: --domain " + domain + " is not its domainNumber)";
    if (r.domainNumber != 0 && r.transportSpecific != 0 && answers(0, 0))
        return " (ptp4l answers domainNumber 0 and transportSpecific 0: neither --domain " + domain +
               " nor --transport-specific " + ts + " is its own)";
    return " (is ptp4l running there, with domainNumber " + domain + " (--domain) and transportSpecific " + ts +
           " (--transport-specific)?)";
}

// The live loop: a poll at each slot of --rate until --duration or a stop
// signal. Returns false when an output failed (the message printed).
bool pollLive(Ptp4lOptions const& o, HwClock const& hw, Ptp4lClient& client, PollRun& polls, OutputFile* record)
{
    U64 const start = readClock(CLOCK_MONOTONIC);
    U64 const end = start + static_cast<U64>(std::llround(o.durationS * 1e9));
    bool const timed = o.durationS > 0;
    // --duration ends the run even in the middle of a request.
    client.stopTestIs([timed, end] { return stopRequested() || (timed && readClock(CLOCK_MONOTONIC) >= end); });
    double const periodNs = 1e9 / o.run.rateHz;
    for (U64 k = 0;; ++k) {
        // A poll that overran its slots (requests that timed out) is not
        // followed by a burst: the next poll takes the next slot from now.
        if (k > 0)
            k = std::max(k, static_cast<U64>(static_cast<double>(readClock(CLOCK_MONOTONIC) - start) / periodNs));
        double const offset = static_cast<double>(k) * periodNs;
        if (timed && k > 0 && offset >= o.durationS * 1e9)
            return true;
        if (!sleepUntil(start + static_cast<U64>(std::llround(offset))))
            return true;
        RawPoll raw = askPtp4l(client);
        // A request cut short by the end of the run or a stop signal: the
        // poll is counted as failed (ptp4l did not answer in time) unless
        // the run was stopped before ptp4l could have answered at all.
        if (!raw.answered && raw.fault == ReplyFault::interrupted && stopRequested())
            return true;
        if (!raw.answered && raw.fault != ReplyFault::repliesDiffer && polls.tally().polls == 0)
            throw UsageError(raw.error + noAnswerHint(o, raw.fault));
        PairReading const pair = readPair(hw.id());
        raw.monotonicNs = readClock(CLOCK_MONOTONIC) - start;
        raw.localNs = pair.hwMid;
        raw.systemNs = pair.system;
        raw.spreadNs = pair.spreadNs;
        raw.staleReplies = client.staleReplies();
        raw.strayDatagrams = client.strayDatagrams();
        try {
            if (record) {
                record->noteWrite(std::fprintf(record->stream(), "%s\n", recordLine(raw).c_str()) >= 0);
                record->flush();
            }
            polls.pollIs(raw);
        } catch (RunError const& e) {
            std::fprintf(stderr, "horvane ptp4l: %s\n", e.what());
            return false;
        }
        if (!raw.answered && raw.fault == ReplyFault::interrupted)
            return true;
    }
}

// The client of ptp4l's socket; UsageError naming why it cannot be made.
std::unique_ptr<Ptp4lClient> openClient(Ptp4lOptions const& o)
{
    ClientOptions co;
    co.socketPath = o.run.socketPath;
    co.domainNumber = static_cast<U8>(o.run.domainNumber);
    co.transportSpecific = static_cast<U8>(o.run.transportSpecific);
    co.timeoutMs = static_cast<int>(o.timeoutMs);
    std::string error;
    std::unique_ptr<Ptp4lClient> client = Ptp4lClient::open(co, &error);
    if (!client)
        throw UsageError(error);
    return client;
}

// The recorded polls, run again. Returns false when an output failed (the
// message printed).
bool pollRecorded(std::vector<RawPoll> const& recorded, PollRun& polls)
{
    for (RawPoll const& raw : recorded) {
        try {
            polls.pollIs(raw);
        } catch (RunError const& e) {
            std::fprintf(stderr, "horvane ptp4l: %s\n", e.what());
            return false;
        }
    }
    return true;
}

// Commits --record; false when it failed (the message printed).
bool commitRecord(OutputFile* record)
{
    if (!record)
        return true;
    try {
        record->commit();
        return true;
    } catch (RunError const& e) {
        std::fprintf(stderr, "horvane ptp4l: %s\n", e.what());
        return false;
    }
}

std::string summaryOf(Run& run, PollRun const& polls)
{
    Tally const& t = polls.tally();
    SummaryLine summary = run.summaryStart();
    summary.add("polls", t.polls)
        .add("current_ds", t.currentDs)
        .add("local", t.local)
        .add("bad_data", t.badData)
        .add("failed_polls", t.failed)
        .add("sessions", t.sessions)
        .add("master_offset_rms_ns", t.masterOffsets.rms())
        .add("master_offset_max_ns", t.masterOffsets.max())
        .add("system_offset_rms_ns", t.systemOffsets.rms())
        .add("system_offset_max_ns", t.systemOffsets.max())
        .add("system_master_rms_ratio", rmsRatioText(t.systemOffsets, t.masterOffsets))
        .add("rate_source", rateSourceName(t.rateSource))
        .add("rate_ppm", t.ratePpm, 3)
        .add("time_properties_changed", t.timePropertiesChanged)
        .add("sync_interval_differs", t.syncIntervalDiffers)
        .add("replies_differ", t.repliesDiffer)
        .add("ptp_time_out_of_range", t.ptpTimeOutOfRange)
        .add("utc_offset_differs", t.utcOffsetDiffers)
        .add("discrepancy_raised", run.host().discrepancyRaised())
        .add("discrepancy_logged", run.host().discrepancyEmitted())
        .add("stale_replies", polls.staleReplies())
        .add("stray_datagrams", polls.strayDatagrams())
        .add("last_port_state", t.lastPortState.empty() ? std::string_view("n/a") : t.lastPortState)
        .add("system_clock", systemClockName(polls.systemClock()));
    return summary.text();
}

// The polls of a --replay FILE, with the settings it carries put in
// `o.run`.
std::vector<RawPoll> readReplay(Ptp4lOptions& o)
{
    std::ifstream in(o.replayPath);
    if (!in)
        throw UsageError("--replay: cannot open " + o.replayPath);
    OffsetFilter const asked = o.run.offset;
    RecordingNotes notes;
    std::vector<RawPoll> recorded = readRecording(in, o.replayPath, o.run, &notes);
    // --offset applies to a recording made before the choice existed
    // alone; one that carries its own would ignore it.
    if (notes.offsetRecorded && std::find(o.given.begin(), o.given.end(), "--offset") != o.given.end() &&
        asked != o.run.offset)
        throw UsageError(std::string("--offset: the recording carries its own (") + offsetFilterName(o.run.offset) +
                         "), which a replay takes; leave --offset out");
    if (!notes.cutShort.empty())
        std::fprintf(stderr, "horvane ptp4l: --replay: %s: %s; the %zu whole polls before it are replayed\n",
                     o.replayPath.c_str(), notes.cutShort.c_str(), recorded.size());
    return recorded;
}

// The clock ptp4l time-stamps with, its name and kind put in `o.run`.
std::unique_ptr<HwClock> openHwClock(Ptp4lOptions& o)
{
    if (o.durationS > 0)
        requireSampleCount(o.durationS, o.run.rateHz);
    auto hw = std::make_unique<HwClock>(o.clockPath, CLOCK_REALTIME, "CLOCK_REALTIME");
    // ptp4l time-stamps with CLOCK_REALTIME (software) or its PHC.
    if (hw->id() == CLOCK_MONOTONIC_RAW)
        throw UsageError("--clock: ptp4l never time-stamps with CLOCK_MONOTONIC_RAW; give its PHC (/dev/ptpN) "
                         "or realtime");
    o.run.clockName = hw->name();
    o.run.realtime = hw->isRealtime();
    return hw;
}

// The recording is written through: in place from now on, each poll's
// line handed to the kernel as it is written, so that a run killed at
// any point leaves every poll but the one in progress.
void startRecording(OutputFile* record, RunSettings const& run)
{
    if (!record)
        return;
    record->noteWrite(std::fputs(recordingHead(run).c_str(), record->stream()) >= 0);
    record->publish();
}

} // namespace

int ptp4lMain(CommandArgs args)
{
    CommonOptions common;
    Ptp4lOptions o;
    if (!parsePtp4lOptions(args, o, common))
        return 0;
    checkPtp4lOptions(o);
    checkOutputPaths({{"--replay", o.replayPath, NamedPath::Kind::input},
                      {"--csv", common.csvPath, NamedPath::Kind::outputOrStdout},
                      {"--plot", common.plotPath},
                      {"--metrics", o.metricsPath},
                      {"--record", o.recordPath},
                      {"--publish", o.publish.path}});
    bool const replay = !o.replayPath.empty();
    std::vector<RawPoll> const recorded = replay ? readReplay(o) : std::vector<RawPoll>();
    std::unique_ptr<HwClock> const hw = replay ? nullptr : openHwClock(o);

    Run run("ptp4l", common, 0, columnNames());
    run.host().discrepancyCheckEnabledIs(true);
    std::unique_ptr<Publish::Publisher> const publisher =
        o.publish.path.empty() ? nullptr
                               : std::make_unique<Publish::Publisher>(
                                     o.publish, o.run.realtime ? std::string() : o.clockPath, o.run.rateHz);
    PollRun polls(run, rulesOf(o.run), sourceLabels(o.run.socketPath, o.run.domainNumber), o.metricsPath,
                  o.run.systemClock, o.journal, publisher.get());
    std::unique_ptr<OutputFile> const record =
        o.recordPath.empty() ? nullptr : std::make_unique<OutputFile>("--record", o.recordPath, false);
    std::unique_ptr<Ptp4lClient> const client = replay ? nullptr : openClient(o);
    printHeader(o.run, run);
    startRecording(record.get(), o.run);

    bool outputsOk = replay ? pollRecorded(recorded, polls) : pollLive(o, *hw, *client, polls, record.get());
    outputsOk = commitRecord(record.get()) && outputsOk;
    polls.finish();
    int const status = run.finish(summaryOf(run, polls));
    if (status != 0)
        return status;
    Tally const& t = polls.tally();
    return !outputsOk || t.failed > 0 || t.badData > 0 ? 1 : 0;
}

} // namespace HorvaneTool
