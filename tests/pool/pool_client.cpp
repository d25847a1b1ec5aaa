// The pool's client against a real PostgreSQL server: what the pool file
// may hold, every refusal at the start (one line, never the connection
// string), the take (row lock, row IN FLIGHT, the 24-bit advance, the end of
// the range), the result, the recovery of a record, and a connection that
// the server drops or that is lost while the server restarts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "station/pool.h"
#include "pool_open.h"
#include "support/console.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/temp_dir.h"

using testsupport::CapturedConsole;
using testsupport::PgCluster;
using testsupport::Rows;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Drives the pool functions in-process against a database made for the test, then reads the tables
// by SQL to compare them with what the client returned and printed. A typical test inserts a
// range, writes 5823.pool, opens the pool, takes an ID and settles or recovers its row; the schema
// test uses SQL alone. The client's session and settings live in process-wide state, so the
// fixture initialises them before a test and closes the pool after it. Console text is compared
// whole, so an extra line fails a test as surely as a missing one.
constexpr const char* kRange = "line-1";

class PoolClient : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = &PgCluster::Shared();
        // Tests compare exact row counts and next IDs, so they cannot share a database; the server
        // itself is shared.
        db_ = cluster_->NewPoolDatabase();
        InitOptions();
        InitPool();
        // libpq reads both variables from the environment. A value inherited from the caller's
        // shell could supply a password or a service that a test expects to be absent.
        unsetenv("PGPASSFILE");
        unsetenv("PGSERVICEFILE");
        // The client stores this name in the station column of the rows it inserts; the first test
        // reads it back.
        setenv("VORNAK_STATION", "pc-07", 1);
    }
    // Runs also after tests that never opened the pool or were refused, so ClosePool has to accept
    // a pool that is not open.
    void TearDown() override {
        ClosePool();
        unsetenv("PGPASSFILE");
        unsetenv("PGSERVICEFILE");
        unsetenv("VORNAK_STATION");
    }

    void AddRange(const std::string& next, const std::string& end, const std::string& name = kRange) {
        cluster_->Query(db_, "INSERT INTO vornak_range VALUES ($1, $2, $3)", {name, next, end});
    }
    void PoolFile(const std::string& connect, const std::string& range = kRange) {
        WriteFile(dir_ / "5823.pool", "CONNECT = " + connect + "\nRANGE = " + range + "\n");
    }
    std::string Next() { return cluster_->Query(db_, "SELECT next_id::text FROM vornak_range")[0][0]; }
    Rows Boards() {
        return cluster_->Query(db_,
                               "SELECT node_id::text, range_name, station, pci, part, result, started IS NOT NULL, "
                               "finished IS NOT NULL, image, version FROM vornak_board ORDER BY node_id");
    }
    bool Open(std::string& said) { return poolopen::Open(said); }
    void OpenOrFail() {
        std::string said;
        ASSERT_TRUE(Open(said)) << said;
    }

    PgCluster* cluster_ = nullptr;
    std::string db_;
    // As a member it is built before SetUp and destroyed after TearDown, so the folder outlives
    // the open pool.
    testsupport::WorkingDir dir_{"vornak-pool-"};
};

using poolopen::Text;

const PoolBoard kBoard{"01:00.0", "93C46"};

TEST_F(PoolClient, TakesCommittedIdsCountingTheLastThreeBytesAndStopsAtTheEnd) {
    // The range crosses a carry: 00:ff:fe, 00:ff:ff, then 01:00:00, where the count runs over from
    // the last two bytes into the fourth. The next value, 01:00:01, equals the end, so the fourth
    // take is refused.
    AddRange("02:a0:b1:00:ff:fe", "02:a0:b1:01:00:01");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    std::vector<std::string> taken;
    NodeId id{};
    CapturedConsole console;
    while (PoolTakeId(kBoard, id)) taken.push_back(Text(id));
    EXPECT_EQ(taken, (std::vector<std::string>{"02:a0:b1:00:ff:fe", "02:a0:b1:00:ff:ff", "02:a0:b1:01:00:00"}));
    // The three successful takes print nothing; this one line comes from the call that ended the
    // loop.
    EXPECT_EQ(console.Output(),
              "\n Error: range line-1 of the pool has reached its end ID; it gives out no more node IDs.\n");
    EXPECT_EQ(Next(), "02:a0:b1:01:00:01");  // the end ID, never given out
    const Rows rows = Boards();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[1], kRange);
        EXPECT_EQ(row[2], "pc-07");
        EXPECT_EQ(row[3], "01:00.0");
        EXPECT_EQ(row[4], "93C46");
        // No result was given, so the row stays as the take committed it: started is set and
        // finished is still null.
        EXPECT_EQ(row[5], "IN FLIGHT");
        EXPECT_EQ(row[6], "t");
        EXPECT_EQ(row[7], "f");
    }
}

TEST_F(PoolClient, AnIdEndingInFFFFFFIsNeverGivenOut) {
    // The highest end that keeps the first three bytes is ff:ff:ff, and an end is not given out.
    // One ID is left here: the first take returns ff:ff:fe and moves next_id to the end, and the
    // second is refused without adding a row.
    AddRange("02:a0:b1:ff:ff:fe", "02:a0:b1:ff:ff:ff");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    NodeId id{};
    CapturedConsole console;
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    EXPECT_EQ(Text(id), "02:a0:b1:ff:ff:fe");
    EXPECT_FALSE(PoolTakeId(kBoard, id));
    EXPECT_EQ(Next(), "02:a0:b1:ff:ff:ff");
    EXPECT_EQ(Boards().size(), 1u);
    // And the next run does not start.
    ClosePool();
    std::string said;
    // Opening checks the range as well as the connection, so a used-up range is reported before a
    // board is touched, with the same line a take prints.
    EXPECT_FALSE(Open(said));
    EXPECT_EQ(said, "\n Error: range line-1 of the pool has reached its end ID; it gives out no more node IDs.\n");
}

TEST_F(PoolClient, TheSchemaRefusesRangesAndRowsThatBreakItsRules) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        {"INSERT INTO vornak_range VALUES ('x', $1, $2)", {"02:a0:b1:00:00:01", "02:a0:b2:00:00:10"}},
        {"INSERT INTO vornak_range VALUES ('x', $1, $2)", {"02:a0:b1:00:00:11", "02:a0:b1:00:00:10"}},
        {"INSERT INTO vornak_board (node_id, range_name, result) VALUES ($1, $2, 'DONE')",
         {"02:a0:b1:00:00:01", kRange}},
        {"INSERT INTO vornak_board (node_id, range_name, result) VALUES ($1, $2, 'PASS')",
         {"02:a0:b1:00:00:01", "no-such-range"}},
    };
    for (const auto& [sql, params] : refused)
        EXPECT_THROW(cluster_->Query(db_, sql, params), std::runtime_error) << sql;
    // Ranges share no address, for the administrator too; adjacent ones are
    // fine, and a range INSERTed without first_id starts at its next_id.
    for (const auto& [next, end] : std::vector<std::pair<std::string, std::string>>{
             {"02:a0:b1:00:00:0f", "02:a0:b1:00:00:20"}, {"02:a0:b1:00:00:00", "02:a0:b1:00:00:02"}})
        EXPECT_THROW(cluster_->Query(db_, "INSERT INTO vornak_range VALUES ('x', $1, $2)", {next, end}),
                     std::runtime_error)
            << next;
    EXPECT_THROW(
        cluster_->Query(db_, "INSERT INTO vornak_range (name, next_id, end_id, first_id) VALUES ('x', $1, $2, $3)",
                        {"02:a0:b1:00:00:10", "02:a0:b1:00:00:20", "02:a0:b1:00:00:11"}),
        std::runtime_error);
    AddRange("02:a0:b1:00:00:10", "02:a0:b1:00:00:20", "adjacent");
    EXPECT_EQ(cluster_->Query(db_, "SELECT first_id::text FROM vornak_range WHERE name = 'adjacent'"),
              (Rows{{"02:a0:b1:00:00:10"}}));
    // The stations' group reads; every write it makes by itself is refused.
    const std::string station = testsupport::kStationRole;
    EXPECT_NO_THROW(cluster_->Query(db_, "SELECT * FROM vornak_range, vornak_board", {}, station));
    for (const char* sql :
         {"UPDATE vornak_range SET next_id = next_id", "UPDATE vornak_range SET end_id = next_id",
          "DELETE FROM vornak_board", "INSERT INTO vornak_range VALUES ('y', '02:a0:b1:00:00:01', '02:a0:b1:00:00:02')",
          "UPDATE vornak_board SET result = 'PASS' WHERE false", "UPDATE vornak_board SET node_id = node_id"})
        EXPECT_THROW(cluster_->Query(db_, sql, {}, station), std::runtime_error) << sql;
}

TEST_F(PoolClient, TheResultGoesOnlyOnARowInFlight) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    NodeId pass{}, fail{}, other{};
    ASSERT_TRUE(PoolTakeId(kBoard, pass));
    ASSERT_TRUE(PoolTakeId(kBoard, fail));
    ASSERT_TRUE(PoolTakeId(kBoard, other));
    // Three bytes with a well-known digest: the image column is expected to hold the SHA-256 in
    // hex, not the bytes themselves.
    const std::vector<uint8_t> image = {'a', 'b', 'c'};
    EXPECT_EQ(PoolSettle(pass, true, image.data(), image.size()), PoolWrite::kWritten);
    EXPECT_EQ(PoolSettle(fail, false, image.data(), image.size()), PoolWrite::kWritten);
    // A second result for the same board, and a row somebody else closed.
    cluster_->Query(db_, "UPDATE vornak_board SET result = 'INTERRUPTED' WHERE node_id = $1", {Text(other)});
    CapturedConsole console;
    // The first result stands: the late FAIL is reported and dropped, and the row is still PASS
    // when it is read below.
    EXPECT_EQ(PoolSettle(pass, false, image.data(), image.size()), PoolWrite::kNotInFlight);
    EXPECT_EQ(PoolSettle(other, true, image.data(), image.size()), PoolWrite::kNotInFlight);
    EXPECT_EQ(console.Output(),
              "\n Error: the pool's row of NodeID = 02 A0 B1 00 00 01 is no longer IN FLIGHT; its result FAIL is not "
              "written.\n"
              "\n Error: the pool's row of NodeID = 02 A0 B1 00 00 03 is no longer IN FLIGHT; its result PASS is not "
              "written.\n");
    const Rows rows = Boards();
    ASSERT_EQ(rows.size(), 3u);
    // SHA-256 of "abc".
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(rows[0][5], "PASS");
    EXPECT_EQ(rows[0][7], "t");
    EXPECT_EQ(rows[0][8], abc);
    EXPECT_EQ(rows[0][9], VORNAK_TEST_VERSION);
    EXPECT_EQ(rows[1][5], "FAIL");
    EXPECT_EQ(rows[1][8], abc);
    EXPECT_EQ(rows[2][5], "INTERRUPTED");
}

TEST_F(PoolClient, ARecordNamesItsRow) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    NodeId left{}, written{};
    ASSERT_TRUE(PoolTakeId(kBoard, left));
    ASSERT_TRUE(PoolTakeId(kBoard, written));
    const uint8_t image[2] = {1, 2};
    ASSERT_EQ(PoolSettle(written, true, image, 2), PoolWrite::kWritten);
    CapturedConsole console;
    // The first recovery closes the open row as INTERRUPTED and sets its finish time. Repeating it
    // finds a closed row and changes nothing, so a run that stops right after a recovery can do it
    // again.
    EXPECT_EQ(PoolRecover(left), PoolRecovery::kInterrupted);
    EXPECT_EQ(PoolRecover(left), PoolRecovery::kAlreadyWritten);
    EXPECT_EQ(PoolRecover(written), PoolRecovery::kAlreadyWritten);
    EXPECT_EQ(console.Take(), "");
    // The ID lies inside the range (01 up to 10), but only 01 and 02 were taken, so it has no row.
    // Being in the range is not enough; recovery goes by the row.
    EXPECT_EQ(PoolRecover(NodeId{{0x02, 0xA0, 0xB1, 0x00, 0x00, 0x09}}), PoolRecovery::kFailed);
    EXPECT_EQ(console.Output(),
              "\n Error: the record of the last run names NodeID = 02 A0 B1 00 00 09, which the pool never gave out; "
              "it may be on a board: settle it by hand, then empty 5823.lck.\n");
    const Rows rows = Boards();
    EXPECT_EQ(rows[0][5], "INTERRUPTED");
    EXPECT_EQ(rows[0][7], "t");
    EXPECT_EQ(rows[1][5], "PASS");
}

// Every refusal at the start: one line, and never the connection string.
struct Refusal {
    const char* name;
    const char* expected;
};

TEST_F(PoolClient, RefusalsAtTheStartSayOneLineAndNeverTheConnectionString) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    AddRange("02:a0:b1:00:00:10", "02:a0:b1:00:00:10", "used-up");
    const std::string empty_db = cluster_->NewEmptyDatabase();
    const std::string socket = cluster_->SocketDir().string();
    const std::string pgpass = (dir_ / "pgpass").string();
    WriteFile(pgpass, "*:*:*:" + std::string(testsupport::kPasswordRole) + ":not-the-password\n");
    chmod(pgpass.c_str(), 0600);

    struct Case {
        std::string name;
        std::string file;  // the pool file
        bool wrong_pgpass;
        std::string expected;
    };
    const std::string station = cluster_->Conninfo(db_);
    // clang-format off
    const std::vector<Case> cases = {
        {"no server", "CONNECT = host=" + socket + "/gone dbname=x\nRANGE = line-1\n", false,
         "\n Error: the pool's database cannot be reached.\n"},
        {"the network without TLS", "CONNECT = host=127.0.0.1 dbname=x\nRANGE = line-1\n", false,
         "\n Error: 5823.pool reaches the pool's server over the network without sslmode=verify-full; set it, and "
         "the server's certificate authority (sslrootcert), in the service file.\n"},
        {"the network with TLS unchecked", "CONNECT = postgresql://u@localhost/x?sslmode=require\nRANGE = line-1\n",
         false,
         "\n Error: 5823.pool reaches the pool's server over the network without sslmode=verify-full; set it, and "
         "the server's certificate authority (sslrootcert), in the service file.\n"},
        {"a socket and a network host", "CONNECT = host=" + socket + ",db.example dbname=x\nRANGE = line-1\n", false,
         "\n Error: 5823.pool reaches the pool's server over the network without sslmode=verify-full; set it, and "
         "the server's certificate authority (sslrootcert), in the service file.\n"},
        {"the network with TLS checked", "CONNECT = hostaddr=127.0.0.1 port=9 sslmode=verify-full dbname=x\nRANGE = line-1\n",
         false, "\n Error: the pool's database cannot be reached.\n"},
        {"no such service", "CONNECT = no-such-service\nRANGE = line-1\n", false,
         "\n Error: the service that 5823.pool names is not in a service file.\n"},
        {"no such database", "CONNECT = " + cluster_->Conninfo("nosuchdb") + "\nRANGE = line-1\n", false,
         "\n Error: the pool's database refused the connection: database \"nosuchdb\" does not exist.\n"},
        {"password asked, none given", "CONNECT = " + cluster_->Conninfo(db_, testsupport::kPasswordRole) +
                                           "\nRANGE = line-1\n",
         false, "\n Error: the pool's database asks for a password; give it in a service file or in .pgpass.\n"},
        {"wrong password", "CONNECT = " + cluster_->Conninfo(db_, testsupport::kPasswordRole) + "\nRANGE = line-1\n",
         true, "\n Error: the pool's database refused the password.\n"},
        {"no schema", "CONNECT = " + cluster_->Conninfo(empty_db) + "\nRANGE = line-1\n", false,
         "\n Error: the pool's database lacks the tables vornak_range and vornak_board; apply pool.sql to it.\n"},
        {"unknown range", "CONNECT = " + station + "\nRANGE = line-9\n", false,
         "\n Error: the pool holds no range named line-9.\n"},
        {"control characters in the range's name", "CONNECT = " + station + "\nRANGE = line\x1b[2J\x7f\n", false,
         "\n Error: the pool holds no range named line\\x1B[2J\\x7F.\n"},
        {"range at its end", "CONNECT = " + station + "\nRANGE = used-up\n", false,
         "\n Error: range used-up of the pool has reached its end ID; it gives out no more node IDs.\n"},
        {"role that may only read", "CONNECT = " + cluster_->Conninfo(db_, testsupport::kReaderRole) +
                                        "\nRANGE = line-1\n",
         false,
         "\n Error: the pool's role may not take node IDs (it needs the rights pool.sql gives vornak_station).\n"},
        {"password in the string", "CONNECT = " + station + " password=" + testsupport::kPassword + "\nRANGE = line-1\n",
         false,
         "\n Error: the CONNECT line of 5823.pool carries a password; keep it in a service file or in .pgpass.\n"},
        {"password in a URI",
         "CONNECT = postgresql://line_secret:" + std::string(testsupport::kPassword) + "@localhost/" + db_ +
             "\nRANGE = line-1\n",
         false,
         "\n Error: the CONNECT line of 5823.pool carries a password; keep it in a service file or in .pgpass.\n"},
        {"not a connection string", "CONNECT = host='unterminated\nRANGE = line-1\n", false,
         "\n Error: the CONNECT line of 5823.pool is not a connection string, URI or service name.\n"},
        {"no RANGE line", "CONNECT = " + station + "\n", false,
         "\n Error: 5823.pool must hold a CONNECT line and a RANGE line.\n"},
        {"two CONNECT lines", "CONNECT = " + station + "\nCONNECT = " + station + "\nRANGE = line-1\n", false,
         "\n Error: 5823.pool holds more than one CONNECT line.\n"},
        {"another keyword", "; the line's pool\nCONNECT = " + station + "\nNODEID = 02 A0 B1 C2 D3 E4\n", false,
         "\n Error: line 3 of 5823.pool is not a CONNECT or RANGE line.\n"},
        {"empty RANGE", "CONNECT = " + station + "\nRANGE =\n", false,
         "\n Error: the RANGE line of 5823.pool is empty.\n"},
    };
    // clang-format on
    const std::string services = (dir_ / "services").string();
    WriteFile(services, "[line]\nhost=" + socket + "\n");
    setenv("PGSERVICEFILE", services.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "5823.pool", c.file);
        if (c.wrong_pgpass)
            setenv("PGPASSFILE", pgpass.c_str(), 1);
        else
            unsetenv("PGPASSFILE");
        InitPool();
        std::string said;
        EXPECT_FALSE(Open(said));
        EXPECT_EQ(said, c.expected);
        EXPECT_EQ(said.find(socket), std::string::npos);
        EXPECT_EQ(said.find(testsupport::kPassword), std::string::npos);
    }
    EXPECT_EQ(cluster_->Query(db_, "SELECT count(*) FROM vornak_board")[0][0], "0");
    EXPECT_EQ(Next(), "02:a0:b1:00:00:01");
}

// Whoever may rewrite the pool file may point the station at a database of
// their own: a pool file that is not the station's own is refused, one line
// naming the fault, before any connection.
TEST_F(PoolClient, APoolFileOthersCouldRewriteIsRefused) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    const std::string good = "CONNECT = " + cluster_->Conninfo(db_) + "\nRANGE = line-1\n";
    const fs::path pool = dir_ / "5823.pool";
    const uid_t nobody = 65534;
    struct Case {
        std::string name;
        std::function<void()> make;
        const char* sudo_uid;
        std::string expected;  // empty: opened
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a symbolic link", [&] { WriteFile(dir_ / "real.pool", good); fs::create_symlink("real.pool", pool); }, nullptr,
         "\n Error: 5823.pool is a symbolic link; it must be a file of the station folder.\n"},
        {"a second name", [&] { WriteFile(pool, good); fs::create_hard_link(pool, dir_ / "copy.pool"); }, nullptr,
         "\n Error: 5823.pool has more than one name (a hard link); it must have one.\n"},
        {"a NUL byte", [&] { WriteFile(pool, std::string("CONNECT = x\0", 12) + "\n" + good); }, nullptr,
         "\n Error: 5823.pool holds a NUL byte; it is not a text file.\n"},
        {"writable by all", [&] { WriteFile(pool, good); fs::permissions(pool, fs::perms(0666)); }, nullptr,
         "\n Error: 5823.pool may be written by others than its owner; allow it only its owner (chmod go-w).\n"},
        {"writable by the group", [&] { WriteFile(pool, good); fs::permissions(pool, fs::perms(0620)); }, nullptr,
         "\n Error: 5823.pool may be written by others than its owner; allow it only its owner (chmod go-w).\n"},
        {"another user's", [&] { WriteFile(pool, good); ASSERT_EQ(::chown(pool.c_str(), nobody, 0), 0); }, nullptr,
         "\n Error: 5823.pool belongs to another user; it must belong to root or to this user.\n"},
        {"another user's, not the sudo user's",
         [&] { WriteFile(pool, good); ASSERT_EQ(::chown(pool.c_str(), nobody, 0), 0); }, "1000",
         "\n Error: 5823.pool belongs to another user; it must belong to root or to this user.\n"},
        {"the sudo user's", [&] { WriteFile(pool, good); ASSERT_EQ(::chown(pool.c_str(), nobody, 0), 0); }, "65534",
         ""},
        {"the station's own", [&] { WriteFile(pool, good); }, nullptr, ""},
    };
    // clang-format on
    // The owners are given away only by root; the other cases hold for any
    // user (the running one owns the file).
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && c.name.find("user") != std::string::npos) continue;
        for (const char* f : {"5823.pool", "real.pool", "copy.pool"}) fs::remove(dir_ / f);
        c.make();
        if (c.sudo_uid)
            setenv("SUDO_UID", c.sudo_uid, 1);
        else
            unsetenv("SUDO_UID");
        InitPool();
        std::string said;
        EXPECT_EQ(Open(said), c.expected.empty());
        EXPECT_EQ(said, c.expected);
        ClosePool();
    }
    unsetenv("SUDO_UID");
}

TEST_F(PoolClient, APasswordFromPgpassOrAServiceFileIsUsed) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:10");
    const std::string pgpass = (dir_ / "pgpass").string();
    WriteFile(pgpass, "*:*:*:" + std::string(testsupport::kPasswordRole) + ":" + testsupport::kPassword + "\n");
    chmod(pgpass.c_str(), 0600);
    setenv("PGPASSFILE", pgpass.c_str(), 1);
    PoolFile(cluster_->Conninfo(db_, testsupport::kPasswordRole));
    OpenOrFail();
    ClosePool();
    unsetenv("PGPASSFILE");

    const std::string services = (dir_ / "services").string();
    WriteFile(services, "[line]\nhost=" + cluster_->SocketDir().string() + "\ndbname=" + db_ +
                            "\nuser=" + testsupport::kPasswordRole + "\npassword=" + testsupport::kPassword + "\n");
    setenv("PGSERVICEFILE", services.c_str(), 1);
    PoolFile("line");
    OpenOrFail();
    NodeId id{};
    EXPECT_TRUE(PoolTakeId(kBoard, id));
}

TEST_F(PoolClient, ReconnectsWhenTheServerEndsTheSessionOrRestarts) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:40");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    NodeId id{};
    const uint8_t image[1] = {7};
    std::vector<std::string> taken;
    CapturedConsole console;
    // Three ways to lose a session: the server ends it but keeps running, shuts down in an orderly
    // way, or aborts at once and replays its log when it starts.
    for (const char* fault : {"terminate", "fast", "immediate"}) {
        SCOPED_TRACE(fault);
        // The first fault falls between take and result. The take is already committed, so the row
        // must survive even the immediate stop for PoolSettle to find it IN FLIGHT over a new
        // connection.
        ASSERT_TRUE(PoolTakeId(kBoard, id));
        if (std::string(fault) == "terminate")
            EXPECT_EQ(cluster_->TerminateSessions(db_), 1);
        else
            cluster_->Restart(fault);
        EXPECT_EQ(PoolSettle(id, true, image, 1), PoolWrite::kWritten);
        taken.push_back(Text(id));
        if (std::string(fault) == "terminate")
            EXPECT_EQ(cluster_->TerminateSessions(db_), 1);
        else
            cluster_->Restart(fault);
        // The second fault falls between two boards, so here the take has to reconnect. It must
        // advance the range by exactly one, which the count and the next ID at the end confirm.
        ASSERT_TRUE(PoolTakeId(kBoard, id));
        taken.push_back(Text(id));
        EXPECT_EQ(PoolSettle(id, true, image, 1), PoolWrite::kWritten);
    }
    // A connection that is restored in time is not reported to the operator.
    EXPECT_EQ(console.Output(), "");
    EXPECT_EQ(cluster_->Query(db_, "SELECT count(*) FROM vornak_board WHERE result = 'PASS'")[0][0], "6");
    // Three faults with two takes each make six IDs, 01 to 06, so next is 07; a take repeated
    // after a reconnect would have moved it further.
    EXPECT_EQ(Next(), "02:a0:b1:00:00:07");
}

TEST_F(PoolClient, AConnectionThatStaysLostEndsWithTheResultUnwritten) {
    AddRange("02:a0:b1:00:00:01", "02:a0:b1:00:00:40");
    PoolFile(cluster_->Conninfo(db_));
    OpenOrFail();
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    // Shortens the wait so the test ends soon. The message gives whole seconds, and 400 ms appears
    // there as 1 s.
    g_lPoolRetryMs = 400;
    cluster_->Stop("immediate");
    CapturedConsole console;
    const uint8_t image[1] = {7};
    const PoolWrite written = PoolSettle(id, true, image, 1);
    const bool took = PoolTakeId(kBoard, id);
    // The server is shared with other tests, so it is started again before the results are
    // checked; the query at the end needs it too.
    cluster_->Start();
    EXPECT_EQ(written, PoolWrite::kFailed);
    EXPECT_FALSE(took);
    // The line appears twice because the settle and the take each try to reconnect, give up and
    // report it on their own.
    EXPECT_EQ(console.Output(),
              "\n Error: the connection to the pool's database was lost and could not be restored within 1 s.\n"
              "\n Error: the connection to the pool's database was lost and could not be restored within 1 s.\n");
    // The committed take outlived the stop and the row is still open, the state in which
    // PoolRecover can later mark it INTERRUPTED.
    EXPECT_EQ(cluster_->Query(db_, "SELECT result FROM vornak_board")[0][0], "IN FLIGHT");
}

}  // namespace
