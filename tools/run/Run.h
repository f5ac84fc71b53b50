// What every subcommand's run shares: the options --trace, --csv, --plot
// and --library, the loaded library and the host over it, the statistics
// of the samples, the per-sample files and the progress line.
#pragma once

#include "host/Host.h"
#include "host/Library.h"
#include "host/Values.h"
#include "output/OutputFile.h"
#include "output/Plot.h"
#include "output/Stats.h"
#include "run/Options.h"
#include "run/Progress.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool {

struct CommonOptions {
    std::string trace;   // levels of the trace handle "Horvane", e.g. "1-3,8"
    std::string csvPath; // one row per sample; "-" is standard output
    std::string plotPath;
    std::string libraryPath;
};

// plotWhat: what --plot draws, as its help line says it ("draw ...").
void addCommonOptions(OptionParser& parser, CommonOptions& options,
                      std::string_view plotWhat = "draw prediction error (ns) and skew (ppm)");

// The error statistics keep every error exactly (8 bytes per query and
// series), so a run has at most this many samples.
inline constexpr double kMaxSamples = 5e6;
// UsageError when --duration times --rate exceeds kMaxSamples.
void requireSampleCount(double durationS, double rateHz);

// The header line of the --csv file.
extern char const kSampleCsvHeader[];

class Run {
public:
    // Applies the trace levels, opens the output files (OutputFile: a
    // temporary file beside each, so that a bad path fails before the run
    // and a failed run leaves the old file as it was), loads the library and
    // makes the host. Throws UsageError. `progressPeriodS` as for Progress.
    // `extraColumns` follow the sample columns of the --csv file, one value
    // each per row.
    Run(std::string command, CommonOptions const& options, double progressPeriodS,
        std::vector<std::string> const& extraColumns = {});
    ~Run();
    Run(Run const&) = delete;
    Run& operator=(Run const&) = delete;

    Host& host() { return *host_; }
    // A log message for which `filter` returns true is the caller's: it is
    // not printed. None (the default) prints every message.
    void logFilterIs(std::function<bool(Kel::LogRecord const&)> filter) { logFilter_ = std::move(filter); }
    Library const& library() const { return library_; }

    // `extra`: the values of the extra columns, in their order (CSV fields,
    // quoted here where they need it); fewer leave the rest empty.
    void rowIs(SampleRow const& row, std::vector<std::string> const& extra = {});
    // A command that draws its own --plot panels: the layout once, before
    // the first row, then one plot row per sample (rowIs then draws
    // nothing). No-ops without --plot.
    void plotPanelsIs(std::vector<PlotPanel> panels);
    void plotValuesIs(double timeS, std::vector<std::optional<double>> const& values);

    U64 samples() const { return samples_; }
    ErrorSeries const& errors() const { return errors_; }
    ErrorSeries const& masterErrors() const { return masterErrors_; }
    ErrorSeries const& utcErrors() const { return utcErrors_; }
    ModelState const& lastModel() const { return lastModel_; }
    // The summary's common start: samples, skew_ppm, err_median_ns,
    // err_p99_ns, err_max_ns.
    SummaryLine summaryStart() const;

    // Whether the per-sample rows go to standard output (--csv -); the
    // summary then goes to standard error.
    bool csvToStdout() const { return csv_ && csv_->isStdout(); }

    // Ends the run: the progress line, `summary` on standard output (on
    // standard error with --csv -; none when empty), the CSV file, the plot.
    // Each output is tried even when another failed; then RunError names
    // every one that failed (exit 1: a result that did not reach its place
    // is never reported as success). Otherwise returns the exit status: 0,
    // or 128 + N when signal N cut the run short (see Signals.h).
    int finish(std::string const& summary);

private:
    std::string command_;
    Library library_;
    Progress progress_;
    std::function<bool(Kel::LogRecord const&)> logFilter_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<OutputFile> csv_;
    std::unique_ptr<OutputFile> plot_;
    std::size_t extraColumns_ = 0;
    std::unique_ptr<PlotData> plotData_;
    std::optional<PlotFormat> plotFormat_;

    U64 samples_ = 0;
    ErrorSeries errors_;
    ErrorSeries masterErrors_;
    ErrorSeries utcErrors_;
    ModelState lastModel_;
    std::optional<S64> lastError_;
};

} // namespace HorvaneTool
