// clock-now.c through the C++ wrapper: the same line, the same exit status.
#include <horvane/client.hpp>

#include <cstdio>

// Opens the segment, takes one reading and prints it as a single line; a ClientError thrown on the
// way ends in the one catch.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: clock-now-cpp PATH\n");
        return 2;
    }
    try {
        horvane::ClockClient const clock(argv[1]);
        horvane_reading const r = clock.now();
        std::printf("%s", horvane_client_status_name(r.status));
        // Independent of the status: a free-running reading can still carry an interval, its bound
        // grown at the holdover rate.
        if (r.has_ptp)
            std::printf(" ptp [%llu, %llu] ns, width %llu ns", static_cast<unsigned long long>(r.ptp.earliest_ns),
                        static_cast<unsigned long long>(r.ptp.latest_ns),
                        static_cast<unsigned long long>(r.ptp.latest_ns - r.ptp.earliest_ns));
        // Comes only with has_ptp, and is 1 s wider than the PTP interval next to a leap second.
        if (r.has_utc)
            std::printf(" utc [%llu, %llu] ns", static_cast<unsigned long long>(r.utc.earliest_ns),
                        static_cast<unsigned long long>(r.utc.latest_ns));
        if (r.reason != HORVANE_CLIENT_OK)
            std::printf(" (%s)", horvane_client_reason_text(r.reason));
        std::printf("\n");
        return r.status == HORVANE_CLIENT_SYNCHRONIZED ? 0 : 1;
    } catch (horvane::ClientError const& e) {
        // The printf calls throw no ClientError, so standard output is still empty here.
        std::fprintf(stderr, "clock-now-cpp: %s\n", e.what());
        return 2;
    }
}
