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

namespace {

using namespace HorvaneBench;

constexpr S64 kSecond = 1000000000;
constexpr S64 kIntervals[] = {kSecond, 60 * kSecond, 3600 * kSecond};

// |a - b| as a double: the difference of two products may not fit 64 bits.
double distance(S64 a, S64 b) { return std::abs(static_cast<double>(a) - static_cast<double>(b)); }

template <class Way>
double largestError(S64 d)
{
    double worst = 0;
    for (double skew : skews()) {
        S64 const exact = Horvane::scaledProductFloat128(skew, d);
        worst = std::max(worst, distance(Way::product(Way::prepare(skew), d), exact));
    }
    return worst;
}

// DPDK's counter ticks in units of 2^-16 ns and applies no skew in software.
double largestDpdkError(S64 d)
{
    double worst = 0;
    for (double skew : skews()) {
        DpdkCounter counter;
        S64 const ns = counter.product(d << DpdkCounter::kShift);
        worst = std::max(worst, distance(ns, Horvane::scaledProductFloat128(skew, d)));
    }
    return worst;
}

void row(char const* name, double const (&errors)[3])
{
    std::printf("%-36s %14.4g %14.4g %14.4g\n", name, errors[0], errors[1], errors[2]);
}

template <class Way>
void wayRow(char const* name)
{
    double errors[3];
    for (int i = 0; i < 3; ++i)
        errors[i] = largestError<Way>(kIntervals[i]);
    row(name, errors);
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
    double dpdk[3];
    for (int i = 0; i < 3; ++i)
        dpdk[i] = largestDpdkError(kIntervals[i]);
    row("DPDK shift + fraction", dpdk);
    return 0;
}
