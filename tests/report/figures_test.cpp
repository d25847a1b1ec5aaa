// vornak-report run as a shift lead runs it, on station folders whose
// journals hold known boards: the page's tables and the CSV tables show the
// figures those journals give, the windows (the last 24 hours, the last
// week, nothing after --now) hold at their edges, a journal written by a
// real station run is read as it is, and a wrong command line or an
// unreadable source is one line on standard error with its status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "report/page_tables.h"
#include "support/csv.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using reporttest::CsvTable;
using reporttest::NonZero;
using reporttest::PageTable;
using reporttest::Rows;
using testsupport::WriteFile;

namespace {

constexpr const char* kHeader = "time,station,run,pci,part,node_id,result,image,version\r\n";

std::string Journal(const std::vector<std::string>& lines, const std::string& torn = "") {
    std::string text = kHeader;
    for (const auto& l : lines) text += l + "\r\n";
    return text + torn;
}

testsupport::ProcessResult Report(const fs::path& dir, const std::vector<std::string>& args) {
    ::setenv("TZ", "UTC", 1);
    return testsupport::RunProcess(dir, VORNAK_REPORT_PATH, args);
}

// Two stations: "st-a" (5823.log, a range with an end) and "B, west"
// (5823cb.log, whose name needs quotes, a range without ENDID), with boards
// on both sides of each window's edge; the report is made at
// 2027-01-03T12:30:00 UTC, so its hours start at 2027-01-02T13:00:00.
class ShiftFolders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        WriteFile(dir_ / "a" / "5823.cfg",
                  "NODEID = 02 A0 B1 C2 D3 E4\r\nENDID  = 02 A0 B1 C2 D4 00\r\nVID = 1D 4F\r\n");
        WriteFile(
            dir_ / "a" / "5823.log",
            Journal({"2027-01-02T12:59:59+00:00,st-a,1,01:00.0,93C46,02:A0:B1:C2:D3:E0,PASS,aa,1.17",
                     "2027-01-02T13:00:00+00:00,st-a,1,01:00.0,93C46,02:A0:B1:C2:D3:E1,FAIL,aa,1.17",
                     "2027-01-03T13:10:00+01:00,st-a,2,02:00.0,93C46,02:A0:B1:C2:D3:E2,PASS,aa,1.17",
                     "2027-01-03T12:20:00+00:00,st-a,3,,,02:A0:B1:C2:D3:E3,INTERRUPTED,,1.17",
                     "2027-01-03T12:31:00+00:00,st-a,4,01:00.0,93C46,02:A0:B1:C2:D3:E4,FAIL,aa,1.17",
                     "2027-01-03T10:00:00+00:00,st-a,5,01:00.0,93C46,02:A0:B1:C2:D3:99,SET,,1.17",
                     "2026-12-20T10:00:00+00:00,st-a,0,01:00.0,93C46,02:A0:B1:C2:D3:D0,FAIL,aa,1.17", "no,journal,line",
                     "2027-01-03T10:00:00+01-00,st-a,5,01:00.0,93C46,02:A0:B1:C2:D3:98,PASS,aa,1.17"},
                    "2027-01-03T12:29:00+00:00,st-a,6,01:00.0,93C46,02:A0:B1:C2:D3:E5,PA"));
        WriteFile(dir_ / "b" / "5823cb.cfg", "NODEID = 02 A0 B1 00 00 10\r\n");
        WriteFile(dir_ / "b" / "5823cb.log",
                  Journal({"2027-01-03T08:05:00+00:00,\"B, west\",7,01:00.0,93C56,02:A0:B1:00:00:0D,PASS,bb,1.17",
                           "2027-01-03T08:45:00+00:00,\"B, west\",7,01:00.0,93C56,02:A0:B1:00:00:0E,PASS,bb,1.17",
                           "2027-01-03T09:15:00+00:00,\"B, west\",8,03:00.0,93C56,02:A0:B1:00:00:0F,FAIL,bb,1.17"}));
    }
    testsupport::TempDir dir_{"vornak-report-"};
};

const Rows kStations = {{"B, west", "2", "1", "0", "66.7"}, {"st-a", "1", "1", "1", "33.3"}};
const Rows kPositions = {{"B, west", "01:00.0", "2", "0", "0", "100.0"},
                         {"B, west", "03:00.0", "0", "1", "0", "0.0"},
                         {"st-a", "", "0", "0", "1", "0.0"},
                         {"st-a", "01:00.0", "0", "1", "0", "0.0"},
                         {"st-a", "02:00.0", "1", "0", "0", "100.0"}};
const Rows kHoursWithBoards = {{"B, west", "2027-01-03T08:00", "2"},
                               {"B, west", "2027-01-03T09:00", "1"},
                               {"st-a", "2027-01-02T13:00", "1"},
                               {"st-a", "2027-01-03T12:00", "2"}};
const Rows kFailures = {{"2027-01-03T12:20:00", "st-a", "", "02:A0:B1:C2:D3:E3", "INTERRUPTED"},
                        {"2027-01-03T09:15:00", "B, west", "03:00.0", "02:A0:B1:00:00:0F", "FAIL"},
                        {"2027-01-02T13:00:00", "st-a", "01:00.0", "02:A0:B1:C2:D3:E1", "FAIL"},
                        {"2026-12-20T10:00:00", "st-a", "01:00.0", "02:A0:B1:C2:D3:D0", "FAIL"}};
// a: 0xD400 - 0xD3E4 addresses left; the four boards of the week (not the
// older one, the one after --now or the SET line) use them up in 49 days.
Rows Ranges(const fs::path& dir) {
    return {{(dir / "a" / "5823.cfg").string(), "28", "4", "2027-02-21", ""},
            {(dir / "b" / "5823cb.cfg").string(), "", "3", "", "no ENDID line"}};
}

TEST_F(ShiftFolders, ThePageShowsTheFiguresTheJournalsGive) {
    const auto r = Report(dir_, {"--now=2027-01-03T12:30:00", (dir_ / "a").string(), (dir_ / "b").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(PageTable(r.out, "stations"), kStations);
    EXPECT_EQ(PageTable(r.out, "positions"), kPositions);
    const Rows hours = PageTable(r.out, "hours");
    EXPECT_EQ(hours.size(), 2u * 24);
    EXPECT_EQ(NonZero(hours, 2), kHoursWithBoards);
    EXPECT_EQ(hours.front(), (std::vector<std::string>{"B, west", "2027-01-02T13:00", "0"}));
    EXPECT_EQ(hours.back(), (std::vector<std::string>{"st-a", "2027-01-03T12:00", "2"}));
    EXPECT_EQ(PageTable(r.out, "failures"), kFailures);
    EXPECT_EQ(PageTable(r.out, "ranges"), Ranges(dir_));
    // The charts tell the same: each bar's title.
    EXPECT_NE(r.out.find("<title>st-a 12:00: 2 boards</title>"), std::string::npos);
    EXPECT_NE(r.out.find("<title>B, west 09:00: 1 boards</title>"), std::string::npos);
    EXPECT_NE(r.out.find("2 journal lines could not be read"), std::string::npos);
}

TEST_F(ShiftFolders, TheCsvTablesHoldTheSameFiguresAsThePage) {
    const std::vector<std::string> sources = {"--now=2027-01-03T12:30:00", (dir_ / "a").string(),
                                              (dir_ / "b").string()};
    const auto page = Report(dir_, sources);
    std::vector<std::string> args = sources;
    args.insert(args.begin(), "--csv");
    const auto r = Report(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto csv = testsupport::ParseCsv(r.out);
    ASSERT_TRUE(csv.parsed && csv.crlf && csv.ends_with_line_break) << r.out;
    EXPECT_EQ(CsvTable(csv, "stations"), kStations);
    EXPECT_EQ(CsvTable(csv, "positions"), kPositions);
    EXPECT_EQ(NonZero(CsvTable(csv, "hours"), 2), kHoursWithBoards);
    EXPECT_EQ(CsvTable(csv, "failures"), kFailures);
    EXPECT_EQ(CsvTable(csv, "ranges"), Ranges(dir_));
    for (const char* table : {"hours", "stations", "positions", "failures", "ranges"})
        EXPECT_EQ(CsvTable(csv, table), PageTable(page.out, table)) << table;
}

TEST_F(ShiftFolders, OutputReplacesTheFileWholeAndWritesNothingToStandardOutput) {
    WriteFile(dir_ / "shift.html", "an older report that is much longer than nothing at all\n");
    const auto r = Report(dir_, {"--output=shift.html", "--now=2027-01-03T12:30:00", "a", "b", "./a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string page = testsupport::ReadFile(dir_ / "shift.html");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // "./a" is the folder "a" again: read once.
    EXPECT_EQ(PageTable(page, "stations"), kStations);
    EXPECT_EQ(testsupport::EntriesIn(dir_), 3);  // a, b, shift.html: no temporary left
}

// How long a range lasts: the addresses between NODEID and ENDID at the rate
// of the boards of the week up to --now.
struct RangeCase {
    const char* name;
    const char* cfg;
    int boards_in_week;
    std::vector<std::string> figures;  // left, last week, runs out, note
};

class RangeRunsOut : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeRunsOut, AtTheLastWeeksRate) {
    const RangeCase& c = GetParam();
    testsupport::TempDir dir("vornak-report-range-");
    WriteFile(dir / "5823.cfg", c.cfg);
    std::vector<std::string> lines;
    // One board a day back from --now, and one just older than the week.
    for (int i = 0; i < c.boards_in_week; ++i)
        lines.push_back("2027-01-0" + std::to_string(3 - i % 3) + "T09:00:00+00:00,s,1,01:00.0,93C46,02:A0:B1:C2:00:0" +
                        std::to_string(i) + ",PASS,aa,1.17");
    lines.push_back("2026-12-27T11:59:59+00:00,s,1,01:00.0,93C46,02:A0:B1:C2:00:AA,PASS,aa,1.17");
    WriteFile(dir / "5823.log", Journal(lines));
    const auto r = Report(dir, {"--csv", "--now=2027-01-03T12:00:00", "."});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"./5823.cfg"};
    want.insert(want.end(), c.figures.begin(), c.figures.end());
    EXPECT_EQ(CsvTable(testsupport::ParseCsv(r.out), "ranges"), Rows{want});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRunsOut,
    ::testing::Values(
        // 140 left at 7 a week: 140 days.
        RangeCase{"seven_a_week", "NODEID = 02 A0 B1 C2 00 00\nENDID = 02 A0 B1 C2 00 8C\n", 7,
                  {"140", "7", "2027-05-23", ""}},
        // 1 left at 2 a week: half a week on, the day it falls on.
        RangeCase{"one_left", "NODEID = 02 A0 B1 C2 02 BB\nENDID = 02 A0 B1 C2 02 BC\n", 2,
                  {"1", "2", "2027-01-07", ""}},
        RangeCase{"used_up_today", "NODEID = 02 A0 B1 C2 02 BC\nENDID = 02 A0 B1 C2 02 BC\n", 1,
                  {"0", "1", "2027-01-03", ""}},
        RangeCase{"no_board_this_week", "NODEID = 02 A0 B1 C2 00 00\nENDID = 02 A0 B1 C2 02 BC\n", 0,
                  {"700", "0", "", ""}},
        RangeCase{"endid_before_nodeid", "NODEID = 02 A0 B1 C2 02 BD\nENDID = 02 A0 B1 C2 02 BC\n", 1,
                  {"", "1", "", "ENDID lies before NODEID or outside its block"}},
        RangeCase{"endid_in_another_block", "NODEID = 02 A0 B1 C2 00 00\nENDID = 02 A0 B2 C2 02 BC\n", 1,
                  {"", "1", "", "ENDID lies before NODEID or outside its block"}},
        RangeCase{"two_nodeid_lines", "NODEID = 02 A0 B1 C2 00 00\nNODEID = 02 A0 B1 C2 00 01\nENDID = 02 A0 B1 C2 02 BC\n",
                  1, {"", "1", "", "more than one NODEID or ENDID line"}},
        RangeCase{"keywords_in_any_case_crlf_and_comments",
                  "; ENDID = 02 A0 B1 C2 00 01\r\nnodeid=02 a0 b1 c2 00 00\r\n  EndId  =  02 A0 B1 C2 00 0A \r\n", 1,
                  {"10", "1", "2027-03-14", ""}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A journal that a real station run wrote (vornak-sim, two boards) is read
// as the station writes it.
TEST(StationJournal, TwoBoardsOfARealRunAreCountedWithTheirPositionAndRange) {
    testsupport::TempDir dir("vornak-report-sim-");
    WriteFile(dir / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 D4 00\nVID = 1D 4F\n");
    ::setenv("VORNAK_STATION", "sim-station", 1);
    for (int run = 0; run < 2; ++run) {
        const auto sim = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"/w"});
        ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    }
    ::unsetenv("VORNAK_STATION");
    const auto r = Report(dir, {"--csv", "."});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto csv = testsupport::ParseCsv(r.out);
    EXPECT_EQ(CsvTable(csv, "stations"), (Rows{{"sim-station", "2", "0", "0", "100.0"}}));
    EXPECT_EQ(CsvTable(csv, "positions"), (Rows{{"sim-station", "01:00.0", "2", "0", "0", "100.0"}}));
    const Rows ranges = CsvTable(csv, "ranges");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0][1], std::to_string(0xD400 - 0xD3E6));  // two addresses taken
    EXPECT_EQ(ranges[0][2], "2");
}

// A wrong command line (status 2) or a source that cannot be read (status
// 1): one line on standard error naming what is wrong, nothing on standard
// output, no file written.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, OneLineOnStandardErrorAndNothingWritten) {
    const RefusalCase& c = GetParam();
    testsupport::TempDir dir("vornak-report-refused-");
    fs::create_directories(dir / "st");
    WriteFile(dir / "st" / "5823.log", Journal({}));
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "dirlog" / "5823.log");
    const auto r = Report(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("vornak-report: ") + c.err + "\n");
    EXPECT_EQ(testsupport::EntriesIn(dir), 3);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"unknown_option", {"--cvs", "st"}, 2, "--cvs: no such option (vornak-report --help lists them)"},
        RefusalCase{"twice", {"--csv", "--csv", "st"}, 2, "--csv: --csv given twice"},
        RefusalCase{"flag_with_value", {"--csv=yes", "st"}, 2, "--csv=yes: --csv takes no value"},
        RefusalCase{"now_without_value", {"--now", "st"}, 2, "--now: --now needs a value (--now=...)"},
        RefusalCase{"now_not_a_time", {"--now=2027-01-03 12:00:00", "st"}, 2,
                    "--now=2027-01-03 12:00:00: the time is not YYYY-MM-DDTHH:MM:SS"},
        RefusalCase{"now_month_13", {"--now=2027-13-03T12:00:00", "st"}, 2,
                    "--now=2027-13-03T12:00:00: the time is not YYYY-MM-DDTHH:MM:SS"},
        RefusalCase{"folder_and_pool", {"--pool=st/5823.pool", "st"}, 2, "st: a FOLDER and --pool do not go together"},
        RefusalCase{"nothing", {"--csv"}, 2, "no FOLDER and no --pool: nothing to report (vornak-report --help)"},
        RefusalCase{"no_such_folder", {"st", "nowhere"}, 1, "nowhere is not a station folder (no such folder)"},
        RefusalCase{"folder_without_station_files", {"empty"}, 1,
                    "empty holds no 5823.log, 5823cb.log, 5823.cfg or 5823cb.cfg"},
        RefusalCase{"journal_not_a_file", {"dirlog"}, 1, "cannot read dirlog/5823.log: it is not a file"},
        RefusalCase{"output_folder_missing", {"--output=no/page.html", "st"}, 1,
                    "cannot write no/page.html: No such file or directory"},
        RefusalCase{"pool_file_missing", {"--pool=none.pool"}, 1, "cannot read none.pool"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Help, NamesEveryOptionAndTheVersion) {
    testsupport::TempDir dir("vornak-report-help-");
    const auto help = Report(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--csv", "--now=", "--output=", "--pool=", "FOLDER", "--version"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const auto version = Report(dir, {"--version"});
    EXPECT_EQ(version.out, std::string("vornak-report ") + VORNAK_TEST_VERSION + "\n");
}

}  // namespace
