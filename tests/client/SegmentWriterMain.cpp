// A writer of the clock segment for the tests: the tool's SegmentFile with
// synthetic synchronized polls anchored at CLOCK_REALTIME (rate 1, bound
// 1 us), one every PERIOD_US, until SIGTERM (then it ends as the tool
// does, marking the segment stopped) or SIGKILL.
//
//     segment-writer PATH PERIOD_US
#include "publish/Segment.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;
void onTerm(int) { stop = 1; }

Kel::U64 clockNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<Kel::U64>(ts.tv_sec) * 1'000'000'000u + static_cast<Kel::U64>(ts.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: segment-writer PATH PERIOD_US\n");
        return 2;
    }
    using namespace HorvaneTool;
    Kel::U64 const periodNs = std::strtoull(argv[2], nullptr, 10) * 1000;
    std::signal(SIGTERM, onTerm);
    try {
        Publish::SegmentFile file(argv[1], 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
        Publish::PublishState state;
        while (stop == 0) {
            Ptp4l::PollRecord r;
            r.mode = Ptp4l::Mode::currentDs;
            r.answered = true;
            r.session = 1;
            r.localNs = clockNs(CLOCK_REALTIME);
            r.ingressNs = r.localNs - 1000;
            r.boundNs = 1000;
            r.syncBoundNs = 4'000'000'000;
            file.write(Publish::segmentOf(r, state, clockNs(CLOCK_MONOTONIC), periodNs));
            usleep(static_cast<useconds_t>(periodNs / 1000));
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "segment-writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
