// The figures of the page from the boards and ranges read: the last kHours
// hours of each station, the yields of the stations and fixture positions in
// them, the latest failures, and how long each range lasts at the last
// week's rate.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "report/report.h"

namespace report {

namespace {

bool Counted(const std::string& result) { return result == "PASS" || result == "FAIL" || result == "INTERRUPTED"; }

void Add(Counts& c, const std::string& result) {
    if (result == "PASS") ++c.pass;
    if (result == "FAIL") ++c.fail;
    if (result == "INTERRUPTED") ++c.interrupted;
}

// The start of the local hour that holds `t`.
int64_t HourStart(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return static_cast<int64_t>(std::mktime(&tm));
}

// How the range fares: the addresses it gave in the week up to `now` (every
// board's, whatever its result: each took one) and the day it runs out.
RangeFigure RangeFigures(const Range& range, const std::vector<Board>& boards, int64_t now) {
    RangeFigure r{range, 0, -1};
    for (const Board& b : boards)
        if (b.range == range.name && b.time > now - kWeek && b.time <= now) ++r.last_week;
    if (!range.known) return r;
    if (range.left <= 0) {
        r.runs_out = now;  // used up
    } else if (r.last_week > 0) {
        r.runs_out = now + range.left * kWeek / r.last_week;
    }
    return r;
}

}  // namespace

Figures Compute(const Line& line, int64_t now) {
    Figures f;
    f.now = now;
    f.from = HourStart(now) - (kHours - 1) * 3600;
    f.skipped = line.skipped;
    std::set<std::string> stations;
    for (const Board& b : line.boards) {
        if (b.time > now || !Counted(b.result)) continue;
        stations.insert(b.station);
        if (b.result != "PASS") f.failures.push_back(b);
        if (b.time < f.from) continue;
        const auto hour = static_cast<size_t>(std::min<int64_t>((b.time - f.from) / 3600, kHours - 1));
        f.hours[b.station][hour] += 1;
        Add(f.per_station[b.station], b.result);
        Add(f.per_position[{b.station, b.pci}], b.result);
    }
    f.stations.assign(stations.begin(), stations.end());
    for (const std::string& s : f.stations) {
        f.hours.try_emplace(s);
        f.per_station.try_emplace(s);
    }
    std::stable_sort(f.failures.begin(), f.failures.end(),
                     [](const Board& a, const Board& b) { return a.time > b.time; });
    if (f.failures.size() > kLatestFailures) f.failures.resize(kLatestFailures);
    for (const Range& r : line.ranges) f.ranges.push_back(RangeFigures(r, line.boards, now));
    return f;
}

std::string Yield(const Counts& c) {
    if (c.Boards() == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * c.pass / c.Boards());
    return text;
}

namespace {
std::string Format(int64_t t, const char* format) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// "YYYY-MM-DDTHH:MM:SS" at the start of `text` into `tm`; false when it is not that.
bool ParseFields(const std::string& text, std::tm& tm) {
    int y, mo, d, h, mi, s;
    char rest;
    if (text.size() < 19 ||
        std::sscanf(text.substr(0, 19).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &rest) != 6)
        return false;
    for (size_t i : {4u, 7u, 13u, 16u})
        if (text[i] != (i < 10 ? '-' : ':')) return false;
    if (text[10] != 'T') return false;
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (text[i] < '0' || text[i] > '9') return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    tm = std::tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return true;
}
}  // namespace

std::string LocalTimeText(int64_t t) { return Format(t, "%Y-%m-%dT%H:%M:%S"); }
std::string LocalDateText(int64_t t) { return Format(t, "%Y-%m-%d"); }

bool ParseLocalTime(const std::string& text, int64_t& t) {
    std::tm tm{};
    if (text.size() != 19 || !ParseFields(text, tm)) return false;
    tm.tm_isdst = -1;
    t = static_cast<int64_t>(std::mktime(&tm));
    return true;
}

bool ParseJournalTime(const std::string& text, int64_t& t) {
    std::tm tm{};
    if (text.size() != 25 || !ParseFields(text, tm)) return false;
    const char sign = text[19];
    if ((sign != '+' && sign != '-') || text[22] != ':') return false;
    for (size_t i : {20u, 21u, 23u, 24u})
        if (text[i] < '0' || text[i] > '9') return false;
    const int oh = (text[20] - '0') * 10 + (text[21] - '0'), om = (text[23] - '0') * 10 + (text[24] - '0');
    const int64_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    t = static_cast<int64_t>(timegm(&tm)) - offset;
    return true;
}

}  // namespace report
