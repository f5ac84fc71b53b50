// A host that loads and unloads a plugin linking libHorvane.so,
// libptprecords.so and libkel.so, again and again, linking none of them
// itself: each unload must give back everything the load and the round
// took. After a warm-up, the heap in use (mallinfo2) and the number of
// mappings (/proc/self/maps) stay where they were, with and without sinks,
// with the slot pool on and off, with the runtime unloaded at every cycle or
// kept loaded by the host, and with a thread that holds a pool cache living
// across each unload. Under valgrind (scripts/memcheck.sh) and
// AddressSanitizer (sanitize preset) fewer cycles run, and the tools' own
// leak checks at exit find any block that an unloaded library left behind.
#include "UnloadPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define UNLOAD_TEST_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define UNLOAD_TEST_VALGRIND false
#endif

#if defined(__SANITIZE_ADDRESS__)
#define UNLOAD_TEST_ASAN true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNLOAD_TEST_ASAN true
#endif
#endif
#ifndef UNLOAD_TEST_ASAN
#define UNLOAD_TEST_ASAN false
#endif

// ThreadSanitizer replaces the allocator too (but keeps the slot pool on).
#if defined(__SANITIZE_THREAD__)
#define UNLOAD_TEST_TSAN true
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNLOAD_TEST_TSAN true
#endif
#endif
#ifndef UNLOAD_TEST_TSAN
#define UNLOAD_TEST_TSAN false
#endif

namespace {

using namespace UnloadPlugin;

// glibc keeps up to 7 freed blocks of each small size in a per-thread cache
// that mallinfo2 counts as in use, so the figure would wander by some
// kilobytes as those caches fill. The test runs with that cache off
// (ctest sets the tunable; run by hand, the program starts itself again with
// it), which makes the figure the bytes really held. Not under valgrind or
// AddressSanitizer, whose allocators replace glibc's (and whose leak checks
// stand in for the figure), nor under ThreadSanitizer's.
constexpr char kNoThreadCache[] = "glibc.malloc.tcache_count=0";

// Whether glibc's allocator serves the heap.
bool heapFigureMeaningful() { return !UNLOAD_TEST_VALGRIND && !UNLOAD_TEST_ASAN && !UNLOAD_TEST_TSAN; }

bool threadCacheOff()
{
    char const* t = std::getenv("GLIBC_TUNABLES");
    return t && std::strstr(t, kNoThreadCache);
}

[[gnu::constructor]] void startAgainWithoutThreadCache()
{
    if (!heapFigureMeaningful() || threadCacheOff())
        return;
    // argv from /proc/self/cmdline: NUL-separated, read without the heap.
    static char cmdline[8192];
    int const fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t const n = ::read(fd, cmdline, sizeof cmdline - 1);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof cmdline - 1)
        return;
    static char* argv[256];
    std::size_t argc = 0;
    for (ssize_t at = 0; at < n && argc < 255; at += static_cast<ssize_t>(std::strlen(cmdline + at)) + 1)
        argv[argc++] = cmdline + at;
    argv[argc] = nullptr;
    // Beside any tunables already set (a later setting of the same one wins).
    static char tunables[1024];
    char const* const before = std::getenv("GLIBC_TUNABLES");
    std::snprintf(tunables, sizeof tunables, "%s%s%s", before ? before : "", before ? ":" : "", kNoThreadCache);
    ::setenv("GLIBC_TUNABLES", tunables, 1);
    ::execv("/proc/self/exe", argv);
    // Could not start again: the heap checks below report the missing tunable.
}

std::uint64_t heapInUse() { return mallinfo2().uordblks; }

// Lines of /proc/self/maps, read with a fixed buffer (no heap in between
// the measurements).
long mappings()
{
    int const fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    static char buf[65536];
    long lines = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < n; ++i)
            lines += buf[i] == '\n';
    ::close(fd);
    return lines;
}

bool runtimeLoaded()
{
    void* const h = ::dlopen(KEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        ::dlclose(h);
    return h != nullptr;
}

// Bounds, over the measured cycles after the warm-up.
//
// Heap: with the thread cache off, the bytes in use after the warm-up were
// exactly flat over 1000 cycles in every case here. The smallest block glibc
// hands out takes 32 bytes, so a block left by every cycle adds 32 000
// bytes over 1000 cycles, and even one left every 32nd cycle adds 1000:
// the bound is less than that, under a byte a cycle. The warm-up lets the
// loader's own tables grow to their size (about 6 kB over the first 50
// cycles, then nothing).
//
// Mappings: each library maps four lines or more and the pool's region one
// or two, so a mapping left by every cycle adds at least a line a cycle.
// Neighbouring anonymous mappings of one protection merge into one line, so
// where the loader places things moves the count by a line or two: the
// bound is 8 lines over the whole run. Not under AddressSanitizer, whose
// allocator keeps freed blocks in a quarantine of up to 256 MiB and maps
// more space as that fills (a dozen lines over 200 cycles), leak or not,
// nor under ThreadSanitizer, whose allocator and shadow map as they grow.
constexpr int kWarmUp = 100;
constexpr std::uint64_t kHeapBoundBytes = 1000;
constexpr long kMappingBoundLines = 8;

int measuredCycles()
{
    if (UNLOAD_TEST_VALGRIND)
        return 20;
    if (UNLOAD_TEST_ASAN || UNLOAD_TEST_TSAN)
        return 200;
    return 1000;
}

int warmUpCycles() { return heapFigureMeaningful() ? kWarmUp : 5; }

// Runs rounds of the plugin on a thread of the host that lives across each
// unload: it holds a pool cache of the runtime when the runtime goes.
class Worker {
public:
    Worker() : thread_([this] { serve(); }) {}
    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

    void run(RoundFunction round, unsigned options, Round* out)
    {
        std::unique_lock lock(mutex_);
        round_ = round;
        options_ = options;
        out_ = out;
        wake_.notify_all();
        wake_.wait(lock, [this] { return round_ == nullptr; });
    }

private:
    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || round_ != nullptr; });
            if (stop_)
                return;
            round_(options_, out_);
            round_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    RoundFunction round_ = nullptr;
    unsigned options_ = 0;
    Round* out_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

struct Case {
    char const* name;
    unsigned options;
    bool residentRuntime;       // the host keeps libkel.so loaded across the cycles
    bool onWorker;              // rounds run on a host thread that outlives each unload
    char const* bare = nullptr; // instead of the plugin: this library, loaded and unloaded with no call
};

Case const kCases[] = {
    {"plain", 0, false, false},
    {"sinks", kSinks, false, false},
    {"pool", kPool, false, false},
    {"pool and sinks", kPool | kSinks, false, false},
    {"pool, on a thread that outlives each unload", kPool | kSinks, false, true},
    {"runtime kept loaded by the host", kSinks, true, false},
    {"runtime kept loaded by the host, pool", kPool | kSinks, true, false},
    // What the libraries' own registrations at load and unload leave, with no object made.
    {"libHorvane.so alone", 0, false, false, HORVANE_LIBRARY_PATH},
    {"libptprecords.so alone", 0, false, false, RECORDS_LIBRARY_PATH},
};

// What went wrong over the cycles, counted without the heap.
struct Faults {
    int loadFailed = 0;
    int wrongTime = 0;
    int wrongRecords = 0;
    int wrongPool = 0;
    int aliveAfter = 0;
    int runtimeStayed = 0; // still loaded after the plugin's unload
    int runtimeWent = 0;   // unloaded though the host holds it
};

void cycle(Case const& c, Worker* worker, Faults& f)
{
    if (c.bare) {
        void* const library = ::dlopen(c.bare, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            ++f.loadFailed;
            return;
        }
        ::dlclose(library);
        f.runtimeStayed += runtimeLoaded();
        return;
    }
    void* const plugin = ::dlopen(UNLOAD_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        ++f.loadFailed;
        return;
    }
    auto const round = reinterpret_cast<RoundFunction>(::dlsym(plugin, kRoundSymbol));
    if (!round) {
        ++f.loadFailed;
        ::dlclose(plugin);
        return;
    }
    Round out;
    if (worker)
        worker->run(round, c.options, &out);
    else
        round(c.options, &out);
    ::dlclose(plugin);

    bool const sinks = (c.options & kSinks) != 0;
    bool const pooled = (c.options & kPool) != 0 && !UNLOAD_TEST_VALGRIND && !UNLOAD_TEST_ASAN;
    f.wrongTime += out.ptpTime != kExpectedPtpTime;
    f.wrongRecords += sinks ? (out.logRecords != kDiscrepancyQueries || out.traceRecords == 0)
                            : (out.logRecords != 0 || out.traceRecords != 0);
    f.wrongPool += out.pooled != pooled;
    f.aliveAfter += out.liveAfter != 0;
    bool const loaded = runtimeLoaded();
    f.runtimeStayed += !c.residentRuntime && loaded;
    f.runtimeWent += c.residentRuntime && !loaded;
}

TEST(UnloadLeavesNothingTest, TheHostLinksNoneOfTheLibraries)
{
    EXPECT_FALSE(runtimeLoaded()) << "libkel.so is loaded before any plugin: the host must not link it";
}

TEST(UnloadLeavesNothingTest, HeapAndMappingsStayFlatOverReloads)
{
    if (heapFigureMeaningful()) {
        ASSERT_TRUE(threadCacheOff()) << "run with GLIBC_TUNABLES=" << kNoThreadCache;
    }
    ASSERT_FALSE(runtimeLoaded());
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.name);
        void* resident = nullptr;
        if (c.residentRuntime) {
            resident = ::dlopen(KEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(resident, nullptr) << ::dlerror();
        }
        Worker* const worker = c.onWorker ? new Worker : nullptr;
        Faults f;
        for (int i = 0; i < warmUpCycles(); ++i)
            cycle(c, worker, f);
        int const cycles = measuredCycles();
        std::uint64_t const heapBefore = heapInUse();
        long const mapsBefore = mappings();
        for (int i = 0; i < cycles; ++i)
            cycle(c, worker, f);
        std::uint64_t const heapAfter = heapInUse();
        long const mapsAfter = mappings();
        delete worker; // its thread ends after the runtime it used went
        if (resident)
            ::dlclose(resident);

        EXPECT_EQ(f.loadFailed, 0) << ::dlerror();
        EXPECT_EQ(f.wrongTime, 0) << "ptpTime differs from the time derived by hand";
        EXPECT_EQ(f.wrongRecords, 0);
        EXPECT_EQ(f.wrongPool, 0);
        EXPECT_EQ(f.aliveAfter, 0);
        EXPECT_EQ(f.runtimeStayed, 0) << "libkel.so stayed loaded after the plugin was unloaded";
        EXPECT_EQ(f.runtimeWent, 0);
        if (heapFigureMeaningful()) {
            auto const grown = static_cast<std::int64_t>(heapAfter) - static_cast<std::int64_t>(heapBefore);
            EXPECT_LT(grown, static_cast<std::int64_t>(kHeapBoundBytes))
                << "heap in use " << heapBefore << " -> " << heapAfter << " bytes over " << cycles << " cycles";
            std::printf("[ figures  ] %s: heap in use %llu -> %llu bytes over %d cycles (%.2f bytes a cycle), "
                        "mappings %ld -> %ld\n",
                        c.name, static_cast<unsigned long long>(heapBefore), static_cast<unsigned long long>(heapAfter),
                        cycles, static_cast<double>(grown) / cycles, mapsBefore, mapsAfter);
        }
        if (!UNLOAD_TEST_ASAN && !UNLOAD_TEST_TSAN) {
            EXPECT_LE(mapsAfter - mapsBefore, kMappingBoundLines) << mapsBefore << " -> " << mapsAfter;
        }
    }
    EXPECT_FALSE(runtimeLoaded());
}

// A plugin that leaves its sinks installed: the runtime cannot destroy them
// (their code went with the plugin), so it leaves them behind at its unload
// instead of calling into unmapped code. The process goes on loading and
// unloading. In a child, which ends without exit handlers: the blocks left
// behind are a leak that the leak checkers at exit would rightly report.
TEST(UnloadLeavesNothingTest, SinksLeftInstalledAreNotCalledAfterTheUnload)
{
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Case const c{"sinks kept", kSinks | kKeepSinks, false, false};
        Faults f;
        for (int i = 0; i < 3; ++i)
            cycle(c, nullptr, f);
        bool const sound =
            f.loadFailed == 0 && f.wrongTime == 0 && f.wrongRecords == 0 && f.aliveAfter == 0 && f.runtimeStayed == 0;
        ::_exit(sound ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A plugin that leaves objects alive when it is unloaded, with the runtime
// going with it: libHorvane's diagnostic still reads the tracker (the
// runtime is finalized after the libraries that depend on it) and names the
// live types, the runtime then goes all the same, and the next load starts
// with a runtime of its own that counts nothing of the old objects. In a
// child, with the pool off and on: the objects are a leak on purpose.
TEST(UnloadLeavesNothingTest, ObjectsLeftAliveAreNamedAndTheRuntimeGoesAnyway)
{
    for (unsigned pool : {0u, unsigned{kPool}}) {
        SCOPED_TRACE(pool ? "pool on" : "pool off");
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], 2);
            ::close(out[0]);
            Faults f;
            cycle({"objects left alive", pool | kLeakObjects, false, false}, nullptr, f);
            bool const leftAlive = f.aliveAfter == 1; // the round saw its objects still alive
            f.aliveAfter = 0;
            cycle({"then a sound round", pool, false, false}, nullptr, f);
            bool const sound = f.loadFailed == 0 && f.wrongTime == 0 && f.wrongRecords == 0 && f.wrongPool == 0 &&
                               f.aliveAfter == 0 && f.runtimeStayed == 0;
            ::_exit(leftAlive && sound ? 0 : 1);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // One line, for the one faulty unload.
        EXPECT_EQ(text.rfind("libHorvane: unloaded with ", 0), 0u) << text;
        EXPECT_NE(text.find("(Horvane::HorvaneSm 1, Horvane::HorvaneSm::KelHwTime 1, Horvane::HorvaneSm::KelConfig 1, "
                            "Horvane::HorvaneSm::KelRecentSkewNumerator "),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("unloaded with", text.find("unloaded with") + 1), std::string::npos) << text;
        std::string const tail = "release every object of a library before unloading it\n";
        EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
    }
}

} // namespace
