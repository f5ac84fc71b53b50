// Ctrl-C and SIGTERM end a run early but cleanly: the handler only sets a
// flag, the run loops test it, and the tool still prints its summary and
// writes its files. A second signal ends the process at once.
#pragma once

namespace HorvaneTool {

// Installs the handlers (without SA_RESTART, so a sleep returns early) and
// ignores SIGPIPE, so that a reader that went away gives a write error.
void stopOnSignals();
bool stopRequested();
// The signal that asked to stop, 0 if none.
int stopSignal();

} // namespace HorvaneTool
