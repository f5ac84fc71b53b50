#include "commands/Ptp4l.h"

#include "clocks/Clocks.h"
#include "output/Numbers.h"
#include "output/OutputFile.h"
#include "output/Text.h"
#include "run/Run.h"
#include "run/Signals.h"

#include "ptp4l/Outputs.h"
#include "ptp4l/Ptp4lClient.h"
#include "ptp4l/Ptp4lText.h"
#include "ptp4l/Recording.h"
#include "ptp4l/Rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace HorvaneTool {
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
    double durationS = 0;
    double maxSyncAgeIntervals = 4;
    double maxOffsetS = 4294967296.0; // 2^32 s
    S64 ptp4lUtcOffsetS = 37;
    double rateWindowS = 60;
    OffsetFilter offset = OffsetFilter::trend;
    std::string metricsPath;
    std::string recordPath;
    std::string replayPath;
};

// --metrics: replaced whole each poll, written to a temporary file beside
// it and renamed over it, so that a scrape never sees half a file.
class MetricsFile {
public:
    explicit MetricsFile(std::string path) : path_(std::move(path))
    {
        if (enabled())
            OutputFile("--metrics", path_, false); // a path that cannot be written fails before the run
    }
    bool enabled() const { return !path_.empty(); }
    // Throws RunError when the file cannot be written.
    void write(std::string const& text) const
    {
        try {
            OutputFile out("--metrics", path_, false);
            out.noteWrite(std::fputs(text.c_str(), out.stream()) >= 0);
            out.commit();
        } catch (UsageError const& e) {
            // The path could be written at the start: now it is the run
            // that failed.
            throw RunError(e.what());
        }
    }

private:
    std::string path_;
};

// ---- the poll ----

// The four answers' data as received, or the first fault.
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
    agent.skewDenominator = U64{1} << 41;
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
    PollRun(Run& run, RulesOptions const& rules, std::string labels, std::string const& metricsPath)
        : run_(run), rules_(rules), labels_(std::move(labels)), metrics_(metricsPath)
    {
        // --plot: what a PTP engineer looks for, the transitions visible.
        run_.plotPanelsIs(
            {{"master offset (ns, correction out)", {{0, "master_offset", false}}, ""},
             {"CLOCK_REALTIME - PTP time (ns)", {{1, "system offset, currentDS", false}, {2, "local", false}}, ""},
             {"rate (ppm)", {{3, "rate as converted", false}}, ""},
             {"mode, session",
              {{4, "mode: 3 currentDS, 2 local, 1 badData, 0 noData", true}, {5, "session", true}},
              "[-0.5:*]"}});
    }

    // Throws RunError when an output cannot be written.
    void pollIs(RawPoll const& raw)
    {
        Host& host = run_.host();
        PollView v;
        v.number = tally_.polls + 1;
        v.systemNs = raw.systemNs;
        v.record = rules_.pollIs(decode(raw));

        SampleRow row;
        row.index = tally_.polls;
        row.timeS = static_cast<double>(raw.monotonicNs) * 1e-9;
        row.fpgaTime = raw.localNs;
        row.systemTime = raw.systemNs;
        // The model's prediction of the system clock one poll ahead, before
        // it takes this poll's sample.
        if (haveModel_)
            row.errorNs = static_cast<S64>(host.modelPtpTime(raw.localNs) - raw.systemNs);
        host.sampleIs(raw.localNs, raw.systemNs);
        row.warm = haveModel_ && tally_.polls >= 2;
        haveModel_ = true;
        row.model = host.model();

        if (v.record.writesRecords()) {
            writeRecords(host, v.record);
            U64 const raisedBefore = host.discrepancyRaised();
            Conversion c;
            c.ptpTime = host.ptpTime(raw.localNs);
            c.utcTime = host.utcTime(raw.localNs);
            c.systemOffsetNs = static_cast<S64>(raw.systemNs - c.ptpTime);
            c.discrepancyRaised = host.discrepancyRaised() - raisedBefore;
            v.conversion = c;
        } else {
            host.currentDsActiveIs(false);
        }
        tally_.pollIs(v, rules_.sessions());
        staleReplies_ = raw.staleReplies;
        strayDatagrams_ = raw.strayDatagrams;

        if (v.record.mode == Mode::noData)
            std::fprintf(stderr, "horvane ptp4l: poll %llu: %s\n", static_cast<unsigned long long>(v.number),
                         v.record.reason.c_str());
        // Each session's start is announced with its cause.
        if (v.record.sessionStarted)
            std::printf("session: %llu from poll %llu (%s)\n", static_cast<unsigned long long>(v.record.session),
                        static_cast<unsigned long long>(v.number), v.record.sessionCause.c_str());
        announceMode(v);
        std::printf("%s\n", lineOf(v).c_str());
        std::fflush(stdout);
        run_.rowIs(row, cellsOf(v));
        run_.plotValuesIs(row.timeS, plotValuesOf(v));
        if (metrics_.enabled())
            metrics_.write(metricsOf(v, tally_, labels_));
    }

    Tally const& tally() const { return tally_; }
    U64 staleReplies() const { return staleReplies_; }
    U64 strayDatagrams() const { return strayDatagrams_; }

private:
    // A change between the data set and the model is announced once.
    void announceMode(PollView const& v)
    {
        Mode const mode = v.record.mode;
        bool const converts = mode == Mode::currentDs || mode == Mode::local;
        if (!converts || mode == lastMode_)
            return;
        if (mode == Mode::currentDs)
            std::printf("mode: currentDS from poll %llu: ptpTime is the grandmaster's time through ptp4l's "
                        "current data set\n",
                        static_cast<unsigned long long>(v.number));
        else
            std::printf("mode: local from poll %llu (%s): ptpTime follows the library's model of "
                        "CLOCK_REALTIME; on a host whose system clock keeps UTC while the grandmaster keeps "
                        "PTP time it differs from PTP time by the UTC offset, by design\n",
                        static_cast<unsigned long long>(v.number), v.record.reason.c_str());
        lastMode_ = mode;
    }

    Run& run_;
    Rules rules_;
    std::string labels_;
    MetricsFile metrics_;
    Tally tally_;
    bool haveModel_ = false;
    Mode lastMode_ = Mode::noData;
    U64 staleReplies_ = 0;
    U64 strayDatagrams_ = 0;
};

// ---- options ----

bool parsePtp4lOptions(CommandArgs args, Ptp4lOptions& o, CommonOptions& common)
{
    OptionParser parser(
        "ptp4l [OPTIONS]",
        "Runs beside a running ptp4l and feeds the state machine from it, as an agent would: each poll asks\n"
        "ptp4l over its management socket for TIME_STATUS_NP, TIME_PROPERTIES_DATA_SET, PORT_DATA_SET and\n"
        "CURRENT_DATA_SET, writes them into the records, samples the hardware clock against CLOCK_REALTIME,\n"
        "and prints ptpTime and utcTime of that hardware reading. The current data set is active only when the\n"
        "tool can vouch for the result within a bound it derives (bound_ns): a port in SLAVE with a\n"
        "grandmaster, a fresh Sync that is a new measurement of this session and on the trend of the ones\n"
        "before, and a rate; otherwise the library's own model answers (local mode), and the line says why.");
    parser.option("--uds", "PATH", "ptp4l's uds_address (default /var/run/ptp4l, as pmc and phc2sys use)",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a socket path");
                      if (v.size() > maxSocketPathLength())
                          throw UsageError("the path is " + std::to_string(v.size()) + " bytes, longer than the " +
                                           std::to_string(maxSocketPathLength()) + " a Unix socket path can have");
                      o.socketPath = v;
                  });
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
                "(PORT_DATA_SET's logSyncInterval; outside -8..8, or 127 for unknown, that of one Sync a second)",
                o.maxSyncAgeIntervals, 1, 1000, "intervals");
    parser.real("--max-offset", "SECONDS",
                "a master_offset beyond this magnitude is bad data (the default, 2^32 s, is 136 years)", o.maxOffsetS,
                1e-6, 4.6e9, "s"); // two offsets' difference stays within 64 bits
    parser.signedInteger("--ptp4l-utc-offset", "S",
                         "ptp4l's own utc_offset setting: the UTC offset it starts from (see docs/design.md)",
                         o.ptp4lUtcOffsetS, -32768, 32767, "s");
    parser.real("--rate-window", "SECONDS",
                "the span of Syncs over which the rate is estimated from master_offset when ptp4l reports none",
                o.rateWindowS, 2, 3600, "s");
    parser.option("--offset", "trend|raw",
                  "the offset the current data set carries: the trend line of master_offset at the last Sync (the "
                  "default: the time stamps' noise averaged over the trend's window; a step starts a new session "
                  "and the trend anew), or the last Sync's master_offset as ptp4l reports it (raw); a replay takes "
                  "the recording's",
                  [&o](std::string_view v) {
                      std::optional<OffsetFilter> const f = offsetFilterOf(v);
                      if (!f)
                          throw UsageError("'" + std::string(v) + "' is neither trend nor raw");
                      o.offset = *f;
                  });
    parser.option("--metrics", "FILE",
                  "keep FILE (a regular file) in the Prometheus text format, replaced each poll, for the node "
                  "exporter's textfile collector",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a file name");
                      o.metricsPath = v;
                  });
    parser.option("--record", "FILE", "keep every poll's replies as received and its clock readings in FILE",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a file name");
                      o.recordPath = v;
                  });
    parser.option("--replay", "FILE",
                  "run the polls of a --record FILE again, with its settings and no socket: the same lines, CSV "
                  "and metrics",
                  [&o](std::string_view v) {
                      if (v.empty())
                          throw UsageError("needs a file name");
                      o.replayPath = v;
                  });
    addCommonOptions(parser, common, "draw the figures listed under --plot below");
    parser.epilogue(
        "Each poll prints one line of key=value fields: time (UTC of CLOCK_REALTIME), session (the number\n"
        "of the session the poll belongs to: one ptp4l instance, one grandmaster, one run of SLAVE, no\n"
        "step), state (the port's), gm (grandmaster identity), steps (stepsRemoved), master_offset_ns\n"
        "(ptp4l's, local minus master, its UTC correction included), path_delay_ns, utc_offset\n"
        "(currentUtcOffset in s, valid and ptp_timescale flags, leap59/leap61), utc_correction_s (the\n"
        "correction ptp4l applied to the last Sync, as observed; absent when none), sync_age_ms (local clock\n"
        "now minus the last Sync's ingress_time), rate (its source: ptp4l's cumulativeScaledRateOffset, the\n"
        "trend of master_offset, or none; and the rate in ppm), ds_offset_ns (the offset the current data set\n"
        "carries, local minus master in PTP time, and whether it is the trend's or raw: see --offset),\n"
        "system_offset_ns (CLOCK_REALTIME minus the PTP time of the same instant), mode (currentDS; local,\n"
        "badData or noData with the reason), bound_ns (on currentDS: how far ptpTime may be from the\n"
        "grandmaster's time), ptpTime and utcTime (s).\n"
        "A badData poll (ingress_time ahead of the local clock, master_offset beyond --max-offset, a rate\n"
        "outside +-500 ppm) converts nothing.\n\n"
        "The summary line: samples, skew_ppm, err_median_ns, err_p99_ns and err_max_ns (the library's model:\n"
        "its skew, and its error in predicting CLOCK_REALTIME one poll ahead), polls, current_ds and local\n"
        "(polls by mode), bad_data, failed_polls (no answer, the last poll included), sessions,\n"
        "master_offset_rms_ns and master_offset_max_ns (master_offset's spread about the session's trend: each\n"
        "Sync that entered the trend once, its distance from the line, the first 8 of a session left out; the\n"
        "noise of ptp4l's time stamps), system_offset_rms_ns and system_offset_max_ns (over the currentDS\n"
        "polls), system_master_rms_ratio (system_offset_rms_ns over master_offset_rms_ns: with ptp4l on\n"
        "CLOCK_REALTIME, how far ptpTime is from the wire time against the time stamps' own noise),\n"
        "rate_source and rate_ppm (last poll), discrepancy_raised and discrepancy_logged\n"
        "(PTP_TIME_DISCREPANCY), stale_replies and stray_datagrams (datagrams the client dropped),\n"
        "last_port_state.\n\n"
        "--plot draws, over the run's time: the master offset (ptp4l's UTC correction taken out), CLOCK_REALTIME\n"
        "minus PTP time on currentDS and on local polls, the rate as converted, and the mode and session as\n"
        "steps, so that every transition shows.\n\n"
        "Exit status: 0 done, 1 some polls failed or had bad data or an output failed, 2 bad input or ptp4l\n"
        "unreachable at the first poll, 128+N stopped by signal N (after the summary).\n\n"
        "example: horvane ptp4l --clock /dev/ptp0 --rate 4 --metrics "
        "/var/lib/prometheus/node-exporter/horvane-ptp4l.prom\n");
    return parser.parseCommand(args, 0).has_value();
}

// The checks of the options together, after the parse.
void checkPtp4lOptions(Ptp4lOptions const& o)
{
    if (!o.recordPath.empty() && !o.replayPath.empty())
        throw UsageError("--record and --replay: a replay records nothing");
    // Opening a FIFO or a device for writing can block, and renaming over
    // one replaces it: only a regular file (or none yet) is taken.
    struct stat st {};
    if (!o.metricsPath.empty() && ::stat(o.metricsPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw UsageError("--metrics: " + o.metricsPath + " is not a regular file");
}

// The settings a replay takes from the recording, and gives the rules.
std::map<std::string, std::string> settingsOf(Ptp4lOptions const& o, std::string const& clockName, bool realtime)
{
    return {{"uds", o.socketPath},
            {"domain", std::to_string(o.domainNumber)},
            {"transport_specific", std::to_string(o.transportSpecific)},
            {"clock", clockName},
            {"realtime", realtime ? "1" : "0"},
            {"rate", realText(o.rateHz)},
            {"max_sync_age", realText(o.maxSyncAgeIntervals)},
            {"max_offset", realText(o.maxOffsetS)},
            {"ptp4l_utc_offset", std::to_string(o.ptp4lUtcOffsetS)},
            {"rate_window", realText(o.rateWindowS)},
            {"offset", offsetFilterName(o.offset)}};
}

RulesOptions rulesOf(Ptp4lOptions const& o, bool realtime)
{
    RulesOptions r;
    r.clockIsRealtime = realtime;
    r.ptp4lUtcOffsetS = static_cast<int>(o.ptp4lUtcOffsetS);
    r.maxSyncAgeIntervals = o.maxSyncAgeIntervals;
    r.maxOffsetNs = static_cast<S64>(std::llround(o.maxOffsetS * 1e9));
    r.rateWindowS = o.rateWindowS;
    r.offset = o.offset;
    return r;
}

// A recording: its settings into `o`, its polls.
std::vector<RawPoll> readRecording(std::string const& path, Ptp4lOptions& o, std::string* clockName, bool* realtime)
{
    std::ifstream in(path);
    if (!in)
        throw UsageError("--replay: cannot open " + path);
    std::string line;
    if (!std::getline(in, line) || line != kRecordingMagic)
        throw UsageError("--replay: " + path + " is not a recording of horvane ptp4l");
    std::string problem;
    std::optional<std::map<std::string, std::string>> settings;
    if (!std::getline(in, line) || !(settings = parseRunLine(line, &problem)))
        throw UsageError("--replay: " + path + " line 2: " + problem);
    auto const get = [&](char const* key) {
        auto const it = settings->find(key);
        if (it == settings->end())
            throw UsageError("--replay: " + path + " has no setting " + key);
        return it->second;
    };
    auto const real = [&](char const* key, double min, double max) {
        Parsed<double> const p = parseReal(get(key), min, max, "");
        if (!p.ok())
            throw UsageError("--replay: " + path + ": " + key + ": " + p.problem);
        return p.value;
    };
    auto const count = [&](char const* key, U64 max) {
        Parsed<U64> const p = parseUnsigned(get(key), 0, max, "");
        if (!p.ok())
            throw UsageError("--replay: " + path + ": " + key + ": " + p.problem);
        return p.value;
    };
    o.socketPath = get("uds");
    o.domainNumber = count("domain", 255);
    o.transportSpecific = count("transport_specific", 15);
    *clockName = get("clock");
    *realtime = count("realtime", 1) == 1;
    o.rateHz = real("rate", 0.01, 100);
    o.maxSyncAgeIntervals = real("max_sync_age", 1, 1000);
    o.maxOffsetS = real("max_offset", 1e-6, 4.6e9);
    Parsed<S64> const utc = parseSigned(get("ptp4l_utc_offset"), -32768, 32767, "");
    if (!utc.ok())
        throw UsageError("--replay: " + path + ": ptp4l_utc_offset: " + utc.problem);
    o.ptp4lUtcOffsetS = utc.value;
    o.rateWindowS = real("rate_window", 2, 3600);
    // Recordings made before the choice existed carry none: the command
    // line's (default trend) applies.
    if (auto const it = settings->find("offset"); it != settings->end()) {
        std::optional<OffsetFilter> const f = offsetFilterOf(it->second);
        if (!f)
            throw UsageError("--replay: " + path + ": offset: '" + it->second + "' is neither trend nor raw");
        o.offset = *f;
    }
    std::vector<RawPoll> polls;
    for (std::size_t number = 3; std::getline(in, line); ++number) {
        std::optional<RawPoll> p = parseRecordLine(line, &problem);
        if (!p) {
            std::string text = "--replay: " + path;
            text += " line " + std::to_string(number) + ": " + problem;
            throw UsageError(text);
        }
        polls.push_back(std::move(*p));
    }
    return polls;
}

void printHeader(Ptp4lOptions const& o, std::string const& clockName, Run const& run)
{
    std::printf("horvane ptp4l: %s (domain %llu, transportSpecific %llu), hardware clock %s, system clock "
                "CLOCK_REALTIME, %s Hz, library %s\n",
                o.socketPath.c_str(), static_cast<unsigned long long>(o.domainNumber),
                static_cast<unsigned long long>(o.transportSpecific), clockName.c_str(), realText(o.rateHz).c_str(),
                run.library().path().c_str());
    std::fflush(stdout);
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
    double const periodNs = 1e9 / o.rateHz;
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
        if (!raw.answered && polls.tally().polls == 0)
            throw UsageError(raw.error + " (is ptp4l running there, and is --domain " + std::to_string(o.domainNumber) +
                             " its domainNumber?)");
        PairReading const pair = readPair(hw.id());
        raw.monotonicNs = readClock(CLOCK_MONOTONIC) - start;
        raw.localNs = pair.hwMid;
        raw.systemNs = pair.system;
        raw.spreadNs = pair.spreadNs;
        raw.staleReplies = client.staleReplies();
        raw.strayDatagrams = client.strayDatagrams();
        try {
            if (record)
                record->noteWrite(std::fprintf(record->stream(), "%s\n", recordLine(raw).c_str()) >= 0);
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
    co.socketPath = o.socketPath;
    co.domainNumber = static_cast<U8>(o.domainNumber);
    co.transportSpecific = static_cast<U8>(o.transportSpecific);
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
        .add("discrepancy_raised", run.host().discrepancyRaised())
        .add("discrepancy_logged", run.host().discrepancyEmitted())
        .add("stale_replies", polls.staleReplies())
        .add("stray_datagrams", polls.strayDatagrams())
        .add("last_port_state", t.lastPortState);
    return summary.text();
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
                      {"--record", o.recordPath}});
    bool const replay = !o.replayPath.empty();
    std::string clockName;
    bool realtime = true;
    std::vector<RawPoll> recorded;
    std::unique_ptr<HwClock> hw;
    if (replay) {
        recorded = readRecording(o.replayPath, o, &clockName, &realtime);
    } else {
        if (o.durationS > 0)
            requireSampleCount(o.durationS, o.rateHz);
        hw = std::make_unique<HwClock>(o.clockPath, CLOCK_REALTIME, "CLOCK_REALTIME");
        clockName = hw->name();
        realtime = hw->isRealtime();
    }

    Run run("ptp4l", common, 0, columnNames());
    run.host().discrepancyCheckEnabledIs(true);
    PollRun polls(run, rulesOf(o, realtime), sourceLabels(o.socketPath, o.domainNumber), o.metricsPath);
    std::unique_ptr<OutputFile> record;
    if (!o.recordPath.empty())
        record = std::make_unique<OutputFile>("--record", o.recordPath, false);
    std::unique_ptr<Ptp4lClient> const client = replay ? nullptr : openClient(o);
    printHeader(o, clockName, run);
    if (record)
        record->noteWrite(std::fprintf(record->stream(), "%s\n%s\n", kRecordingMagic,
                                       runLine(settingsOf(o, clockName, realtime)).c_str()) >= 0);

    bool outputsOk = replay ? pollRecorded(recorded, polls) : pollLive(o, *hw, *client, polls, record.get());
    outputsOk = commitRecord(record.get()) && outputsOk;
    int const status = run.finish(summaryOf(run, polls));
    if (status != 0)
        return status;
    Tally const& t = polls.tally();
    return !outputsOk || t.failed > 0 || t.badData > 0 ? 1 : 0;
}

} // namespace HorvaneTool
