// The tool's error types, one a kind of exit status. The lowest layer of the
// tool: every folder may include it, it includes nothing of the tool.
#pragma once

#include <stdexcept>

namespace HorvaneTool {

// Bad input (an option, a value, a file's contents): the tool prints the
// message and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure while running, not caused by the input (a write that failed,
// gnuplot that failed): exit 1.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace HorvaneTool
