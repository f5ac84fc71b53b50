// The scaled product of the conversions: skew (double) times a signed
// nanosecond difference, rounded once to binary128 precision (113 bits,
// nearest, ties to even) and truncated toward zero to signed 64 bits.
//
// Where the result does not fit 64 bits the conversion saturates at the
// signed 64-bit limits (the sign of the product decides which); a NaN
// product (a NaN skew, or an infinite skew times 0) gives 0.
//
// scaledProduct computes this in integer arithmetic only, so its result does
// not follow the process's floating-point rounding mode and no binary128
// arithmetic is needed on the conversion path. scaledProductFloat128 is the
// same definition through the compiler's binary128 type; it is kept as the
// reference that tests/Ptp/ScaledProductTest.cpp compares against, bit for
// bit, under round-to-nearest.
#pragma once

#include <Kel/Types.h>
#include <Ptp/ScaledFactor.h>

#include <bit>
#include <cmath>
#include <limits>

namespace Horvane {

using Kel::S64;
using Kel::U32;
using Kel::U64;

// Double to signed 64-bit by truncation toward zero, saturating at the
// limits, NaN giving 0. Used by the model's anchor update, which scales in
// double precision.
inline S64 saturatingTruncate(double v) noexcept
{
    if (std::isnan(v))
        return 0;
    // 2^63 is exact in double; every double below it in magnitude truncates
    // into range.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (v >= kTwo63)
        return std::numeric_limits<S64>::max();
    if (v < -kTwo63)
        return std::numeric_limits<S64>::min();
    return static_cast<S64>(v);
}

__extension__ typedef __float128 Float128;

// Reference form through the compiler's binary128 arithmetic. Follows the
// process's rounding mode.
inline S64 scaledProductFloat128(double skew, S64 d) noexcept
{
    if (std::isnan(skew))
        return 0;
    Float128 const p = static_cast<Float128>(skew) * static_cast<Float128>(d);
    if (p != p)
        return 0;
    constexpr Float128 kTwo63 = static_cast<Float128>(9223372036854775808.0);
    if (p >= kTwo63)
        return std::numeric_limits<S64>::max();
    if (p < -kTwo63)
        return std::numeric_limits<S64>::min();
    return static_cast<S64>(p);
}

__extension__ typedef unsigned __int128 U128;

namespace ScaledProductInternal {

// A binary64 skew is (-1)^sign * m * 2^e with a 53-bit significand m: the
// 52 stored fraction bits plus the hidden bit for a normal number, or the
// fraction alone with e = -1074 for a subnormal. e = biased exponent - 1075.
inline constexpr unsigned kFractionBits = 52;
inline constexpr U64 kFractionMask = (U64{1} << kFractionBits) - 1;
inline constexpr U64 kHiddenBit = U64{1} << kFractionBits;
inline constexpr U32 kExponentMask = 0x7FF;
inline constexpr int kExponentOffset = 1075; // bias 1023 plus the 52 fraction bits

// binary128 keeps 113 significant bits. The exact product m * |d| is below
// 2^53 * 2^63 = 2^116 (|d| <= 2^63 for INT64_MIN), so it has at most 116
// bits and at most its low 3 bits are rounded off. Every nonzero product of
// a finite double and a 64-bit integer lies between 2^-1074 and 2^1087, far
// inside binary128's normal range (2^-16382 to 2^16384), so the one
// rounding is always to 113 bits: no overflow, no subnormal result.
inline constexpr unsigned kQuadBits = 113;

inline constexpr U64 kTwo63 = U64{1} << 63;

// All ones when d < 0, 0 otherwise.
constexpr U64 negativeMaskOf(S64 d) noexcept { return static_cast<U64>(d >> 63); }

// |d| as unsigned, exact also for INT64_MIN (2^63), whose negation as S64
// would overflow: (d ^ mask) - mask, the same two steps that give a product
// its sign back.
constexpr U64 magnitudeOf(S64 d) noexcept { return (static_cast<U64>(d) ^ negativeMaskOf(d)) - negativeMaskOf(d); }

// The signed result of a truncated magnitude, saturating at the 64-bit
// limits: a magnitude of 2^63 or more gives INT64_MIN when negative (where
// 2^63 itself is exact) and INT64_MAX when positive.
constexpr S64 signedSaturating(U64 magnitude, bool negative) noexcept
{
    if (magnitude >= kTwo63)
        return negative ? std::numeric_limits<S64>::min() : std::numeric_limits<S64>::max();
    S64 const v = static_cast<S64>(magnitude);
    return negative ? -v : v;
}

// Every case that the inline fast path does not take: zero, subnormal,
// infinite and NaN skews, skews outside [2^-10, 4) (negative ones among
// them), |d| of 2^60 or more
// (where the product can be wider than 113 bits and must be rounded), and
// results that may not fit 64 bits.
[[gnu::cold, gnu::noinline]] constexpr S64 scaledProductRare(double skew, S64 d) noexcept
{
    U64 const bits = std::bit_cast<U64>(skew);
    U32 const biased = static_cast<U32>(bits >> kFractionBits) & kExponentMask;
    U64 const fraction = bits & kFractionMask;
    // The sign of the product, also for infinities (the sign of a zero or
    // NaN product does not matter: both give 0).
    bool const negative = ((bits ^ static_cast<U64>(d)) >> 63) != 0;

    if (biased == kExponentMask) {
        // NaN skew, or infinity times 0, is a NaN product: 0. Infinity times
        // any other d saturates by the sign.
        if (fraction != 0 || d == 0)
            return 0;
        return negative ? std::numeric_limits<S64>::min() : std::numeric_limits<S64>::max();
    }
    if (d == 0 || (biased == 0 && fraction == 0))
        return 0; // +-0 times anything finite, anything finite times 0

    U64 const m = biased == 0 ? fraction : fraction | kHiddenBit;
    int e = (biased == 0 ? 1 : static_cast<int>(biased)) - kExponentOffset; // -1074 .. 971

    // Exact product m * |d| < 2^116; the value of the product is n * 2^e.
    U128 n = static_cast<U128>(m) * magnitudeOf(d);

    // Round once to 113 significant bits, to nearest, ties to even. Rounding
    // up may carry to 2^113 (then 114 bits, a power of two, still exact).
    // A result below 2^63 keeps at least 50 of the 113 bits below the binary
    // point, so rounding changes the truncated integer only when those are
    // all ones and the carry runs into the integer part (or up to 2^63,
    // which saturates): that is where truncating instead of rounding fails.
    // The kept bits then end in 1, so a tie rounds up under ties-to-even
    // and ties-away alike; the two rules give the same 64-bit results.
    U64 const high = static_cast<U64>(n >> 64);
    int const width = high != 0 ? 128 - std::countl_zero(high) : 64;
    if (width > static_cast<int>(kQuadBits)) {
        unsigned const k = static_cast<unsigned>(width) - kQuadBits; // 1 .. 3
        U128 const rest = n & ((U128{1} << k) - 1);
        U128 const half = U128{1} << (k - 1);
        n >>= k;
        e += static_cast<int>(k);
        if (rest > half || (rest == half && (n & 1) != 0))
            ++n;
    }

    // Truncate n * 2^e toward zero. n <= 2^113 after rounding.
    if (e >= 0) {
        // n >= 1, so any e >= 63 (or n too wide for 63 - e bits) leaves 64
        // bits; the check also keeps n << e from dropping bits.
        if (e >= 63 || n >= (U128{1} << (63 - e)))
            return signedSaturating(kTwo63, negative);
        return signedSaturating(static_cast<U64>(n << e), negative);
    }
    if (e <= -128)
        return 0; // n <= 2^113, so the whole product is below 1
    U128 const t = n >> -e;
    if (t >= kTwo63)
        return signedSaturating(kTwo63, negative);
    return signedSaturating(static_cast<U64>(t), negative);
}

} // namespace ScaledProductInternal

// The skew made ready for scaledProduct(factor, d): its decomposition,
// done once per skew value rather than once per product.
//
// The fast range is a positive normal skew with 2^-10 <= skew < 4 (the
// skew is near 1) together with |d| < 2^60 ns (about 36.5 years). There
// the exact product m * |d| (m the 53-bit significand) is below
// 2^53 * 2^60 = 2^113 and fits the binary128 significand: no rounding
// happens, and the truncated result is floor(m * |d| / 2^s) with
// s = 1075 - biased exponent, 51 to 62. With the multiplier m * 2^(62 - s),
// below 2^64, and |d| * 4, below 2^62, that quotient is the high 64 bits of
// one 64 x 64 -> 128-bit product, exactly; it is below 2^62, so no
// saturation is possible. Everything else (zero, negative, subnormal,
// infinite and NaN skews, skews outside the range, |d| of 2^60 or more)
// goes to scaledProductRare.
constexpr ScaledFactor scaledFactor(double skew) noexcept
{
    using namespace ScaledProductInternal;
    constexpr U64 kFastLowest = kExponentOffset - 62; // s of at most 62: skew >= 2^-10
    constexpr U64 kFastHighest = 1024;                // s of at least 51: skew < 4
    U64 const bits = std::bit_cast<U64>(skew);
    // The sign bit makes a negative skew's exponent field out of range.
    U64 const signAndBiased = bits >> kFractionBits;
    ScaledFactor f;
    f.skew = skew;
    if (signAndBiased - kFastLowest <= kFastHighest - kFastLowest) {
        U64 const m = (bits & kFractionMask) | kHiddenBit;
        f.multiplier = m << (62 - (kExponentOffset - signAndBiased));
        f.limit = U64{1} << 60;
    }
    return f;
}

// The fast path of P(skew, d) for a prepared skew: true, with the product
// in `product`, where it applies; false, with `product` untouched,
// elsewhere. One 64 x 64 -> 128-bit multiply, its high word and the sign
// of d. For a caller that goes out of line as a whole otherwise.
constexpr bool scaledProductQuick(ScaledFactor const& f, S64 d, S64& product) noexcept
{
    using namespace ScaledProductInternal;
    U64 const a = magnitudeOf(d);
    if (a >= f.limit)
        return false;
    U64 const magnitude = static_cast<U64>((static_cast<U128>(f.multiplier) * (a << 2)) >> 64);
    // magnitude < 2^62: its negation is in range.
    U64 const negative = negativeMaskOf(d);
    product = static_cast<S64>((magnitude ^ negative) - negative);
    return true;
}

// The same for a skew not prepared, with the decomposition fused into the
// product: with c = 1024 - biased exponent (0 to 11 in the fast range; the
// sign bit, read as part of the exponent, puts a negative skew out of it),
// scaledFactor's multiplier m * 2^(62 - s) is (m << 11) >> c, and m << 11
// is the double's bits shifted left by 11 with the hidden bit at bit 63.
constexpr bool scaledProductQuick(double skew, S64 d, S64& product) noexcept
{
    using namespace ScaledProductInternal;
    U64 const bits = std::bit_cast<U64>(skew);
    U64 const c = 1024 - (bits >> kFractionBits); // wraps past 11 outside the range
    U64 const a = magnitudeOf(d);
    if (c > 11 || a >= (U64{1} << 60))
        return false;
    U64 const multiplier = ((bits << 11) | (U64{1} << 63)) >> c;
    U64 const magnitude = static_cast<U64>((static_cast<U128>(multiplier) * (a << 2)) >> 64);
    U64 const negative = negativeMaskOf(d);
    product = static_cast<S64>((magnitude ^ negative) - negative);
    return true;
}

// P(skew, d) for a prepared skew.
constexpr S64 scaledProduct(ScaledFactor const& f, S64 d) noexcept
{
    S64 product = 0;
    if (scaledProductQuick(f, d, product)) [[likely]]
        return product;
    return ScaledProductInternal::scaledProductRare(f.skew, d);
}

// P(skew, d): skew times a signed nanosecond difference d, as binary128
// would give it under round-to-nearest (see the top of this file), computed
// with integers only. A caller that multiplies by one skew many times keeps
// its scaledFactor instead.
constexpr S64 scaledProduct(double skew, S64 d) noexcept
{
    S64 product = 0;
    if (scaledProductQuick(skew, d, product)) [[likely]]
        return product;
    return ScaledProductInternal::scaledProductRare(skew, d);
}

} // namespace Horvane
