// An output file of a run (--csv, --plot, replay's --out), written so that a
// run that fails never destroys or cuts short what was there before:
//
// - A regular file (or one not there yet) is written to a temporary file
//   beside it, ".NAME.XXXXXX" in the same folder (so that the rename stays on
//   one file system), and renamed over it only once every write, the sync and
//   the close succeeded. Until then the old file stays as it was; a run that
//   fails, or is stopped, removes the temporary file. The new file gets the
//   old one's permission bits, else 0666 less the umask.
// - A symbolic link is followed, link by link: the file it names is
//   replaced, the link stays. A dangling chain or a loop fails
//   (output/OutputPaths.h).
// - Anything else that exists (a device such as /dev/null or /dev/full, a
//   FIFO) is written in place: there is nothing to rename over. Every write
//   and the close are still checked.
// - "-" is standard output, where the caller allows it.
//
// The constructor makes the temporary file (or opens the device), so a path
// that cannot be written fails before the run starts. Only the second of two
// stop signals, which ends the process at once, leaves a temporary file
// behind. A file written through (publish()) is in place from the start
// instead: the old file is replaced when the run starts, not when it ends.
#pragma once

#include "os/Owned.h"
// The checks of a command's output paths together, made before any output.
#include "output/OutputPaths.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace HorvaneTool {

class OutputFile {
public:
    // `option` names the output in messages ("--csv"). Throws UsageError
    // naming the option and the path when it cannot be written.
    OutputFile(std::string option, std::string const& path, bool allowStdout);
    ~OutputFile();
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;

    std::FILE* stream() const { return stream_; }
    // Tells the result of a write to stream(): the first failure's errno is
    // what commit() reports (stdio keeps only a flag).
    void noteWrite(bool ok)
    {
        if (!ok && firstError_ == 0)
            firstError_ = errno;
    }
    bool isStdout() const { return stream_ == stdout; }
    std::string const& path() const { return path_; }

    // Flushes, syncs and closes the data and renames it into place; for
    // standard output, flushes it. Throws RunError naming the option, the
    // path and the error; the old file then stays as it was.
    // Sync::skip leaves out the sync, for a snapshot rewritten at every
    // poll (the metrics): the rename alone keeps a reader from ever seeing
    // it half written, and a sync in the poll loop costs 0.1 ms a poll on
    // an idle disk and stalls the poll as long as the kernel writes back.
    enum class Sync { data, skip };
    void commit(Sync sync = Sync::data);

    // For a file that must survive the process (a recording): what was
    // written so far is synced and renamed into place now, replacing the old
    // file, and every later write goes on into the file under its own name,
    // so that a process killed at any point leaves everything written and
    // flushed before it. Call once, before the run; commit() then syncs and
    // closes. RunError as for commit(). A file written in place (a device)
    // is only flushed.
    void publish();
    // Hands what was written to the kernel (fflush): a process that dies
    // after it loses none of it. Throws RunError as commit() does.
    void flush();

private:
    [[noreturn]] void fail(char const* what, int error);

    std::string option_;
    std::string path_;   // as given
    std::string target_; // the file replaced (the link followed)
    std::string temp_;   // the temporary file; empty when written in place
    UniqueFile owned_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
    bool published_ = false; // in place since publish(): synced at commit, never removed
    int firstError_ = 0;
};

} // namespace HorvaneTool
