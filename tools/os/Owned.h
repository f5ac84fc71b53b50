// Owners of the tool's operating-system resources: one type for a file
// descriptor and one for a stdio stream, so every command closes what it
// opened on every path, exceptions included.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

#include <unistd.h>

namespace HorvaneTool {

// A file descriptor (or -1), closed by the destructor. Movable, not
// copyable. Errors from close() are ignored here: an output whose close
// must succeed is closed with closeChecked() instead.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        int const old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }
    // Closes now and reports whether close() succeeded (true for -1).
    bool closeChecked()
    {
        int const old = release();
        return old < 0 || ::close(old) == 0;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
// A stdio stream closed by the destructor; close an output with
// closeChecked() to learn whether its buffered data reached the file.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Closes the stream now; false if a write or the close failed (true for null).
inline bool closeChecked(UniqueFile& file)
{
    std::FILE* f = file.release();
    if (!f)
        return true;
    bool const writeFailed = std::ferror(f) != 0;
    return std::fclose(f) == 0 && !writeFailed;
}

} // namespace HorvaneTool
