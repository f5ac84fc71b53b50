// Ways of computing the scaled product skew * d, side by side: the naive
// double multiply, the binary128 reference, ours (exact, with the skew
// prepared once or decomposed on every call), and the published arithmetic
// of three peers, written here from that arithmetic:
//
// - Kernel mult/shift: a clock source converts a cycle count c with a
//   32-bit multiplier and a shift, ns = (c * mult) >> shift, in 64 bits. The
//   pair is chosen the way the kernel's clocks_calc_mult_shift does it,
//   from the rate and the longest interval (maxsec) the product must not
//   overflow for: the largest shift (at most 32) whose rounded multiplier
//   still leaves room for maxsec of counts. Past that interval the 64-bit
//   product wraps.
// - Kernel 128-bit: the same multiplier and shift with a 128-bit
//   intermediate (its mul_u64_u32_shr), so nothing wraps, and with no
//   interval to leave room for the shift is the largest a 32-bit
//   multiplier allows.
// - DPDK shift and fraction: its time counter reads a counter that already
//   ticks in units of 2^-shift ns (the NIC's increment register carries the
//   rate), adds the fraction left from the previous conversion, keeps the
//   new fraction and shifts: ns = (c + frac) >> shift. The skew is not
//   applied in software at all.
//
// Each way is a type with a Param prepared from a skew (once per distinct
// skew value) and a product(param, d), called on one object of the way. The peers take d as their unsigned
// count, as they are published: only the exact ways handle a negative d.
#pragma once

#include <Ptp/ScaledProduct.h>

#include <cmath>
#include <cstdint>

namespace HorvaneBench {

using Kel::S64;
using Kel::U32;
using Kel::U64;

// The naive product: one double multiplication, truncated. Loses the low
// bits of any difference above 2^53 ns and follows the rounding mode; it is
// here only as the floor the exact product is measured against.
inline S64 productDouble(double skew, S64 d) noexcept { return static_cast<S64>(skew * static_cast<double>(d)); }

struct DoubleWay {
    using Param = double;
    static Param prepare(double skew) noexcept { return skew; }
    static S64 product(Param skew, S64 d) noexcept { return productDouble(skew, d); }
};

struct Float128Way {
    using Param = double;
    static Param prepare(double skew) noexcept { return skew; }
    static S64 product(Param skew, S64 d) noexcept { return Horvane::scaledProductFloat128(skew, d); }
};

// Ours as the conversions use it: the skew prepared once.
struct ExactWay {
    using Param = Horvane::ScaledFactor;
    static Param prepare(double skew) noexcept { return Horvane::scaledFactor(skew); }
    static S64 product(Param const& f, S64 d) noexcept { return Horvane::scaledProduct(f, d); }
};

// Ours with the skew decomposed on every call (what currentDS mode does
// with the data set's skew).
struct ExactPerCallWay {
    using Param = double;
    static Param prepare(double skew) noexcept { return skew; }
    static S64 product(Param skew, S64 d) noexcept { return Horvane::scaledProduct(skew, d); }
};

struct MultShift {
    U32 mult = 0;
    U32 shift = 0;
};

// The kernel's choice of mult and shift for a rate `skew` (counts out per
// count in) of a clock at `from` Hz, with room for `maxsec` seconds of
// counts in the 64-bit product (0: no such limit). The kernel rounds the
// ratio of two integer frequencies; here the ratio is the skew itself, so
// that no error of a frequency in whole Hz is added.
inline MultShift kernelMultShift(double skew, U32 from, U32 maxsec) noexcept
{
    // Bits the longest interval's count needs above 32 take that many off
    // the multiplier's 32.
    U64 tmp = (U64{maxsec} * from) >> 32;
    U32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        --sftacc;
    }
    U32 sft = 32;
    for (; sft > 0; --sft) {
        tmp = static_cast<U64>(std::llround(std::ldexp(skew, static_cast<int>(sft))));
        if ((tmp >> sftacc) == 0)
            break;
    }
    return {static_cast<U32>(tmp), sft};
}

// A hardware clock counting nanoseconds: 1 GHz.
inline constexpr U32 kHardwareHz = 1000000000;
// The interval the 64-bit form leaves room for: the kernel's usual bound of
// ten minutes between clock-source updates.
inline constexpr U32 kKernelMaxSec = 600;

struct KernelMultShiftWay {
    using Param = MultShift;
    static Param prepare(double skew) noexcept { return kernelMultShift(skew, kHardwareHz, kKernelMaxSec); }
    static S64 product(Param const& p, S64 d) noexcept
    {
        return static_cast<S64>((static_cast<U64>(d) * p.mult) >> p.shift);
    }
};

struct Kernel128Way {
    using Param = MultShift;
    static Param prepare(double skew) noexcept { return kernelMultShift(skew, kHardwareHz, 0); }
    static S64 product(Param const& p, S64 d) noexcept
    {
        return static_cast<S64>((static_cast<Horvane::U128>(static_cast<U64>(d)) * p.mult) >> p.shift);
    }
};

// DPDK's time counter: its state is the fraction carried from one
// conversion to the next, so a way with state and no parameter per skew.
class DpdkWay {
public:
    struct Param {};
    // Counter units of 2^-16 ns.
    static constexpr U32 kShift = 16;
    static constexpr U64 kMask = (U64{1} << kShift) - 1;

    static Param prepare(double) noexcept { return {}; }
    S64 product(Param, S64 cycles) noexcept
    {
        U64 const ns = static_cast<U64>(cycles) + fraction_;
        fraction_ = ns & kMask;
        return static_cast<S64>(ns >> kShift);
    }

private:
    U64 fraction_ = 0;
};

} // namespace HorvaneBench
