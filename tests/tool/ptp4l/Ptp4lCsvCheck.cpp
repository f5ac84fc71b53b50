// ptp4l-csv-check: checks the CSV of `horvane ptp4l` beside two real ptp4l
// in network namespaces against an independent truth: both ptp4l run on this
// machine's CLOCK_REALTIME, so the grandmaster's time on the wire (its
// Follow_Up's preciseOriginTimestamp) is a reading of that same clock. With
// `--clock realtime` the tool's local time is a CLOCK_REALTIME reading too,
// so the PTP time that belongs to it is that reading itself:
//
//   |ptp_time - local_time|                 <= --bound-ns
//   |utc_time - (local_time - utc offset)|  <= --bound-ns
//
// where the utc offset is --utc-offset s when the grandmaster sends it valid
// on the PTP timescale, else 0 (the state machine applies no offset then).
// Rows in local mode follow the library's model of CLOCK_REALTIME, which is
// the same clock: they obey the same bound, so that a jump between the two
// modes shows up as a fault. It shares no code with the tool.
//
//   ptp4l-csv-check --csv FILE --phase NAME [--utc-offset S] [--bound-ns N]
//                   [--sync-bound-ns N] [--expect currentDS|local|fallback]
//
// Every currentDS row is also within the bound_ns the tool derived for it.
//
// --expect currentDS: at least 3 rows in currentDS; local: none (reason
// printed); fallback: currentDS rows, then local rows, and no currentDS row
// whose Sync (local_time - ingress_time, worked out here) is older than
// --sync-bound-ns. Prints the largest deviations found.
//
// Exit status 0 when every row passes, 1 otherwise, with one line per fault.
#include <algorithm>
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

} // namespace

int main(int argc, char** argv)
{
    std::string csvPath, phase, expect = "currentDS";
    S64 utcOffset = 0, bound = 100000, syncBound = 250000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const name = argv[i];
        if (name == "--csv")
            csvPath = argv[i + 1];
        else if (name == "--phase")
            phase = argv[i + 1];
        else if (name == "--expect")
            expect = argv[i + 1];
        else if (name == "--utc-offset" && toS64(argv[i + 1], &utcOffset))
            ;
        else if (name == "--bound-ns" && toS64(argv[i + 1], &bound))
            ;
        else if (name == "--sync-bound-ns" && toS64(argv[i + 1], &syncBound))
            ;
        else {
            std::cerr << "ptp4l-csv-check: bad argument " << name << '\n';
            return 1;
        }
    }
    if (csvPath.empty() || (expect != "currentDS" && expect != "local" && expect != "fallback")) {
        std::cerr << "usage: ptp4l-csv-check --csv FILE --phase NAME [--utc-offset S] [--bound-ns N] "
                     "[--sync-bound-ns N] [--expect currentDS|local|fallback]\n";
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
    char const* const needed[] = {
        "poll",   "ingress_time_ns",          "local_time_ns", "ptp_time_ns",     "utc_time_ns", "mode",
        "reason", "current_utc_offset_valid", "ptp_timescale", "master_offset_ns"};
    for (char const* n : needed) {
        if (!column.count(n)) {
            std::cerr << "ptp4l-csv-check: no column " << n << '\n';
            return 1;
        }
    }

    int faults = 0;
    int rows = 0, currentDsRows = 0, localRows = 0, otherRows = 0, currentDsAfterLocal = 0;
    S64 worstPtp = 0, worstUtc = 0, worstLocal = 0, worstAge = 0;
    std::string lastReason;
    // ptp - wire of the last currentDS row and of the first local row after it.
    S64 beforeSwitch = 0, afterSwitch = 0;
    bool switched = false;
    auto fault = [&faults](std::string const& poll, std::string const& text) {
        ++faults;
        std::cerr << "poll " << poll << ": " << text << '\n';
    };
    auto magnitude = [](S64 v) { return v < 0 ? -v : v; };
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
        std::string const& mode = at("mode");
        ++rows;
        if (mode != "currentDS" && mode != "local") {
            ++otherRows;
            fault(poll, "mode " + mode + ": " + at("reason"));
            continue;
        }
        S64 ingress = 0, valid = 0, timescale = 0;
        U64 local = 0, ptp = 0, utc = 0;
        // No Sync: an empty ingress_time_ns (the age is then none).
        bool const haveIngress = !at("ingress_time_ns").empty();
        if ((haveIngress && !toS64(at("ingress_time_ns"), &ingress)) || !toU64(at("local_time_ns"), &local) ||
            !toU64(at("ptp_time_ns"), &ptp) || !toU64(at("utc_time_ns"), &utc) ||
            !toS64(at("current_utc_offset_valid"), &valid) || !toS64(at("ptp_timescale"), &timescale)) {
            fault(poll, "a field is not a number");
            continue;
        }
        S64 const offsetNs = (valid != 0 && timescale != 0) ? utcOffset * 1000000000 : 0;
        S64 const ptpAway = static_cast<S64>(ptp - local);
        S64 const utcAway = static_cast<S64>(utc - local) + offsetNs;
        if (magnitude(ptpAway) > bound)
            fault(poll, mode + ": ptp_time is " + std::to_string(ptpAway) + " ns from the wire time");
        if (magnitude(utcAway) > bound)
            fault(poll, mode + ": utc_time is " + std::to_string(utcAway) + " ns from the wire time less " +
                            std::to_string(offsetNs / 1000000000) + " s");
        if (mode == "currentDS") {
            ++currentDsRows;
            if (switched)
                ++currentDsAfterLocal;
            worstPtp = std::max(worstPtp, magnitude(ptpAway));
            worstUtc = std::max(worstUtc, magnitude(utcAway));
            S64 const age = ingress > 0 ? static_cast<S64>(local - static_cast<U64>(ingress)) : -1;
            worstAge = std::max(worstAge, age);
            beforeSwitch = ptpAway;
            if (age < 0 || age > syncBound)
                fault(poll, "currentDS on a Sync " + std::to_string(age) + " ns old, over the bound " +
                                std::to_string(syncBound));
            // The bound the tool derived for this row holds against the wire.
            S64 derived = -1;
            if (!toS64(at("bound_ns"), &derived) || derived <= 0)
                fault(poll, "currentDS without a bound_ns");
            else if (magnitude(ptpAway) > derived)
                fault(poll, "ptp_time is " + std::to_string(ptpAway) + " ns from the wire time, over its bound_ns " +
                                std::to_string(derived));
        } else {
            ++localRows;
            worstLocal = std::max(worstLocal, magnitude(ptpAway));
            if (currentDsRows > 0 && !switched) {
                switched = true;
                afterSwitch = ptpAway;
            }
            lastReason = at("reason");
        }
    }

    std::printf("%s: %d rows, %d currentDS, %d local (last reason: %s), %d other; largest |ptp - wire| %lld ns in "
                "currentDS, %lld ns in local; |utc - (wire - offset)| %lld ns; oldest Sync used %lld ns; %d faults\n",
                phase.c_str(), rows, currentDsRows, localRows, lastReason.c_str(), otherRows,
                static_cast<long long>(worstPtp), static_cast<long long>(worstLocal), static_cast<long long>(worstUtc),
                static_cast<long long>(worstAge), faults);
    if (switched)
        std::printf("%s: at the switch to local mode ptp - wire went from %lld ns to %lld ns: a step of %lld ns\n",
                    phase.c_str(), static_cast<long long>(beforeSwitch), static_cast<long long>(afterSwitch),
                    static_cast<long long>(afterSwitch - beforeSwitch));
    if (expect == "currentDS" && currentDsRows < 3) {
        std::cerr << "expected at least 3 rows in currentDS mode\n";
        return 1;
    }
    if (expect == "local" && (currentDsRows > 0 || localRows < 3)) {
        std::cerr << "expected local rows only\n";
        return 1;
    }
    if (expect == "fallback") {
        if (currentDsRows < 1 || localRows < 1) {
            std::cerr << "expected currentDS rows and then local rows\n";
            return 1;
        }
        if (currentDsAfterLocal > 0) {
            std::cerr << "currentDS mode came back after the grandmaster went\n";
            return 1;
        }
    }
    return faults == 0 ? 0 : 1;
}
