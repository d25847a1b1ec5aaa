// vornak-report: a page of the line for its shift lead, from the stations'
// journals (or the pool's rows) and the address ranges they draw from.
//
// The report only reads: the journals and configuration files of station
// folders, or a pool's tables as the role vornak_report.  It shares the
// journal's CSV reading with the station (station/csv.h) and nothing of the
// program's run state.
//
// Times are seconds since 1970 (UTC); the page shows them in local time, as
// the journal writes them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace report {

// One board as a journal line or a pool row tells it.
struct Board {
    int64_t time = 0;  // when its result was known (a pool row not yet finished: when it started)
    std::string station;
    std::string pci;      // the fixture position, "01:00.0"
    std::string node_id;  // "02:A0:B1:C2:D3:E4"
    std::string result;   // PASS, FAIL, INTERRUPTED; a pool's IN FLIGHT or UNUSED
    std::string range;    // the range it drew its address from (Range::name)
};

// An address range: what is left of it.  `known` false when its end cannot
// be told (a configuration file without ENDID): `note` says why.
struct Range {
    std::string name;
    bool known = false;
    int64_t left = 0;
    std::string note;
};

// What the report was given to read.
struct Line {
    std::vector<Board> boards;
    std::vector<Range> ranges;
    int skipped = 0;  // journal lines that could not be read as a board
};

// The journals (5823.log, 5823cb.log) and configuration files (5823.cfg,
// 5823cb.cfg) of the station folder `folder` added to `line`.  false, with
// `error` set, when the folder cannot be read or holds none of them.
bool ReadStationFolder(const std::string& folder, Line& line, std::string& error);

// The journal text of one file: its boards (SET lines are no board) with
// `range` as their range; lines that are not a board's are counted in
// `skipped`, the header aside.
void ReadJournal(const std::string& text, const std::string& range, Line& line);

// The range a configuration file's NODEID and ENDID lines leave, named
// `name`; false when the file has no NODEID line (a station of a pool).
bool ReadConfigRange(const std::string& text, const std::string& name, Range& range);

// The keyword lines of a station's text file (5823.cfg, 5823.pool), as the
// station reads them: KEYWORD = value, the keyword in any case (given here
// in upper case), blanks around; blank lines, lines without "=" and lines
// that begin with ";" are skipped; CRs are dropped and a Ctrl-Z ends it.
std::vector<std::pair<std::string, std::string>> KeywordLines(const std::string& text);

// The pool that the pool file `pool_file` names (its CONNECT line), read as
// the role vornak_report in one snapshot: every range and every board row.
// false, with `error` set (one line, never the connection string), when it
// cannot be read.
bool ReadPool(const std::string& pool_file, Line& line, std::string& error);

// ---------------------------------------------------------------------------
// The figures.

constexpr int kHours = 24;  // the hours the page covers, the current one last
constexpr int64_t kWeek = 7 * 86400;
constexpr size_t kLatestFailures = 20;

struct Counts {
    int pass = 0;
    int fail = 0;
    int interrupted = 0;
    int Boards() const { return pass + fail + interrupted; }
};

struct RangeFigure {
    Range range;
    int last_week = 0;      // addresses it gave in the week up to now
    int64_t runs_out = -1;  // when it runs out at that rate; -1: not at this rate (or unknown)
};

struct Figures {
    int64_t now = 0;
    int64_t from = 0;                                                    // the start of the first of the kHours hours
    std::vector<std::string> stations;                                   // every station of a board up to now, sorted
    std::map<std::string, std::array<int, kHours>> hours;                // boards per hour, per station
    std::map<std::string, Counts> per_station;                           // in the hours
    std::map<std::pair<std::string, std::string>, Counts> per_position;  // (station, pci), in the hours
    std::vector<Board> failures;                                         // FAIL and INTERRUPTED up to now, newest first
    std::vector<RangeFigure> ranges;
    int skipped = 0;
};

Figures Compute(const Line& line, int64_t now);

// "90.9" (percent of the boards that passed), "" for no boards.
std::string Yield(const Counts& c);
// Local time: "2027-01-03T08:00:00" and "2027-01-03".
std::string LocalTimeText(int64_t t);
std::string LocalDateText(int64_t t);
// "YYYY-MM-DDTHH:MM:SS" as local time; false when it is not that.
bool ParseLocalTime(const std::string& text, int64_t& t);
// A journal's "2026-12-24T09:10:01+01:00"; false when it is not that.
bool ParseJournalTime(const std::string& text, int64_t& t);

// The page and the tables.
std::string Page(const Figures& f);
std::string Tables(const Figures& f);

}  // namespace report
