// Ctrl-C and SIGTERM end a run early but cleanly: the handler only sets a
// flag, the run loops test it, and the tool still prints its summary and
// writes its files. A second signal ends the process at once.
//
// The rule for the exit status: a signal counts when it cut the run short,
// that is when a run loop saw it (stopRequested() returned true) and stopped
// sampling, waiting out the duration, replaying or reading early. Then the
// tool prints "interrupted by SIGNAL; results so far:", the summary of what
// it has, writes its files and exits with 128 + the signal's number. A
// signal that arrives once the run is over (while the summary and files are
// written, or during teardown) cuts nothing short: the results are
// complete, there is no "interrupted" line, and the exit status is that of
// the complete run.
#pragma once

#include <string>

namespace HorvaneTool {

// Installs the handlers (without SA_RESTART, so a sleep or a read returns
// early with EINTR) and ignores SIGPIPE, so that a reader that went away
// gives a write error.
void stopOnSignals();
// Whether a stop signal came; true also marks the run as cut short by it,
// so call it only where the answer stops the run.
bool stopRequested();
// The signal that cut the run short (one that stopRequested() reported),
// 0 if none.
int stopSignal();
// A signal's name as kill(1) and the manual pages spell it ("SIGINT",
// "SIGTERM"); "signal N" for one without a name.
std::string signalName(int signo);

} // namespace HorvaneTool
