// Strict parsing of option values and replay fields: the whole text is one
// number inside its range, or the problem is named.
#include "output/Numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using HorvaneTool::parseReal;
using HorvaneTool::parseSigned;
using HorvaneTool::parseUnsigned;

// Every row is parsed against the same range, -1000 to 1000 Hz, so the rows differ only in their
// text. Both the bounds and the unit are passed in by the caller and come back in the messages.
TEST(NumbersTest, RealValues)
{
    struct Row {
        char const* text;
        // Refused rows put 0 here as a filler; it is never compared.
        double value;        // when accepted
        char const* problem; // empty: accepted
    };
    // Which message a bad text gets depends on its form: letters straight after a number are a
    // unit suffix, while a space on either side, hexadecimal, inf and nan are no number at all.
    // 1e400 is too large for a double but well formed, so it must be reported as out of range.
    Row const rows[] = {
        {"8", 8, ""},
        {"0.125", 0.125, ""},
        {"+50", 50, ""},
        {"-50", -50, ""},
        {"1e-3", 1e-3, ""},
        {"1000", 1000, ""}, // the upper end is inside
        {"", 0, "empty value"},
        {"fast", 0, "'fast' is not a number"},
        {"10s", 0, "'10s' has a unit suffix: give the number alone, in Hz"},
        {"5 ", 0, "'5 ' is not a number"},
        {" 5", 0, "' 5' is not a number"},
        {"0x10", 0, "'0x10' is not a number"},
        {"inf", 0, "'inf' is not a number"},
        {"nan", 0, "'nan' is not a number"},
        {"+-5", 0, "'+-5' is not a number"},
        {"1000.001", 0, "'1000.001' is out of range -1000 to 1000 Hz"},
        {"1e400", 0, "'1e400' is out of range -1000 to 1000 Hz"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const p = parseReal(row.text, -1000, 1000, "Hz");
        // The whole message is compared, and for an accepted row this also proves acceptance,
        // since the expected text is empty.
        EXPECT_EQ(p.problem, row.problem);
        if (p.ok()) {
            // Exact equality is meant: 1e-3 has no exact double, so the parser must round to the
            // same neighbour as the compiler does for the literal.
            EXPECT_EQ(p.value, row.value);
        }
    }
}

TEST(NumbersTest, IntegerValues)
{
    constexpr auto kU64Max = std::numeric_limits<Kel::U64>::max();
    constexpr auto kS64Min = std::numeric_limits<Kel::S64>::min();
    // The bounds are the ends of the types themselves, which leaves no headroom. The magnitude of
    // the signed minimum, 2^63, does not fit in an S64, so it cannot be read as a positive S64 and
    // then negated.
    EXPECT_EQ(parseUnsigned("18446744073709551615", 0, kU64Max, "ns").value, kU64Max);
    EXPECT_EQ(parseSigned("-9223372036854775808", kS64Min, 0, "ns").value, kS64Min);
    struct Problem {
        char const* text;
        char const* problem;
    };
    // The first text is 2^64. Wrapped to 64 bits it would be 0, which lies inside 0 to 1000, so
    // overflow has to be noticed during parsing. A minus sign gives a number below the range,
    // whereas a plus sign is refused as malformed.
    Problem const unsignedRows[] = {
        {"18446744073709551616", "'18446744073709551616' is out of range 0 to 1000 ns"},
        {"-1", "'-1' is out of range 0 to 1000 ns"},
        {"1001", "'1001' is out of range 0 to 1000 ns"},
        {"1.5", "'1.5' is not a whole number"},
        {"+5", "'+5' is not a number"},
        {"100ns", "'100ns' has a unit suffix: give the number alone, in ns"},
    };
    for (Problem const& row : unsignedRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseUnsigned(row.text, 0, 1000, "ns").problem, row.problem);
    }
    // The first text is 2^63, one more than an S64 holds.
    Problem const signedRows[] = {
        {"9223372036854775808", "'9223372036854775808' is out of range -5 to 5 ns"},
        {"-6", "'-6' is out of range -5 to 5 ns"},
        {"--5", "'--5' is not a number"},
    };
    for (Problem const& row : signedRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseSigned(row.text, -5, 5, "ns").problem, row.problem);
    }
    // Unlike the unsigned parser, the signed one takes a leading plus; 5 is also the upper bound,
    // which is inside.
    EXPECT_EQ(parseSigned("+5", -5, 5, "ns").value, 5);
}

// A whole number written with a point or an exponent, as --help writes the
// ends of a range ("-1e15 to 1e15"): its exact value, worked out here by
// hand, never rounded through a double (2^53 + 1 is not a double).
TEST(NumbersTest, WholeNumbersInExponentForm)
{
    constexpr auto kU64Max = std::numeric_limits<Kel::U64>::max();
    constexpr auto kS64Min = std::numeric_limits<Kel::S64>::min();
    constexpr auto kS64Max = std::numeric_limits<Kel::S64>::max();
    struct Row {
        char const* text;
        Kel::S64 value;      // when accepted
        // Here a refusal may be just the beginning of the expected message.
        char const* problem; // empty: accepted
    };
    // Wholeness is judged after the exponent is applied: 2.5e3 is 2500, but 2.55e1 is 25.5. With
    // 15 decimals, 1.000000000000001e15 is 10^15 + 1 and out of range; with 16 it is 10^15 + 0.1,
    // reported as not whole although it is also beyond the bound. A huge exponent is harmless on 0
    // and out of range on 1.
    Row const signedRows[] = {
        {"1e15", 1'000'000'000'000'000, ""},
        {"-1e15", -1'000'000'000'000'000, ""},
        {"+1E15", 1'000'000'000'000'000, ""},
        {"2.5e3", 2500, ""},
        {"9.99999999999999e14", 999'999'999'999'999, ""},
        {"1000.000", 1000, ""},
        {"-0e5", 0, ""},
        {"0e999999", 0, ""},
        {"1.000000000000001e15", 0, "'1.000000000000001e15' is out of range -1000000000000000 to 1000000000000000"},
        {"-1.000000000000001e15", 0, "'-1.000000000000001e15' is out of range"},
        {"9.223372036854775808e18", 0, "'9.223372036854775808e18' is out of range"},
        {"1.0000000000000001e15", 0, "'1.0000000000000001e15' is not a whole number"},
        {"1e999999", 0, "'1e999999' is out of range"},
        {"1.5", 0, "'1.5' is not a whole number"},
        {"1e-3", 0, "'1e-3' is not a whole number"},
        {"2.55e1", 0, "'2.55e1' is not a whole number"},
        {"1e", 0, "'1e' has a unit suffix"},
        {"1e+", 0, "'1e+' is not a number"},
        {"1..0", 0, "'1..0' is not a number"},
        {".", 0, "'.' is not a number"},
        {"e5", 0, "'e5' is not a number"},
        {"1e5x", 0, "'1e5x' is not a number"},
        {"1e 5", 0, "'1e 5' is not a number"},
        {"0x1p4", 0, "'0x1p4' is not a number"},
    };
    for (Row const& row : signedRows) {
        SCOPED_TRACE(row.text);
        auto const p = parseSigned(row.text, -1'000'000'000'000'000, 1'000'000'000'000'000, "ns");
        // Accepted rows need their own branch, because an empty prefix would match any message.
        if (*row.problem == 0) {
            EXPECT_EQ(p.problem, "");
            EXPECT_EQ(p.value, row.value);
        } else {
            // substr stops at the end of a shorter message, so that case fails the comparison
            // instead of throwing.
            EXPECT_EQ(p.problem.substr(0, std::string(row.problem).size()), row.problem) << p.problem;
        }
    }
    // Through a double this would come back as 9007199254740992.
    EXPECT_EQ(parseSigned("9007199254740993e0", 0, kS64Max, "ns").value, 9'007'199'254'740'993);
    EXPECT_EQ(parseSigned("-9.007199254740993e15", kS64Min, 0, "ns").value, -9'007'199'254'740'993);
    EXPECT_EQ(parseSigned("-9.223372036854775808e18", kS64Min, 0, "ns").value, kS64Min);
    EXPECT_EQ(parseSigned("9.223372036854775807e18", 0, kS64Max, "ns").value, kS64Max);
    // One step past either end of S64, now with the full message compared, bounds included.
    EXPECT_EQ(parseSigned("-9.223372036854775809e18", kS64Min, 0, "ns").problem,
              "'-9.223372036854775809e18' is out of range -9223372036854775808 to 0 ns");
    EXPECT_EQ(parseSigned("9.223372036854775808e18", 0, kS64Max, "ns").problem,
              "'9.223372036854775808e18' is out of range 0 to 9223372036854775807 ns");
    EXPECT_EQ(parseUnsigned("1.8446744073709551615e19", 0, kU64Max, "ns").value, kU64Max);
    // This is 2^64 against the full U64 range: a wrapped 0 would pass any later range check.
    EXPECT_EQ(parseUnsigned("1.8446744073709551616e19", 0, kU64Max, "ns").problem,
              "'1.8446744073709551616e19' is out of range 0 to 18446744073709551615 ns");
    EXPECT_EQ(parseUnsigned("6.5535e4", 0, 65535, "seconds").value, 65535u);
    // The plain form's sign rules hold: no '+' and no '-' for an unsigned value.
    EXPECT_EQ(parseUnsigned("+1e3", 0, 1000, "ns").problem, "'+1e3' is not a number");
    EXPECT_EQ(parseUnsigned("-1e3", 0, 1000, "ns").problem, "'-1e3' is out of range 0 to 1000 ns");
}

} // namespace
