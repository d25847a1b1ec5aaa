// The pool's own rules, kept by the database whatever a station PC sends:
// the station role's writes of its own, run with psql, are refused; the
// functions change only the rows of the station that calls them; pool.sql
// upgrades a pool of its earlier version, refuses old data that breaks the
// new rules, and changes nothing when run again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "station/pool.h"
#include "pool_open.h"
#include "support/console.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"

using testsupport::CapturedConsole;
using testsupport::PgCluster;
using testsupport::Rows;
using testsupport::WriteFile;

namespace {

constexpr const char* kRange = "line-1";
const PoolBoard kBoard{"01:00.0", "93C46"};

class PoolSchema : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = &PgCluster::Shared();
        InitOptions();
        InitPool();
        setenv("VORNAK_STATION", "pc-07", 1);
    }
    void TearDown() override {
        ClosePool();
        unsetenv("VORNAK_STATION");
        unsetenv("PGPASSWORD");
    }
    // psql as `role` on `db`: a file (-f) or a statement (-c).
    testsupport::ProcessResult Psql(const std::string& db, const std::string& role, const std::string& flag,
                                    const std::string& what) {
        return testsupport::RunProcess(dir_, (testsupport::PostgresBinDir() / "psql").string(),
                                       {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", cluster_->SocketDir().string(), "-U",
                                        role, "-d", db, flag, what});
    }
    // Everything the pool's tables hold, as one text.
    std::string Contents(const std::string& db) {
        std::string all;
        for (const char* sql :
             {"SELECT * FROM vornak_range ORDER BY name", "SELECT * FROM vornak_board ORDER BY node_id"})
            for (const auto& row : cluster_->Query(db, sql)) {
                for (const auto& v : row) all += v + "|";
                all += "\n";
            }
        return all;
    }
    void PoolFile(const std::string& db) {
        WriteFile(dir_ / "5823.pool", "CONNECT = " + cluster_->Conninfo(db) + "\nRANGE = " + kRange + "\n");
    }
    bool Open(std::string& said) { return poolopen::Open(said); }

    PgCluster* cluster_ = nullptr;
    testsupport::WorkingDir dir_{"vornak-pool-"};
};

// What a careless or hostile station PC could send with its own role's
// credentials: every write is refused by the database, and the functions
// leave other stations' rows and settled rows as they are.
TEST_F(PoolSchema, TheStationRoleCannotRewriteThePool) {
    const std::string db = cluster_->NewPoolDatabase();
    cluster_->Query(db, "INSERT INTO vornak_range VALUES ($1, '02:a0:b1:00:00:01', '02:a0:b1:00:00:10')", {kRange});
    PoolFile(db);
    std::string said;
    ASSERT_TRUE(Open(said)) << said;
    NodeId passed{}, in_flight{};
    ASSERT_TRUE(PoolTakeId(kBoard, passed));
    ASSERT_TRUE(PoolTakeId(kBoard, in_flight));
    const uint8_t image[1] = {7};
    ASSERT_EQ(PoolSettle(passed, true, image, 1), PoolWrite::kWritten);
    const std::string before = Contents(db);

    const std::string station = testsupport::kStationRole;
    const std::vector<std::string> refused = {
        "UPDATE vornak_range SET next_id = '02:a0:b1:00:00:00'",
        "UPDATE vornak_range SET next_id = '02:a0:b1:00:00:09'",
        "INSERT INTO vornak_board (node_id, range_name) VALUES ('02:a0:b1:00:00:05', 'line-1')",
        "UPDATE vornak_board SET result = 'FAIL' WHERE result = 'PASS'",
        "UPDATE vornak_board SET result = 'IN FLIGHT'",
        "DELETE FROM vornak_board",
        "TRUNCATE vornak_board",
        "INSERT INTO vornak_range VALUES ('line-2', '02:a0:b1:00:00:08', '02:a0:b1:00:00:20')",
        "ALTER TABLE vornak_range DROP CONSTRAINT vornak_range_apart",
        "SELECT vornak_result('02:a0:b1:00:00:02', 'pc-07', 'k', 'IN FLIGHT', NULL, NULL)",
        "CREATE OR REPLACE FUNCTION vornak_take(text, text, text, text, text) RETURNS macaddr LANGUAGE sql "
        "AS $$SELECT '02:a0:b1:00:00:01'::macaddr$$",
    };
    for (const std::string& sql : refused) {
        SCOPED_TRACE(sql);
        const testsupport::ProcessResult r = Psql(db, station, "-c", sql);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find("ERROR:"), std::string::npos) << r.err;
    }
    // Through the functions: a settled row, a row of another station's key,
    // a row of this key and another login role: nothing changes.
    const std::string key = testsupport::ReadFile(dir_ / "5823.key").substr(6, 32);
    const std::vector<std::pair<std::string, std::string>> untouched = {
        {station, "SELECT * FROM vornak_result('02:a0:b1:00:00:01', 'pc-07', '" + key + "', 'FAIL', 'x', 'y')"},
        {station, "SELECT vornak_interrupted('02:a0:b1:00:00:01', 'pc-07', '" + key + "')"},
        {station, "SELECT * FROM vornak_result('02:a0:b1:00:00:02', 'pc-07', 'another', 'FAIL', 'x', 'y')"},
        {station, "SELECT vornak_interrupted('02:a0:b1:00:00:02', 'pc-07', 'another')"},
        {station, "SELECT vornak_unused('another')"},
        {testsupport::kPasswordRole,
         "SELECT * FROM vornak_result('02:a0:b1:00:00:02', 'pc-07', '" + key + "', 'FAIL', 'x', 'y')"},
        {testsupport::kPasswordRole, "SELECT vornak_interrupted('02:a0:b1:00:00:02', 'pc-07', '" + key + "')"},
        {testsupport::kPasswordRole, "SELECT vornak_unused('" + key + "')"},
    };
    setenv("PGPASSWORD", testsupport::kPassword, 1);
    for (const auto& [role, sql] : untouched) {
        SCOPED_TRACE(role + ": " + sql);
        const testsupport::ProcessResult r = Psql(db, role, "-c", sql);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(Contents(db), before);
    // The landed program asked for the rights it wrote with; against this
    // pool its own check says no, so it stops with its "may not take node
    // IDs" line.
    EXPECT_EQ(cluster_->Query(db,
                              "SELECT has_column_privilege('vornak_range', 'next_id', 'UPDATE') OR "
                              "has_column_privilege('vornak_board', 'result', 'INSERT')",
                              {}, station),
              (Rows{{"f"}}));
}

// Two folders of one PC (one station name): a record in one that names the
// other's row leaves it as it is.
TEST_F(PoolSchema, ARecordNamingAnotherStationsRowLeavesItAlone) {
    const std::string db = cluster_->NewPoolDatabase();
    cluster_->Query(db, "INSERT INTO vornak_range VALUES ($1, '02:a0:b1:00:00:01', '02:a0:b1:00:00:10')", {kRange});
    PoolFile(db);
    std::string said;
    ASSERT_TRUE(Open(said)) << said;
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    ClosePool();
    const testsupport::WorkingDir other("vornak-pool-other-");
    WriteFile(other / "5823.pool", testsupport::ReadFile(dir_ / "5823.pool"));
    InitPool();
    ASSERT_TRUE(Open(said)) << said;
    CapturedConsole console;
    EXPECT_EQ(PoolLookAtRecord(id), PoolRecovery::kFailed);
    EXPECT_EQ(PoolRecover(id), PoolRecovery::kFailed);
    const std::string line =
        "\n Error: The record in 5823.lck names a board of another station; it is left as it is.\n";
    EXPECT_EQ(console.Output(), line + line);
    EXPECT_TRUE(PoolSettleUnused(false));
    EXPECT_EQ(cluster_->Query(db, "SELECT result FROM vornak_board"), (Rows{{"IN FLIGHT"}}));
    EXPECT_NE(testsupport::ReadFile(other / "5823.key"), testsupport::ReadFile(dir_ / "5823.key"));
}

// A pool of the earlier pool.sql: the program asks for the upgrade; pool.sql
// upgrades it with its rows and ranges, and a second time changes nothing.
TEST_F(PoolSchema, PoolSqlUpgradesAnEarlierPoolAndChangesNothingTheSecondTime) {
    const std::string db = cluster_->NewEmptyDatabase();
    const std::string admin = testsupport::kAdminRole;
    ASSERT_EQ(Psql(db, admin, "-f", VORNAK_POOL_SQL_EARLIER).status, 0);
    cluster_->Query(db, "INSERT INTO vornak_range VALUES ('line-1', '02:a0:b1:00:00:05', '02:a0:b1:00:00:10')");
    cluster_->Query(db, "INSERT INTO vornak_range VALUES ('line-2', '02:a0:b1:00:00:20', '02:a0:b1:00:00:30')");
    cluster_->Query(db, "INSERT INTO vornak_range VALUES ('line-3', '02:a0:b1:00:00:10', '02:a0:b1:00:00:20')");
    for (const char* row :
         {"('02:a0:b1:00:00:03', 'line-1', 'pc-07', 'PASS')", "('02:a0:b1:00:00:04', 'line-1', 'pc-07', 'IN FLIGHT')"})
        cluster_->Query(db,
                        std::string("INSERT INTO vornak_board (node_id, range_name, station, result) VALUES ") + row);
    PoolFile(db);
    std::string said;
    EXPECT_FALSE(Open(said));
    EXPECT_EQ(said, "\n Error: the pool's database holds the tables of an earlier pool.sql; apply pool.sql to it.\n");

    const testsupport::ProcessResult up = Psql(db, admin, "-f", VORNAK_POOL_SQL);
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(cluster_->Query(db, "SELECT name, first_id::text, next_id::text FROM vornak_range ORDER BY name"),
              (Rows{{"line-1", "02:a0:b1:00:00:03", "02:a0:b1:00:00:05"},
                    {"line-2", "02:a0:b1:00:00:20", "02:a0:b1:00:00:20"},
                    {"line-3", "02:a0:b1:00:00:10", "02:a0:b1:00:00:10"}}));
    const std::string upgraded = Contents(db);
    const std::string kept_rules =
        "SELECT string_agg(conname || ':' || pg_get_constraintdef(oid), ',' ORDER BY conname) FROM pg_constraint "
        "WHERE conrelid IN ('vornak_range'::regclass, 'vornak_board'::regclass)";
    const Rows rules = cluster_->Query(db, kept_rules);
    const testsupport::ProcessResult again = Psql(db, admin, "-f", VORNAK_POOL_SQL);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Contents(db), upgraded);
    EXPECT_EQ(cluster_->Query(db, kept_rules), rules);

    // The old rows are the station's, by its name; the next take goes on.
    InitPool();
    ASSERT_TRUE(Open(said)) << said;
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    EXPECT_EQ(id, (NodeId{{0x02, 0xA0, 0xB1, 0x00, 0x00, 0x05}}));
    EXPECT_EQ(PoolRecover(NodeId{{0x02, 0xA0, 0xB1, 0x00, 0x00, 0x04}}), PoolRecovery::kInterrupted);
}

// Old data that breaks a new rule: pool.sql refuses as a whole, naming it.
TEST_F(PoolSchema, PoolSqlRefusesOldDataThatBreaksTheNewRules) {
    struct Case {
        const char* name;
        std::vector<std::string> sql;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"overlapping ranges",
         {"INSERT INTO vornak_range VALUES ('line-1', '02:a0:b1:00:00:01', '02:a0:b1:00:00:10')",
          "INSERT INTO vornak_range VALUES ('line-2', '02:a0:b1:00:00:08', '02:a0:b1:00:00:20')"},
         "pool.sql: these ranges share addresses: line-1 and line-2; mend them, then apply pool.sql again"},
        {"a row past next_id",
         {"INSERT INTO vornak_range VALUES ('line-1', '02:a0:b1:00:00:01', '02:a0:b1:00:00:10')",
          "INSERT INTO vornak_board (node_id, range_name) VALUES ('02:a0:b1:00:00:05', 'line-1')"},
         "pool.sql: these boards lie past the next_id of their range: 02:a0:b1:00:00:05 (range line-1); mend them, "
         "then apply pool.sql again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = cluster_->NewEmptyDatabase();
        ASSERT_EQ(Psql(db, testsupport::kAdminRole, "-f", VORNAK_POOL_SQL_EARLIER).status, 0);
        for (const auto& sql : c.sql) cluster_->Query(db, sql);
        const std::string before = Contents(db);
        const testsupport::ProcessResult up = Psql(db, testsupport::kAdminRole, "-f", VORNAK_POOL_SQL);
        EXPECT_NE(up.status, 0);
        EXPECT_NE(up.err.find(c.said), std::string::npos) << up.err;
        EXPECT_EQ(Contents(db), before);
        EXPECT_EQ(cluster_->Query(db,
                                  "SELECT count(*) FROM pg_attribute WHERE attname = 'first_id' AND attrelid = "
                                  "'vornak_range'::regclass"),
                  (Rows{{"0"}}));
    }
}

// The SQL statements the README and the manual give, as they give them:
// the README's indented blocks and the manual's .nf blocks that begin with a
// statement.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t b = 0; b < text.size();) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return lines;
}

bool IsStatement(const std::string& line) {
    for (const char* word : {"SELECT ", "INSERT ", "CREATE ", "UPDATE ", "DELETE ", "ALTER ", "GRANT "})
        if (line.rfind(word, 0) == 0) return true;
    return false;
}

std::vector<std::string> ReadmeStatements() {
    std::vector<std::string> found;
    std::string block;
    bool in = false, after_blank = true;
    for (const std::string& line : Lines(testsupport::ReadFile(VORNAK_README))) {
        const bool indented = line.rfind("    ", 0) == 0;
        if (in && indented) {
            block += "\n" + line.substr(4);
        } else {
            if (in) found.push_back(block);
            in = after_blank && indented && IsStatement(line.substr(4));
            if (in) block = line.substr(4);
        }
        after_blank = line.empty();
    }
    if (in) found.push_back(block);
    return found;
}

std::vector<std::string> ManualStatements() {
    std::vector<std::string> found;
    std::string block;
    bool in_nf = false, in = false;
    for (const auto& raw : Lines(testsupport::ReadFile(VORNAK_MANUAL))) {
        std::string line = raw;
        for (const auto& [from, to] :
             std::vector<std::pair<std::string, std::string>>{{"\\(aq", "'"}, {"\\-", "-"}, {"\\e", "\\"}})
            for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
        if (line == ".nf") {
            in_nf = true;
            in = false;
        } else if (line == ".fi") {
            if (in) found.push_back(block);
            in_nf = in = false;
        } else if (in_nf && !in && IsStatement(line)) {
            in = true;
            block = line;
        } else if (in) {
            block += "\n" + line;
        }
    }
    return found;
}

// Every statement of the README and the manual runs against the pool as
// the role the text names: the administrator's setup, then the reports'
// questions as the report group and as a station of the new role.
TEST_F(PoolSchema, EveryStatementOfTheReadmeAndTheManualRuns) {
    const std::vector<std::string> readme = ReadmeStatements();
    const std::vector<std::string> manual = ManualStatements();
    ASSERT_EQ(readme.size(), 4u);  // the range, the station's role, the rows in flight, a shift's boards
    ASSERT_EQ(manual.size(), 1u);  // the range
    const std::string db = cluster_->NewPoolDatabase();
    const std::string admin = testsupport::kAdminRole;
    std::vector<std::string> questions;
    for (const std::string& sql : readme) {
        SCOPED_TRACE(sql);
        if (sql.rfind("SELECT ", 0) == 0) {
            questions.push_back(sql);
            continue;
        }
        const testsupport::ProcessResult r = Psql(db, admin, "-c", sql);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The new role takes a node ID (trusted on the test server's socket).
    WriteFile(dir_ / "5823.pool",
              "CONNECT = " + cluster_->Conninfo(db, "station_pc7") + "\nRANGE = " + std::string(kRange) + "\n");
    std::string said;
    ASSERT_TRUE(Open(said)) << said;
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    for (const std::string& sql : questions)
        for (const std::string role : {testsupport::kReaderRole, "station_pc7"}) {
            SCOPED_TRACE(role + ": " + sql);
            const testsupport::ProcessResult r = Psql(db, role, "-c", sql);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    const std::string other = cluster_->NewPoolDatabase();
    for (const std::string& sql : manual) {
        SCOPED_TRACE(sql);
        const testsupport::ProcessResult r = Psql(other, admin, "-c", sql);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(cluster_->Query(other, "SELECT name FROM vornak_range"), (Rows{{kRange}}));
}

}  // namespace
