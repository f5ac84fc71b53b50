// Statistics of a run's prediction errors and the one-line summary.
#pragma once

#include <Kel/Types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool {

using Kel::S64;
using Kel::U64;

// Absolute errors in ns, kept whole so that the quantiles are exact: 8
// bytes per error (the runs cap their sample count for this).
class ErrorSeries {
public:
    void add(S64 errorNs);
    U64 count() const { return values_.size(); }
    // Nearest rank: the smallest value with at least q of the values at or
    // below it (q = 0.5 gives the lower median of an even count). 0 when empty.
    U64 quantile(double q) const;
    U64 max() const { return max_; }

private:
    mutable std::vector<U64> values_;
    mutable bool sorted_ = true;
    U64 max_ = 0;
};

// "summary: key=value key=value ..." with the keys in the order added.
class SummaryLine {
public:
    SummaryLine& add(std::string_view key, U64 value);
    SummaryLine& add(std::string_view key, S64 value);
    // Fixed-point with `decimals` digits after the point.
    SummaryLine& add(std::string_view key, double value, int decimals);
    SummaryLine& add(std::string_view key, std::string_view text);
    // A figure that may not be known: "n/a" when it is not, never 0.
    SummaryLine& add(std::string_view key, std::optional<U64> value);
    SummaryLine& add(std::string_view key, std::optional<S64> value);
    SummaryLine& add(std::string_view key, std::optional<double> value, int decimals);
    // <prefix>_median_ns, <prefix>_p99_ns, <prefix>_max_ns; "n/a" when empty.
    SummaryLine& addErrors(std::string_view prefix, ErrorSeries const& errors);
    std::string const& text() const { return text_; }

private:
    std::string text_ = "summary:";
};

// The skew as parts per million away from 1 (system ns per hardware ns).
inline double skewPpm(double skew) { return (skew - 1.0) * 1e6; }

} // namespace HorvaneTool
