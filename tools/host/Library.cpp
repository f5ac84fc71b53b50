#include "host/Library.h"

#include "errors/Errors.h"

#include <Kel/Module.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#ifndef HORVANE_LIBRARY_NAME
#error "the build defines HORVANE_LIBRARY_NAME (the library's file name)"
#endif
#ifndef HORVANE_LIBRARY_BUILD_DIR
#error "the build defines HORVANE_LIBRARY_BUILD_DIR (the library's folder relative to the tool's)"
#endif
#ifndef HORVANE_LIBRARY_INSTALL_DIR
#error "the build defines HORVANE_LIBRARY_INSTALL_DIR (the installed library's folder relative to the tool's)"
#endif

namespace HorvaneTool {
namespace {

// The symbol names above hold for exactly these signatures.
static_assert(std::is_same_v<decltype(&Horvane::HorvaneSm::ptpTime), U64 (Horvane::HorvaneSm::*)(U64) const>);
static_assert(std::is_same_v<decltype(&Horvane::HorvaneSm::utcTime), U64 (Horvane::HorvaneSm::*)(U64) const>);
// With U64 as `unsigned long long` the ABI would encode the parameter as 'y', and dlsym would not
// find these names.
static_assert(std::is_same_v<U64, unsigned long>, "the symbol names encode U64 as unsigned long ('m')");

// The folder of the running executable, without a trailing slash: "/opt/bin/tool" gives
// "/opt/bin". An empty result means unknown.
std::string executableDir()
{
    char buf[4096];
    ssize_t const n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink returns -1 on failure and does not terminate the buffer, so the string below is
    // built from the returned length.
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// dlopen searches the loader's path for a name without a slash, so "a.so" becomes "./a.so".
std::string asFilePath(std::string const& path) { return path.find('/') == std::string::npos ? "./" + path : path; }

void* symbol(void* handle, char const* name)
{
    // Drops any error text left by an earlier call; a missing symbol shows up as a null result,
    // which load() tests.
    dlerror();
    return dlsym(handle, name);
}

} // namespace

std::vector<std::string> libraryCandidates(std::string const& explicitPath)
{
    if (!explicitPath.empty())
        return {asFilePath(explicitPath)};
    // A variable that is set but empty counts as unset. Like an explicit path, a set one is the
    // sole candidate, with no fallback to the folders below.
    if (char const* env = std::getenv("HORVANE_LIBRARY"); env && *env)
        return {asFilePath(env)};
    std::string const dir = executableDir();
    if (dir.empty())
        return {};
    return {dir + "/" HORVANE_LIBRARY_BUILD_DIR "/" HORVANE_LIBRARY_NAME,
            dir + "/" HORVANE_LIBRARY_INSTALL_DIR "/" HORVANE_LIBRARY_NAME};
}

Library Library::load(std::string const& explicitPath)
{
    std::vector<std::string> const candidates = libraryCandidates(explicitPath);
    std::string tried;
    for (std::string const& path : candidates) {
        // Local binding: the library's symbols stay out of the global scope,
        // as an agent keeps a plug-in's.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror may return null, from which a std::string must not be built, hence the
            // fallback text.
            char const* why = dlerror();
            tried += "\n  " + std::string(why ? why : path + ": cannot be loaded");
            continue;
        }
        auto factory = reinterpret_cast<Factory>(symbol(handle, kFactorySymbol));
        auto ptpTimeFn = reinterpret_cast<Query>(symbol(handle, kPtpTimeSymbol));
        auto utcTimeFn = reinterpret_cast<Query>(symbol(handle, kUtcTimeSymbol));
        if (!factory || !ptpTimeFn || !utcTimeFn) {
            // No pointer into this candidate is kept, so it can be unloaded before the next one is
            // tried.
            dlclose(handle);
            tried += "\n  " + path + ": does not export Horvane::horvaneSmFactory and HorvaneSm::ptpTime/utcTime";
            continue;
        }
        // The tool reads the model's attributes through Horvane.h's inline
        // getters, so the library must have been built from the same class
        // layout; its module record states the object's size.
        Kel::KelModule const* module = Kel::kelModule("Horvane");
        // The tests run left to right: the record, its count and its array must hold before the
        // first entry's size is read.
        if (!module || module->typeCount < 1 || !module->types ||
            module->types[0].objectSize != sizeof(Horvane::HorvaneSm)) {
            dlclose(handle);
            tried += "\n  " + path + ": built from a different Horvane.h (HorvaneSm is " +
                     (module && module->types ? std::to_string(module->types[0].objectSize) : std::string("?")) +
                     " bytes there, " + std::to_string(sizeof(Horvane::HorvaneSm)) + " here)";
            continue;
        }
        // The handle is left open on purpose, as the three pointers lead into the loaded library.
        return Library(path, factory, ptpTimeFn, utcTimeFn);
    }
    // The loop did not run in this case, so without this text the error would give no reason.
    if (candidates.empty())
        tried = "\n  (no candidate: the tool's own path is unknown)";
    throw UsageError("cannot load libHorvane:" + tried +
                     "\ngive its path with --library PATH or the environment variable HORVANE_LIBRARY");
}

Library::Library(std::string path, Factory factory, Query ptpTimeFn, Query utcTimeFn)
    : path_(std::move(path)), factory_(factory), ptpTime_(ptpTimeFn), utcTime_(utcTimeFn)
{
}

Kel::Ptr<Horvane::HorvaneSm> Library::smIs(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                           Kel::Ptr<Ptp::Status const> const& status,
                                           Kel::Ptr<Ptp::Config const> const& config) const
{
    return factory_(hwTime, status, config);
}

} // namespace HorvaneTool
