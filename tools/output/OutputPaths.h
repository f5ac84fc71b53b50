// The paths of a command's outputs, checked together before the run
// touches any of them:
//
// - Each path is resolved as the output will write it: a symbolic link is
//   followed, link by link, to the file it names. A chain that ends at a
//   missing file (a dangling link) and a chain of more than 40 links (a loop;
//   the kernel's own bound) fail with the path and the reason, ENOENT or
//   ELOOP; neither is ever replaced by a regular file.
// - Two outputs that resolve to one file fail, naming both options: the
//   second would overwrite the first. One file is the same device and inode
//   where it exists (a hard link, a symbolic link, "./x" and "x"), the same
//   resolved path (folders resolved with their links) where it does not yet.
//   A character device (/dev/null) is no file one output could overwrite the
//   other's data in, and may be named twice; standard output ("-", where an
//   output allows it) may not.
// - An input that resolves to the same file as an output fails the same
//   way: the output would replace it.
//
// Every failure is a UsageError (exit 2). The cases are in
// tests/tool/OutputPathsTest.cpp (in process) and tests/tool/ToolOutputsTest.cpp
// (every command, from outside).
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace HorvaneTool {

// A path to be written as it resolves.
struct ResolvedOutput {
    std::string target; // the file written: `path` with every link of the chain followed
    bool exists = false;
    struct stat st = {}; // of target, when it exists
};

// Follows `path`'s chain of symbolic links. Throws UsageError naming
// `option` and `path` for a loop (ELOOP), a dangling chain (ENOENT) and a
// path whose folder cannot be reached.
ResolvedOutput resolveOutputPath(std::string_view option, std::string const& path);

struct NamedPath {
    enum class Kind {
        output,         // a file
        outputOrStdout, // a file, or standard output for "-"
        input,          // read before the outputs are written; must not be one of them
    };
    std::string_view option; // "--csv"; "FILE" for a positional argument
    std::string_view path;   // empty: the option is not given, and the path is skipped
    Kind kind = Kind::output;
};

// Checks the paths of one command, before the run (see above).
void checkOutputPaths(std::initializer_list<NamedPath> paths);

} // namespace HorvaneTool
