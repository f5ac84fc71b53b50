/*
 * Takes a command's samples one by one, passes each to the CSV file, the plot data, the error
 * statistics and the progress line, and ends with a summary and an exit status. The constructor
 * does what can be refused up front: trace levels, library, output paths. rowIs() then feeds the
 * outputs, summaryStart() reads the totals, and finish() commits the files, so a run that does not
 * reach it commits none. Log records arrive through the host's callback and share standard error
 * with the progress line.
 */
#include "run/Run.h"

#include "run/Signals.h"

#include <Kel/Trace.h>

#include <cerrno>
#include <cstring>

namespace HorvaneTool {
namespace {

// A missing value becomes an empty cell, so the columns after it stay in place.
std::string optionalText(std::optional<S64> v) { return v ? std::to_string(*v) : std::string(); }

// A CSV field: quoted, with inner quotes doubled, when it needs it.
std::string csvField(std::string const& s)
{
    // For example, a "b" becomes "a ""b""", while plain text is returned unchanged.
    if (s.find_first_of(",\"\n\r") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + '"';
}

// Options are applied in the order given, so the library is loaded only
// after every option has been checked: the trace levels must be known first.
Library loadAfterTrace(CommonOptions const& options)
{
    if (!options.trace.empty() && !Kel::traceLevelsIs("Horvane", options.trace))
        throw UsageError("--trace: '" + options.trace +
                         "' is not a level list (levels 0 to 15, ranges N-M, 'all' or 'none', e.g. 1-3,8)");
    return Library::load(options.libraryPath);
}

} // namespace

// The twelve names follow the order of the fprintf arguments in Run::rowIs; a column added or
// moved here has to change there too.
char const kSampleCsvHeader[] = "sample,time_s,fpga_ns,system_ns,skew,skew_ppm,real_last_sync_ns,last_sync_ns,"
                                "offset_from_system_ns,error_ns,master_error_ns,utc_error_ns";

// The callbacks keep a reference to options, which has to outlive the parser's parse(). The value
// names matter: FILE and PATH make the parser refuse an empty value, while an empty LEVELS passes
// and loadAfterTrace treats it as not given.
void addCommonOptions(OptionParser& parser, CommonOptions& options, std::string_view plotWhat)
{
    parser.option("--trace", "LEVELS",
                  "switch on trace levels of the handle Horvane, e.g. 1-3,8 (records go to stderr)",
                  [&options](std::string_view v) { options.trace = v; });
    parser.option("--csv", "FILE",
                  "write one row per sample: times, skew, model anchor, prediction error (- for stdout)",
                  [&options](std::string_view v) { options.csvPath = v; });
    parser.option("--plot", "FILE", std::string(plotWhat) + " over time into FILE.svg or FILE.png (needs gnuplot)",
                  [&options](std::string_view v) { options.plotPath = v; });
    parser.option("--library", "PATH",
                  "load the state machine from PATH (default: $HORVANE_LIBRARY, else beside the tool)",
                  [&options](std::string_view v) { options.libraryPath = v; });
}

void requireSampleCount(double durationS, double rateHz)
{
    // A product equal to kMaxSamples is accepted. The message spells the limit out, so it has to
    // follow the constant.
    if (durationS * rateHz > kMaxSamples)
        throw UsageError("--duration times --rate gives more than 5000000 samples");
}

Run::Run(std::string command, CommonOptions const& options, double progressPeriodS,
         std::vector<std::string> const& extraColumns)
    : command_(std::move(command)), library_(loadAfterTrace(options)), progress_(progressPeriodS),
      extraColumns_(extraColumns.size())
{
    // Every path is checked, and its temporary file made, before the run.
    if (!options.plotPath.empty()) {
        // Done before the CSV output is opened, so an unusable plot request ends the run with no
        // output file begun.
        plotFormat_ = plotFormat(options.plotPath);
        requireGnuplot();
    }
    if (!options.csvPath.empty()) {
        csv_ = std::make_unique<OutputFile>("--csv", options.csvPath, true);
        std::string header = kSampleCsvHeader;
        for (std::string const& name : extraColumns)
            header += "," + name;
        csv_->noteWrite(std::fprintf(csv_->stream(), "%s\n", header.c_str()) >= 0);
    }
    if (plotFormat_) {
        plot_ = std::make_unique<OutputFile>("--plot", options.plotPath, false);
        plotData_ = std::make_unique<PlotData>();
    }
    // The callback captures this, so the Run has to stay at its address while the host lives. A
    // filter that returns true has consumed the record and nothing is printed.
    host_ = std::make_unique<Host>(library_, [this](Kel::LogRecord const& r) {
        if (logFilter_ && logFilter_(r))
            return;
        progress_.clearLine();
        std::fprintf(stderr, "log: %s %s: %s", Kel::logSeverityName(r.handle->severity()), r.handle->name().c_str(),
                     r.text.c_str());
        // The library's text carries the difference without its unit.
        if (std::strcmp(r.handle->name().c_str(), "PTP_TIME_DISCREPANCY") == 0)
            std::fputs(" ns", stderr);
        if (r.suppressedBefore)
            std::fprintf(stderr, " (%llu suppressed before)", static_cast<unsigned long long>(r.suppressedBefore));
        std::fputc('\n', stderr);
    });
}

// The host goes first, while the progress line and the log filter its callback uses are still
// alive, in case it logs during its own destruction.
Run::~Run() { host_.reset(); }

void Run::plotPanelsIs(std::vector<PlotPanel> panels)
{
    if (plotData_)
        plotData_->panelsIs(std::move(panels));
}

void Run::plotValuesIs(double timeS, std::vector<std::optional<double>> const& values)
{
    // A plot is fed from one source: from here once panels are set, otherwise from rowIs().
    if (plotData_ && plotData_->hasPanels())
        plotData_->valuesIs(timeS, values);
}

void Run::rowIs(SampleRow const& row, std::vector<std::string> const& extra)
{
    ++samples_;
    lastModel_ = row.model;
    if (row.errorNs)
        lastError_ = row.errorNs;
    // Rows that are not warm still reach the CSV and the plot; only the summary's statistics leave
    // them out.
    if (row.warm) {
        if (row.errorNs)
            errors_.add(*row.errorNs);
        if (row.masterErrorNs)
            masterErrors_.add(*row.masterErrorNs);
        if (row.utcErrorNs)
            utcErrors_.add(*row.utcErrorNs);
    }
    if (csv_) {
        ModelState const& m = row.model;
        int const written =
            std::fprintf(csv_->stream(), "%llu,%.9f,%llu,%llu,%.17g,%.6f,%llu,%llu,%lld,%s,%s,%s",
                         static_cast<unsigned long long>(row.index), row.timeS,
                         static_cast<unsigned long long>(row.fpgaTime), static_cast<unsigned long long>(row.systemTime),
                         m.skew, skewPpm(m.skew), static_cast<unsigned long long>(m.realLastSyncLocalTime),
                         static_cast<unsigned long long>(m.lastSyncLocalTime),
                         static_cast<long long>(m.offsetFromSystemTime), optionalText(row.errorNs).c_str(),
                         optionalText(row.masterErrorNs).c_str(), optionalText(row.utcErrorNs).c_str());
        std::string tail;
        // Each row gets exactly as many extra cells as the header: with three columns and one
        // value "a" the tail is ",a,,", and surplus values are dropped.
        for (std::size_t i = 0; i < extraColumns_; ++i)
            tail += "," + (i < extra.size() ? csvField(extra[i]) : std::string());
        csv_->noteWrite(written >= 0 && std::fprintf(csv_->stream(), "%s\n", tail.c_str()) >= 0);
    }
    if (plotData_ && !plotData_->hasPanels())
        plotData_->rowIs(row.timeS, row.errorNs, row.masterErrorNs, skewPpm(row.model.skew));
    progress_.update(row.timeS, samples_, row.model.skew, lastError_);
}

SummaryLine Run::summaryStart() const
{
    SummaryLine line;
    line.add("samples", samples_).add("skew_ppm", skewPpm(lastModel_.skew), 4).addErrors("err", errors_);
    return line;
}

int Run::finish(std::string const& summary)
{
    progress_.finish();
    // Read once: the status and the "interrupted" line agree.
    int const signo = stopSignal();
    if (signo)
        std::fprintf(stderr, "horvane %s: interrupted by %s; results so far:\n", command_.c_str(),
                     signalName(signo).c_str());
    std::string failures;
    // Lets each later step run although an earlier one failed, so a summary that cannot be written
    // does not cost the CSV. Only RunError is collected; other exceptions leave finish() at once.
    auto const attempt = [&failures](auto&& step) {
        try {
            step();
        } catch (RunError const& e) {
            failures.append(failures.empty() ? "" : "; ").append(e.what());
        }
    };
    if (!summary.empty()) {
        attempt([&] {
            // With the CSV on standard output, the summary moves to standard error so that it does
            // not end up among the rows.
            std::FILE* const to = csvToStdout() ? stderr : stdout;
            // Cleared so that an old errno is not reported. ferror also sees a failure from an
            // earlier write, where errno may still be 0 and EIO stands in.
            errno = 0;
            bool const ok = std::fprintf(to, "%s\n", summary.c_str()) >= 0 && std::fflush(to) == 0;
            if (!ok || std::ferror(to))
                throw RunError(std::string("writing the summary to standard output failed: ") +
                               std::strerror(errno ? errno : EIO));
        });
    }
    if (csv_)
        attempt([&] { csv_->commit(); });
    if (plotData_) {
        attempt([&] {
            // Leaves only this step, with the plot uncommitted; an empty plot is a notice and does
            // not change the exit status.
            if (plotData_->rows() == 0) {
                std::fprintf(stderr, "horvane %s: --plot: no samples to draw; '%s' not written\n", command_.c_str(),
                             plot_->path().c_str());
                return;
            }
            // plotFormat_ has a value whenever plotData_ exists, as the constructor makes the one
            // only with the other. A throw while drawing skips the commit.
            drawPlot(*plotData_, *plotFormat_, std::string("horvane ").append(command_), plot_->stream());
            plot_->commit();
            std::fprintf(stderr, "horvane %s: plot written to %s\n", command_.c_str(), plot_->path().c_str());
        });
    }
    if (!failures.empty())
        throw RunError(failures);
    // The shell's convention for a signal: SIGINT (2) gives 130. Collected failures have thrown
    // before this, so they take precedence over it.
    return signo ? 128 + signo : 0;
}

} // namespace HorvaneTool
