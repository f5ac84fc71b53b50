// The output files every command of the built tool shares: a bad path, two
// outputs of one file, links, a full file system, and results that cannot
// be written.
#include "ToolTest.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTest;

// A run that fails before it starts touches no output: every path is
// checked, and each output goes to a temporary file beside its target,
// before the first sample.
TEST_F(ToolTest, ABadPathFailsBeforeTheRunAndTouchesNoOtherOutput)
{
    std::string const keepCsv = file("keep.csv", "old csv\n");
    std::string const keepSvg = file("keep.svg", "old svg\n");
    std::string const keepOut = file("keep.out", "old results\n");
    struct Row {
        char const* name;
        std::vector<std::string> args;
        bool plot; // --plot fails without gnuplot for that reason alone
        char const* message;
    };
    Row const rows[] = {
        {"plot path in a missing folder",
         {"simulate", "--duration", "2", "--csv", keepCsv, "--plot", "/nonexistent/x.svg"},
         true,
         "--plot: cannot write '/nonexistent/x.svg'"},
        {"CSV path in a missing folder",
         {"simulate", "--duration", "2", "--plot", keepSvg, "--csv", "/nonexistent/x.csv"},
         true,
         "--csv: cannot write '/nonexistent/x.csv'"},
        {"replay results path in a missing folder",
         {"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", keepCsv, "--out", "/nonexistent/x.out"},
         false,
         "--out: cannot write '/nonexistent/x.out'"},
        {"replay file missing", {"replay", "/nonexistent/in.csv", "--out", keepOut}, false, "cannot read"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.plot && !haveGnuplot())
            continue;
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(keepCsv), "old csv\n");
        EXPECT_EQ(readFile(keepSvg), "old svg\n");
        EXPECT_EQ(readFile(keepOut), "old results\n");
        // No temporary file left behind.
        EXPECT_EQ(listing(dir()), (std::vector<std::string>{"keep.csv", "keep.out", "keep.svg"}));
    }
}

// Two outputs of one command that are one file, under any of its names,
// are refused before the run: exit 2 naming both options, and the old file
// as it was, with nothing beside it. One file: the same path, a hard link,
// a symbolic link (relative, as `ln -s` makes it), a "./" in the path.
TEST_F(ToolTest, TwoOutputsOfOneFileAreRefusedBeforeAnyFileIsTouched)
{
    std::string const old = file("old.svg", "old\n");
    std::string const hard = file("hard.svg");
    std::string const sym = file("sym.svg");
    ASSERT_EQ(link(old.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink("old.svg", sym.c_str()), 0);
    std::string const dotted = dir() + "/./old.svg";
    std::string const input = file("in.csv", readFile(HORVANE_SAMPLES_DIR "/basic.csv"));
    std::string const inputLink = file("in-link.csv");
    ASSERT_EQ(symlink("in.csv", inputLink.c_str()), 0);
    std::string const basic = HORVANE_SAMPLES_DIR "/basic.csv";
    struct Row {
        char const* name;
        std::vector<std::string> args;
        std::string message;
    };
    auto const both = [](char const* a, std::string const& pa, char const* b, std::string const& pb) {
        return std::string(a) + " '" + pa + "' and " + b + " '" + pb + "' are the same file";
    };
    Row const rows[] = {
        {"simulate, same path", {"simulate", "--csv", old, "--plot", old}, both("--csv", old, "--plot", old)},
        {"simulate, hard link", {"simulate", "--csv", hard, "--plot", old}, both("--csv", hard, "--plot", old)},
        {"simulate, symbolic link", {"simulate", "--plot", sym, "--csv", old}, both("--csv", old, "--plot", sym)},
        {"simulate, ./ in the path",
         {"simulate", "--csv", dotted, "--plot", old},
         both("--csv", dotted, "--plot", old)},
        {"live, symbolic link and hard link",
         {"live", "--csv", sym, "--plot", hard},
         both("--csv", sym, "--plot", hard)},
        {"replay, same path", {"replay", basic, "--out", old, "--csv", old}, both("--out", old, "--csv", old)},
        {"replay, hard link", {"replay", basic, "--out", hard, "--csv", old}, both("--out", hard, "--csv", old)},
        {"replay, symbolic link", {"replay", basic, "--out", old, "--plot", sym}, both("--out", old, "--plot", sym)},
        {"replay, ./ in the path",
         {"replay", basic, "--csv", dotted, "--out", sym},
         both("--out", sym, "--csv", dotted)},
        {"replay, results over the input",
         {"replay", input, "--out", inputLink},
         both("FILE", input, "--out", inputLink)},
        {"ptp4l, same path", {"ptp4l", "--csv", old, "--metrics", old}, both("--csv", old, "--metrics", old)},
        {"ptp4l, ./ in the path",
         {"ptp4l", "--metrics", dotted, "--csv", old},
         both("--csv", old, "--metrics", dotted)},
        {"ptp4l, hard link", {"ptp4l", "--plot", hard, "--metrics", sym}, both("--plot", hard, "--metrics", sym)},
        {"ptp4l, recording and CSV", {"ptp4l", "--record", sym, "--csv", old}, both("--csv", old, "--record", sym)},
        {"ptp4l, CSV over the replayed recording",
         {"ptp4l", "--replay", input, "--csv", inputLink},
         both("--replay", input, "--csv", inputLink)},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(old), "old\n");
        EXPECT_EQ(readFile(input), readFile(basic));
        struct stat st = {};
        EXPECT_TRUE(lstat(sym.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(listing(dir()),
                  (std::vector<std::string>{"hard.svg", "in-link.csv", "in.csv", "old.svg", "sym.svg"}));
    }
    // Two names of standard output.
    ToolRun const run = runTool({"replay", basic, "--out", "-", "--csv", "-"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--csv -: standard output carries the results"), std::string::npos) << run.err;
    // Distinct files are fine, and so is a device named twice.
    std::string const other = file("other.csv");
    ToolRun const fine = runTool({"replay", basic, "--out", "/dev/null", "--csv", "/dev/null"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    ToolRun const distinct = runTool({"replay", basic, "--out", other, "--csv", dir() + "/other2.csv"});
    file("other2.csv");
    EXPECT_EQ(distinct.status, 0) << distinct.err;
    EXPECT_EQ(readFile(old), "old\n");
}

// A symbolic link loop or a chain that ends at a missing file is never
// replaced by a regular file: the run fails with the path and the reason.
TEST_F(ToolTest, ASymbolicLinkLoopOrDanglingChainFailsWithTheReason)
{
    std::string const loopA = file("loop-a.csv");
    std::string const loopB = file("loop-b.csv");
    std::string const self = file("self.csv");
    std::string const dangling = file("dangling.csv");
    std::string const chain = file("chain.csv");
    ASSERT_EQ(symlink("loop-b.csv", loopA.c_str()), 0);
    ASSERT_EQ(symlink("loop-a.csv", loopB.c_str()), 0);
    ASSERT_EQ(symlink("self.csv", self.c_str()), 0);
    ASSERT_EQ(symlink("missing.csv", dangling.c_str()), 0);
    ASSERT_EQ(symlink("dangling.csv", chain.c_str()), 0);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    std::string const basic = HORVANE_SAMPLES_DIR "/basic.csv";
    Row const rows[] = {
        {{"simulate", "--csv", loopA}, "--csv: cannot write '" + loopA + "': a loop of symbolic links"},
        {{"replay", basic, "--out", self}, "--out: cannot write '" + self + "': a loop of symbolic links"},
        {{"ptp4l", "--metrics", loopB}, "--metrics: cannot write '" + loopB + "': a loop of symbolic links"},
        {{"simulate", "--csv", dangling},
         "--csv: cannot write '" + dangling + "': a symbolic link to '" + dir() +
             "/missing.csv', which does not exist"},
        {{"live", "--csv", chain},
         "--csv: cannot write '" + chain + "': a symbolic link to '" + dir() + "/missing.csv', which does not exist"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        ToolRun const run = runTool(row.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        bool const loop = row.message.find("loop") != std::string::npos;
        EXPECT_NE(run.err.find(loop ? "(ELOOP)" : "(ENOENT)"), std::string::npos) << run.err;
        for (std::string const& l : {loopA, loopB, self, dangling, chain}) {
            struct stat st = {};
            EXPECT_TRUE(lstat(l.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << l << " stays a link";
        }
        EXPECT_EQ(listing(dir()),
                  (std::vector<std::string>{"chain.csv", "dangling.csv", "loop-a.csv", "loop-b.csv", "self.csv"}));
    }
}

// A full disk in miniature: a tmpfs of `kib` KiB at `folder`, mounted in a
// mount namespace of this test process's own, so that nothing outside sees
// it and it goes away with the process whatever happens. The tool, a
// child, inherits the namespace. Unmounted and removed by the destructor.
class TinyFileSystem {
public:
    TinyFileSystem(std::string folder, unsigned kib) : folder_(std::move(folder))
    {
        if (unshare(CLONE_NEWNS) != 0) {
            skipReason_ = std::string("cannot make a mount namespace (needs root): ") + std::strerror(errno);
            return;
        }
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 || mkdir(folder_.c_str(), 0700) != 0 ||
            mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) != 0) {
            skipReason_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TinyFileSystem()
    {
        // Unmounting drops whatever the file system held.
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
        rmdir(folder_.c_str());
    }
    TinyFileSystem(TinyFileSystem const&) = delete;
    TinyFileSystem& operator=(TinyFileSystem const&) = delete;
    // Empty when mounted; else why not, for GTEST_SKIP.
    std::string const& skipReason() const { return skipReason_; }
    std::string const& folder() const { return folder_; }

private:
    std::string folder_;
    std::string skipReason_;
    bool mounted_ = false;
};

// A full file system (a 16 KiB tmpfs): the run fails with exit 1 and a
// message, and the file that was there stays as it was, with no temporary
// file left beside it. Outputs that can still be written are.
TEST_F(ToolTest, AFullFileSystemFailsTheRunAndKeepsTheOldFile)
{
    TinyFileSystem const tiny(dir() + "/tiny", 16);
    if (!tiny.skipReason().empty())
        GTEST_SKIP() << tiny.skipReason();
    std::string const oldCsv = tiny.folder() + "/keep.csv";
    std::string const oldSvg = tiny.folder() + "/keep.svg";
    std::ofstream(oldCsv) << "old csv\n";
    std::ofstream(oldSvg) << "old svg\n";
    std::string const outsideSvg = file("outside.svg", "old outside svg\n");
    // 600 s at 8 Hz: 4800 rows, about 600 KB of CSV and 150 KB of plot data.
    std::vector<std::string> const run600 = {"simulate", "--duration", "600"};
    struct Row {
        char const* name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        bool plot;
        char const* message;
    };
    Row const rows[] = {
        {"CSV onto the full file system", {"--csv", oldCsv}, {}, false, "--csv: writing '"},
        {"plot onto the full file system", {"--plot", oldSvg}, {}, true, "--plot: writing the picture failed"},
        {"plot data in a full TMPDIR",
         {"--plot", outsideSvg},
         {"TMPDIR=" + tiny.folder()},
         true,
         "--plot: cannot keep the data in a temporary file in "},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.plot && !haveGnuplot())
            continue;
        std::vector<std::string> args = run600;
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ToolRun const run = runTool(args, RunOptions().withEnv(row.env));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        EXPECT_FALSE(summaryLine(run.out).empty()) << "the summary still reaches standard output";
        EXPECT_EQ(readFile(oldCsv), "old csv\n");
        EXPECT_EQ(readFile(oldSvg), "old svg\n");
        EXPECT_EQ(readFile(outsideSvg), "old outside svg\n");
        EXPECT_EQ(listing(tiny.folder()), (std::vector<std::string>{"keep.csv", "keep.svg"}));
    }
}

// A result that does not reach its place is a failure (exit 1, with a
// message), never a success: standard output on /dev/full, a CSV file on
// /dev/full, a plot through a link to /dev/full.
TEST_F(ToolTest, ResultsThatCannotBeWrittenFailTheRun)
{
    std::string const fullLink = file("full.svg");
    ASSERT_EQ(symlink("/dev/full", fullLink.c_str()), 0);
    struct Row {
        char const* name;
        std::vector<std::string> args;
        char const* stdoutPath; // null: a pipe
        char const* message;
    };
    Row const rows[] = {
        {"simulate's summary",
         {"simulate", "--duration", "1"},
         "/dev/full",
         "horvane simulate: writing the summary to standard output failed: No space left on device"},
        {"live's summary",
         {"live", "--duration", "0.2", "--rate", "20"},
         "/dev/full",
         "horvane live: writing the summary to standard output failed: No space left on device"},
        {"replay's results",
         {"replay", HORVANE_SAMPLES_DIR "/basic.csv"},
         "/dev/full",
         "horvane replay: the results: writing to standard output failed"},
        {"inspect's listing",
         {"inspect", "--duration", "1"},
         "/dev/full",
         "horvane inspect: writing to standard output failed: No space left on device"},
        {"help", {"--help"}, "/dev/full", "horvane: writing to standard output failed"},
        {"a command's help",
         {"simulate", "--help"},
         "/dev/full",
         "horvane simulate: writing to standard output failed"},
        {"version", {"--version"}, "/dev/full", "horvane: writing to standard output failed"},
        {"CSV file on /dev/full",
         {"simulate", "--duration", "1", "--csv", "/dev/full"},
         nullptr,
         "--csv: writing '/dev/full' failed (write): No space left on device"},
        {"CSV to standard output on /dev/full",
         {"simulate", "--duration", "1", "--csv", "-"},
         "/dev/full",
         "--csv: writing to standard output failed"},
        {"plot through a link to /dev/full",
         {"simulate", "--duration", "1", "--plot", fullLink},
         nullptr,
         "--plot: writing the picture failed: No space left on device"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name).find("plot") != std::string::npos && !haveGnuplot())
            continue;
        ToolRun const run = runTool(row.args, RunOptions().withStdout(row.stdoutPath ? row.stdoutPath : ""));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
    struct stat st = {};
    ASSERT_EQ(lstat(fullLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
}

// Every command that takes --csv -: standard output parses as one CSV, one
// header and every row as wide as it; banners, progress and the summary go
// to standard error. (ptp4l's: Ptp4lCommandTest.cpp.)
TEST_F(ToolTest, CsvDashCarriesOnlyTheCsvForEveryCommand)
{
    std::string const results = file("results.csv");
    std::vector<std::vector<std::string>> const runs = {
        {"simulate", "--duration", "1", "--csv", "-"},
        {"live", "--duration", "0.5", "--rate", "8", "--csv", "-"},
        {"replay", HORVANE_SAMPLES_DIR "/basic.csv", "--csv", "-", "--out", results},
    };
    for (std::vector<std::string> const& args : runs) {
        SCOPED_TRACE(args.front());
        ToolRun const run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> const out = lines(run.out);
        ASSERT_GE(out.size(), 2u) << run.out;
        EXPECT_EQ(out[0].rfind("sample,", 0), 0u) << out[0];
        std::size_t const width = static_cast<std::size_t>(std::count(out[0].begin(), out[0].end(), ',')) + 1;
        for (std::string const& row : out)
            EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')) + 1, width) << row;
        if (args.front() != "replay") { // replay prints no summary
            EXPECT_NE(run.err.find("summary: "), std::string::npos) << run.err;
        }
    }
}

} // namespace
