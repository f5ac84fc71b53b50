/*
 * Parses the command line and, unless parsing already ended the command, throws a UsageError
 * without loading a library or building a state machine.
 */
#include "Inspect.h"

namespace HorvaneTool {

int inspectMain(CommandArgs args)
{
    OptionParser parser("inspect",
                        "Will show the state machine's attributes and their values through the module record's\n"
                        "generic interface. Not available yet.");
    if (!parser.parseCommand(args, 0))
        return 0;
    throw UsageError("not available yet: it needs the module record's generic interface (the attribute table)");
}

} // namespace HorvaneTool
