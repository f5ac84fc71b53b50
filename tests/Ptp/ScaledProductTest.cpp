// The integer scaled product against the binary128 reference, bit for bit
// under round-to-nearest: edge values crossed with each other, seeded random
// sets, and constructed products whose rounded-off bits sit at the 113-bit
// rounding point. Also the fixed results at the limits and the independence
// from the floating-point rounding mode.
#include <Ptp/ScaledProduct.h>

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Horvane::S64;
using Horvane::U128;
using Horvane::U64;

constexpr S64 kMax = std::numeric_limits<S64>::max();
constexpr S64 kMin = std::numeric_limits<S64>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr U64 kTwo63 = U64{1} << 63;

// Random cases per seeded set, and constructed cases per rounding-point
// class: about 1.3 * 10^7 products in all, in every build (the product is
// cheap enough for the sanitizer build to run the same count).
constexpr int kRandomPerSet = 1'600'000;
constexpr int kPerRoundingClass = 60'000;

double twoTo(int e) { return std::ldexp(1.0, e); }

S64 signedOf(U64 magnitude, bool negative)
{
    return negative ? static_cast<S64>(U64{0} - magnitude) : static_cast<S64>(magnitude);
}

// The reference, kept out of reach of the optimizer so that it is evaluated
// in the rounding mode that is current at the call (the compiler assumes
// round-to-nearest and could otherwise move or merge the binary128 product).
#if defined(__clang__)
// clang has no noipa: a body that is neither inlined nor optimized does the same.
#define HORVANE_OPAQUE [[gnu::noinline, clang::optnone]]
#else
#define HORVANE_OPAQUE [[gnu::noipa]]
#endif
HORVANE_OPAQUE S64 reference(double skew, S64 d) { return Horvane::scaledProductFloat128(skew, d); }

// Collects disagreements and shows the first few of them. Each case checks
// both forms of the exact product: the skew decomposed in the call, and the
// skew prepared once (scaledFactor), which the conversions use.
class Mismatches {
public:
    void compare(double skew, S64 d, S64 want)
    {
        S64 const perCall = Horvane::scaledProduct(skew, d);
        S64 const prepared = Horvane::scaledProduct(Horvane::scaledFactor(skew), d);
        // A disagreement of the prepared form shows as its result.
        compareResult(skew, d, perCall != want ? perCall : prepared, want);
    }
    void againstReference(double skew, S64 d) { compare(skew, d, reference(skew, d)); }
    // One result of another computation (the reference itself) against `want`.
    void compareResult(double skew, S64 d, S64 got, S64 want)
    {
        ++cases_;
        if (got == want)
            return;
        if (shown_.size() < 10) {
            std::ostringstream row;
            row << "skew " << std::hexfloat << skew << std::defaultfloat << " d " << d << ": " << got << ", expected "
                << want << "\n";
            shown_.push_back(row.str());
        }
        ++count_;
    }

    U64 count() const { return count_; }
    U64 cases() const { return cases_; }
    std::string report() const
    {
        std::string out = std::to_string(count_) + " of " + std::to_string(cases_) + " cases differ; the first:\n";
        for (auto const& row : shown_)
            out += row;
        return out;
    }

private:
    U64 cases_ = 0;
    U64 count_ = 0;
    std::vector<std::string> shown_;
};

// The rounding mode that the reference must see: round-to-nearest, asserted
// on entry, and restored on exit whatever a test did to it.
class ScaledProductTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
        ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    }
    void TearDown() override { std::fesetround(FE_TONEAREST); }

    static void expectNone(Mismatches const& m, char const* what)
    {
        std::printf("[ cases    ] %s: %llu\n", what, static_cast<unsigned long long>(m.cases()));
        EXPECT_EQ(m.count(), 0u) << m.report();
    }
};

std::vector<double> edgeSkews()
{
    std::vector<double> const magnitudes = {
        0.0,
        0.5,
        1.0,
        1.5,
        1.0000001,
        std::nextafter(1.0, 0.0),
        std::nextafter(1.0, 2.0),
        1.0 - 1e-3,
        1.0 + 1e-3,
        2.0,
        3.0,
        std::nextafter(4.0, 0.0), // largest skew of the inline path
        4.0,
        twoTo(-10), // smallest skew of the inline path
        std::nextafter(twoTo(-10), 0.0),
        twoTo(-11),
        twoTo(-12),
        twoTo(-75),
        twoTo(-60),
        twoTo(-53),
        twoTo(-52),
        twoTo(-1),
        twoTo(10),
        twoTo(52),
        twoTo(53),
        twoTo(62),
        twoTo(63),
        std::nextafter(twoTo(63), 0.0),
        twoTo(64),
        1e-20,
        1e300,
        std::numeric_limits<double>::min(),                      // smallest normal
        std::numeric_limits<double>::denorm_min(),               // smallest subnormal
        std::nextafter(std::numeric_limits<double>::min(), 0.0), // largest subnormal
        twoTo(-1040),
        std::numeric_limits<double>::max(),
        kInf,
        kNaN,
        std::numeric_limits<double>::signaling_NaN(),
    };
    std::vector<double> skews;
    for (double v : magnitudes) {
        skews.push_back(v);
        skews.push_back(-v); // also -0 and a NaN with the sign bit set
    }
    return skews;
}

std::vector<S64> edgeDifferences()
{
    std::vector<S64> const magnitudes = {
        0,
        1,
        2,
        3,
        1000,
        S64{1} << 40,
        (S64{1} << 53) - 1,
        S64{1} << 53,
        (S64{1} << 53) + 1,
        (S64{1} << 60) - 1, // largest |d| of the inline path
        S64{1} << 60,
        (S64{1} << 60) + 1,
        (S64{1} << 62) - 1,
        S64{1} << 62,
        (S64{1} << 62) + 1,
        kMax - 1,
        kMax,
    };
    std::vector<S64> ds;
    for (S64 v : magnitudes) {
        ds.push_back(v);
        if (v != 0)
            ds.push_back(-v);
    }
    ds.push_back(kMin);
    ds.push_back(kMin + 1);
    return ds;
}

TEST_F(ScaledProductTest, EdgeValuesCrossedMatchReference)
{
    Mismatches m;
    for (double skew : edgeSkews())
        for (S64 d : edgeDifferences())
            m.againstReference(skew, d);
    expectNone(m, "edge values crossed");
}

struct ProductRow {
    char const* name;
    double skew;
    S64 d;
    S64 want;
};

// Both forms must give the worked-out result.
template <size_t N>
void expectProducts(ProductRow const (&rows)[N])
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Horvane::scaledProduct(row.skew, row.d), row.want);
        EXPECT_EQ(Horvane::scaledProduct(Horvane::scaledFactor(row.skew), row.d), row.want);
        EXPECT_EQ(reference(row.skew, row.d), row.want);
    }
}

// Values worked out by hand, independent of the reference.
TEST_F(ScaledProductTest, KnownValues)
{
    // Skew 1 + 2^-52 times 2^62 - 1 is 2^62 + 2^10 - 1 - 2^-52 exactly: 115
    // bits, whose low 2 bits (3) round up and carry into the integer part.
    double const justAboveOne = 0x1.0000000000001p+0;
    // m * |d| = 2^115 - 2 with m = 0x120f2a534a6d5a: the product is
    // 2^63 - 2^-51, a tie that rounds (to even) up to 2^63 exactly.
    double const toTwo63 = 0x1.20f2a534a6d5ap+0;
    S64 const toTwo63D = 8171659272035001051;
    ProductRow const rows[] = {
        {"1.5 * 3 truncates", 1.5, 3, 4},
        {"1.5 * -3 truncates toward zero", 1.5, -3, -4},
        {"-1.5 * -3", -1.5, -3, 4},
        {"1 * (2^53 + 1) keeps the low bit", 1.0, (S64{1} << 53) + 1, (S64{1} << 53) + 1},
        {"1 * INT64_MIN", 1.0, kMin, kMin},
        {"-1 * INT64_MIN saturates", -1.0, kMin, kMax},
        {"-1 * INT64_MAX", -1.0, kMax, -kMax},
        {"0.5 * INT64_MIN", 0.5, kMin, kMin / 2},
        {"2 * 2^62 saturates", 2.0, S64{1} << 62, kMax},
        {"-2 * 2^62 is INT64_MIN exactly", -2.0, S64{1} << 62, kMin},
        {"2^63 * -1 is INT64_MIN exactly", twoTo(63), -1, kMin},
        {"2^63 * 1 saturates", twoTo(63), 1, kMax},
        {"(1 - 2^-53) * INT64_MAX", std::nextafter(1.0, 0.0), kMax, kMax - 1024},
        {"rounding carries into the integer", justAboveOne, (S64{1} << 62) - 1, (S64{1} << 62) + 1023},
        {"rounding carries, negative", justAboveOne, -((S64{1} << 62) - 1), -((S64{1} << 62) + 1023)},
        {"a tie rounds up to the integer", justAboveOne, (S64{1} << 62) - 2, (S64{1} << 62) + 1022},
        {"rounds up to 2^63, negative: INT64_MIN", toTwo63, -toTwo63D, kMin},
        {"rounds up to 2^63, positive: INT64_MAX", toTwo63, toTwo63D, kMax},
        {"smallest subnormal * INT64_MAX", std::numeric_limits<double>::denorm_min(), kMax, 0},
        {"2^-63 * INT64_MIN", twoTo(-63), kMin, -1},
        {"2^-63 * INT64_MAX is below 1", twoTo(-63), kMax, 0},
    };
    expectProducts(rows);
}

// What the conversion gives where the product does not fit 64 bits or is not
// a number.
TEST_F(ScaledProductTest, SaturationAndNaN)
{
    ProductRow const rows[] = {
        {"huge positive", 1e300, 1, kMax},
        {"huge, negative skew", -1e300, 1, kMin},
        {"huge, negative d", 1e300, -1, kMin},
        {"huge, both negative", -1e300, -1, kMax},
        {"largest double * INT64_MIN", std::numeric_limits<double>::max(), kMin, kMin},
        {"4 * 2^61", 4.0, S64{1} << 61, kMax},
        {"-4 * (2^61 + 1)", -4.0, (S64{1} << 61) + 1, kMin},
        {"inf * 1", kInf, 1, kMax},
        {"-inf * 1", -kInf, 1, kMin},
        {"inf * INT64_MIN", kInf, kMin, kMin},
        {"-inf * -5", -kInf, -5, kMax},
        {"inf * 0 is NaN", kInf, 0, 0},
        {"-inf * 0 is NaN", -kInf, 0, 0},
        {"NaN * 1", kNaN, 1, 0},
        {"NaN * INT64_MAX", kNaN, kMax, 0},
        {"-NaN * INT64_MIN", -kNaN, kMin, 0},
        {"signaling NaN", std::numeric_limits<double>::signaling_NaN(), 7, 0},
        {"NaN * 0", kNaN, 0, 0},
        {"-0 * INT64_MIN", -0.0, kMin, 0},
        {"largest double * 0", std::numeric_limits<double>::max(), 0, 0},
    };
    expectProducts(rows);
}

TEST_F(ScaledProductTest, SaturatingTruncate)
{
    double const below63 = std::nextafter(twoTo(63), 0.0); // 2^63 - 1024
    struct Row {
        char const* name;
        double v;
        S64 want;
    };
    Row const rows[] = {
        {"NaN", kNaN, 0},
        {"-NaN", -kNaN, 0},
        {"inf", kInf, kMax},
        {"-inf", -kInf, kMin},
        {"2^63", twoTo(63), kMax},
        {"-2^63 is exact", -twoTo(63), kMin},
        {"just inside 2^63", below63, kMax - 1023},
        {"just inside -2^63", -below63, kMin + 1024},
        {"just outside -2^63", std::nextafter(-twoTo(63), -kInf), kMin},
        {"1e300", 1e300, kMax},
        {"-1e300", -1e300, kMin},
        {"1.9999 truncates", 1.9999, 1},
        {"-1.9999 truncates toward zero", -1.9999, -1},
        {"-0.5", -0.5, 0},
        {"-0", -0.0, 0},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), 0},
        {"2^53 + 2", twoTo(53) + 2.0, (S64{1} << 53) + 2},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Horvane::saturatingTruncate(row.v), row.want);
    }
}

using Rng = std::mt19937_64;

// |d| of a random bit length 0 to 63, so every magnitude class is met
// equally often, with a random sign.
S64 anyDifference(Rng& rng)
{
    unsigned const width = static_cast<unsigned>(rng() % 64);
    U64 const magnitude = width == 0 ? 0 : (rng() >> (64 - width)) | (U64{1} << (width - 1));
    return signedOf(magnitude, (rng() & 1) != 0);
}

double skewNearOne(Rng& rng) { return std::uniform_real_distribution<double>(1.0 - 1e-3, 1.0 + 1e-3)(rng); }

// A normal skew whose exponent puts |skew * d| between 2^-3 and 2^66, so the
// truncation and the saturation are both met, with a random significand.
double skewInRangeOf(Rng& rng, S64 d)
{
    int const width = static_cast<int>(std::bit_width(Horvane::ScaledProductInternal::magnitudeOf(d)));
    int const exponent = static_cast<int>(rng() % 70) - 3 - width;
    double const significand = std::bit_cast<double>((rng() >> 12) | std::bit_cast<U64>(1.0)); // [1, 2)
    double const skew = std::ldexp(significand, exponent);
    return (rng() & 1) != 0 ? -skew : skew;
}

TEST_F(ScaledProductTest, SeededRandomSetsMatchReference)
{
    struct Set {
        char const* name;
        std::function<double(Rng&)> skew;
        std::function<S64(Rng&)> d;
    };
    auto const below40 = [](Rng& rng) { return signedOf(rng() >> 24, (rng() & 1) != 0); };
    auto const rounding = [](Rng& rng) {
        // |d| in [2^60, 2^63), 61 to 63 bits: the exact product is 113 to
        // 116 bits wide, mostly wider than binary128 keeps
        unsigned const width = 61 + static_cast<unsigned>(rng() % 3);
        return signedOf((rng() >> (64 - width)) | (U64{1} << (width - 1)), (rng() & 1) != 0);
    };
    auto const anyBits = [](Rng& rng) { return static_cast<S64>(rng()); };
    Set const sets[] = {
        {"skew near 1, |d| below 2^40", skewNearOne, below40},
        {"skew near 1, |d| of every bit length", skewNearOne, anyDifference},
        {"skew near 1, |d| in [2^60, 2^63)", skewNearOne, rounding},
        {"skew of any bit pattern, any d", [](Rng& rng) { return std::bit_cast<double>(rng()); }, anyBits},
        {"skew of any bit pattern, |d| of every bit length", [](Rng& rng) { return std::bit_cast<double>(rng()); },
         anyDifference},
        {"skew of every exponent, product near the 64-bit range", nullptr, anyDifference},
        {"skew of every exponent, |d| in [2^60, 2^63)", nullptr, rounding},
    };
    U64 seed = 0x5ca1edu;
    for (auto const& set : sets) {
        SCOPED_TRACE(set.name);
        Rng rng(seed++);
        Mismatches m;
        for (int i = 0; i < kRandomPerSet; ++i) {
            S64 const d = set.d(rng);
            double const skew = set.skew ? set.skew(rng) : skewInRangeOf(rng, d);
            m.againstReference(skew, d);
        }
        expectNone(m, set.name);
    }
}

// Significant bits of an exact product m * a.
unsigned productWidth(U64 m, U64 a)
{
    U128 const n = static_cast<U128>(m) * a;
    U64 const high = static_cast<U64>(n >> 64);
    if (high != 0)
        return 128 - static_cast<unsigned>(std::countl_zero(high));
    return static_cast<unsigned>(std::bit_width(static_cast<U64>(n)));
}

// 1 / m modulo 2^64 for an odd m (Newton's iteration doubles the correct
// low bits each step: 3, 6, 12, 24, 48, 96).
U64 inverseOf(U64 m)
{
    U64 inv = m;
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m * inv;
    return inv;
}

struct RoundingPointCase {
    double skew;
    S64 d;
    S64 want;
};

// A product m * a * 2^-s (m odd, 53 bits; a = |d| in [2^60, 2^63); s in 51
// to 63) that lies just below an integer T: m * a = T * 2^s - r. Its exact
// width is 113 + k bits, so its low k bits are rounded off; r is chosen so
// that they are half + delta of the unit that remains (delta -1, 0, +1
// around the tie), and every bit above them up to the binary point is 1.
// Rounding up therefore carries into T, and the result is T when the
// rounded-off bits are at least half (a tie rounds to even, which is up as
// the kept bits end in 1) and T - 1 otherwise. Returns false when the random
// draw did not give the wanted width.
bool roundingPointCase(Rng& rng, unsigned k, int delta, bool negative, RoundingPointCase& out)
{
    unsigned const s = 51 + static_cast<unsigned>(rng() % 13);
    U64 const m = (rng() >> 11) | (U64{1} << 52) | 1;
    U64 const unit = U64{1} << k;
    U64 const half = unit / 2;
    U64 const rest = (half + static_cast<U64>(delta)) & (unit - 1);
    U64 const r = unit - rest;                                            // 1 .. 2^k
    U64 const base = ((U64{0} - r) * inverseOf(m)) & ((U64{1} << s) - 1); // m * base = -r mod 2^s
    U64 const steps = ((kTwo63 - 1 - base) >> s) + 1;                     // a = base + j * 2^s < 2^63
    U64 const a = base + ((rng() % steps) << s);
    if (productWidth(m, a) != 113 + k)
        return false;
    U128 const t = (static_cast<U128>(m) * a + r) >> s;
    if (t > kTwo63)
        return false;
    U64 const magnitude = static_cast<U64>(rest >= half ? t : t - 1);
    out.skew = std::ldexp(static_cast<double>(m), -static_cast<int>(s));
    out.d = signedOf(a, negative);
    out.want = magnitude >= kTwo63 ? (negative ? kMin : kMax) : signedOf(magnitude, negative);
    return true;
}

std::vector<RoundingPointCase> roundingPointCases(Rng& rng, unsigned k, int delta, bool negative, int count)
{
    std::vector<RoundingPointCase> cases;
    RoundingPointCase c{};
    for (int attempt = 0; attempt < 100 * count && static_cast<int>(cases.size()) < count; ++attempt)
        if (roundingPointCase(rng, k, delta, negative, c))
            cases.push_back(c);
    return cases;
}

// Products whose rounded-off bits are exactly half a unit (a tie) or one
// below or above it, and where the rounding decides the integer part. The
// result is known without the reference, so the reference is checked too.
TEST_F(ScaledProductTest, RoundingPointMatchesReference)
{
    Rng rng(0x113);
    for (unsigned k = 1; k <= 3; ++k)
        for (int delta = -1; delta <= 1; ++delta)
            for (bool negative : {false, true}) {
                std::string const name = "rounded-off bits " + std::to_string(k) + ", half " +
                                         (delta < 0   ? "- 1"
                                          : delta > 0 ? "+ 1"
                                                      : "(tie)") +
                                         (negative ? ", negative" : ", positive");
                SCOPED_TRACE(name);
                auto const cases = roundingPointCases(rng, k, delta, negative, kPerRoundingClass);
                ASSERT_EQ(cases.size(), static_cast<size_t>(kPerRoundingClass)) << "construction fell short";
                Mismatches m;
                Mismatches referenceCheck;
                for (auto const& c : cases) {
                    m.compare(c.skew, c.d, c.want);
                    referenceCheck.compareResult(c.skew, c.d, reference(c.skew, c.d), c.want);
                }
                expectNone(m, name.c_str());
                EXPECT_EQ(referenceCheck.count(), 0u) << "the reference disagrees: " << referenceCheck.report();
            }
}

// Ties and one unit around them at the 113-bit boundary with random bits
// above the rounding point (so no carry into the integer part, in general),
// over exponents that keep the result in or near the 64-bit range.
TEST_F(ScaledProductTest, TiesWithRandomUpperBitsMatchReference)
{
    Rng rng(0x7135);
    Mismatches m;
    for (int i = 0; i < 18 * kPerRoundingClass; ++i) {
        U64 const mantissa = (rng() >> 11) | (U64{1} << 52) | 1;
        U64 a = (rng() >> 1) | (U64{1} << 60);
        unsigned const width = productWidth(mantissa, a);
        if (width <= 113)
            continue; // nothing to round
        unsigned const k = width - 113;
        U64 const unit = U64{1} << k;
        U64 const rest = (unit / 2 + static_cast<U64>(static_cast<int>(rng() % 3) - 1)) & (unit - 1);
        // the low 3 bits of a such that m * a = rest mod 2^k (the width, and
        // so k, stays unless the change crosses a power of two: skipped)
        a = (a & ~U64{7}) | ((rest * inverseOf(mantissa)) & 7);
        if (productWidth(mantissa, a) != width)
            continue;
        int const exponent = static_cast<int>(rng() % 16) - 68; // 2^-68 .. 2^-53
        double const skew = std::ldexp(static_cast<double>(mantissa), exponent);
        m.againstReference((rng() & 1) != 0 ? -skew : skew, signedOf(a, (rng() & 1) != 0));
    }
    expectNone(m, "ties with random upper bits");
}

// Restores round-to-nearest however the test ends.
struct RoundingModeGuard {
    ~RoundingModeGuard() { std::fesetround(FE_TONEAREST); }
};

TEST_F(ScaledProductTest, RoundingModeDoesNotChangeResult)
{
    // Cases where the mode shows in the reference: constructed so that the
    // rounding decides the integer part.
    Rng rng(0xfe);
    std::vector<RoundingPointCase> cases;
    for (unsigned k = 1; k <= 3; ++k)
        for (int delta = -1; delta <= 1; ++delta)
            for (bool negative : {false, true}) {
                auto const some = roundingPointCases(rng, k, delta, negative, 200);
                cases.insert(cases.end(), some.begin(), some.end());
            }
    for (double skew : edgeSkews())
        for (S64 d : edgeDifferences())
            cases.push_back({skew, d, reference(skew, d)});

    struct Mode {
        char const* name;
        int mode;
    };
    Mode const modes[] = {{"upward", FE_UPWARD}, {"downward", FE_DOWNWARD}, {"toward zero", FE_TOWARDZERO}};
    for (auto const& mode : modes) {
        SCOPED_TRACE(mode.name);
        Mismatches m;
        U64 referenceChanged = 0;
        {
            RoundingModeGuard restore;
            ASSERT_EQ(std::fesetround(mode.mode), 0);
            for (auto const& c : cases) {
                m.compare(c.skew, c.d, c.want);
                referenceChanged += reference(c.skew, c.d) != c.want ? 1u : 0u;
            }
        }
        ASSERT_EQ(std::fegetround(), FE_TONEAREST);
        EXPECT_EQ(m.count(), 0u) << m.report();
        // The control: the mode was in effect, since the reference follows it.
        EXPECT_GT(referenceChanged, 0u);
    }
}

} // namespace
