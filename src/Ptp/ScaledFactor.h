// A skew made ready for the conversions' scaled product: the decomposition
// of the double that every product by the same skew would otherwise repeat.
// The state machine keeps one beside its skew and remakes it on each write
// of the skew. Only the library makes and reads one (Ptp/ScaledProduct.h,
// the arithmetic, stays inside it); a host sees it as part of the state
// machine's layout.
#pragma once

#include <Kel/Types.h>

namespace Horvane {

struct ScaledFactor {
    // In the fast range: the skew's 53-bit significand shifted left so that
    // the high 64 bits of multiplier * (|d| << 2) are the truncated product.
    // Outside it: 0.
    Kel::U64 multiplier = 0;
    // |d| below this takes the fast path: 2^60 ns in the fast range, 0 (no
    // |d|) outside it.
    Kel::U64 limit = 0;
    // The skew itself, for the products outside the fast path.
    double skew = 0.0;
};

} // namespace Horvane
