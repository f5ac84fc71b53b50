// horvane: the host program that loads libHorvane.so the way a PTP agent
// does and drives its state machine: live against this machine's clocks,
// against a simulated clock pair, or from a recorded file.
#include "commands/Inspect.h"
#include "commands/Live.h"
#include "commands/Now.h"
#include "commands/Ptp4l.h"
#include "commands/Replay.h"
#include "commands/Simulate.h"
#include "errors/Errors.h"
#include "host/Library.h"
#include "run/Options.h"
#include "run/Signals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

using HorvaneTool::CommandArgs;

struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(CommandArgs);
};

// A new subcommand is one row here and a <Name>.h/.cpp pair beside it.
constexpr Command kCommands[] = {
    {"live", "the model against this machine's clocks, in real time (what `horvane` alone runs, 10 s)",
     HorvaneTool::liveMain},
    {"simulate", "a simulated clock pair (and PTP master), with drift, noise, steps and resets",
     HorvaneTool::simulateMain},
    {"replay", "replay a CSV of samples, data sets and queries; print each query's result", HorvaneTool::replayMain},
    {"inspect", "show the state machine's attributes and queues through its module record", HorvaneTool::inspectMain},
    {"ptp4l", "beside a running ptp4l: its current data set and time properties fed to the state machine",
     HorvaneTool::ptp4lMain},
    {"now", "the PTP time and UTC interval from the clock segment that `ptp4l --publish` keeps", HorvaneTool::nowMain},
};

// The command named `name`; UsageError listing the commands otherwise.
Command const& findCommand(std::string_view name)
{
    std::string names;
    for (Command const& c : kCommands) {
        if (c.name == name)
            return c;
        names.append(names.empty() ? "" : ", ").append(c.name);
    }
    throw HorvaneTool::UsageError(std::string("unknown command '").append(name) + "' (commands: " + names + ")");
}

// The version in a library file's real name ("libHorvane.so.0.1.0" gives
// "0.1.0"), the way the installed SONAME links point to it.
std::string libraryVersion(std::string const& path)
{
    char real[PATH_MAX];
    std::string const name = realpath(path.c_str(), real) ? std::string(real) : path;
    std::size_t const so = name.rfind(".so.");
    return so == std::string::npos || name.find('/', so) != std::string::npos ? std::string("(unversioned file)")
                                                                              : name.substr(so + 4);
}

// "horvane VERSION", then the library that would be loaded: its version and
// path ($HORVANE_LIBRARY, else beside the tool). Exit 2 when none loads.
int printVersion()
{
    std::printf("horvane %s\n", HORVANE_VERSION);
    HorvaneTool::Library const library = HorvaneTool::Library::load("");
    std::printf("libHorvane %s (%s)\n", libraryVersion(library.path()).c_str(), library.path().c_str());
    return 0;
}

// A command's last word on standard output: whatever it printed must have
// reached it. A failed write turns success (or a stop by a signal) into 1.
int flushStandardOutput(Command const* command, int status)
{
    errno = 0;
    bool const failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed || status == 1 || status == 2)
        return status;
    std::string const who = command ? std::string("horvane ").append(command->name) : std::string("horvane");
    std::fprintf(stderr, "%s: writing to standard output failed: %s\n", who.c_str(),
                 std::strerror(errno ? errno : EIO));
    return 1;
}

void printUsage()
{
    std::printf("usage: horvane [COMMAND] [OPTIONS]\n\n"
                "Loads libHorvane.so as a PTP agent does and drives its state machine.\n\ncommands:\n");
    for (Command const& c : kCommands)
        std::printf("  %-10s %.*s\n", c.name.data(), static_cast<int>(c.summary.size()), c.summary.data());
    std::printf("\nWithout a command (or with options only) horvane runs live.\n"
                "'horvane COMMAND --help' describes a command's options.\n"
                "'horvane --version' (or -V) prints the tool's version and the library's.\n"
                "Exit status: 0 done, 1 failed while running, 2 bad input, 128+N stopped by signal N.\n");
}

// Prints "horvane[ COMMAND]: message", and for bad input where to read more.
void printError(Command const* command, char const* message, bool usage)
{
    std::string const who = command ? std::string("horvane ").append(command->name) : std::string("horvane");
    std::fprintf(stderr, "%s: %s\n", who.c_str(), message);
    if (usage)
        std::fprintf(stderr, "(see '%s --help')\n", who.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    HorvaneTool::stopOnSignals();
    CommandArgs args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    Command const* command = nullptr;
    int status = 0;
    try {
        std::string_view const first = args.empty() ? std::string_view() : std::string_view(args[0]);
        if (first == "--version" || first == "-V") {
            status = printVersion();
        } else if (first == "--help" || first == "-h" || first == "help") {
            if (args.size() < 2) {
                printUsage();
            } else {
                command = &findCommand(args[1]);
                char const* const help[] = {"--help"};
                status = command->run(CommandArgs(help));
            }
        } else {
            // No arguments, or options alone: the default command, live.
            if (first.empty() || first.starts_with("-")) {
                command = &kCommands[0];
            } else {
                command = &findCommand(first);
                args = args.subspan(1);
            }
            status = command->run(args);
        }
    } catch (HorvaneTool::UsageError const& e) {
        printError(command, e.what(), true);
        status = 2;
    } catch (std::exception const& e) {
        printError(command, e.what(), false);
        status = 1;
    }
    return flushStandardOutput(command, status);
}
