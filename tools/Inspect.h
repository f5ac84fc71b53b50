// `horvane inspect`: will list the state machine's attributes and values
// through the module record's generic interface. Until that interface is
// built, the subcommand says so and exits with 2.
#pragma once

#include "Options.h"

namespace HorvaneTool {

int inspectMain(CommandArgs args);

} // namespace HorvaneTool
