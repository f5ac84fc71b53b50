// The outputs of `horvane ptp4l`, each rendered from the one poll record
// (and what the library converted): the line, the --csv columns, the
// --metrics text, the --plot row and the counts of the summary. Text only:
// the command writes it where it goes.
#pragma once

#include "output/Plot.h"
#include "ptp4l/Rules.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool::Ptp4l {

// What the library made of a poll whose records were written.
struct Conversion {
    U64 ptpTime = 0;
    // The library's utcTime; none where the UTC offset is below 0 (see
    // utcOffsetBelowZero) or not vouched for (PollRecord::utcDisagreement).
    std::optional<U64> utcTime;
    // CLOCK_REALTIME minus the time of the same instant on the timescale it
    // keeps: for ptp, minus ptpTime; for utc, minus utcTime where the UTC
    // offset is known (valid, on the PTP timescale), else none.
    std::optional<S64> systemOffsetNs;
    U64 discrepancyRaised = 0;
};

// The system offset of a conversion against `clock`'s timescale (see
// Conversion::systemOffsetNs).
std::optional<S64> systemOffsetOn(SystemClock clock, U64 systemNs, U64 ptpTime, std::optional<U64> utcTime,
                                  TimeProperties const& tp);

// One poll as every output shows it.
struct PollView {
    U64 number = 0; // 1 for the first
    U64 systemNs = 0;
    PollRecord record;
    std::optional<Conversion> conversion;
    SystemClock systemClock = SystemClock::utc; // what conversion->systemOffsetNs is against
};

// Root mean square and largest magnitude of a series, for the summary;
// none of either while the series is empty.
class Spread {
public:
    void add(S64 v);
    std::optional<S64> rms() const;
    std::optional<U64> max() const { return count_ ? std::optional(max_) : std::nullopt; }
    U64 count() const { return count_; }

private:
    double sumSquares_ = 0;
    U64 count_ = 0;
    U64 max_ = 0;
};

// What the summary and --metrics count over the run.
struct Tally {
    U64 polls = 0;
    U64 currentDs = 0;
    U64 local = 0;
    U64 badData = 0;
    U64 failed = 0;
    U64 sessions = 0;
    // master_offset's spread about the session's trend: each Sync that
    // entered the trend once, its distance from the line it entered (the
    // first kFilterMinPoints Syncs of a session left out).
    Spread masterOffsets;
    Spread systemOffsets;      // over the currentDS polls
    std::string lastPortState; // empty: no poll was answered
    RateSource rateSource = RateSource::none;
    std::optional<double> ratePpm; // of the last answered poll; none without a rate
    // Polls at which a claim disagreed with what was observed, by check.
    U64 timePropertiesChanged = 0;
    U64 syncIntervalDiffers = 0;
    U64 repliesDiffer = 0;
    U64 ptpTimeOutOfRange = 0;
    U64 utcOffsetDiffers = 0;

    void pollIs(PollView const& v, U64 sessionsSoFar);
};

// A port left UNCALIBRATED: ptp4l's servo normally locks within seconds,
// and a ptp4l that does not steer its clock (free_running 1) never moves
// the port on to SLAVE unless told that its synchronization is certain
// (linuxptp's clock_no_adjust reports the servo locked only then). The hint
// says so once per stretch of UNCALIBRATED polls, kHintAfterNs into it.
class UncalibratedHint {
public:
    static constexpr U64 kHintAfterNs = 10'000'000'000; // 10 s
    // The hint line when this poll (at `monotonicNs`, the run's clock) is
    // the first of its stretch kHintAfterNs or more after the stretch began.
    std::optional<std::string> pollIs(PollView const& v, U64 monotonicNs);

private:
    std::optional<std::pair<U64, U64>> since_; // the stretch's first poll: its number and time
    bool told_ = false;
};

// a.rms() / b.rms() with two decimals; "n/a" when either is empty or b's is 0.
// Every figure of the outputs follows one rule: a figure the poll does not
// know (ptp4l reports 0 for "none": no Sync, no path delay, no rate; a
// system offset outside currentDS; a spread of no values) is left out of
// the line and the metrics, an empty cell in the CSV and n/a in the summary,
// never printed as 0.
std::string rmsRatioText(Spread const& a, Spread const& b);

// The poll's line: key=value fields (see the command's help text).
std::string lineOf(PollView const& v);
// The --csv columns the command adds, their names and one row's cells.
std::vector<std::string> columnNames();
std::vector<std::string> cellsOf(PollView const& v);
// The --metrics text of the last poll and the run's counts; `labels` the
// source's labels (uds="...",domain="N"), made by sourceLabels.
std::string sourceLabels(std::string const& socketPath, U64 domainNumber);
std::string metricsOf(PollView const& v, Tally const& t, std::string const& labels);
// The --plot panels and one poll's row of them.
std::vector<PlotPanel> plotPanels();
std::vector<std::optional<double>> plotValuesOf(PollView const& v);

} // namespace HorvaneTool::Ptp4l
