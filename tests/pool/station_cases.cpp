// One station on a pool, case by case: every refusal at the start (its one
// line, status 1, no board touched, the configuration file as it was), the
// range that ends within a run, a board that fails its verification, the
// window path, and the record a stopped run left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "pool_station.h"

using poolstation::Board;
using poolstation::IdText;
using poolstation::ParseId;
using poolstation::Station;
using testsupport::PgCluster;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Written out as bytes this is 02 A0 B1 00 00 01, the form the console messages and 5823.lck use,
// so the expected texts below spell kFirst and the IDs counted on from it by hand.
constexpr uint64_t kFirst = 0x02A0B1000001;

class PoolStationCases : public poolstation::PoolTest {
protected:
    // The "line" range is made anew for each test. A range's end ID is not given out itself (the
    // short range below shows it), so this one holds the 100 IDs kFirst to kFirst + 99, more than
    // a test here takes.
    void SetUp() override {
        PoolTest::SetUp();
        AddRange("line", kFirst, kFirst + 100);
    }
    // setenv acts on the whole test process and the stations it starts inherit it. gtest runs
    // TearDown after a failed test as well, so the password file of the refusal test cannot reach
    // the next one.
    void TearDown() override { unsetenv("PGPASSFILE"); }
};

struct Refusal {
    std::string name;
    std::string pool;  // the pool file
    std::string cfg;   // the configuration file
    bool wrong_pgpass = false;
    std::string expected;  // the one line
};

// The cases share one database, so the row and next-ID checks stand after the loop: a single ID
// taken by any case would show there. What belongs to one station's folder is checked inside the
// loop.
TEST_F(PoolStationCases, EveryRefusalAtTheStartSaysOneLineEndsWithStatusOneAndTouchesNoBoard) {
    // First and end ID are equal, so the range is used up before its first take. 0x100 keeps it
    // clear of "line", which ends at kFirst + 100.
    AddRange("used-up", kFirst + 0x100, kFirst + 0x100);
    // A database of the same server without pool.sql: the connection works and just the tables are
    // lacking, which tells this case from an unreachable server.
    const std::string empty_db = cluster_->NewEmptyDatabase();
    const std::string station = cluster_->Conninfo(db_);
    const std::string socket = cluster_->SocketDir().string();
    const testsupport::TempDir home("vornak-pool-home-");
    const std::string pgpass = (home / "pgpass").string();
    // The fields are host, port, database, user and password. The entry matches on every server
    // and database, but for the password role alone.
    WriteFile(pgpass, "*:*:*:" + std::string(testsupport::kPasswordRole) + ":not-it\n");
    // libpq ignores a password file that group or others may read; with wider bits the case would
    // test an absent password, not a wrong one.
    chmod(pgpass.c_str(), 0600);
    const std::string cfg = poolstation::kConfig;
    auto pool = [](const std::string& connect, const std::string& range = "line") {
        return "CONNECT = " + connect + "\nRANGE = " + range + "\n";
    };
    // Each expected text starts and ends with a line break, so a find matches the entire line and
    // not a part of a longer one. The first case names a socket folder that does not exist, which
    // libpq takes from a host beginning with a slash.
    const std::vector<Refusal> cases = {
        {"no server", pool("host=" + socket + "/gone dbname=x"), cfg, false,
         "\n Error: the pool's database cannot be reached.\n"},
        {"wrong password", pool(cluster_->Conninfo(db_, testsupport::kPasswordRole)), cfg, true,
         "\n Error: the pool's database refused the password.\n"},
        {"no schema", pool(cluster_->Conninfo(empty_db)), cfg, false,
         "\n Error: the pool's database lacks the tables vornak_range and vornak_board; apply pool.sql to it.\n"},
        {"unknown range", pool(station, "line-2"), cfg, false, "\n Error: the pool holds no range named line-2.\n"},
        {"range at its end", pool(station, "used-up"), cfg, false,
         "\n Error: range used-up of the pool has reached its end ID; it gives out no more node IDs.\n"},
        {"role that may not write", pool(cluster_->Conninfo(db_, testsupport::kReaderRole)), cfg, false,
         "\n Error: the pool's role may not take node IDs (it needs the rights pool.sql gives vornak_station).\n"},
        {"password in the pool file", pool(station + " password=" + testsupport::kPassword), cfg, false,
         "\n Error: the CONNECT line of 5823.pool carries a password; keep it in a service file or in .pgpass.\n"},
        {"NODEID in 5823.cfg", pool(station), "NODEID = 02 A0 B1 C2 D3 E4\n" + cfg, false,
         "\n Error: 5823.cfg must not hold NODEID or ENDID lines when 5823.pool selects a pool.\n"},
        {"ENDID in 5823.cfg", pool(station), cfg + "ENDID = 02 A0 B1 C2 FF FF\n", false,
         "\n Error: 5823.cfg must not hold NODEID or ENDID lines when 5823.pool selects a pool.\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Station s(station, "line", 2);
        // The station comes with a pool file that works; overwriting both files leaves the case's
        // own text as the one thing that can cause the refusal.
        WriteFile(s.dir() / "5823.pool", c.pool);
        WriteFile(s.dir() / "5823.cfg", c.cfg);
        const std::string machine = ReadFile(s.dir() / "vornak-sim.json");
        // Both branches are needed: without the unset, the cases after the wrong password would
        // run with that password file too.
        if (c.wrong_pgpass)
            setenv("PGPASSFILE", pgpass.c_str(), 1);
        else
            unsetenv("PGPASSFILE");
        const auto r = s.Run();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        // The console names a board with "BUS=", so its absence shows that the run stopped before
        // the first board.
        EXPECT_EQ(r.out.find("BUS="), std::string::npos) << r.out;
        // The "no server" case has this path in its CONNECT line, and the refusal must not pass it
        // on to the console.
        EXPECT_EQ(r.out.find(socket), std::string::npos) << r.out;
        // One case writes the password into the pool file; the refusal has to name the line
        // without quoting it.
        EXPECT_EQ(r.out.find(testsupport::kPassword), std::string::npos) << r.out;
        // 128 bytes of FF are a blank 93C46, so one programmed word would break the comparison.
        for (const Board& b : s.Boards()) EXPECT_EQ(b.bytes, std::vector<uint8_t>(128, 0xFF));
        // Also where the configuration file itself is the reason: the refused NODEID or ENDID line
        // stays in it.
        EXPECT_EQ(ReadFile(s.dir() / "5823.cfg"), c.cfg);
        EXPECT_FALSE(fs::exists(s.dir() / "5823.bak"));
    }
    EXPECT_TRUE(Results().empty());
    // Without a name, Next() reads the range "line".
    EXPECT_EQ(Next(), kFirst);
}

// A directory under the pool file's name exists but cannot be read as a file, not even by root,
// which permission bits would not achieve.
TEST_F(PoolStationCases, APoolFileThatCannotBeReadNeverFallsBackToTheConfigurationFile) {
    const Station s(cluster_->Conninfo(db_), "line", 1);
    // create_directory fails where a file already stands, so the station's pool file has to go
    // first.
    fs::remove(s.dir() / "5823.pool");
    fs::create_directory(s.dir() / "5823.pool");
    // The NODEID line gives a fallback something to program; without it a wrong fallback could
    // fail for its own reasons and go unnoticed.
    WriteFile(s.dir() / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + std::string(poolstation::kConfig));
    const auto r = s.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("open file 5823.pool fail\n"), std::string::npos) << r.out;
    EXPECT_EQ(s.Boards()[0].bytes, std::vector<uint8_t>(128, 0xFF));
}

// The first run provokes the refusal because its text names both files that were read; the second,
// with the NODEID line gone, shows that the same pool file gives out IDs.
TEST_F(PoolStationCases, CardBusStationsUseTheirOwnPoolFile) {
    const Station s(cluster_->Conninfo(db_), "line", 2, "93C56");
    // Renamed, not copied: with 5823.pool gone, the IDs can come only through 5823cb.pool.
    fs::rename(s.dir() / "5823.pool", s.dir() / "5823cb.pool");
    WriteFile(s.dir() / "5823cb.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + std::string(poolstation::kConfig));
    auto r = s.Run({"/w", "/cb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n Error: 5823cb.cfg must not hold NODEID or ENDID lines when 5823cb.pool selects a pool.\n"),
              std::string::npos)
        << r.out;
    WriteFile(s.dir() / "5823cb.cfg", poolstation::kConfig);
    r = s.Run({"/w", "/cb"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto boards = s.Boards();
    // Still the first ID of the range, as the refused run before took none.
    EXPECT_EQ(boards[0].id, kFirst);
    EXPECT_EQ(boards[1].id, kFirst + 1);
    EXPECT_EQ(Results().size(), 2u);
}

TEST_F(PoolStationCases, ARangeThatEndsWithinARunStopsTheScanBeforeTheNextBoard) {
    // FF FF FD goes to the first board and FF FF FE to the second; then the next ID equals the end
    // ID FF FF FF and the third board gets nothing.
    AddRange("short", 0x02A0B1FFFFFD, 0x02A0B1FFFFFF);
    const Station s(cluster_->Conninfo(db_), "short", 3);
    const auto r = s.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n Error: range short of the pool has reached its end ID; it gives out no more node IDs.\n"),
              std::string::npos)
        << r.out;
    const auto boards = s.Boards();
    EXPECT_EQ(boards[0].id, 0x02A0B1FFFFFDu);
    EXPECT_EQ(boards[1].id, 0x02A0B1FFFFFEu);
    EXPECT_EQ(boards[2].bytes, std::vector<uint8_t>(128, 0xFF));
    // The next ID stays at the end and does not run past it.
    EXPECT_EQ(Next("short"), 0x02A0B1FFFFFFu);
    // Lock() gives the text of 5823.lck, the record of a board in work. Empty means that no board
    // is left unsettled, although the run ended with status 1.
    EXPECT_EQ(s.Lock(), "");
}

TEST_F(PoolStationCases, AFailedBoardIsRecordedAsFailAndTheNextBoardGetsTheNextId) {
    const Station s(cluster_->Conninfo(db_), "line", 2);
    auto m = nlohmann::json::parse(ReadFile(s.dir() / "vornak-sim.json"));
    // Bit 8 of word 10 reads as 0 whatever is written, so the verification of the first board
    // finds a difference. Word 10 is bytes 20 and 21, behind the node ID in bytes 14 to 19; the
    // second adapter has no fault.
    m["adapters"][0]["eeprom"]["stuck_bits"] = {{{"word", 10}, {"mask", "0x0100"}, {"value", "0x0000"}}};
    WriteFile(s.dir() / "vornak-sim.json", m.dump());
    const auto r = s.Run({"/hw"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("This board failed: its EEPROM signature is erased and NodeID = 02 A0 B1 00 00 01 will not be "
                         "given out again."),
              std::string::npos)
        << r.out;
    const auto boards = s.Boards();
    EXPECT_FALSE(boards[0].signature);
    EXPECT_TRUE(boards[1].signature);
    EXPECT_EQ(boards[1].id, kFirst + 1);
    const auto rows = Results();
    // The failed ID is spent: its row keeps it, and the second board gets kFirst + 1 and not
    // kFirst again.
    EXPECT_EQ(rows.at(kFirst), "FAIL");
    EXPECT_EQ(rows.at(kFirst + 1), "PASS");
    EXPECT_EQ(s.Lock(), "");
}

TEST_F(PoolStationCases, ARecordLeftByAStoppedRunTurnsItsRowInterrupted) {
    const Station s(cluster_->Conninfo(db_), "line", 1);
    // A run of this station (its name pc-1) stopped after its take and its
    // record: the row in flight.
    setenv("VORNAK_STATION", "pc-1", 1);
    cluster_->Query(db_,
                    "INSERT INTO vornak_board (node_id, range_name, station, started, result) "
                    "VALUES ($1, 'line', 'pc-1', now(), 'IN FLIGHT')",
                    {IdText(kFirst)});
    cluster_->Query(db_, "UPDATE vornak_range SET next_id = $1", {IdText(kFirst + 1)});
    WriteFile(s.dir() / "5823.lck", "NODEID = 02 A0 B1 00 00 01\n");
    const auto r = s.Run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n The last run stopped while NodeID = 02 A0 B1 00 00 01 was being programmed; it will not "
                         "be given out again.\n"),
              std::string::npos)
        << r.out;
    const auto rows = Results();
    EXPECT_EQ(rows.at(kFirst), "INTERRUPTED");
    EXPECT_EQ(rows.at(kFirst + 1), "PASS");
    EXPECT_EQ(s.Boards()[0].id, kFirst + 1);
    EXPECT_EQ(s.Lock(), "");

    // A record that cannot be read stands for the station's newest row in
    // flight; without one the line stops.
    WriteFile(s.dir() / "5823.lck", "NODEID = 02 A0 B1 00");
    const auto none = s.Run();
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("\n Error: the record in 5823.lck cannot be read, and the pool holds no board of this "
                            "station in flight; empty 5823.lck once the board of the last run is settled.\n"),
              std::string::npos)
        << none.out;
    // This station's row (its folder's key), and a newer one of another
    // folder of the same PC (the same name), whose board may be in flight.
    const std::string key = testsupport::ReadFile(s.dir() / "5823.key").substr(6, 32);
    cluster_->Query(db_,
                    "INSERT INTO vornak_board (node_id, range_name, station, station_key, login_role, started, result) "
                    "VALUES ($1, 'line', 'pc-1', $2, $3, now() - interval '1 minute', 'IN FLIGHT'), "
                    "($4, 'line', 'pc-1', 'another folder', $3, now(), 'IN FLIGHT')",
                    {IdText(kFirst + 2), key, testsupport::kStationRole, IdText(kFirst + 3)});
    cluster_->Query(db_, "UPDATE vornak_range SET next_id = $1", {IdText(kFirst + 4)});
    const auto torn = s.Run();
    unsetenv("VORNAK_STATION");
    EXPECT_EQ(torn.status, 0) << torn.out;
    EXPECT_NE(torn.out.find("\n The last run stopped while NodeID = 02 A0 B1 00 00 03 was being programmed; it will "
                            "not be given out again.\n"),
              std::string::npos)
        << torn.out;
    EXPECT_EQ(Results().at(kFirst + 2), "INTERRUPTED");
    EXPECT_EQ(Results().at(kFirst + 3), "IN FLIGHT");
    EXPECT_EQ(s.Boards()[0].id, kFirst + 4);
    EXPECT_EQ(s.Lock(), "");

    // A record of a node ID the pool never gave out stops the line.
    WriteFile(s.dir() / "5823.lck", "NODEID = 02 A0 B1 00 00 50\n");
    const auto stopped = s.Run();
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.out.find("which the pool never gave out"), std::string::npos) << stopped.out;
    EXPECT_EQ(s.Lock(), "NODEID = 02 A0 B1 00 00 50\n");
    EXPECT_EQ(Next(), kFirst + 5);
}

// A result that is not written within the answer's 10 s, its row's change
// held up by a lock another session keeps: the board's record stays, the
// run ends with status 1, and the next run turns the row INTERRUPTED.
TEST_F(PoolStationCases, AResultHeldUpByALockKeepsTheRecordAndEndsTheRunWithStatusOne) {
    const Station s(cluster_->Conninfo(db_), "line", 1);
    cluster_->Query(db_,
                    "CREATE FUNCTION held() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$BEGIN PERFORM pg_advisory_xact_lock(25); RETURN NEW; END$$");
    cluster_->Query(db_, "CREATE TRIGGER held BEFORE UPDATE ON vornak_board FOR EACH ROW EXECUTE FUNCTION held()");
    // Held by the administrator's session until it lets go.
    cluster_->Query(db_, "SELECT pg_advisory_lock(25)");
    const auto r = s.Run();
    cluster_->Query(db_, "SELECT pg_advisory_unlock(25)");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\n Error: the pool's row of NodeID = 02 A0 B1 00 00 01 stayed locked by another session for "
                         "10 s; its result PASS is not written.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.Record(), kFirst);
    EXPECT_EQ(Results().at(kFirst), "IN FLIGHT");
    cluster_->Query(db_, "DROP TRIGGER held ON vornak_board");
    const auto again = s.Run();
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Results().at(kFirst), "INTERRUPTED");
    EXPECT_EQ(Results().at(kFirst + 1), "PASS");
    EXPECT_EQ(s.Lock(), "");
}

// A station is a folder and its lock: its key, drawn at its first pool run,
// names its rows; the rows its stopped runs took and never recorded turn
// UNUSED at its next write (a dry run only counts them); a copy of the
// folder, or a key file others may write, is refused.
TEST_F(PoolStationCases, AStationIsAFolderWithAKeyThatNamesItsRows) {
    const Station s(cluster_->Conninfo(db_), "line", 1);
    ASSERT_EQ(s.Run().status, 0);
    const std::string file = ReadFile(s.dir() / "5823.key");
    struct stat folder {};
    ASSERT_EQ(::stat(s.dir().c_str(), &folder), 0);
    const std::string key = file.substr(6, 32);
    EXPECT_EQ(file, "KEY = " + key + "\nFOLDER = " + std::to_string(folder.st_dev) + " " +
                        std::to_string(folder.st_ino) + "\n");
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cluster_->Query(db_, "SELECT station_key, login_role FROM vornak_board"),
              (testsupport::Rows{{key, testsupport::kStationRole}}));

    // Two takes of this station whose runs stopped before their records.
    cluster_->Query(db_,
                    "INSERT INTO vornak_board (node_id, range_name, station, station_key, login_role, started, result) "
                    "SELECT n::macaddr, 'line', 'pc-1', $1, $2, now(), 'IN FLIGHT' FROM unnest(ARRAY[$3, $4]) AS n",
                    {key, testsupport::kStationRole, IdText(kFirst + 1), IdText(kFirst + 2)});
    cluster_->Query(db_, "UPDATE vornak_range SET next_id = $1", {IdText(kFirst + 3)});
    const auto look = s.Run({"/w", "--dry-run"});
    EXPECT_EQ(look.status, 0) << look.out;
    EXPECT_NE(look.out.find("\n Dry run: 2 node IDs this station took and never wrote to a board would be marked "
                            "UNUSED.\n"),
              std::string::npos)
        << look.out;
    EXPECT_EQ(Results().at(kFirst + 1), "IN FLIGHT");
    const auto run = s.Run();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\n 2 node IDs this station took and never wrote to a board are marked UNUSED.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Results().at(kFirst + 1), "UNUSED");
    EXPECT_EQ(Results().at(kFirst + 2), "UNUSED");
    EXPECT_EQ(Results().at(kFirst + 3), "PASS");
    // The window path's write does the same.
    const uint64_t lost = Next();
    cluster_->Query(db_,
                    "INSERT INTO vornak_board (node_id, range_name, station, station_key, login_role, started, result) "
                    "VALUES ($1, 'line', 'pc-1', $2, $3, now(), 'IN FLIGHT')",
                    {IdText(lost), key, testsupport::kStationRole});
    cluster_->Query(db_, "UPDATE vornak_range SET next_id = $1", {IdText(lost + 1)});
    const auto window = s.Run({"/hw"});
    EXPECT_EQ(window.status, 0) << window.out;
    EXPECT_NE(window.out.find("\n 1 node ID this station took and never wrote to a board is marked UNUSED.\n"),
              std::string::npos)
        << window.out;
    EXPECT_EQ(Results().at(lost), "UNUSED");

    // The folder copied: the copy is not that station.
    const testsupport::TempDir copy("vornak-pool-copy-");
    fs::copy(s.dir(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto copied = testsupport::RunProcess(copy.path(), VORNAK_SIM_PATH, {"/w"});
    EXPECT_EQ(copied.status, 1);
    EXPECT_TRUE(
        copied.out.ends_with("\n Error: 5823.key belongs to another folder (this one is a copy of it, or was "
                             "restored); remove it to make this folder a new station.\n"))
        << copied.out;
    fs::permissions(s.dir() / "5823.key", fs::perms(0664));
    const auto writable = s.Run();
    EXPECT_EQ(writable.status, 1);
    EXPECT_TRUE(writable.out.ends_with(
        "\n Error: 5823.key may be written by others than its owner; allow it only its owner (chmod go-w).\n"))
        << writable.out;
    EXPECT_EQ(Next(), lost + 2);
}

// A dry run reads the range and takes no ID: the boards are shown with the
// IDs a run would take, the range's end stops it where it would stop a run,
// and the pool, the boards and the station's files stay as they were.  A
// record left by a stopped run is reported, its row left IN FLIGHT.
TEST_F(PoolStationCases, ADryRunReadsTheRangeWithoutTakingAnIdOrWritingARow) {
    auto files = [](const fs::path& dir) {
        std::map<std::string, std::string> entries;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "vornak-sim.json") entries[e.path().filename().string()] = ReadFile(e.path());
        return entries;
    };
    auto given = [](uint64_t id) {
        std::string shown;
        for (int k = 5; k >= 0; --k) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", static_cast<unsigned>(id >> (8 * k) & 0xFF));
            shown += byte;
        }
        return "\n Dry run: NodeID =" + shown + " would be given to this board.\n";
    };
    AddRange("short", 0x02A0B1FFFFFD, 0x02A0B1FFFFFF);
    const Station s(cluster_->Conninfo(db_), "short", 3);
    const auto before = files(s.dir());
    auto r = s.Run({"/w", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    const size_t first = r.out.find(given(0x02A0B1FFFFFD));
    const size_t second = r.out.find(given(0x02A0B1FFFFFE));
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_TRUE(
        r.out.ends_with("\n Error: range short of the pool has reached its end ID; it gives out no more node IDs.\n"))
        << r.out;
    EXPECT_EQ(Next("short"), 0x02A0B1FFFFFDu);
    EXPECT_TRUE(Results().empty());
    for (const Board& b : s.Boards()) EXPECT_EQ(b.bytes, std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(files(s.dir()), before);

    const Station t(cluster_->Conninfo(db_), "line", 1);
    cluster_->Query(db_,
                    "INSERT INTO vornak_board (node_id, range_name, station, started, result) "
                    "VALUES ($1, 'line', 'pc-1', now(), 'IN FLIGHT')",
                    {IdText(kFirst)});
    cluster_->Query(db_, "UPDATE vornak_range SET next_id = $1 WHERE name = 'line'", {IdText(kFirst + 1)});
    WriteFile(t.dir() / "5823.lck", "NODEID = 02 A0 B1 00 00 01\n");
    const auto with_record = files(t.dir());
    setenv("VORNAK_STATION", "pc-1", 1);
    r = t.Run({"/hw", "--dry-run"});
    unsetenv("VORNAK_STATION");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n Dry run: the last run stopped while NodeID = 02 A0 B1 00 00 01 was being programmed; a "
                         "write would not give it out again.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(given(kFirst + 1)), std::string::npos) << r.out;
    EXPECT_EQ(Results(), (std::map<uint64_t, std::string>{{kFirst, "IN FLIGHT"}}));
    EXPECT_EQ(Next(), kFirst + 1);
    EXPECT_EQ(t.Boards()[0].bytes, std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(files(t.dir()), with_record);
}

}  // namespace
