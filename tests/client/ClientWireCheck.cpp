// Beside real ptp4l whose clocks are all this machine's CLOCK_REALTIME: the
// PTP time of a CLOCK_REALTIME reading is that reading (the wire time).
// Reads the segment through libhorvane-client at HZ until SIGTERM or
// SECONDS, and checks every synchronized read: its interval must contain
// the reading (free-running reads outside are counted, not a fault).
// Follows a restarted writer (reopen on a stale or stopped
// segment). Prints one summary line with the interval widths seen.
//
//     client-wire-check PATH HZ SECONDS
//
// Exit 0: every synchronized read held the wire time, and some read was
// synchronized; 1 otherwise (the first reads outside printed).
#include <horvane/client.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;
void onTerm(int) { stop = 1; }

std::uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t percentile(std::vector<std::uint64_t>& v, double p)
{
    if (v.empty())
        return 0;
    std::size_t const i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: client-wire-check PATH HZ SECONDS\n");
        return 2;
    }
    char const* path = argv[1];
    double const hz = std::atof(argv[2]);
    double const seconds = std::atof(argv[3]);
    if (hz <= 0 || seconds <= 0) {
        std::fprintf(stderr, "client-wire-check: HZ and SECONDS must be positive\n");
        return 2;
    }
    std::signal(SIGTERM, onTerm);
    std::signal(SIGINT, onTerm);
    std::uint64_t const start = monotonicNs();
    std::uint64_t const end = start + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t const period = static_cast<std::uint64_t>(1e9 / hz);
    horvane_client* c = nullptr;
    std::uint64_t reads = 0, synchronized = 0, freeRunning = 0, unknown = 0, errors = 0, outside = 0, reopens = 0;
    std::uint64_t heldOutside = 0;
    std::vector<std::uint64_t> widths;
    for (std::uint64_t k = 1; stop == 0 && monotonicNs() < end; ++k) {
        if (!c) {
            int e = 0;
            c = horvane_client_open(path, &e);
        }
        if (c) {
            horvane_reading r{};
            int const e = horvane_client_now(c, &r);
            ++reads;
            if (e != 0) {
                ++errors;
            } else if (r.status == HORVANE_CLIENT_SYNCHRONIZED) {
                ++synchronized;
                widths.push_back(r.ptp.latest_ns - r.ptp.earliest_ns);
                // The wire time of the reading is the reading.
                if (r.local_ns < r.ptp.earliest_ns || r.local_ns > r.ptp.latest_ns) {
                    if (++outside <= 10) {
                        long long const off = r.local_ns < r.ptp.earliest_ns
                                                  ? -static_cast<long long>(r.ptp.earliest_ns - r.local_ns)
                                                  : static_cast<long long>(r.local_ns - r.ptp.latest_ns);
                        std::printf("client: outside: reading %llu, interval [%llu, %llu], off the edge by %lld ns, "
                                    "session %llu, age %lld ns\n",
                                    static_cast<unsigned long long>(r.local_ns),
                                    static_cast<unsigned long long>(r.ptp.earliest_ns),
                                    static_cast<unsigned long long>(r.ptp.latest_ns), off,
                                    static_cast<unsigned long long>(r.session), static_cast<long long>(r.age_ns));
                    }
                }
            } else {
                ++(r.status == HORVANE_CLIENT_FREE_RUNNING ? freeRunning : unknown);
                // Not vouched for, so not a fault: how often the held-over
                // model's interval missed the wire time, for the record.
                if (r.has_ptp && (r.local_ns < r.ptp.earliest_ns || r.local_ns > r.ptp.latest_ns))
                    ++heldOutside;
                if (r.reason == HORVANE_CLIENT_WRITER_STALE || r.reason == HORVANE_CLIENT_WRITER_STOPPED ||
                    r.reason == HORVANE_CLIENT_GENERATION_CHANGED)
                    reopens += horvane_client_reopen(c) == 0 ? 1u : 0u;
            }
        }
        std::uint64_t const next = start + k * period;
        std::uint64_t const now = monotonicNs();
        if (next > now) {
            timespec ts{static_cast<time_t>((next - now) / 1'000'000'000u),
                        static_cast<long>((next - now) % 1'000'000'000u)};
            nanosleep(&ts, nullptr);
        }
    }
    horvane_client_close(c);
    std::uint64_t const least = widths.empty() ? 0 : *std::min_element(widths.begin(), widths.end());
    std::uint64_t const most = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    std::uint64_t const p50 = percentile(widths, 0.5);
    std::uint64_t const p99 = percentile(widths, 0.99);
    std::printf("client: reads=%llu synchronized=%llu free_running=%llu unknown=%llu errors=%llu outside=%llu "
                "reopens=%llu free_running_outside=%llu width_ns_min=%llu width_ns_p50=%llu width_ns_p99=%llu "
                "width_ns_max=%llu\n",
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(synchronized),
                static_cast<unsigned long long>(freeRunning), static_cast<unsigned long long>(unknown),
                static_cast<unsigned long long>(errors), static_cast<unsigned long long>(outside),
                static_cast<unsigned long long>(reopens), static_cast<unsigned long long>(heldOutside),
                static_cast<unsigned long long>(least), static_cast<unsigned long long>(p50),
                static_cast<unsigned long long>(p99), static_cast<unsigned long long>(most));
    return outside == 0 && synchronized > 0 ? 0 : 1;
}
