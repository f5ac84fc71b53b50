// A private folder for one test's files: made under $TMPDIR (or /tmp) with a
// random name, removed with everything in it when the object goes. Removal
// never throws: a file that the tool under test renames or removes while
// the folder is emptied is simply gone.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace HorvaneTest {

class TempDir {
public:
    TempDir()
    {
        char const* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/horvane-test.XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
        else
            ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        // A name can vanish between the listing and its removal (a file the
        // tool renamed into place); each pass removes what is still there.
        std::error_code ec;
        for (int pass = 0; pass < 5 && std::filesystem::exists(path_, ec); ++pass)
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::string const& path() const { return path_; }
    // The path of `name` in the folder; with `content`, the file is written.
    std::string file(std::string const& name, std::string const& content = {}) const
    {
        std::string const at = path_ + "/" + name;
        if (!content.empty())
            std::ofstream(at) << content;
        return at;
    }
    bool empty() const { return listing(path_).empty(); }

    // The names in `folder`, sorted: what a run left there.
    static std::vector<std::string> listing(std::string const& folder)
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

} // namespace HorvaneTest
