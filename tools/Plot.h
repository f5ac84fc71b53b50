// Draws a run's prediction error (ns) and the model's skew (ppm) over time
// with gnuplot, run as a child process: no shell, its script on standard
// input, the data in an unlinked temporary file that the child reads as
// /dev/fd/3, and its output (standard output) going straight into the file
// the tool opened. No text from the command line reaches the script.
#pragma once

#include <Kel/Types.h>

#include <cstdio>
#include <optional>
#include <string>

namespace HorvaneTool {

enum class PlotFormat { svg, png };

// The format named by the file's extension (".svg", ".png"); UsageError otherwise.
PlotFormat plotFormat(std::string const& path);
// UsageError, with the command that installs it, when no gnuplot is on PATH.
void requireGnuplot();

// The points of a plot, one line per sample, written as the run goes.
class PlotData {
public:
    PlotData();
    ~PlotData();
    PlotData(PlotData const&) = delete;
    PlotData& operator=(PlotData const&) = delete;

    void rowIs(double timeS, std::optional<Kel::S64> errorNs, std::optional<Kel::S64> masterErrorNs, double skewPpm);
    Kel::U64 rows() const { return rows_; }

private:
    friend void drawPlot(PlotData&, PlotFormat, std::string const&, int);
    std::FILE* file_ = nullptr;
    Kel::U64 rows_ = 0;
    bool hasError_ = false;
    bool hasMasterError_ = false;
};

// Runs gnuplot over `data` into `outputFd`; `title` is the tool's own text.
// Throws RunError when gnuplot fails.
void drawPlot(PlotData& data, PlotFormat format, std::string const& title, int outputFd);

} // namespace HorvaneTool
