// ptp4l-csv-check: checks the CSV of `horvane ptp4l` against ptp4l's own
// values in each row, with integer arithmetic of its own (it shares no code
// with the state machine or the command).
//
//   ptp4l-csv-check --csv FILE --phase offset-valid|offset-invalid|fallback [--utc-offset S]
//
// For a row in currentDS mode (gm_present 1, ingress_time above 0) the master
// time of a local time x is
//
//   ingress_time - master_offset + trunc((x - ingress_time) * (2^41 + cSRO) / 2^41)
//
// modulo 2^64, which is exact: the skew 1 + cSRO/2^41 has at most 42
// significant bits and the binary128 product at most 106. ptp_time must be
// that of local_time; utc_time that of local_time rounded to a double, less
// the UTC offset when valid and PTP timescale; discrepancy_raised the number
// of the two conversions whose local minus master is 50 ns or more in
// magnitude. In local mode nothing is raised, and under software time
// stamping (hardware clock = system clock) ptp_time stays within
// --local-tolerance-ns of local_time.
//
// Exit status 0 when every row passes and the phase's rows are there, 1
// otherwise, with one line per fault.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using U64 = std::uint64_t;
using S64 = std::int64_t;
__extension__ typedef __int128 S128;

std::vector<std::string> splitCsv(std::string const& line)
{
    std::vector<std::string> out;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    out.push_back(field);
    return out;
}

bool toS64(std::string const& s, S64* v)
{
    if (s.empty())
        return false;
    std::istringstream in(s);
    long long x = 0;
    in >> x;
    if (!in || !in.eof())
        return false;
    *v = x;
    return true;
}

bool toU64(std::string const& s, U64* v)
{
    if (s.empty() || s[0] == '-')
        return false;
    std::istringstream in(s);
    unsigned long long x = 0;
    in >> x;
    if (!in || !in.eof())
        return false;
    *v = x;
    return true;
}

// Master time of `x` from ptp4l's three values.
U64 masterTime(U64 x, S64 ingress, S64 masterOffset, S64 rateOffset)
{
    S64 const d = static_cast<S64>(x - static_cast<U64>(ingress));
    // C++ integer division truncates toward zero, as the conversion does.
    S128 const scaled = (static_cast<S128>(d) * ((S128{1} << 41) + rateOffset)) / (S128{1} << 41);
    return static_cast<U64>(ingress) - static_cast<U64>(masterOffset) + static_cast<U64>(static_cast<S64>(scaled));
}

bool raises(U64 local, U64 master)
{
    S64 const diff = static_cast<S64>(local - master);
    return diff >= 50 || diff <= -50;
}

} // namespace

int main(int argc, char** argv)
{
    std::string csvPath, phase;
    S64 utcOffset = 37;
    S64 localTolerance = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const name = argv[i];
        if (name == "--csv")
            csvPath = argv[i + 1];
        else if (name == "--phase")
            phase = argv[i + 1];
        else if (name == "--utc-offset" && toS64(argv[i + 1], &utcOffset))
            ;
        else if (name == "--local-tolerance-ns" && toS64(argv[i + 1], &localTolerance))
            ;
        else {
            std::cerr << "ptp4l-csv-check: bad argument " << name << '\n';
            return 1;
        }
    }
    if (csvPath.empty() || (phase != "offset-valid" && phase != "offset-invalid" && phase != "fallback")) {
        std::cerr << "usage: ptp4l-csv-check --csv FILE --phase offset-valid|offset-invalid|fallback\n";
        return 1;
    }
    std::ifstream in(csvPath);
    std::string line;
    if (!std::getline(in, line)) {
        std::cerr << "ptp4l-csv-check: " << csvPath << " is empty\n";
        return 1;
    }
    std::map<std::string, std::size_t> column;
    {
        auto const names = splitCsv(line);
        for (std::size_t i = 0; i < names.size(); ++i)
            column[names[i]] = i;
    }
    char const* const needed[] = {"poll",
                                  "error",
                                  "gm_present",
                                  "master_offset_ns",
                                  "ingress_time_ns",
                                  "cumulative_scaled_rate_offset",
                                  "current_utc_offset_s",
                                  "current_utc_offset_valid",
                                  "ptp_timescale",
                                  "local_time_ns",
                                  "ptp_time_ns",
                                  "utc_time_ns",
                                  "mode",
                                  "discrepancy_raised",
                                  "discrepancy_last_ns"};
    for (char const* n : needed) {
        if (!column.count(n)) {
            std::cerr << "ptp4l-csv-check: no column " << n << '\n';
            return 1;
        }
    }

    int faults = 0;
    int rows = 0, currentDsRows = 0, localRows = 0, errorRows = 0;
    int currentDsAfterFallback = 0;
    bool fellBack = false;
    auto fault = [&faults](std::string const& poll, std::string const& text) {
        ++faults;
        std::cerr << "poll " << poll << ": " << text << '\n';
    };
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        auto const f = splitCsv(line);
        if (f.size() != column.size()) {
            fault("?", "row has " + std::to_string(f.size()) + " fields, the header " + std::to_string(column.size()));
            continue;
        }
        auto at = [&](char const* n) -> std::string const& { return f[column[n]]; };
        std::string const& poll = at("poll");
        ++rows;
        if (!at("error").empty()) {
            ++errorRows;
            fault(poll, "poll failed: " + at("error"));
            continue;
        }
        S64 gm = 0, mo = 0, ingress = 0, rate = 0, offset = 0, valid = 0, timescale = 0, raised = 0;
        U64 local = 0, ptp = 0, utc = 0;
        if (!toS64(at("gm_present"), &gm) || !toS64(at("master_offset_ns"), &mo) ||
            !toS64(at("ingress_time_ns"), &ingress) || !toS64(at("cumulative_scaled_rate_offset"), &rate) ||
            !toS64(at("current_utc_offset_s"), &offset) || !toS64(at("current_utc_offset_valid"), &valid) ||
            !toS64(at("ptp_timescale"), &timescale) || !toU64(at("local_time_ns"), &local) ||
            !toU64(at("ptp_time_ns"), &ptp) || !toU64(at("utc_time_ns"), &utc) ||
            !toS64(at("discrepancy_raised"), &raised)) {
            fault(poll, "a field is not a number");
            continue;
        }
        bool const applies = valid != 0 && timescale != 0;
        U64 const offsetNs = applies ? static_cast<U64>(offset) * 1000000000u : 0;
        // utcTime hands ptpTime the local time rounded to a double.
        U64 const localAsDouble = static_cast<U64>(static_cast<double>(local));
        bool const currentDs = gm != 0 && ingress > 0;
        if (at("mode") != (currentDs ? "currentDS" : "local"))
            fault(poll, "mode " + at("mode") + ", expected " + (currentDs ? "currentDS" : "local"));
        if (gm == 0)
            fellBack = true;

        if (currentDs) {
            ++currentDsRows;
            if (fellBack)
                ++currentDsAfterFallback;
            U64 const want = masterTime(local, ingress, mo, rate);
            U64 const wantForUtc = masterTime(localAsDouble, ingress, mo, rate);
            if (ptp != want)
                fault(poll, "ptp_time " + std::to_string(ptp) + ", ptp4l's values give " + std::to_string(want) +
                                " (difference " + std::to_string(static_cast<S64>(ptp - want)) + " ns)");
            if (utc != wantForUtc - offsetNs)
                fault(poll, "utc_time " + std::to_string(utc) + ", expected " + std::to_string(wantForUtc - offsetNs) +
                                " (difference " + std::to_string(static_cast<S64>(utc - (wantForUtc - offsetNs))) +
                                " ns)");
            S64 const wantRaised = (raises(local, want) ? 1 : 0) + (raises(localAsDouble, wantForUtc) ? 1 : 0);
            if (raised != wantRaised)
                fault(poll,
                      "discrepancy_raised " + std::to_string(raised) + ", expected " + std::to_string(wantRaised));
            S64 last = 0;
            if (toS64(at("discrepancy_last_ns"), &last) && last != static_cast<S64>(local - want) &&
                last != static_cast<S64>(localAsDouble - wantForUtc))
                fault(poll, "discrepancy value " + std::to_string(last) + " is neither conversion's local - master");
        } else {
            ++localRows;
            if (raised != 0)
                fault(poll, "local mode raised the discrepancy check");
            S64 const away = static_cast<S64>(ptp - local);
            if (away > localTolerance || away < -localTolerance)
                fault(poll, "local-mode ptp_time is " + std::to_string(away) + " ns from the local time");
            // utcTime converts the local time rounded to a double: at most
            // half a spacing (256 ns at these magnitudes) away.
            S64 const utcAway = static_cast<S64>(utc + offsetNs - ptp);
            if (utcAway > 1000 || utcAway < -1000)
                fault(poll, "local-mode utc_time is " + std::to_string(utcAway) + " ns from ptp_time less the offset");
        }
        if (phase == "offset-valid" && currentDs && (!applies || offset != utcOffset))
            fault(poll, "expected a valid UTC offset of " + std::to_string(utcOffset) + " s on the PTP timescale");
        if (phase == "offset-invalid" && valid != 0)
            fault(poll, "expected current_utc_offset_valid 0");
    }

    std::printf("%s: %d rows, %d currentDS, %d local, %d failed polls, %d faults\n", phase.c_str(), rows, currentDsRows,
                localRows, errorRows, faults);
    if (phase != "fallback" && currentDsRows < 3) {
        std::cerr << "expected at least 3 rows in currentDS mode\n";
        return 1;
    }
    if (phase == "fallback") {
        if (currentDsRows < 1 || !fellBack) {
            std::cerr << "expected currentDS rows and then rows with gm_present 0\n";
            return 1;
        }
        if (currentDsAfterFallback > 0) {
            std::cerr << "currentDS mode came back after gm_present went to 0\n";
            return 1;
        }
    }
    return faults == 0 ? 0 : 1;
}
