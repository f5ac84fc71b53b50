// The soak: `horvane simulate`'s simulation core (tools/commands/Simulate.h) drives
// the state machine, loaded as the tool loads it, through many samples with
// system clock steps of +-1 h, model resets, a PTP master with its servo and
// a UTC offset; the driver reads the process's resident memory, the
// allocation tracker's live counts and the cost per sample after the first
// 10^4 samples and at the end.
//
//     HorvaneSoak [--samples N] [--rate HZ] [--rss-limit-kib K] [--seed S] [--library PATH]
//
// Defaults: 10^7 samples at 1000 Hz (10^4 s simulated), 64 KiB. The run's
// events stand at fixed fractions of it: steps +1 h, -1 h, +1 h, -1 h at
// 0.2, 0.4, 0.6 and 0.8, resets at 0.3 and 0.7, so both readings fall where
// the two 128-sample queues are full. A warm-up of 2 * 10^4 samples with
// the same events, on a state machine of its own, runs first.
//
// Exit status: 0; 1 when resident memory grew by more than the limit
// between the readings (0: no limit; not checked under AddressSanitizer,
// whose quarantine holds freed memory on purpose) or a live count differs
// between them; 2 for bad arguments. The cost is reported, never checked: it depends on the
// machine.
#include "commands/Simulate.h"
#include "host/Host.h"
#include "host/Library.h"

#include <Kel/AllocTrack.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define HORVANE_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HORVANE_SOAK_ASAN 1
#endif
#endif

namespace {

using HorvaneTool::S64;
using HorvaneTool::U64;
using Clock = std::chrono::steady_clock;

constexpr U64 kFirstReading = 10000; // samples before the first reading
constexpr S64 kHourNs = 3600 * static_cast<S64>(Kel::kNsPerSecond);

// Resident memory of this process, in KiB, from /proc/self/statm: all of
// it (second field) and the part not backed by files (second less third
// field: heap, stacks), where a leak would show. The file-backed rest grows
// when code runs for the first time, as its pages of the program and the
// libraries are read in: the warm-up in soak() runs every path first.
struct Resident {
    long totalKiB = -1;
    long anonymousKiB = -1;
};

Resident resident()
{
    Resident r;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return r;
    long size = 0, pages = 0, shared = 0;
    int const n = std::fscanf(f, "%ld %ld %ld", &size, &pages, &shared);
    std::fclose(f);
    if (n != 3)
        return r;
    long const kib = sysconf(_SC_PAGESIZE) / 1024;
    r.totalKiB = pages * kib;
    r.anonymousKiB = (pages - shared) * kib;
    return r;
}

using LiveCounts = std::map<std::string, U64>;

// Live objects per counted type, types with none left out.
LiveCounts liveCounts()
{
    LiveCounts counts;
    Kel::AllocTrackTypeInfo::forEach([&](Kel::AllocTrackTypeInfo const& t) {
        if (t.liveObjects() != 0)
            counts[t.typeName()] = t.liveObjects();
    });
    return counts;
}

U64 total(LiveCounts const& counts)
{
    U64 sum = 0;
    for (auto const& [name, n] : counts)
        sum += n;
    return sum;
}

struct Reading {
    U64 sample = 0;
    Resident rss;
    LiveCounts live;
};

void print(Reading const& r)
{
    std::printf("soak at sample %llu: rss %ld KiB (%ld KiB not file-backed), %llu live objects:",
                static_cast<unsigned long long>(r.sample), r.rss.totalKiB, r.rss.anonymousKiB,
                static_cast<unsigned long long>(total(r.live)));
    for (auto const& [name, n] : r.live)
        std::printf(" %s %llu;", name.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n");
}

struct Args {
    U64 samples = 10000000;
    double rateHz = 1000;
    long rssLimitKiB = 64;
    U64 seed = 1;
    std::string library = HORVANE_LIBRARY_PATH;
};

bool parse(int argc, char** argv, Args& a)
{
    for (int i = 1; i < argc; ++i) {
        std::string const opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "HorvaneSoak: %s needs a value\n", opt.c_str());
            return false;
        }
        char const* v = argv[++i];
        char* end = nullptr;
        if (opt == "--samples")
            a.samples = std::strtoull(v, &end, 10);
        else if (opt == "--rate")
            a.rateHz = std::strtod(v, &end);
        else if (opt == "--rss-limit-kib")
            a.rssLimitKiB = std::strtol(v, &end, 10);
        else if (opt == "--seed")
            a.seed = std::strtoull(v, &end, 10);
        else if (opt == "--library")
            a.library = v, end = const_cast<char*>(v) + std::strlen(v);
        else {
            std::fprintf(stderr, "HorvaneSoak: unknown option %s\n", opt.c_str());
            return false;
        }
        if (!end || *end != '\0') {
            std::fprintf(stderr, "HorvaneSoak: %s: '%s' is not a number\n", opt.c_str(), v);
            return false;
        }
    }
    if (a.samples < 2 * kFirstReading || !(a.rateHz > 0 && a.rateHz <= 1e6)) {
        std::fprintf(stderr, "HorvaneSoak: needs at least %llu samples and a rate in (0, 1e6] Hz\n",
                     static_cast<unsigned long long>(2 * kFirstReading));
        return false;
    }
    return true;
}

// The simulation of `samples` samples: the events at fixed fractions of it.
HorvaneTool::SimulateOptions simulation(Args const& a, U64 samples)
{
    double const durationS = static_cast<double>(samples) / a.rateHz;
    auto at = [&](double fraction) { return static_cast<S64>(std::llround(fraction * durationS * Kel::kNsPerSecond)); };
    HorvaneTool::SimulateOptions options;
    options.driftPpm = 50;
    options.jitterNs = 100;
    options.rateHz = a.rateHz;
    options.durationS = durationS;
    options.steps = {{at(0.2), kHourNs}, {at(0.4), -kHourNs}, {at(0.6), kHourNs}, {at(0.8), -kHourNs}};
    options.resetsAtNs = {at(0.3), at(0.7)};
    options.seed = a.seed;
    options.master = HorvaneTool::MasterClockConfig{37000000000, 2};
    options.utcOffsetS = 37;
    return options;
}

int soak(Args const& a)
{
    HorvaneTool::SimulateOptions const options = simulation(a, a.samples);
    double const durationS = options.durationS;
    HorvaneTool::Library const library = HorvaneTool::Library::load(a.library);
    // Each cost window: a tenth of the run, at most 10^6 samples (about a
    // second of this machine's time, long enough to even out its noise).
    U64 const window = std::min<U64>(1000000, a.samples / 10);
    Reading first, last;
    Clock::time_point startWindowBegin, endWindowBegin;
    U64 rows = 0;
    S64 lastWindowMaxError = 0;
    std::printf("soak: %llu samples at %g Hz (%g s simulated), drift 50 ppm, jitter 100 ns, system clock "
                "steps +1 h, -1 h, +1 h, -1 h at %g, %g, %g, %g s, resets at %g and %g s, master and UTC offset on\n",
                static_cast<unsigned long long>(a.samples), a.rateHz, durationS, 0.2 * durationS, 0.4 * durationS,
                0.6 * durationS, 0.8 * durationS, 0.3 * durationS, 0.7 * durationS);
    std::fflush(stdout);
    // A short run of the same events first, with a host of its own, and one
    // reading, so that every code path has run (and its pages of the
    // program and libraries are resident) before the first reading.
    {
        HorvaneTool::Host warmUp(library);
        HorvaneTool::runSimulation(simulation(a, 2 * kFirstReading), warmUp, [](HorvaneTool::SampleRow const&) {});
        // The readings' own code, too.
        Reading const untimed{0, resident(), liveCounts()};
        (void)untimed;
    }
    double startNsPerSample = 0;
    {
        HorvaneTool::Host host(library);
        HorvaneTool::SimulationTotals const totals =
            HorvaneTool::runSimulation(options, host, [&](HorvaneTool::SampleRow const& row) {
                ++rows;
                if (rows == kFirstReading) {
                    first = {rows, resident(), liveCounts()};
                    startWindowBegin = Clock::now();
                } else if (rows == kFirstReading + window) {
                    startNsPerSample =
                        std::chrono::duration<double, std::nano>(Clock::now() - startWindowBegin).count() /
                        static_cast<double>(window);
                }
                if (rows == a.samples - window)
                    endWindowBegin = Clock::now();
                if (rows > a.samples - window && row.errorNs)
                    lastWindowMaxError = std::max(lastWindowMaxError, std::abs(*row.errorNs));
            });
        Clock::time_point const end = Clock::now();
        last = {rows, resident(), liveCounts()};
        if (totals.samples != a.samples) {
            std::fprintf(stderr, "HorvaneSoak: the simulation took %llu samples, not %llu\n",
                         static_cast<unsigned long long>(totals.samples), static_cast<unsigned long long>(a.samples));
            return 1;
        }
        double const endNsPerSample =
            std::chrono::duration<double, std::nano>(end - endWindowBegin).count() / static_cast<double>(window);
        print(first);
        print(last);
        std::printf("soak cost: %.0f ns per sample over samples %llu to %llu, %.0f ns over the last %llu (one sample "
                    "pair, one current data set, three conversions)\n",
                    startNsPerSample, static_cast<unsigned long long>(kFirstReading + 1),
                    static_cast<unsigned long long>(kFirstReading + window), endNsPerSample,
                    static_cast<unsigned long long>(window));
        long const growth = last.rss.totalKiB - first.rss.totalKiB;
        bool const liveSame = first.live == last.live;
#ifdef HORVANE_SOAK_ASAN
        bool const rssChecked = false;
#else
        bool const rssChecked = a.rssLimitKiB > 0;
#endif
        bool const rssOk = !rssChecked || growth <= a.rssLimitKiB;
        std::printf("soak summary: samples=%llu rss_first_kib=%ld rss_last_kib=%ld rss_growth_kib=%ld "
                    "rss_limit_kib=%s anon_first_kib=%ld anon_last_kib=%ld live_first=%llu live_last=%llu "
                    "ns_per_sample_first=%.0f ns_per_sample_last=%.0f err_max_ns_last_window=%lld result=%s\n",
                    static_cast<unsigned long long>(a.samples), first.rss.totalKiB, last.rss.totalKiB, growth,
                    rssChecked ? std::to_string(a.rssLimitKiB).c_str() : "unchecked", first.rss.anonymousKiB,
                    last.rss.anonymousKiB, static_cast<unsigned long long>(total(first.live)),
                    static_cast<unsigned long long>(total(last.live)), startNsPerSample, endNsPerSample,
                    static_cast<long long>(lastWindowMaxError), rssOk && liveSame ? "ok" : "FAILED");
        if (!liveSame)
            std::fprintf(stderr, "HorvaneSoak: live counts differ between the two readings\n");
        if (!rssOk)
            std::fprintf(stderr, "HorvaneSoak: resident memory grew by %ld KiB (limit %ld KiB)\n", growth,
                         a.rssLimitKiB);
        if (!liveSame || !rssOk)
            return 1;
    }
    if (total(liveCounts()) != 0) {
        std::fprintf(stderr, "HorvaneSoak: counted objects outlive the host\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Args a;
    if (!parse(argc, argv, a))
        return 2;
    try {
        return soak(a);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "HorvaneSoak: %s\n", e.what());
        return 2;
    }
}
