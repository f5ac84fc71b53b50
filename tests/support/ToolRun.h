// The one way the tests run the built horvane tool, as a user runs it: its
// standard input a pipe holding `input`, its standard output and error
// pipes read as they grow (or standard output on a file the test names,
// such as /dev/full), a callback while it runs, and a bounded wait. A run
// still going at its time limit is killed and fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace HorvaneTest {

struct RunOptions;

struct ToolRun {
    int status = -1; // exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
    long maxRssKiB = 0; // the run's peak resident set
};

// What the callback sees while the tool runs: its pid and what it has
// written so far.
class RunningTool {
public:
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits (at most `limit`) until standard output, or error, holds `text`;
    // false when the time runs out first.
    bool waitForOut(std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForErr(std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    friend ToolRun runTool(std::vector<std::string> const& args, RunOptions const& options);
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::string out_, err_;
};

// How to run it, set in a chain: RunOptions().withEnv({...}).withInput(text).
struct RunOptions {
    std::vector<std::string> env; // "NAME=VALUE", added or replacing
    std::string input;            // standard input, under the 64 KiB a pipe holds
    std::string stdoutPath;       // when given, standard output goes here and is not read back
    std::function<void(RunningTool const&)> whileRunning;
    std::chrono::seconds limit{60};

    RunOptions& withEnv(std::vector<std::string> entries)
    {
        env = std::move(entries);
        return *this;
    }
    RunOptions& withInput(std::string text)
    {
        input = std::move(text);
        return *this;
    }
    RunOptions& withStdout(std::string path)
    {
        stdoutPath = std::move(path);
        return *this;
    }
    RunOptions& withWhileRunning(std::function<void(RunningTool const&)> callback)
    {
        whileRunning = std::move(callback);
        return *this;
    }
};

// Runs the built tool (the path the build gives) with `args`.
ToolRun runTool(std::vector<std::string> const& args, RunOptions const& options = {});

} // namespace HorvaneTest
