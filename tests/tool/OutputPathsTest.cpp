// The checks of a command's output paths (output/OutputPaths.h) in
// process: which names are one file, and how a chain of symbolic links is
// followed. Each case runs in a fresh folder, which is the working
// directory for the relative names; no check creates or changes a file.
// The same rules seen from outside, command by command, are in
// ToolOutputsTest.cpp.
#include "output/OutputPaths.h"
#include "errors/Errors.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using HorvaneTool::checkOutputPaths;
using HorvaneTool::NamedPath;
using HorvaneTool::resolveOutputPath;
using HorvaneTool::UsageError;
using Kind = NamedPath::Kind;

// A folder of the test's own as the working directory, emptied and
// removed afterwards.
class OutputPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override
    {
        // The folder goes with the fixture (links are removed, never
        // followed).
        ASSERT_EQ(chdir(cwd_), 0);
    }
    static void make(std::string const& name)
    {
        int const fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, "old\n", 4), 4);
        close(fd);
    }
    // Every name under the folder with its kind and size: what a check must
    // leave as it was.
    static std::string snapshot(std::string const& folder = ".")
    {
        std::vector<std::string> entries;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string const name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string path = folder;
                path.append("/").append(name);
                struct stat st = {};
                lstat(path.c_str(), &st);
                entries.push_back(path);
                entries.back()
                    .append(":")
                    .append(std::to_string(st.st_mode & S_IFMT))
                    .append(":")
                    .append(std::to_string(st.st_size));
                if (S_ISDIR(st.st_mode))
                    entries.push_back(snapshot(path));
            }
            closedir(d);
        }
        std::sort(entries.begin(), entries.end());
        std::string out;
        for (std::string const& e : entries)
            out += e + "\n";
        return out;
    }

    std::string const& dir() const { return dir_.path(); }

private:
    HorvaneTest::TempDir dir_;
    char cwd_[4096] = {};
};

// What checkOutputPaths says: "" when it accepts.
std::string verdict(std::initializer_list<NamedPath> paths)
{
    try {
        checkOutputPaths(paths);
        return "";
    } catch (UsageError const& e) {
        return e.what();
    }
}

TEST_F(OutputPathsTest, TwoNamesOfOneFileAreRefusedAndDistinctFilesAccepted)
{
    struct Row {
        char const* name;
        std::function<void()> setup;
        std::string a;       // --csv (standard output allowed)
        std::string b;       // --plot (a file)
        std::string refusal; // empty: accepted
    };
    std::string const same = "--csv 'x' and --plot 'x' are the same file: give each output a file of its own";
    Row const rows[] = {
        {"same path, existing", [] { make("x"); }, "x", "x", same},
        {"same path, new", [] {}, "x", "x", same},
        {"./ prefix, existing", [] { make("x"); }, "./x", "x", "--csv './x' and --plot 'x' are the same file"},
        {"./ prefix, new", [] {}, "x", "./x", "are the same file"},
        {"a folder and back, new", [] { mkdir("d", 0755); }, "d/../x", "x", "are the same file"},
        {"absolute and relative, new", [] {}, "x", dir() + "/x", "are the same file"},
        {"hard link",
         [] {
             make("x");
             link("x", "h");
         },
         "h", "x", "are the same file"},
        {"symbolic link",
         [] {
             make("x");
             symlink("x", "s");
         },
         "s", "x", "are the same file"},
        {"chain of links",
         [] {
             make("x");
             symlink("x", "s1");
             symlink("s1", "s2");
         },
         "x", "s2", "are the same file"},
        {"relative link from a subfolder",
         [] {
             make("x");
             mkdir("d", 0755);
             symlink("../x", "d/s");
         },
         "d/s", "x", "are the same file"},
        {"link to a folder, new file in it",
         [] {
             mkdir("real", 0755);
             symlink("real", "alias");
         },
         "alias/x", "real/x", "are the same file"},
        {"link to a link of a folder, existing file",
         [] {
             mkdir("real", 0755);
             make("real/x");
             symlink("real", "a1");
             symlink("a1", "a2");
         },
         "a2/x", "real/x", "are the same file"},
        {"two files",
         [] {
             make("x");
             make("y");
         },
         "x", "y", ""},
        {"two new files", [] {}, "x", "y", ""},
        {"same name in two folders",
         [] {
             mkdir("d", 0755);
             make("x");
             make("d/x");
         },
         "x", "d/x", ""},
        {"a link to another file",
         [] {
             make("x");
             make("y");
             symlink("y", "s");
         },
         "x", "s", ""},
        {"a character device twice", [] {}, "/dev/null", "/dev/null", ""},
        {"an output left out", [] { make("x"); }, "", "x", ""},
        // "-" is standard output only where an output allows it; --plot's
        // "-" is a file of that name.
        {"standard output and a file named -", [] {}, "-", "-", ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        row.setup();
        std::string const before = snapshot();
        std::string const said = verdict({{"--csv", row.a, Kind::outputOrStdout}, {"--plot", row.b}});
        if (row.refusal.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(row.refusal), std::string::npos) << said;
        }
        EXPECT_EQ(snapshot(), before) << "a check touches no file";
        for (auto const& entry : std::filesystem::directory_iterator(dir()))
            std::filesystem::remove_all(entry.path());
    }
}

TEST_F(OutputPathsTest, StandardOutputAndTheInputAreOneFileWithAnOutputToo)
{
    make("in.csv");
    symlink("in.csv", "in-link.csv");
    struct Row {
        char const* name;
        std::initializer_list<NamedPath> paths;
        std::string refusal;
    };
    Row const rows[] = {
        {"two outputs on standard output",
         {{"--out", "-", Kind::outputOrStdout}, {"--csv", "-", Kind::outputOrStdout}},
         "--out '-' and --csv '-' are both standard output"},
        {"output over the input",
         {{"FILE", "in.csv", Kind::input}, {"--out", "in-link.csv", Kind::outputOrStdout}},
         "FILE 'in.csv' and --out 'in-link.csv' are the same file: the output would replace the input"},
        {"standard input and standard output", {{"FILE", "-", Kind::input}, {"--out", "-", Kind::outputOrStdout}}, ""},
        {"an input that is not there", {{"FILE", "none.csv", Kind::input}, {"--out", "none.csv"}}, ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const said = verdict(row.paths);
        if (row.refusal.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(row.refusal), std::string::npos) << said;
        }
    }
}

// A chain of links is followed as the kernel follows one: up to 40 links;
// the 41st, or a loop, is ELOOP. A chain whose end is missing names it.
TEST_F(OutputPathsTest, ChainsOfLinksAreFollowedToTheirEndOrRefused)
{
    make("end");
    std::string previous = "end";
    for (int i = 1; i <= 41; ++i) {
        std::string const name = "l" + std::to_string(i);
        ASSERT_EQ(symlink(previous.c_str(), name.c_str()), 0);
        previous = name;
    }
    symlink("loop2", "loop1");
    symlink("loop1", "loop2");
    symlink("gone", "dangling");
    mkdir("d", 0755);
    symlink("../dangling", "d/to-dangling");
    struct Row {
        char const* path;
        char const* target; // when followed to an existing file
        std::string refusal;
    };
    Row const rows[] = {
        {"l1", "end", ""},
        {"l40", "end", ""},
        {"l41", "", "--csv: cannot write 'l41': a loop of symbolic links (or more than 40 in a chain)"},
        {"loop1", "", "--csv: cannot write 'loop1': a loop of symbolic links"},
        {"dangling", "", "--csv: cannot write 'dangling': a symbolic link to 'gone', which does not exist"},
        {"d/to-dangling", "", "cannot write 'd/to-dangling': a symbolic link to 'd/../gone', which does not exist"},
        {"loop1/x", "", "--csv: cannot write 'loop1/x': Too many levels of symbolic links (ELOOP)"},
        {"end/x", "", "--csv: cannot write 'end/x': Not a directory (ENOTDIR)"},
    };
    std::string const before = snapshot();
    // A link of /proc whose text ("pipe:[N]") names no file, which the
    // kernel follows all the same: /dev/stdout into a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string const procLink = "/proc/self/fd/" + std::to_string(fds[1]);
    HorvaneTool::ResolvedOutput const pipeEnd = resolveOutputPath("--csv", procLink);
    EXPECT_TRUE(pipeEnd.exists && S_ISFIFO(pipeEnd.st.st_mode));
    EXPECT_EQ(pipeEnd.target, procLink);
    close(fds[0]);
    close(fds[1]);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.path);
        try {
            HorvaneTool::ResolvedOutput const r = resolveOutputPath("--csv", row.path);
            EXPECT_EQ(row.refusal, "");
            EXPECT_TRUE(r.exists);
            struct stat end = {};
            struct stat got = {};
            ASSERT_EQ(stat(row.target, &end), 0);
            ASSERT_EQ(lstat(r.target.c_str(), &got), 0);
            EXPECT_TRUE(got.st_dev == end.st_dev && got.st_ino == end.st_ino) << r.target;
        } catch (UsageError const& e) {
            std::string const said = e.what();
            EXPECT_NE(row.refusal, "") << said;
            EXPECT_NE(said.find(row.refusal), std::string::npos) << said;
            bool const loop = said.find("loop") != std::string::npos || said.find("ELOOP") != std::string::npos;
            bool const missing = said.find("does not exist") != std::string::npos;
            if (loop) {
                EXPECT_NE(said.find("(ELOOP)"), std::string::npos) << said;
            }
            if (missing) {
                EXPECT_NE(said.find("(ENOENT)"), std::string::npos) << said;
            }
        }
    }
    EXPECT_EQ(snapshot(), before);
    // A new file is no error here; its folder is checked when it is made.
    EXPECT_FALSE(resolveOutputPath("--csv", "new").exists);
}

} // namespace
