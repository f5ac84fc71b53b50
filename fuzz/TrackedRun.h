// What the state machine's fuzz targets share around each input: traces and
// log messages go nowhere (their formatting runs; their output would only
// slow the fuzzer down), and counted objects must not outlive the input.
#pragma once

#include <Kel/AllocTrack.h>
#include <Kel/Log.h>
#include <Kel/Trace.h>

#include <cstdio>
#include <cstdlib>

namespace HorvaneFuzz {

// Runs `input` (which makes and releases everything it uses) and aborts,
// naming each type with live objects, when the allocation tracker counts
// more or fewer live objects afterwards than before.
template <class F>
void runTracked(F&& input)
{
    static bool const quiet = [] {
        Kel::traceSinkIs([](Kel::TraceRecord const&) {});
        Kel::logSinkIs([](Kel::LogRecord const&) {});
        return true;
    }();
    (void)quiet;
    Kel::U64 const before = Kel::AllocTrackTypeInfo::totalLiveObjects();
    input();
    Kel::U64 const after = Kel::AllocTrackTypeInfo::totalLiveObjects();
    if (after == before)
        return;
    std::fprintf(stderr, "counted objects: %llu live before the input, %llu after it\n",
                 static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    Kel::AllocTrackTypeInfo::forEach([](Kel::AllocTrackTypeInfo const& t) {
        if (t.liveObjects() != 0)
            std::fprintf(stderr, "  %s: %llu\n", t.typeName(), static_cast<unsigned long long>(t.liveObjects()));
    });
    std::abort();
}

} // namespace HorvaneFuzz
