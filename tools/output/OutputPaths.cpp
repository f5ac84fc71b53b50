#include "output/OutputPaths.h"

#include "errors/Errors.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace HorvaneTool {
namespace {

// The kernel follows at most 40 links in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// "No such file or directory (ENOENT)".
std::string reason(int error)
{
    std::string text = std::strerror(error);
    if (char const* name = strerrorname_np(error))
        text.append(" (").append(name).append(")");
    return text;
}

UsageError cannotWrite(std::string_view option, std::string const& path, std::string const& why)
{
    return UsageError(std::string(option) + ": cannot write '" + path + "': " + why);
}

// "dir/" and "name" of a path; the folder is "" for a bare name.
std::pair<std::string, std::string> folderAndName(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The absolute path a file not there yet would get: its folder resolved,
// links and all, then its name. Empty when the folder cannot be resolved
// (the output then fails when it makes its file, with the reason).
std::string newFileIdentity(std::string const& target)
{
    auto const [folder, name] = folderAndName(target);
    char real[PATH_MAX];
    if (!realpath(folder.empty() ? "." : folder.c_str(), real))
        return {};
    std::string out = real;
    if (out.back() != '/')
        out += '/';
    return out + name;
}

// What makes two paths one file.
struct Identity {
    bool stdoutStream = false;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved; // for a file not there yet
    bool operator==(Identity const& o) const
    {
        if (stdoutStream || o.stdoutStream)
            return stdoutStream == o.stdoutStream;
        if (exists != o.exists)
            return false;
        return exists ? dev == o.dev && ino == o.ino : resolved == o.resolved;
    }
};

// The identity of a checked path; nothing for one that cannot be one of
// two names of a file (a character device, a new file whose folder is
// unreachable, an input that is not there).
std::optional<Identity> identityOf(NamedPath const& p)
{
    std::string const path(p.path);
    Identity id;
    if (path == "-" && p.kind == NamedPath::Kind::input)
        return std::nullopt; // standard input
    if (path == "-" && p.kind == NamedPath::Kind::outputOrStdout) {
        id.stdoutStream = true;
        return id;
    }
    if (p.kind == NamedPath::Kind::input) {
        // The reader reports an input it cannot open.
        struct stat st = {};
        if (stat(path.c_str(), &st) != 0 || S_ISCHR(st.st_mode))
            return std::nullopt;
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    ResolvedOutput const r = resolveOutputPath(p.option, path);
    if (r.exists) {
        if (S_ISCHR(r.st.st_mode))
            return std::nullopt;
        id.exists = true;
        id.dev = r.st.st_dev;
        id.ino = r.st.st_ino;
        return id;
    }
    id.resolved = newFileIdentity(r.target);
    if (id.resolved.empty())
        return std::nullopt;
    return id;
}

} // namespace

ResolvedOutput resolveOutputPath(std::string_view option, std::string const& path)
{
    ResolvedOutput r;
    r.target = path;
    for (int links = 0;; ++links) {
        if (lstat(r.target.c_str(), &r.st) != 0) {
            int const error = errno;
            if (error != ENOENT)
                throw cannotWrite(option, path, reason(error));
            // A link the kernel follows where its text names no file: the
            // magic links of /proc (/dev/stdout to "pipe:[N]"). Written
            // where the kernel resolves it, as open(2) would.
            if (links > 0 && stat(path.c_str(), &r.st) == 0) {
                r.target = path;
                r.exists = true;
                return r;
            }
            if (links > 0)
                throw cannotWrite(option, path,
                                  "a symbolic link to '" + r.target + "', which does not exist: " + reason(ENOENT));
            // A new file; its folder is checked when the file is made.
            r.st = {};
            return r;
        }
        if (!S_ISLNK(r.st.st_mode)) {
            r.exists = true;
            return r;
        }
        if (links == kMaxLinks)
            throw cannotWrite(option, path,
                              "a loop of symbolic links (or more than " + std::to_string(kMaxLinks) +
                                  " in a chain): " + reason(ELOOP));
        char link[PATH_MAX];
        ssize_t const n = readlink(r.target.c_str(), link, sizeof link - 1);
        if (n < 0)
            throw cannotWrite(option, path, reason(errno));
        std::string const to(link, static_cast<std::size_t>(n));
        // A relative link is relative to the folder that holds it.
        r.target = to.front() == '/' ? to : folderAndName(r.target).first + to;
    }
}

void checkOutputPaths(std::initializer_list<NamedPath> paths)
{
    std::vector<std::pair<NamedPath const*, Identity>> seen;
    for (NamedPath const& p : paths) {
        if (p.path.empty())
            continue;
        std::optional<Identity> const id = identityOf(p);
        if (!id)
            continue;
        for (auto const& [other, otherId] : seen) {
            if (!(otherId == *id))
                continue;
            std::string const both = std::string(other->option) + " '" + std::string(other->path) + "' and " +
                                     std::string(p.option) + " '" + std::string(p.path) + "'";
            if (id->stdoutStream)
                throw UsageError(both + " are both standard output: give one of them a file");
            if (other->kind == NamedPath::Kind::input || p.kind == NamedPath::Kind::input)
                throw UsageError(both + " are the same file: the output would replace the input");
            throw UsageError(both + " are the same file: give each output a file of its own");
        }
        seen.emplace_back(&p, *id);
    }
}

} // namespace HorvaneTool
