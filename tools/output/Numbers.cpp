#include "output/Numbers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace HorvaneTool {
namespace {

// Why `text` is no number: names a unit suffix when a number is followed by
// letters, so "--duration 10s" gets told that the unit is already seconds.
std::string notANumber(std::string_view text, char const* numberEnd, std::string_view unit)
{
    if (text.empty())
        return "empty value";
    char const* const textEnd = text.data() + text.size();
    bool numberThenLetters = numberEnd != text.data() && numberEnd != textEnd;
    for (char const* c = numberEnd; numberThenLetters && c != textEnd; ++c)
        numberThenLetters = std::isalpha(static_cast<unsigned char>(*c)) != 0;
    if (numberThenLetters && !unit.empty())
        return quotedInput(text) + " has a unit suffix: give the number alone, in " + std::string(unit);
    return quotedInput(text) + " is not a number";
}

std::string numberText(double v) { return realText(v); }
template <class T>
std::string numberText(T v)
{
    return std::to_string(v);
}

// "range 0.01 to 1000 Hz"
template <class T>
std::string rangeText(T min, T max, std::string_view unit)
{
    std::string r("range ");
    r.append(numberText(min)).append(" to ").append(numberText(max));
    if (!unit.empty())
        r.append(" ").append(unit);
    return r;
}

// An integer in decimal exponent form ("1e15", "-2.5e3", "1E6"): the
// exact value, digit by digit (no rounding through a double), as long as
// it is a whole number. Nothing when the text is not in that form, `whole`
// false when it is but has a fraction left ("1.5", "1e-3").
struct ExactInteger {
    bool negative = false;
    bool whole = true;
    bool beyond64 = false; // the magnitude does not fit 64 bits
    U64 magnitude = 0;
};
// magnitude * 10 + digit, or beyond64.
void appendDigit(ExactInteger& x, unsigned digit)
{
    U64 times10 = 0;
    if (x.beyond64 || __builtin_mul_overflow(x.magnitude, U64{10}, &times10) ||
        __builtin_add_overflow(times10, U64{digit}, &x.magnitude))
        x.beyond64 = true;
}
std::optional<ExactInteger> exactInteger(std::string_view text)
{
    ExactInteger out;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        out.negative = text[at++] == '-';
    std::string digits; // the mantissa's digits, point removed
    S64 exponent = 0;   // of the last digit of `digits`
    bool point = false;
    for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.'); ++at) {
        if (text[at] == '.') {
            if (point)
                return std::nullopt;
            point = true;
        } else {
            digits += text[at];
            exponent -= point ? 1 : 0;
        }
    }
    if (digits.empty())
        return std::nullopt;
    if (at < text.size()) {
        if (text[at] != 'e' && text[at] != 'E')
            return std::nullopt;
        ++at;
        bool const negativeExponent = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            ++at;
        if (at == text.size())
            return std::nullopt;
        S64 e = 0;
        for (; at < text.size(); ++at) {
            if (!std::isdigit(static_cast<unsigned char>(text[at])))
                return std::nullopt;
            e = std::min<S64>(e * 10 + (text[at] - '0'), 100'000); // beyond any 64-bit value
        }
        exponent += negativeExponent ? -e : e;
    } else if (!point) {
        return std::nullopt; // plain digits: from_chars has said what they are
    }
    // Trailing zeros of the mantissa only move the exponent.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty())
        return out; // zero, whatever the exponent
    if (exponent < 0) {
        out.whole = false;
        return out;
    }
    for (char const d : digits)
        appendDigit(out, static_cast<unsigned>(d - '0'));
    for (S64 i = 0; i < exponent && !out.beyond64; ++i)
        appendDigit(out, 0);
    return out;
}

// The value of an exact integer in T, if it has one.
template <class T>
std::optional<T> inType(ExactInteger const& x)
{
    if (x.beyond64)
        return std::nullopt;
    if (!x.negative || x.magnitude == 0) {
        if (x.magnitude > static_cast<U64>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(x.magnitude);
    }
    if constexpr (std::is_signed_v<T>) {
        U64 const limit = static_cast<U64>(std::numeric_limits<T>::max()) + 1;
        if (x.magnitude < limit)
            return static_cast<T>(-static_cast<T>(x.magnitude));
        if (x.magnitude == limit)
            return std::numeric_limits<T>::min();
    }
    return std::nullopt;
}

template <class T>
Parsed<T> parseInteger(std::string_view text, T min, T max, std::string_view unit)
{
    Parsed<T> out;
    std::string_view digits = text;
    // from_chars takes no '+'; accept it for signed values such as "+50".
    if constexpr (std::is_signed_v<T>) {
        if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-')
            digits.remove_prefix(1);
    }
    T v{};
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) {
        out.problem = quotedInput(text) + " is out of " + rangeText(min, max, unit);
        return out;
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        // A whole number may also be written with a point or an exponent
        // ("1e15", as --help gives range ends); the sign rules stay those
        // of the plain form.
        bool const signAllowed = std::is_signed_v<T> || (!text.empty() && text.front() != '+');
        if (std::optional<ExactInteger> const x = signAllowed ? exactInteger(digits) : std::nullopt) {
            if (!x->whole) {
                out.problem = quotedInput(text) + " is not a whole number";
                return out;
            }
            std::optional<T> const inRange = inType<T>(*x);
            if (!inRange || *inRange < min || *inRange > max) {
                out.problem = quotedInput(text) + " is out of " + rangeText(min, max, unit);
                return out;
            }
            out.value = *inRange;
            return out;
        }
        out.problem = notANumber(text, ec == std::errc() ? end : digits.data(), unit);
        return out;
    }
    if (v < min || v > max) {
        out.problem = quotedInput(text) + " is out of " + rangeText(min, max, unit);
        return out;
    }
    out.value = v;
    return out;
}

} // namespace

Parsed<U64> parseUnsigned(std::string_view text, U64 min, U64 max, std::string_view unit)
{
    // from_chars would read "-1" as an error anyway; say why.
    if (!text.empty() && text.front() == '-') {
        Parsed<U64> out;
        out.problem = quotedInput(text) + " is out of " + rangeText(min, max, unit);
        return out;
    }
    return parseInteger<U64>(text, min, max, unit);
}

Parsed<S64> parseSigned(std::string_view text, S64 min, S64 max, std::string_view unit)
{
    return parseInteger<S64>(text, min, max, unit);
}

Parsed<double> parseReal(std::string_view text, double min, double max, std::string_view unit)
{
    Parsed<double> out;
    std::string_view digits = text;
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-')
        digits.remove_prefix(1);
    // Plain decimal or exponent form only: "inf", "nan" and hex floats are
    // not numbers a user means here.
    bool const looksNumeric = !digits.empty() && (std::isdigit(static_cast<unsigned char>(digits.front())) ||
                                                  digits.front() == '-' || digits.front() == '.');
    double v = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
    if (!looksNumeric || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        out.problem = notANumber(text, looksNumeric && ec == std::errc() ? end : digits.data(), unit);
        return out;
    }
    if (ec == std::errc::result_out_of_range || !std::isfinite(v) || v < min || v > max) {
        out.problem = quotedInput(text) + " is out of " + rangeText(min, max, unit);
        return out;
    }
    out.value = v;
    return out;
}

std::string quotedInput(std::string_view text)
{
    constexpr std::size_t kShown = 60;
    std::string out("'");
    for (char const c : text.substr(0, kShown)) {
        unsigned char const b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out.append("\\\\");
        } else if (b >= 0x20 && b < 0x7f) {
            out.push_back(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(b));
            out.append(hex);
        }
    }
    out.append(text.size() > kShown ? "'..." : "'");
    return out;
}

std::string realText(double v)
{
    // Whole numbers as integers ("1000000", not "1e+06").
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15)
        return std::to_string(static_cast<long long>(v));
    char buf[64];
    auto const [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

} // namespace HorvaneTool
