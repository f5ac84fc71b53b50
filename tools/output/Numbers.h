// Strict number parsing for command-line values and replay fields: the
// whole text must be one decimal number inside the given range. Nothing is
// trimmed, no unit suffix is accepted, no "inf" or "nan". The cases are in
// tests/tool/NumbersTest.cpp.
#pragma once

#include <Kel/Types.h>

#include <string>
#include <string_view>

namespace HorvaneTool {

using Kel::S64;
using Kel::U64;

// A parsed value, or what is wrong with the text (`problem` not empty),
// e.g. "'10s' has a unit suffix: give the number alone, in seconds".
template <class T>
struct Parsed {
    T value{};
    std::string problem;
    bool ok() const { return problem.empty(); }
};

// `unit` names the unit in messages ("seconds", "ns"); empty for a plain count.
Parsed<U64> parseUnsigned(std::string_view text, U64 min, U64 max, std::string_view unit);
Parsed<S64> parseSigned(std::string_view text, S64 min, S64 max, std::string_view unit);
// A finite decimal or exponent form ("1e-3"); a leading '+' is accepted.
Parsed<double> parseReal(std::string_view text, double min, double max, std::string_view unit);

// `text` in single quotes for a message that echoes input: at most 60 bytes
// of it (then "..."), every byte outside printable ASCII as \xNN and a
// backslash as \\, so that a bad line can neither flood the terminal nor
// send it control sequences.
std::string quotedInput(std::string_view text);

// Shortest text that reads back to the same double ("0.1", "1e-05"); whole
// numbers below 1e15 in plain digits ("1000000").
std::string realText(double v);

} // namespace HorvaneTool
