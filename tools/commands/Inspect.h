// `horvane inspect`: runs a short simulation, then shows every attribute of
// the state machine by name, id and type, and the entries of its two
// recent-skew queues, all read through the module record that the library
// registered when it was loaded (not through the class's header): what an
// operator uses to see the model's state.
#pragma once

#include "run/Options.h"

#include <Kel/PtrInterface.h>

#include <cstdio>

namespace HorvaneTool {

int inspectMain(CommandArgs args);

// Prints the attributes and queues of `object` through its type's module
// record. False when the object's type has no registered module.
bool printInspection(Kel::PtrInterface& object, std::FILE* out);

} // namespace HorvaneTool
