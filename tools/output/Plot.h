// Draws a run's prediction error (ns) and the model's skew (ppm) over time,
// or the panels a command lays out itself (PlotPanel), with gnuplot, run as a child process: no shell, its script on
// standard input, the data in an unlinked temporary file that the child reads as /dev/fd/3, and its output (standard
// output) read back through a pipe and written by the tool, which checks every write: gnuplot exits 0 even when its own
// writes fail. No text from the command line reaches the script.
#pragma once

#include "os/Owned.h"

#include <Kel/Types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace HorvaneTool {

enum class PlotFormat { svg, png };

// The format named by the file's extension (".svg", ".png"); UsageError otherwise.
PlotFormat plotFormat(std::string const& path);
// UsageError, with the command that installs it, when no gnuplot is on PATH.
void requireGnuplot();

// One panel of a command's own plot: its y label and its curves, each a
// value of the rows (0 for the first after the time) with its title; a
// curve `steps` is drawn as a staircase (a state over time). A value that
// is not known breaks its curve: an outage is a gap, never a line across.
struct PlotCurve {
    std::size_t value = 0;
    std::string title;
    bool steps = false;
};
struct PlotPanel {
    std::string ylabel;
    std::vector<PlotCurve> curves;
    std::string yrange; // gnuplot's "[min:max]"; empty: automatic
};

// The points of a plot, one line per sample, written as the run goes.
class PlotData {
public:
    // Makes the temporary file in $TMPDIR (else /tmp); RunError when it cannot.
    PlotData();

    void rowIs(double timeS, std::optional<Kel::S64> errorNs, std::optional<Kel::S64> masterErrorNs, double skewPpm);
    // A command's own panels, in place of the prediction error and skew;
    // its rows then come through valuesIs, every value known or not.
    void panelsIs(std::vector<PlotPanel> panels) { panels_ = std::move(panels); }
    bool hasPanels() const { return !panels_.empty(); }
    void valuesIs(double timeS, std::vector<std::optional<double>> const& values);
    Kel::U64 rows() const { return rows_; }

private:
    friend void drawPlot(PlotData&, PlotFormat, std::string const&, std::FILE*);
    std::vector<PlotPanel> panels_;
    std::string folder_;
    UniqueFile file_;
    Kel::U64 rows_ = 0;
    // Which values of valuesIs were ever known, and the span of the rows'
    // times (s): every panel shares the run's time axis, and a panel whose
    // values were never known is drawn empty over it, not refused.
    std::vector<bool> seen_;
    double firstTimeS_ = 0;
    double lastTimeS_ = 0;
    int writeError_ = 0; // errno of the first failed write
    bool hasError_ = false;
    bool hasMasterError_ = false;
};

// Runs gnuplot over `data` and writes the picture to `out`; `title` is the
// tool's own text. Throws RunError when the data could not be kept whole
// (a full $TMPDIR), gnuplot fails or writes nothing, or a write to `out`
// fails. gnuplot runs in its own process group, so that a Ctrl-C meant for
// the tool does not kill it half way through the picture.
void drawPlot(PlotData& data, PlotFormat format, std::string const& title, std::FILE* out);

} // namespace HorvaneTool
