/*
 * Collects a run's samples as text rows in a temporary file and, once the run is over, has a
 * gnuplot child draw them. PlotData::rowIs appends the rows and notes which error series occur;
 * drawPlot flushes them, has script() build the commands from those notes, forks, and pipes the
 * script to the child. script() picks its curves by column number, so the order in which rowIs
 * prints its columns and the numbers used there must change together.
 */
#include "Plot.h"

#include "Options.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace HorvaneTool {
namespace {

// At most this many points per curve: the SVG stays small and quick.
constexpr Kel::U64 kMaxPoints = 2000;

bool endsWith(std::string const& s, char const* suffix)
{
    std::size_t const n = std::strlen(suffix);
    // The strict comparison refuses a bare suffix: ".svg" has 4 characters, which is not more than
    // 4, so a path needs something before its extension.
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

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
    // On Linux, opening /dev/fd/3 opens the file afresh at offset 0, so each curve starts at the
    // first row even though writing left the shared offset at the end.
    std::string const data = "'/dev/fd/3' every " + std::to_string(every) + " using ";
    // With errors there are two panels, errors above skew, and the title belongs to the multiplot.
    // Without them the skew plot stands alone and takes the title itself.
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

// Writes all of `text`; false when the reader has gone (EPIPE).
bool writeAll(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 also ends the loop, since retrying might never advance.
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
    int const sources[3] = {stdinFd, stdoutFd, dataFd};
    int const targets[3] = {0, 1, 3};
    int high[3];
    for (int i = 0; i < 3; ++i) {
        // The floor of 10 lies above each target, so no dup2 below has equal source and target.
        // Such a call would leave close-on-exec set; a real copy clears it, so 0, 1 and 3 survive
        // the exec while the high copies close.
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
    _exit(127);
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
    // The bound is inclusive so that an empty last entry counts: "/usr/bin:" has size 9, and the
    // pass with start 9 yields an empty entry, which means the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        if (access((dir + "/gnuplot").c_str(), X_OK) == 0)
            return;
        start = end + 1;
    }
    throw UsageError("--plot needs gnuplot, which is not on PATH; install it with: apt-get install gnuplot-nox");
}

PlotData::PlotData()
{
    char const* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/horvane-plot-XXXXXX";
    int const fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw RunError("--plot: cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " +
                       std::strerror(errno));
    // Unlinked at once: nothing is left behind, however the tool ends.
    unlink(name.c_str());
    file_ = fdopen(fd, "w+");
    if (!file_) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close(fd);
        throw RunError("--plot: cannot use the temporary file");
    }
}

PlotData::~PlotData()
{
    if (file_)
        std::fclose(file_);
}

void PlotData::rowIs(double timeS, std::optional<Kel::S64> errorNs, std::optional<Kel::S64> masterErrorNs,
                     double skewPpm)
{
    // The '?' keeps each row at four columns and is the missing-value mark that the script
    // declares.
    std::string const e = errorNs ? std::to_string(*errorNs) : "?";
    std::string const m = masterErrorNs ? std::to_string(*masterErrorNs) : "?";
    std::fprintf(file_, "%.6f %s %s %.6f\n", timeS, e.c_str(), m.c_str(), skewPpm);
    hasError_ = hasError_ || errorNs;
    hasMasterError_ = hasMasterError_ || masterErrorNs;
    ++rows_;
}

void drawPlot(PlotData& data, PlotFormat format, std::string const& title, int outputFd)
{
    // The child reads the file itself, so rows still in the stdio buffer would be absent from the
    // plot.
    if (std::fflush(data.file_) != 0)
        throw RunError("--plot: cannot write the temporary file");
    // Rounds up so that the cap holds: 2001 rows give every = 2 and 1001 points, where rounding
    // down would give 1 and draw all 2001.
    Kel::U64 const every = data.rows_ > kMaxPoints ? (data.rows_ + kMaxPoints - 1) / kMaxPoints : 1;
    std::string const text = script(format, title, every, data.hasError_, data.hasMasterError_);

    int pipeFds[2];
    // Close-on-exec matters for the write end: if gnuplot inherited it, its standard input would
    // never reach end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw RunError(std::string("--plot: pipe: ") + std::strerror(errno));
    pid_t const pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw RunError(std::string("--plot: fork: ") + std::strerror(errno));
    }
    if (pid == 0)
        execGnuplot(pipeFds[0], outputFd, fileno(data.file_));
    // With the parent's read end closed, a child that dies early makes the write fail instead of
    // block.
    close(pipeFds[0]);
    bool const written = writeAll(pipeFds[1], text);
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw RunError(std::string("--plot: waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !written) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            throw RunError("--plot: gnuplot could not be started");
        throw RunError("--plot: gnuplot failed");
    }
}

} // namespace HorvaneTool
