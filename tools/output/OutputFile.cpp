/*
 * Opens an output under one of three regimes and carries it to its end: standard output is
 * borrowed, a device is opened in place, and a regular file is built in a temporary file. A
 * non-empty temp_ marks a replacement still pending, and the destructor, fail(), commit() and
 * publish() all act on it. A failed step goes through fail(), which nulls stream_, so a later
 * commit() returns at once instead of reporting twice.
 */
#include "output/OutputFile.h"

#include "errors/Errors.h"
#include "output/OutputPaths.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace HorvaneTool {
namespace {

mode_t newFileMode()
{
    // The mask can be read only by setting it, so it is zero for a moment and then put back. A
    // mask of 022 gives 0644.
    mode_t const mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

OutputFile::OutputFile(std::string option, std::string const& path, bool allowStdout)
    : option_(std::move(option)), path_(path)
{
    if (path == "-" && allowStdout) {
        // owned_ stays empty here, so the destructor does not close stdout.
        stream_ = stdout;
        return;
    }
    auto const cannot = [&](int error) {
        return UsageError(option_ + ": cannot write '" + path_ + "': " + std::strerror(error));
    };
    ResolvedOutput const resolved = resolveOutputPath(option_, path);
    target_ = resolved.target;
    struct stat const& st = resolved.st;
    bool const exists = resolved.exists;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or FIFO: written in place (a folder fails here).
        owned_.reset(std::fopen(target_.c_str(), "we"));
        if (!owned_)
            throw cannot(errno);
        stream_ = owned_.get();
        return;
    }
    // rename() needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced.
    if (exists && access(target_.c_str(), W_OK) != 0)
        throw cannot(errno);
    std::size_t const slash = target_.rfind('/');
    std::string const folder = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    std::string const name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name.empty())
        throw cannot(EISDIR); // "dir/": a folder's name, no file's
    // "out/a.csv" gives "out/.a.csv.XXXXXX", and a bare "a.csv" gives "./.a.csv.XXXXXX".
    temp_ = folder;
    temp_.append(slash == std::string::npos ? "/." : ".").append(name).append(".XXXXXX");
    UniqueFd fd(mkostemp(temp_.data(), O_CLOEXEC));
    if (!fd) {
        int const error = errno;
        temp_.clear();
        throw cannot(error);
    }
    mode_t const mode = exists ? static_cast<mode_t>(st.st_mode & 07777) : newFileMode();
    // mkostemp() creates the file with mode 0600, so the wanted bits are set explicitly.
    if (fchmod(fd.get(), mode) == 0)
        owned_.reset(fdopen(fd.get(), "w"));
    // Catches a failed fchmod() as well as a failed fdopen(). The destructor does not run when a
    // constructor throws, so the temporary file is removed here.
    if (!owned_) {
        int const error = errno;
        unlink(temp_.c_str());
        temp_.clear();
        throw cannot(error);
    }
    fd.release(); // the stream owns it now
    stream_ = owned_.get();
}

OutputFile::~OutputFile()
{
    owned_.reset();
    if (!temp_.empty() && !committed_)
        unlink(temp_.c_str());
}

void OutputFile::fail(char const* what, int error)
{
    // Both facts are taken before the lines below clear the state they come from.
    bool const toStdout = isStdout();
    bool const replacing = !temp_.empty();
    owned_.reset();
    stream_ = nullptr;
    if (replacing)
        unlink(temp_.c_str());
    temp_.clear();
    std::string message = option_;
    if (toStdout)
        message.append(": writing to standard output");
    else
        message.append(": writing '").append(path_).append("'");
    message.append(" failed (").append(what).append("): ").append(std::strerror(error));
    if (replacing)
        message.append("; the file is left as it was");
    throw RunError(message);
}

void OutputFile::commit(Sync sync)
{
    if (!stream_)
        return; // a write failed already, and said so
    // A write that failed earlier, else the flush; EIO where stdio kept
    // only its flag.
    if (firstError_ != 0)
        fail("write", firstError_);
    if (std::fflush(stream_) != 0)
        fail("write", errno);
    if (std::ferror(stream_))
        fail("write", EIO);
    if (isStdout()) {
        committed_ = true;
        return;
    }
    // Pipes and many devices reject fsync(), so only a regular file is synced.
    if (sync == Sync::data && (!temp_.empty() || published_) && fsync(fileno(stream_)) != 0)
        fail("sync", errno);
    // Closing comes before the rename, so a close error is found while the old file is still in
    // place.
    if (!closeChecked(owned_))
        fail("close", errno);
    if (!temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0)
        fail("rename", errno);
    committed_ = true;
}

void OutputFile::flush()
{
    if (firstError_ != 0)
        fail("write", firstError_);
    if (std::fflush(stream_) != 0)
        fail("write", errno);
}

void OutputFile::publish()
{
    flush();
    if (temp_.empty())
        return;
    if (fsync(fileno(stream_)) != 0)
        fail("sync", errno);
    // The open stream follows the file, not its name, so later writes land in the renamed file.
    if (rename(temp_.c_str(), target_.c_str()) != 0)
        fail("rename", errno);
    // The file has its name: nothing to rename at the end, nothing to
    // remove when the run fails (what it wrote stays, as a crash would
    // leave it).
    temp_.clear();
    published_ = true;
}

} // namespace HorvaneTool
