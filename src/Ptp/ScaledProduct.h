// The scaled product of the conversions: skew (double) times a signed
// nanosecond difference, rounded once to binary128 precision (113 bits,
// nearest, ties to even) and truncated toward zero to signed 64 bits.
//
// Where the result does not fit 64 bits the conversion saturates at the
// signed 64-bit limits (the sign of the product decides which); a NaN
// product (a NaN skew, or an infinite skew times 0) gives 0.
#pragma once

#include <Kel/Types.h>

#include <cmath>
#include <limits>

namespace Horvane {

using Kel::S64;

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

inline S64 scaledProduct(double skew, S64 d) noexcept
{
    return scaledProductFloat128(skew, d);
}

} // namespace Horvane
