// Readers of what the built tool prints and writes: its text by lines, its
// CSV files (header and rows, quoted fields allowed), and its summary line
// ("summary: key=value ..."). Nothing here knows a command's keys.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace HorvaneTest {

// The whole file; empty when it cannot be read.
inline std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The fields of one CSV line. A field in double quotes may hold commas; a
// trailing comma ends in an empty field.
inline std::vector<std::string> splitCsvLine(std::string const& line)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // The field of `row` under the column `name` (a test failure and an
    // empty text when there is no such column).
    std::string const& at(std::size_t row, std::string const& name) const
    {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name)
                return rows[row][i];
        static std::string const none;
        ADD_FAILURE() << "no column " << name;
        return none;
    }
};

inline Csv parseCsv(std::string const& text)
{
    Csv csv;
    bool first = true;
    for (std::string const& line : lines(text)) {
        if (first)
            csv.header = splitCsvLine(line);
        else
            csv.rows.push_back(splitCsvLine(line));
        first = false;
    }
    return csv;
}

inline Csv readCsv(std::string const& path) { return parseCsv(readFile(path)); }

// The first line that starts "summary: ", whole; empty when there is none.
inline std::string summaryLine(std::string const& out)
{
    for (std::string const& l : lines(out))
        if (l.starts_with("summary: "))
            return l;
    return {};
}

// The summary line's key=value pairs; empty when there is no summary.
inline std::map<std::string, std::string> summaryOf(std::string const& out)
{
    std::map<std::string, std::string> m;
    std::string const line = summaryLine(out);
    std::istringstream s(line.substr(line.empty() ? 0 : 9));
    std::string kv;
    while (s >> kv)
        m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
}

} // namespace HorvaneTest
