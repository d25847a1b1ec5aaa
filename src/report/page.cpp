// The page: one HTML file that holds everything it shows (its style, its
// charts as inline SVG), so that it reads the same from a USB stick, a mail
// or a share, with no network and no script.  Every figure is also in a
// table, whose cells hold the figures as the tables of --csv do.
#include <algorithm>
#include <cstdio>

#include "report/report.h"
#include "station/csv.h"

namespace report {

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string Cell(const std::string& text, const char* tag = "td") {
    return std::string("<") + tag + ">" + Escaped(text) + "</" + tag + ">";
}

std::string Row(const std::vector<std::string>& cells, const char* tag = "td") {
    std::string row = "<tr>";
    for (const std::string& c : cells) row += Cell(c, tag);
    return row + "</tr>\n";
}

std::string Table(const char* id, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
    std::string t = std::string("<table id=\"") + id + "\">\n" + Row(head, "th");
    for (const auto& r : rows) t += Row(r);
    return t + "</table>\n";
}

std::string Num(int64_t n) { return std::to_string(n); }

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222;background:#fff}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.8em}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:right}"
    "th:first-child,td:first-child{text-align:left}"
    "th{background:#eee}.note{color:#666}"
    "svg{display:block;margin:.3em 0 1em 0}"
    ".bar{fill:#3572b0}.pass{fill:#3a9a47}.fail{fill:#c8352e}.interrupted{fill:#e0a126}"
    "svg text{font-size:11px;fill:#333}";

// One station's boards per hour: a bar for each hour, the hour under every
// third, the count over every bar that has one; each bar's title tells it.
std::string HourChart(const Figures& f, const std::string& station, int top) {
    constexpr int kBar = 22, kHeight = 100, kLeft = 30, kTop = 16;
    const auto& hours = f.hours.at(station);
    std::string svg = "<svg width=\"" + Num(kLeft + kHours * kBar + 10) + "\" height=\"" + Num(kTop + kHeight + 30) +
                      "\" role=\"img\" aria-label=\"" + Escaped(station) + ": boards per hour\">\n";
    svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kTop + kHeight) + "\" x2=\"" + Num(kLeft + kHours * kBar) +
           "\" y2=\"" + Num(kTop + kHeight) + "\" stroke=\"#888\"/>\n";
    for (int h = 0; h < kHours; ++h) {
        const int n = hours[static_cast<size_t>(h)];
        const int height = top > 0 ? n * kHeight / top : 0;
        const int x = kLeft + h * kBar;
        const std::string hour = LocalTimeText(f.from + h * 3600).substr(11, 5);
        svg += "<rect class=\"bar\" x=\"" + Num(x + 2) + "\" y=\"" + Num(kTop + kHeight - height) + "\" width=\"" +
               Num(kBar - 4) + "\" height=\"" + Num(height) + "\"><title>" + Escaped(station) + " " + hour + ": " +
               Num(n) + " boards</title></rect>\n";
        if (n > 0)
            svg += "<text x=\"" + Num(x + kBar / 2) + "\" y=\"" + Num(kTop + kHeight - height - 3) +
                   "\" text-anchor=\"middle\">" + Num(n) + "</text>\n";
        if (h % 3 == 0)
            svg += "<text x=\"" + Num(x + 2) + "\" y=\"" + Num(kTop + kHeight + 14) + "\">" + hour + "</text>\n";
    }
    svg += "<text x=\"0\" y=\"" + Num(kTop) + "\">" + Num(top) + "</text>\n";
    return svg + "</svg>\n";
}

// PASS, FAIL and INTERRUPTED of each station as one bar of three parts.
std::string ResultChart(const Figures& f) {
    constexpr int kWidth = 400, kRow = 24, kLeft = 160;
    int most = 0;
    for (const auto& [s, c] : f.per_station) most = std::max(most, c.Boards());
    std::string svg = "<svg width=\"" + Num(kLeft + kWidth + 60) + "\" height=\"" +
                      Num(kRow * static_cast<int>(f.stations.size()) + 8) +
                      "\" role=\"img\" aria-label=\"results per station\">\n";
    int y = 4;
    for (const std::string& s : f.stations) {
        const Counts& c = f.per_station.at(s);
        svg += "<text x=\"0\" y=\"" + Num(y + 15) + "\">" + Escaped(s) + "</text>\n";
        int x = kLeft;
        for (const auto& [n, cls] :
             {std::pair{c.pass, "pass"}, std::pair{c.fail, "fail"}, std::pair{c.interrupted, "interrupted"}}) {
            const int w = most > 0 ? n * kWidth / most : 0;
            svg += "<rect class=\"" + std::string(cls) + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" +
                   Num(w) + "\" height=\"" + Num(kRow - 6) + "\"><title>" + Escaped(s) + ": " + Num(n) + " " + cls +
                   "</title></rect>\n";
            x += w;
        }
        const std::string yield = Yield(c);
        svg += "<text x=\"" + Num(x + 6) + "\" y=\"" + Num(y + 15) + "\">" +
               (yield.empty() ? std::string("no boards") : yield + " %") + "</text>\n";
        y += kRow;
    }
    return svg + "</svg>\n";
}

std::vector<std::string> CountCells(const Counts& c) {
    return {Num(c.pass), Num(c.fail), Num(c.interrupted), Yield(c)};
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The day a range runs out: empty when its end is not known or no board took
// one of its addresses in the last week.
std::string RunsOut(const RangeFigure& r) { return r.runs_out < 0 ? "" : LocalDateText(r.runs_out); }

}  // namespace

std::string Page(const Figures& f) {
    std::string p =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>VORNAK line report " +
        Escaped(LocalTimeText(f.now)) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    p += "<h1>VORNAK line report</h1>\n<p>At " + Escaped(LocalTimeText(f.now)) + "; the hours from " +
         Escaped(LocalTimeText(f.from)) + ".</p>\n";

    p += "<h2>Boards per hour</h2>\n";
    int top = 0;
    for (const auto& [s, hours] : f.hours) top = std::max(top, *std::max_element(hours.begin(), hours.end()));
    if (f.stations.empty()) p += "<p class=\"note\">No boards.</p>\n";
    std::vector<std::vector<std::string>> hour_rows;
    for (const std::string& s : f.stations) {
        p += "<h3>" + Escaped(s) + "</h3>\n" + HourChart(f, s, top);
        for (int h = 0; h < kHours; ++h)
            hour_rows.push_back({s, LocalTimeText(f.from + h * 3600).substr(0, 16), Num(f.hours.at(s)[h])});
    }
    p += "<details><summary>The hours as a table</summary>\n" +
         Table("hours", {"station", "hour", "boards"}, hour_rows) + "</details>\n";

    p += "<h2>Results per station</h2>\n" + ResultChart(f);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& s : f.stations) rows.push_back(Joined({s}, CountCells(f.per_station.at(s))));
    p += Table("stations", {"station", "PASS", "FAIL", "INTERRUPTED", "yield %"}, rows);

    p += "<h2>Results per fixture position</h2>\n";
    rows.clear();
    for (const auto& [key, c] : f.per_position) rows.push_back(Joined({key.first, key.second}, CountCells(c)));
    p += Table("positions", {"station", "position", "PASS", "FAIL", "INTERRUPTED", "yield %"}, rows);

    p += "<h2>Latest failures</h2>\n";
    rows.clear();
    for (const Board& b : f.failures) rows.push_back({LocalTimeText(b.time), b.station, b.pci, b.node_id, b.result});
    p += Table("failures", {"time", "station", "position", "node ID", "result"}, rows);

    p += "<h2>Address ranges</h2>\n";
    rows.clear();
    for (const RangeFigure& r : f.ranges)
        rows.push_back(
            {r.range.name, r.range.known ? Num(r.range.left) : "", Num(r.last_week), RunsOut(r), r.range.note});
    p += Table("ranges", {"range", "addresses left", "boards in the last week", "runs out on", "note"}, rows);
    p += "<p class=\"note\">A range runs out at the last week's rate; with no board in that week, the day is left "
         "empty.</p>\n";
    if (f.skipped > 0)
        p += "<p class=\"note\">" + Num(f.skipped) + " journal lines could not be read as a board's.</p>\n";
    return p + "</body>\n</html>\n";
}

std::string Tables(const Figures& f) {
    std::vector<std::vector<std::string>> records;
    records.push_back({"table", "station", "hour", "boards"});
    for (const std::string& s : f.stations)
        for (int h = 0; h < kHours; ++h)
            records.push_back({"hours", s, LocalTimeText(f.from + h * 3600).substr(0, 16), Num(f.hours.at(s)[h])});
    records.push_back({"table", "station", "pass", "fail", "interrupted", "yield"});
    for (const std::string& s : f.stations) records.push_back(Joined({"stations", s}, CountCells(f.per_station.at(s))));
    records.push_back({"table", "station", "position", "pass", "fail", "interrupted", "yield"});
    for (const auto& [key, c] : f.per_position)
        records.push_back(Joined({"positions", key.first, key.second}, CountCells(c)));
    records.push_back({"table", "time", "station", "position", "node_id", "result"});
    for (const Board& b : f.failures)
        records.push_back({"failures", LocalTimeText(b.time), b.station, b.pci, b.node_id, b.result});
    records.push_back({"table", "range", "left", "last_week", "runs_out", "note"});
    for (const RangeFigure& r : f.ranges)
        records.push_back({"ranges", r.range.name, r.range.known ? Num(r.range.left) : "", Num(r.last_week), RunsOut(r),
                           r.range.note});
    std::string text;
    for (const auto& r : records) {
        for (size_t i = 0; i < r.size(); ++i) text += (i ? "," : "") + CsvField(r[i]);
        text += "\r\n";
    }
    return text;
}

}  // namespace report
