// What every subcommand's run shares: the options --trace, --csv, --plot
// and --library, the loaded library and the host over it, the statistics
// of the samples, the per-sample files and the progress line.
#pragma once

#include "Host.h"
#include "Library.h"
#include "Options.h"
#include "Plot.h"
#include "Progress.h"
#include "Stats.h"
#include "Values.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HorvaneTool {

struct CommonOptions {
    std::string trace;   // levels of the trace handle "Horvane", e.g. "1-3,8"
    std::string csvPath; // one row per sample
    std::string plotPath;
    std::string libraryPath;
};

void addCommonOptions(OptionParser& parser, CommonOptions& options);

// The error statistics keep every error exactly (8 bytes per query and
// series), so a run has at most this many samples.
inline constexpr double kMaxSamples = 5e6;
// UsageError when --duration times --rate exceeds kMaxSamples.
void requireSampleCount(double durationS, double rateHz);

// The header line of the --csv file.
extern char const kSampleCsvHeader[];

class Run {
public:
    // Applies the trace levels, opens the output files (so that a bad path
    // fails before the run), loads the library and makes the host. Throws
    // UsageError. `progressPeriodS` as for Progress. `extraColumns` follow
    // the sample columns of the --csv file, one value each per row.
    Run(std::string command, CommonOptions const& options, double progressPeriodS,
        std::vector<std::string> extraColumns = {});
    ~Run();
    Run(Run const&) = delete;
    Run& operator=(Run const&) = delete;

    Host& host() { return *host_; }
    Library const& library() const { return library_; }

    // `extra`: the values of the extra columns, in their order (CSV fields,
    // quoted here where they need it); fewer leave the rest empty.
    void rowIs(SampleRow const& row, std::vector<std::string> const& extra = {});

    U64 samples() const { return samples_; }
    ErrorSeries const& errors() const { return errors_; }
    ErrorSeries const& masterErrors() const { return masterErrors_; }
    ErrorSeries const& utcErrors() const { return utcErrors_; }
    ModelState const& lastModel() const { return lastModel_; }
    // The summary's common start: samples, skew_ppm, err_median_ns,
    // err_p99_ns, err_max_ns.
    SummaryLine summaryStart() const;

    // Ends the run: the progress line, `summary` on standard output (none
    // when empty), the CSV file, the plot. Returns the exit status: 0, or
    // 128 + the signal when one stopped the run. Throws RunError.
    int finish(std::string const& summary);

private:
    std::string command_;
    Library library_;
    Progress progress_;
    std::unique_ptr<Host> host_;
    // A descriptor of the run's own, closed with it.
    struct OwnedFd {
        int fd = -1;
        OwnedFd() = default;
        OwnedFd(OwnedFd const&) = delete;
        OwnedFd& operator=(OwnedFd const&) = delete;
        ~OwnedFd();
    };
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> csv_;
    std::string csvPath_;
    std::size_t extraColumns_ = 0;
    std::unique_ptr<PlotData> plotData_;
    std::optional<PlotFormat> plotFormat_;
    OwnedFd plotFd_;

    U64 samples_ = 0;
    ErrorSeries errors_;
    ErrorSeries masterErrors_;
    ErrorSeries utcErrors_;
    ModelState lastModel_;
    std::optional<S64> lastError_;
};

} // namespace HorvaneTool
