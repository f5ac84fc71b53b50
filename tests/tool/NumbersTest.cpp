// Strict parsing of option values and replay fields: the whole text is one
// number inside its range, or the problem is named.
#include "output/Numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using HorvaneTool::parseReal;
using HorvaneTool::parseSigned;
using HorvaneTool::parseUnsigned;

TEST(NumbersTest, RealValues)
{
    struct Row {
        char const* text;
        double value;        // when accepted
        char const* problem; // empty: accepted
    };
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
        EXPECT_EQ(p.problem, row.problem);
        if (p.ok()) {
            EXPECT_EQ(p.value, row.value);
        }
    }
}

TEST(NumbersTest, IntegerValues)
{
    constexpr auto kU64Max = std::numeric_limits<Kel::U64>::max();
    constexpr auto kS64Min = std::numeric_limits<Kel::S64>::min();
    EXPECT_EQ(parseUnsigned("18446744073709551615", 0, kU64Max, "ns").value, kU64Max);
    EXPECT_EQ(parseSigned("-9223372036854775808", kS64Min, 0, "ns").value, kS64Min);
    struct Problem {
        char const* text;
        char const* problem;
    };
    Problem const unsignedRows[] = {
        {"18446744073709551616", "'18446744073709551616' is out of range 0 to 1000 ns"},
        {"-1", "'-1' is out of range 0 to 1000 ns"},
        {"1001", "'1001' is out of range 0 to 1000 ns"},
        {"1.5", "'1.5' is not a number"},
        {"+5", "'+5' is not a number"},
        {"100ns", "'100ns' has a unit suffix: give the number alone, in ns"},
    };
    for (Problem const& row : unsignedRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseUnsigned(row.text, 0, 1000, "ns").problem, row.problem);
    }
    Problem const signedRows[] = {
        {"9223372036854775808", "'9223372036854775808' is out of range -5 to 5 ns"},
        {"-6", "'-6' is out of range -5 to 5 ns"},
        {"--5", "'--5' is not a number"},
    };
    for (Problem const& row : signedRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseSigned(row.text, -5, 5, "ns").problem, row.problem);
    }
    EXPECT_EQ(parseSigned("+5", -5, 5, "ns").value, 5);
}

} // namespace
