// The fixture of the tests that run the built horvane tool as a user does
// (one file a command, and the options and outputs that every command
// shares): a private folder for the test's files, and the runner and
// readers of tests/support/.
#pragma once

#include "TempDir.h"
#include "ToolOutput.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace HorvaneTest {

inline bool haveGnuplot() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

class ToolTest : public ::testing::Test {
protected:
    // The path of `name` in the test's folder; with `content`, written.
    std::string file(std::string const& name, std::string const& content = {}) const
    {
        return tmp_.file(name, content);
    }
    static std::vector<std::string> listing(std::string const& folder) { return TempDir::listing(folder); }
    std::string const& dir() const { return tmp_.path(); }

private:
    TempDir tmp_;
};

} // namespace HorvaneTest
