// The one home of the tool's number-to-text formatters for printed lines,
// summaries and CSV cells: fixed-point figures, ns counts as seconds or
// milliseconds, key=value lists. Header only, so that the rules of a
// command (which link no output code) name their figures the same way.
#pragma once

#include <Kel/Types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace HorvaneTool::Text {

// `v` with `decimals` digits after the point ("%.*f"); `sign` adds '+'
// before positive values.
inline std::string fixed(double v, int decimals, bool sign = false)
{
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, v);
    return text;
}

// "1797966646.715426684": a U64 ns count as seconds, exactly.
inline std::string seconds(Kel::U64 ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000u),
                  static_cast<unsigned long long>(ns % 1'000'000'000u));
    return text;
}

// "251.285": ns as ms with three decimals.
inline std::string ms(Kel::S64 ns) { return fixed(static_cast<double>(ns) * 1e-6, 3); }

// "key=value" lists: " key=value" appended to `to`.
inline void keyValue(std::string& to, std::string_view key, std::string_view value)
{
    to += ' ';
    to += key;
    to += '=';
    to += value;
}

} // namespace HorvaneTool::Text
