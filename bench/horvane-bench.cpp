// Wall-clock benchmarks of the conversions, the sampling path and the
// factory. Case names are fixed (see BenchCases.h) so that results, e.g.
// from --benchmark_format=json, can be compared from run to run.
#include "AgentCases.h"
#include "Ptp4lCases.h"

int main(int argc, char** argv)
{
    for (auto const& c : HorvaneBench::kCases)
        benchmark::RegisterBenchmark(c.name, c.bench);
    for (auto const& c : HorvaneBench::kPtp4lCases)
        benchmark::RegisterBenchmark(c.name, c.bench);
    for (auto const& a : HorvaneBench::kAgentCases) {
        auto* b = benchmark::RegisterBenchmark(a.entry.name, a.entry.bench);
        if (a.cold)
            b->UseManualTime()->Iterations(HorvaneBench::kColdIterations);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
