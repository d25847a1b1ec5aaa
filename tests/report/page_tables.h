// The figures of a vornak-report page or CSV report as rows, read the way a
// reader of the page would take them: the cells of each table (by its id),
// the text of each chart bar's title.  Header only, for the report's tests
// and the pool's.
#pragma once

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/csv.h"

namespace reporttest {

using Rows = std::vector<std::vector<std::string>>;

inline std::string Unescaped(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, strlen(from), to);
    return s;
}

// The data rows (header row left out) of the page's table `id`; a missing
// table is no rows at all, told by `found`.
inline Rows PageTable(const std::string& page, const std::string& id, bool* found = nullptr) {
    Rows rows;
    const size_t start = page.find("<table id=\"" + id + "\">");
    if (found) *found = start != std::string::npos;
    if (start == std::string::npos) return rows;
    const std::string table = page.substr(start, page.find("</table>", start) - start);
    static const std::regex row("<tr>(.*?)</tr>"), cell("<td>(.*?)</td>");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        const std::string text = (*r)[1];
        std::vector<std::string> cells;
        for (auto c = std::sregex_iterator(text.begin(), text.end(), cell); c != std::sregex_iterator(); ++c)
            cells.push_back(Unescaped((*c)[1]));
        if (!cells.empty()) rows.push_back(cells);
    }
    return rows;
}

// The records of the CSV report's table `name`, its first field left out.
inline Rows CsvTable(const testsupport::CsvFile& csv, const std::string& name) {
    Rows rows;
    for (const auto& r : csv.records)
        if (!r.empty() && r[0] == name) rows.emplace_back(r.begin() + 1, r.end());
    return rows;
}

// Only the rows of `rows` whose column `column` is not "0" (the hours with
// boards).
inline Rows NonZero(const Rows& rows, size_t column) {
    Rows kept;
    for (const auto& r : rows)
        if (r.size() > column && r[column] != "0") kept.push_back(r);
    return kept;
}

}  // namespace reporttest
