// vornak-report on a pool of a real PostgreSQL server: it reads every range
// and every board row as the report role, counts what the rows tell (rows
// IN FLIGHT and UNUSED took an address but are no board's result), and a
// login role outside vornak_report or a server that cannot be reached is one
// line on standard error, never the connection string.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/page_tables.h"
#include "support/csv.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"

using reporttest::CsvTable;
using reporttest::PageTable;
using testsupport::PgCluster;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

class PoolReport : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = &PgCluster::Shared();
        db_ = cluster_->NewPoolDatabase();
        ::setenv("TZ", "UTC", 1);
        cluster_->Query(db_,
                        "INSERT INTO vornak_range (name, next_id, end_id) VALUES"
                        " ('line-1', '02:a0:b1:00:00:10', '02:a0:b1:00:00:40'),"
                        " ('line-2', '02:a0:b2:ff:ff:f0', '02:a0:b2:ff:ff:ff')");
        cluster_->Query(
            db_,
            "INSERT INTO vornak_board (node_id, range_name, station, pci, part, started, finished, result) VALUES"
            " ('02:a0:b1:00:00:01', 'line-1', 'pc-1', '01:00.0', '93C46', '2027-01-03 10:59+00', '2027-01-03 11:00+00', 'PASS'),"
            " ('02:a0:b1:00:00:02', 'line-1', 'pc-1', '02:00.0', '93C46', '2027-01-03 11:29+00', '2027-01-03 11:30+00', 'FAIL'),"
            " ('02:a0:b1:00:00:03', 'line-1', 'pc-2', '01:00.0', '93C46', '2027-01-03 12:09+00', '2027-01-03 12:10+00', 'INTERRUPTED'),"
            " ('02:a0:b1:00:00:04', 'line-1', 'pc-2', '01:00.0', '93C46', '2027-01-03 12:20+00', NULL, 'IN FLIGHT'),"
            " ('02:a0:b1:00:00:05', 'line-1', 'pc-2', '02:00.0', '93C46', '2027-01-03 12:21+00', '2027-01-03 12:25+00', 'UNUSED'),"
            " ('02:a0:b2:ff:ff:e0', 'line-2', 'pc-3', '03:00.0', '93C56', '2026-12-01 08:00+00', '2026-12-01 08:01+00', 'PASS')");
    }
    testsupport::ProcessResult Report(const std::string& connect, std::vector<std::string> args) {
        WriteFile(dir_ / "report.pool", "; the shift lead's\nCONNECT = " + connect + "\n");
        args.push_back("--pool=report.pool");
        return testsupport::RunProcess(dir_, VORNAK_REPORT_PATH, args);
    }
    PgCluster* cluster_ = nullptr;
    std::string db_;
    testsupport::TempDir dir_{"vornak-pool-report-"};
};

TEST_F(PoolReport, EveryRangeAndBoardOfThePoolAsTheReportRole) {
    const auto r = Report(cluster_->Conninfo(db_, testsupport::kReaderRole), {"--csv", "--now=2027-01-03T12:30:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto csv = testsupport::ParseCsv(r.out);
    ASSERT_TRUE(csv.parsed) << r.out;
    EXPECT_EQ(CsvTable(csv, "stations"),
              (reporttest::Rows{
                  {"pc-1", "1", "1", "0", "50.0"}, {"pc-2", "0", "0", "1", "0.0"}, {"pc-3", "0", "0", "0", ""}}));
    EXPECT_EQ(CsvTable(csv, "positions"), (reporttest::Rows{{"pc-1", "01:00.0", "1", "0", "0", "100.0"},
                                                            {"pc-1", "02:00.0", "0", "1", "0", "0.0"},
                                                            {"pc-2", "01:00.0", "0", "0", "1", "0.0"}}));
    EXPECT_EQ(CsvTable(csv, "failures"),
              (reporttest::Rows{{"2027-01-03T12:10:00", "pc-2", "01:00.0", "02:A0:B1:00:00:03", "INTERRUPTED"},
                                {"2027-01-03T11:30:00", "pc-1", "02:00.0", "02:A0:B1:00:00:02", "FAIL"}}));
    // line-1: 0x40 - 0x10 left, five addresses taken this week (the row IN
    // FLIGHT and the UNUSED one too): 48 * 7 / 5 days on.
    EXPECT_EQ(CsvTable(csv, "ranges"),
              (reporttest::Rows{{"line-1", "48", "5", "2027-03-11", ""}, {"line-2", "15", "0", "", ""}}));
    const auto page = Report(cluster_->Conninfo(db_, testsupport::kReaderRole), {"--now=2027-01-03T12:30:00"});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(PageTable(page.out, "stations"), CsvTable(csv, "stations"));
    EXPECT_EQ(PageTable(page.out, "ranges"), CsvTable(csv, "ranges"));
}

// What the report role may do on the pool: read the two tables, and nothing
// else (no row written, no address taken, no result set).
struct RoleCase {
    const char* name;
    const char* sql;
    bool allowed;
};

class ReportRole : public PoolReport, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(ReportRole, MayOnlyReadTheRangesAndTheBoards) {
    const RoleCase& c = GetParam();
    std::string refused;
    try {
        cluster_->Query(db_, c.sql, {}, testsupport::kReaderRole);
    } catch (const std::runtime_error& e) {
        refused = e.what();
    }
    if (c.allowed) {
        EXPECT_EQ(refused, "");
    } else {
        EXPECT_NE(refused.find("permission denied"), std::string::npos) << refused;
    }
    EXPECT_EQ(cluster_->Query(db_, "SELECT next_id::text FROM vornak_range WHERE name = 'line-1'")[0][0],
              "02:a0:b1:00:00:10");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportRole,
    ::testing::Values(
        RoleCase{"select_ranges", "SELECT name, first_id, next_id, end_id FROM vornak_range", true},
        RoleCase{"select_boards", "SELECT * FROM vornak_board", true},
        RoleCase{"take", "SELECT vornak_take('line-1', 'pc-9', 'k', '01:00.0', '93C46')", false},
        RoleCase{"result", "SELECT * FROM vornak_result('02:a0:b1:00:00:04', 'pc-2', NULL, 'PASS', 'aa', '1.17')",
                 false},
        RoleCase{"advance_range", "UPDATE vornak_range SET next_id = '02:a0:b1:00:00:11'", false},
        RoleCase{"add_board", "INSERT INTO vornak_board (node_id, range_name) VALUES ('02:a0:b1:00:00:20', 'line-1')",
                 false},
        RoleCase{"forget_board", "DELETE FROM vornak_board", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct PoolRefusal {
    const char* name;
    bool station_role;  // else a server that is not there
    const char* err_start;
};

class PoolReportRefused : public PoolReport, public ::testing::WithParamInterface<PoolRefusal> {};

TEST_P(PoolReportRefused, OneLineWithoutTheConnectionString) {
    const PoolRefusal& c = GetParam();
    const std::string connect = c.station_role ? cluster_->Conninfo(db_, testsupport::kStationRole)
                                               : "host=" + (dir_ / "nowhere").string() + " dbname=x user=y";
    const auto r = Report(connect + " application_name=Tr0ub4dor", {"--csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("Tr0ub4dor"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolReportRefused,
    ::testing::Values(PoolRefusal{"station_role", true,
                                  "vornak-report: the pool's login role cannot act as vornak_report (is it a member "
                                  "of that role?)\n"},
                      PoolRefusal{"no_server", false, "vornak-report: cannot connect to the pool: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
