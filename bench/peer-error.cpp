// How far each way of computing the scaled product (Peers.h) lands from the
// exact one after 1 s, 1 min and 1 h: the largest error, in ns, over the
// benchmarks' 4096 skews (within 100 ppm of 1). The exact product is the
// binary128 reference. Prints a table; checks nothing.
//
//     horvane-peer-error
#include "BenchCases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace {

using namespace HorvaneBench;

constexpr S64 kSecond = 1000000000;
constexpr S64 kIntervals[] = {kSecond, 60 * kSecond, 3600 * kSecond};

// |a - b| as a double: the difference of two products may not fit 64 bits.
double distance(S64 a, S64 b) { return std::abs(static_cast<double>(a) - static_cast<double>(b)); }

// The count a way reads for d ns of the hardware clock: DPDK's counter
// ticks in units of 2^-16 ns (it applies no skew in software); the others
// count nanoseconds.
template <class Way>
S64 countOf(S64 d)
{
    if constexpr (std::is_same_v<Way, DpdkWay>)
        return d << DpdkWay::kShift;
    return d;
}

template <class Way>
double largestError(S64 d)
{
    double worst = 0;
    for (double skew : skews()) {
        S64 const exact = Horvane::scaledProductFloat128(skew, d);
        Way way;
        worst = std::max(worst, distance(way.product(Way::prepare(skew), countOf<Way>(d)), exact));
    }
    return worst;
}

template <class Way>
void wayRow(char const* name)
{
    std::printf("%-36s %14.4g %14.4g %14.4g\n", name, largestError<Way>(kIntervals[0]),
                largestError<Way>(kIntervals[1]), largestError<Way>(kIntervals[2]));
}

} // namespace

int main()
{
    std::printf("largest |error| in ns over %zu skews within 100 ppm of 1\n", kRing);
    std::printf("%-36s %14s %14s %14s\n", "way", "after 1 s", "after 1 min", "after 1 h");
    wayRow<DoubleWay>("double multiply (Product_Double)");
    wayRow<ExactWay>("ours, exact (Product_Exact)");
    wayRow<KernelMultShiftWay>("kernel u64 mult/shift, 600 s range");
    wayRow<Kernel128Way>("kernel 128-bit mult/shift");
    wayRow<DpdkWay>("DPDK shift + fraction");
    return 0;
}
