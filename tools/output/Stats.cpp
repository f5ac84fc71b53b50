/*
 * Collects the absolute prediction errors of a run, answers nearest-rank quantiles over them, and
 * builds the summary line field by field. Errors are stored as they come and sorted at the next
 * quantile asked for. The add overloads for numbers turn their value into text and end in the one
 * that takes text, which appends to the line.
 */
#include "output/Stats.h"

#include "output/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace HorvaneTool {

void ErrorSeries::add(S64 errorNs)
{
    // |INT64_MIN| has no S64 form; in U64 it has.
    U64 const magnitude = errorNs < 0 ? U64{0} - static_cast<U64>(errorNs) : static_cast<U64>(errorNs);
    values_.push_back(magnitude);
    sorted_ = false;
    max_ = std::max(max_, magnitude);
}

U64 ErrorSeries::quantile(double q) const
{
    if (values_.empty())
        return 0;
    // This const method reorders values_, so threads that share a series need a lock even to read
    // quantiles.
    if (!sorted_) {
        std::sort(values_.begin(), values_.end());
        sorted_ = true;
    }
    // Four values with q = 0.5 give rank 2 and so index 1; q = 0 gives index 0, and a q above 1 is
    // held to the last value.
    double const rank = std::ceil(q * static_cast<double>(values_.size()));
    std::size_t const i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values_[std::min(i, values_.size() - 1)];
}

SummaryLine& SummaryLine::add(std::string_view key, U64 value)
{
    return add(key, std::string_view(std::to_string(value)));
}

SummaryLine& SummaryLine::add(std::string_view key, S64 value)
{
    return add(key, std::string_view(std::to_string(value)));
}

SummaryLine& SummaryLine::add(std::string_view key, double value, int decimals)
{
    return add(key, std::string_view(Text::fixed(value, decimals)));
}

SummaryLine& SummaryLine::add(std::string_view key, std::string_view text)
{
    Text::keyValue(text_, key, text);
    return *this;
}

SummaryLine& SummaryLine::add(std::string_view key, std::optional<U64> value)
{
    return value ? add(key, *value) : add(key, std::string_view("n/a"));
}

SummaryLine& SummaryLine::add(std::string_view key, std::optional<S64> value)
{
    return value ? add(key, *value) : add(key, std::string_view("n/a"));
}

SummaryLine& SummaryLine::add(std::string_view key, std::optional<double> value, int decimals)
{
    return value ? add(key, *value, decimals) : add(key, std::string_view("n/a"));
}

SummaryLine& SummaryLine::addErrors(std::string_view prefix, ErrorSeries const& errors)
{
    std::string const p(prefix);
    // quantile and max return 0 for an empty series, which would read as a measured error of zero.
    if (errors.count() == 0)
        return add(p + "_median_ns", "n/a").add(p + "_p99_ns", "n/a").add(p + "_max_ns", "n/a");
    return add(p + "_median_ns", errors.quantile(0.5))
        .add(p + "_p99_ns", errors.quantile(0.99))
        .add(p + "_max_ns", errors.max());
}

} // namespace HorvaneTool
