#include "output/Plot.h"

#include "errors/Errors.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace HorvaneTool {
namespace {

// At most this many points per curve: the SVG stays small and quick.
constexpr Kel::U64 kMaxPoints = 2000;

// The comparison of lengths is strict, so a bare ".svg" with no name before it does not match.
// Case matters too.
bool endsWith(std::string const& s, char const* suffix)
{
    std::size_t const n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// gnuplot's autoscale ends an axis at the extreme values, so that a value
// at either end is drawn on the frame and cannot be seen (a mode held the
// whole run, a constant error): every autoscaled y range gets a margin.
constexpr char kYMargins[] = "set offsets graph 0, graph 0, graph 0.08, graph 0.08\n";

std::string script(PlotFormat format, std::string const& title, Kel::U64 every, bool hasError, bool hasMasterError)
{
    std::string s;
    if (format == PlotFormat::svg)
        s += "set terminal svg size 900,600 font 'sans,12' background rgb 'white'\n";
    else
        s += "set terminal pngcairo size 900,600 font 'sans,10'\n";
    s += "set datafile missing '?'\n"
         "set grid\n"
         "set key top right\n"
         "set xlabel 'time (s)'\n";
    s += kYMargins;
    std::string const data = "'/dev/fd/3' every " + std::to_string(every) + " using ";
    if (hasError) {
        s += "set multiplot layout 2,1 title '" + title + "'\n";
        s += "set ylabel 'prediction error (ns)'\n";
        s += "plot " + data + "1:2 with lines lw 1 title 'system time'";
        if (hasMasterError)
            s += ", " + data + "1:3 with lines lw 1 title 'master time'";
        s += "\n";
    } else {
        s += "set title '" + title + "'\n";
    }
    s += "set ylabel 'skew (ppm)'\n";
    s += "plot " + data + "1:4 with lines lw 1 title 'model skew'\n";
    if (hasError)
        s += "unset multiplot\n";
    return s;
}

// The run's time axis with 1 % to spare at each end, so that the first and
// last rows are not drawn on the frame either.
std::string xRange(double t0, double t1)
{
    double const pad = (t1 > t0 ? t1 - t0 : 1.0) * 0.01;
    return "set xrange [" + std::to_string(t0 - pad) + ":" + std::to_string(std::max(t1, t0) + pad) + "]\n";
}

// The script of a command's own panels, one above the other, on the run's
// time axis [t0:t1]; `seen[i]`: value i was known on some row.
std::string panelScript(PlotFormat format, std::string const& title, Kel::U64 every,
                        std::vector<PlotPanel> const& panels, std::vector<bool> const& seen, double t0, double t1)
{
    std::string const height = std::to_string(250 * panels.size() + 100);
    std::string s = format == PlotFormat::svg
                        ? "set terminal svg size 900," + height + " font 'sans,12' background rgb 'white'\n"
                        : "set terminal pngcairo size 900," + height + " font 'sans,10'\n";
    // Titles and labels are plain text: no '_' read as a subscript.
    s += "set termoption noenhanced\n"
         "set datafile missing '?'\n"
         "set grid\n"
         "set key top right\n"
         "set xlabel 'time (s)'\n" +
         std::string(kYMargins) + xRange(t0, t1) + "set multiplot layout " + std::to_string(panels.size()) +
         ",1 title '" + title + "'\n";
    std::string const data = "'/dev/fd/3' every " + std::to_string(every) + " using 1:";
    for (PlotPanel const& panel : panels) {
        auto const known = [&seen](PlotCurve const& c) { return c.value < seen.size() && seen[c.value]; };
        bool const any = std::any_of(panel.curves.begin(), panel.curves.end(), known);
        s += "set ylabel '" + panel.ylabel + "'\n";
        s += !panel.yrange.empty() ? "set yrange " + panel.yrange + "\n"
             : any                 ? "set autoscale y\n"
                                   : "set yrange [-1:1]\n";
        s += "plot ";
        for (std::size_t i = 0; i < panel.curves.size(); ++i) {
            PlotCurve const& c = panel.curves[i];
            std::string const style = c.steps ? " with steps lw 1" : " with lines lw 1";
            // A curve never known: its title says so over an empty panel.
            if (i)
                s += ", ";
            if (known(c))
                s.append(data).append(std::to_string(c.value + 2)).append(style).append(" title '").append(c.title);
            else
                s.append("NaN").append(style).append(" title '").append(c.title).append(" (none)");
            s += "'";
        }
        s += "\n";
    }
    return s + "unset multiplot\n";
}

// Writes all of `text`; false when the reader has gone (EPIPE).
bool writeAll(int fd, std::string const& text)
{
    // write may take only part of the text, so the loop goes on from the first byte not yet
    // accepted.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// In the child: put each source on its target descriptor. They go through
// high numbers first, so that no target overwrites a source still needed.
[[noreturn]] void execGnuplot(int stdinFd, int stdoutFd, int dataFd)
{
    // Its own process group: the terminal's Ctrl-C goes to the tool alone.
    // SIGPIPE back to its default, which the tool ignores for itself.
    setpgid(0, 0);
    std::signal(SIGPIPE, SIG_DFL);
    int const sources[3] = {stdinFd, stdoutFd, dataFd};
    int const targets[3] = {0, 1, 3};
    int high[3];
    for (int i = 0; i < 3; ++i) {
        // Takes the lowest free descriptor from 10 up, clear of targets 0, 1 and 3. It also
        // matters when a source already is its target: dup2(3, 3) would leave close-on-exec set
        // and the data would vanish at exec. The high copies close themselves at exec, while the
        // dup2 results stay open.
        high[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
        if (high[i] < 0)
            _exit(127);
    }
    for (int i = 0; i < 3; ++i)
        if (dup2(high[i], targets[i]) < 0)
            _exit(127);
    char arg0[] = "gnuplot";
    char* const argv[] = {arg0, nullptr};
    execvp("gnuplot", argv);
    // drawPlot() reads status 127 as a gnuplot that could not be started. _exit skips the stdio
    // cleanup, which could otherwise write out buffered data inherited from the parent a second
    // time.
    _exit(127);
}

// Copies what gnuplot writes to `out` until it closes its end; the number
// of bytes. Throws RunError when a write to `out` fails.
Kel::U64 copyAll(int fromFd, std::FILE* out)
{
    Kel::U64 total = 0;
    char buf[65536];
    for (;;) {
        ssize_t const n = read(fromFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw RunError(std::string("--plot: reading gnuplot's output: ") + std::strerror(errno));
        // End of file comes only once every write end of the pipe is closed, the parent's own
        // included, which is why drawPlot() closes its copy first.
        if (n == 0)
            return total;
        std::size_t const size = static_cast<std::size_t>(n);
        // The bytes may still sit in the buffer of `out` afterwards, so a failure can also show up
        // later, when the caller flushes it.
        if (std::fwrite(buf, 1, size, out) != size)
            throw RunError(std::string("--plot: writing the picture failed: ") + std::strerror(errno));
        total += size;
    }
}

} // namespace

PlotFormat plotFormat(std::string const& path)
{
    if (endsWith(path, ".svg"))
        return PlotFormat::svg;
    if (endsWith(path, ".png"))
        return PlotFormat::png;
    throw UsageError("--plot: '" + path + "' must end in .svg or .png");
}

void requireGnuplot()
{
    char const* path = std::getenv("PATH");
    std::string const dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry is looked at too: for "/bin:" the second
    // round starts at 5, the length, and tries "./gnuplot". The loop ends because start then
    // becomes the length plus one.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty entry is the working directory.
        std::string candidate = end == start ? std::string(".") : dirs.substr(start, end - start);
        candidate.append("/gnuplot");
        if (access(candidate.c_str(), X_OK) == 0)
            return;
        start = end + 1;
    }
    throw UsageError("--plot needs gnuplot, which is not on PATH; install it with: apt-get install gnuplot-nox");
}

PlotData::PlotData()
{
    char const* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    folder_ = tmp && *tmp ? tmp : "/tmp";
    std::string name = folder_;
    name.append("/horvane-plot-XXXXXX");
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        throw RunError("--plot: cannot make a temporary file in " + folder_ + ": " + std::strerror(errno));
    // Unlinked at once: nothing is left behind, however the tool ends.
    unlink(name.c_str());
    file_.reset(fdopen(fd.get(), "w+"));
    if (!file_)
        throw RunError("--plot: cannot use the temporary file");
    // The stream owns the descriptor from here on. Releasing it only after fdopen succeeded means
    // it is closed exactly once on either path.
    fd.release();
}

// Writes all four columns even when a value is absent, so the later ones keep their place: time
// 1.5, error 200, no master error and skew 0.25 give "1.500000 200 ? 0.250000".
void PlotData::rowIs(double timeS, std::optional<Kel::S64> errorNs, std::optional<Kel::S64> masterErrorNs,
                     double skewPpm)
{
    std::string const e = errorNs ? std::to_string(*errorNs) : "?";
    std::string const m = masterErrorNs ? std::to_string(*masterErrorNs) : "?";
    if (std::fprintf(file_.get(), "%.6f %s %s %.6f\n", timeS, e.c_str(), m.c_str(), skewPpm) < 0 && writeError_ == 0)
        writeError_ = errno;
    // Presence counts, not the value: an error of 0 still turns its curve on, and one row that has
    // it is enough.
    hasError_ = hasError_ || errorNs;
    hasMasterError_ = hasMasterError_ || masterErrorNs;
    ++rows_;
}

void PlotData::valuesIs(double timeS, std::vector<std::optional<double>> const& values)
{
    if (rows_ == 0)
        firstTimeS_ = timeS;
    lastTimeS_ = timeS;
    seen_.resize(std::max(seen_.size(), values.size()));
    std::string line = std::to_string(timeS);
    for (std::size_t i = 0; i < values.size(); ++i) {
        line += ' ';
        // NaN, not the missing marker: gnuplot draws a line across a
        // missing value, and breaks it at an undefined one.
        line += values[i] ? std::to_string(*values[i]) : std::string("NaN");
        seen_[i] = seen_[i] || values[i].has_value();
    }
    line += '\n';
    if (std::fputs(line.c_str(), file_.get()) < 0 && writeError_ == 0)
        writeError_ = errno;
    ++rows_;
}

void drawPlot(PlotData& data, PlotFormat format, std::string const& title, std::FILE* out)
{
    int error = data.writeError_;
    if (error == 0 && std::fflush(data.file_.get()) != 0)
        error = errno;
    if (error == 0 && std::ferror(data.file_.get()))
        error = EIO;
    if (error != 0)
        throw RunError("--plot: cannot keep the data in a temporary file in " + data.folder_ + ": " +
                       std::strerror(error));
    Kel::U64 const every = data.rows_ > kMaxPoints ? (data.rows_ + kMaxPoints - 1) / kMaxPoints : 1;
    std::string const text = data.hasPanels() ? panelScript(format, title, every, data.panels_, data.seen_,
                                                            data.firstTimeS_, data.lastTimeS_)
                                              : script(format, title, every, data.hasError_, data.hasMasterError_);

    int scriptFds[2];
    if (pipe2(scriptFds, O_CLOEXEC) != 0)
        throw RunError(std::string("--plot: pipe: ") + std::strerror(errno));
    UniqueFd scriptRead(scriptFds[0]);
    UniqueFd scriptWrite(scriptFds[1]);
    int outputFds[2];
    if (pipe2(outputFds, O_CLOEXEC) != 0)
        throw RunError(std::string("--plot: pipe: ") + std::strerror(errno));
    UniqueFd outputRead(outputFds[0]);
    UniqueFd outputWrite(outputFds[1]);
    pid_t const pid = fork();
    if (pid < 0)
        throw RunError(std::string("--plot: fork: ") + std::strerror(errno));
    if (pid == 0)
        execGnuplot(scriptRead.get(), outputWrite.get(), fileno(data.file_.get()));
    scriptRead.reset();
    outputWrite.reset();
    // The script is a few hundred bytes: it fits the pipe, so writing it
    // all before reading the picture cannot block.
    bool const written = writeAll(scriptWrite.get(), text);
    scriptWrite.reset();
    Kel::U64 bytes = 0;
    std::string copyError;
    try {
        bytes = copyAll(outputRead.get(), out);
    } catch (RunError const& e) {
        copyError = e.what();
    }
    outputRead.reset(); // gnuplot gets EPIPE if it is still writing
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw RunError(std::string("--plot: waitpid: ") + std::strerror(errno));
    }
    if (!copyError.empty())
        throw RunError(copyError);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !written) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            throw RunError("--plot: gnuplot could not be started");
        throw RunError("--plot: gnuplot failed");
    }
    if (bytes == 0)
        throw RunError("--plot: gnuplot wrote no picture");
}

} // namespace HorvaneTool
