// libhorvane-client against the clock read it is built on: a client `now`
// (one clock_gettime through the vDSO, one sequence-locked copy of the
// segment, integer arithmetic) beside clock_gettime(CLOCK_REALTIME) alone,
// each from 1 to 16 threads reading at once (a reader writes nothing
// shared, so the cost per read should not grow with the threads), a
// conversion of a reading taken earlier (`at`: no clock read), and the
// writer's cost per poll (segmentOf and the sequence-locked write).
// Read them as ratios within one run: client_now / clock_gettime.
#include "publish/Segment.h"

#include <horvane/client.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace HorvaneTool;
using Kel::U64;

U64 realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<U64>(ts.tv_sec) * 1'000'000'000u + static_cast<U64>(ts.tv_nsec);
}

Ptp4l::PollRecord pollAt(U64 local)
{
    Ptp4l::PollRecord r;
    r.mode = Ptp4l::Mode::currentDs;
    r.answered = true;
    r.session = 1;
    r.localNs = local;
    r.ingressNs = local - 100'000'000;
    r.dsOffsetNs = 1234;
    r.skewNumerator = (U64{1} << 41) + 219'902;
    r.rateSigma = 1e-8;
    r.boundNs = 40'000;
    r.syncBoundNs = 1'000'000'000'000; // fresh for the whole run
    return r;
}

// One segment for the whole program, made in a temporary folder, written
// once as a synchronized poll whose update never goes stale during a run.
struct Fixture {
    std::string dir;
    Publish::SegmentFile* file = nullptr;
    horvane_client* client = nullptr;
    Fixture()
    {
        std::string const base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        dir = base + "/horvane-client-bench-XXXXXX";
        if (!::mkdtemp(dir.data()))
            std::abort();
        file = new Publish::SegmentFile(dir + "/clock", 0644, HORVANE_SEGMENT_CLOCK_REALTIME, "");
        Publish::PublishState state;
        Publish::SegmentFields f = Publish::segmentOf(pollAt(realtimeNs()), state, 0, 0);
        f.updateIntervalNs = 1'000'000'000'000; // never stale while benchmarks run
        file->write(f);
        int e = 0;
        client = horvane_client_open((dir + "/clock").c_str(), &e);
        if (!client)
            std::abort();
    }
    // The folder goes with the program.
    ~Fixture()
    {
        horvane_client_close(client);
        delete file;
        std::remove((dir + "/clock").c_str());
        std::remove(dir.c_str());
    }
    Fixture(Fixture const&) = delete;
    Fixture& operator=(Fixture const&) = delete;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void ClockGettimeRealtime(benchmark::State& state)
{
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(ClockGettimeRealtime)->ThreadRange(1, 16)->UseRealTime();

void ClientNow(benchmark::State& state)
{
    horvane_client const* c = fixture().client;
    for (auto _ : state) {
        horvane_reading r;
        int const e = horvane_client_now(c, &r);
        benchmark::DoNotOptimize(e);
        benchmark::DoNotOptimize(r);
    }
    horvane_reading r;
    if (horvane_client_now(c, &r) != 0 || r.status != HORVANE_CLIENT_SYNCHRONIZED)
        state.SkipWithError("the segment does not read synchronized");
}
BENCHMARK(ClientNow)->ThreadRange(1, 16)->UseRealTime();

void ClientAt(benchmark::State& state)
{
    horvane_client const* c = fixture().client;
    U64 const t = realtimeNs();
    for (auto _ : state) {
        horvane_reading r;
        int const e = horvane_client_at(c, t, &r);
        benchmark::DoNotOptimize(e);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(ClientAt);

// The writer's share of a poll: the fields from the record and the write.
void WriterPoll(benchmark::State& state)
{
    Fixture& f = fixture();
    Publish::PublishState ps;
    Ptp4l::PollRecord const rec = pollAt(realtimeNs());
    for (auto _ : state) {
        Publish::SegmentFields fields = Publish::segmentOf(rec, ps, 0, 0);
        fields.updateIntervalNs = 1'000'000'000'000;
        f.file->write(fields);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(WriterPoll);

} // namespace

BENCHMARK_MAIN();
