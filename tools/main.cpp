// horvane: the host program that loads libHorvane.so the way a PTP agent
// does and drives its state machine: live against this machine's clocks,
// against a simulated clock pair, or from a recorded file.
#include "AttributeDump.h"
#include "Live.h"
#include "Options.h"
#include "Ptp4l.h"
#include "Replay.h"
#include "Signals.h"
#include "Simulate.h"

#include <cstdio>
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
};

Command const* findCommand(std::string_view name)
{
    for (Command const& c : kCommands)
        if (c.name == name)
            return &c;
    return nullptr;
}

void printUsage()
{
    std::printf("usage: horvane [COMMAND] [OPTIONS]\n\n"
                "Loads libHorvane.so as a PTP agent does and drives its state machine.\n\ncommands:\n");
    for (Command const& c : kCommands)
        std::printf("  %-10s %.*s\n", c.name.data(), static_cast<int>(c.summary.size()), c.summary.data());
    std::printf("\nWithout a command (or with options only) horvane runs live.\n"
                "'horvane COMMAND --help' describes a command's options.\n"
                "Exit status: 0 done, 1 failed while running, 2 bad input, 128+N stopped by signal N.\n");
}

// Prints "horvane[ COMMAND]: message", and for bad input where to read more.
void printError(Command const* command, char const* message, bool usage)
{
    std::string const who = command ? "horvane " + std::string(command->name) : std::string("horvane");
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
    try {
        std::string_view const first = args.empty() ? std::string_view() : std::string_view(args[0]);
        if (first == "--help" || first == "-h" || first == "help") {
            if (args.size() < 2) {
                printUsage();
                return 0;
            }
            Command const* about = findCommand(args[1]);
            if (!about)
                throw HorvaneTool::UsageError("unknown command '" + std::string(args[1]) +
                                              "' (commands: live, simulate, replay, inspect, ptp4l)");
            command = about;
            char const* const help[] = {"--help"};
            return about->run(CommandArgs(help));
        }
        // No arguments, or options alone: the default command, live.
        if (first.empty() || first.starts_with("-")) {
            command = &kCommands[0];
        } else {
            Command const* found = findCommand(first);
            if (!found)
                throw HorvaneTool::UsageError("unknown command '" + std::string(first) +
                                              "' (commands: live, simulate, replay, inspect, ptp4l)");
            command = found;
            args = args.subspan(1);
        }
        return command->run(args);
    } catch (HorvaneTool::UsageError const& e) {
        printError(command, e.what(), true);
        return 2;
    } catch (std::exception const& e) {
        printError(command, e.what(), false);
        return 1;
    }
}
