// Whole stations on one pool: vornak-sim processes in folders of their own,
// at the same time, against one range of a real PostgreSQL server, with
// processes killed at random instants, the server restarted and sessions
// ended from the server's side while they run.  Wherever that happens, no
// address is on two boards, every board with a valid signature has its row,
// and no row stays IN FLIGHT once its station has run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "pool_station.h"

using poolstation::Board;
using poolstation::IdText;
using poolstation::ParseId;
using poolstation::Station;
using testsupport::PgCluster;
using testsupport::ReadFile;
using testsupport::Rows;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFirst = 0x02A0B1000001;

class PoolStations : public poolstation::PoolTest {};

TEST_F(PoolStations, AStationProgramsEveryBoardWithACommittedIdAndLeavesItsConfigurationFileAlone) {
    AddRange("line", kFirst, kFirst + 100);
    const Station s(Conninfo(), "line", 3, "93C56");
    const auto r = s.Run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto boards = s.Boards();
    const auto rows = Results();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < boards.size(); ++i) {
        EXPECT_TRUE(boards[i].signature);
        EXPECT_EQ(boards[i].id, kFirst + i);
        EXPECT_EQ(rows.at(boards[i].id), "PASS");
        EXPECT_NE(r.out.find("NodeID = " + testsupport::Bytes(std::vector<uint8_t>(boards[i].bytes.begin() + 14,
                                                                                   boards[i].bytes.begin() + 20))),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(Next(), kFirst + 3);
    // The station's journal has the board's line, as in file mode.
    const std::string journal = ReadFile(s.dir() / "5823.log");
    for (const Board& b : boards) {
        std::string id = IdText(b.id);
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(journal.find("," + id + ",PASS,"), std::string::npos) << journal;
    }
    EXPECT_EQ(ReadFile(s.dir() / "5823.cfg"), poolstation::kConfig);
    EXPECT_FALSE(fs::exists(s.dir() / "5823.bak"));
    EXPECT_EQ(s.Lock(), "");
    // The row tells the board's place, part and image.
    const testsupport::Rows row =
        cluster_->Query(db_,
                        "SELECT pci, part, length(image), version, finished > started, station "
                        "FROM vornak_board WHERE node_id = $1",
                        {IdText(kFirst + 1)});
    EXPECT_EQ(row.at(0).at(0), "02:00.0");
    EXPECT_EQ(row[0][1], "93C56");
    EXPECT_EQ(row[0][2], "64");
    EXPECT_EQ(row[0][3], VORNAK_TEST_VERSION);
    EXPECT_EQ(row[0][4], "t");
    EXPECT_NE(row[0][5], "NULL");
}

// --gang at a pool's station: the rows taken in scan order before the first
// write, each board with its committed ID, the rows and the console as the
// station shows them one board after another.
TEST_F(PoolStations, AGangTakesTheRowsInScanOrderAsTheStationDoesBoardAfterBoard) {
    AddRange("line", kFirst, kFirst + 100);
    const Station one(Conninfo(), "line", 3, "93C56");
    const auto alone = one.Run();
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
    const Station gang(Conninfo(), "line", 3, "93C56");
    const auto r = gang.Run({"/w", "--gang"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto boards = gang.Boards(), before = one.Boards();
    const auto rows = Results();
    ASSERT_EQ(rows.size(), 6u);
    size_t at = 0;
    for (size_t i = 0; i < boards.size(); ++i) {
        EXPECT_TRUE(boards[i].signature);
        EXPECT_EQ(boards[i].id, kFirst + 3 + i);
        EXPECT_EQ(rows.at(boards[i].id), "PASS");
        // Printed in scan order, each after its board's verdict.
        const std::string id =
            testsupport::Bytes(std::vector<uint8_t>(boards[i].bytes.begin() + 14, boards[i].bytes.begin() + 20));
        at = r.out.find("SUCCESSED !\n NodeID = " + id + "\n", at);
        EXPECT_NE(at, std::string::npos) << r.out;
    }
    // The same console as the station's board after board, line for line, but
    // for the lines that hold the node IDs.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::count(alone.out.begin(), alone.out.end(), '\n'));
    EXPECT_EQ(Next(), kFirst + 6);
    EXPECT_EQ(gang.Lock(), "");
    EXPECT_EQ(ReadFile(gang.dir() / "5823.cfg"), poolstation::kConfig);
    const testsupport::Rows row = cluster_->Query(
        db_, "SELECT pci, part, length(image) FROM vornak_board WHERE node_id = $1", {IdText(kFirst + 4)});
    EXPECT_EQ(row.at(0).at(0), "02:00.0");
    EXPECT_EQ(row[0][1], "93C56");
    EXPECT_EQ(row[0][2], "64");
}

TEST_F(PoolStations, EightStationsAtOnceGiveTwoHundredBoardsTwoHundredIds) {
    constexpr int kStations = 8, kBoards = 25;
    AddRange("line", kFirst, kFirst + 1000);
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < kStations; ++i) stations.push_back(std::make_unique<Station>(Conninfo(), "line", kBoards));
    std::vector<testsupport::ProcessResult> results(kStations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) threads.emplace_back([&, i] { results[i] = stations[i]->Run(); });
    for (auto& t : threads) t.join();

    std::set<uint64_t> ids;
    const auto rows = Results();
    for (int i = 0; i < kStations; ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
        for (const Board& b : stations[i]->Boards()) {
            EXPECT_TRUE(b.signature);
            EXPECT_TRUE(ids.insert(b.id).second) << IdText(b.id) << " on two boards";
            EXPECT_EQ(rows.count(b.id) ? rows.at(b.id) : "no row", "PASS") << IdText(b.id);
        }
        EXPECT_EQ(ReadFile(stations[i]->dir() / "5823.cfg"), poolstation::kConfig);
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(rows.size(), 200u);
    EXPECT_EQ(*ids.begin(), kFirst);
    EXPECT_EQ(*ids.rbegin(), kFirst + 199);
    EXPECT_EQ(Next(), kFirst + 200);
}

// Ends sessions of `db` from the server's side at random moments until
// `stop`; how many it ended.
int EndSessions(PgCluster& cluster, const std::string& db, std::atomic<bool>& stop, unsigned seed) {
    std::mt19937 random(seed);
    int ended = 0;
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 15000)(random)));
        ended += cluster.TerminateSessions(db);
    }
    return ended;
}

TEST_F(PoolStations, KilledAtRandomInstantsWhileSessionsAreEndedNoAddressGoesTwice) {
    constexpr int kStations = 4, kKillsEach = 80, kBoards = 4;
    AddRange("line", kFirst, kFirst + 0xFFFFE);
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < kStations; ++i) stations.push_back(std::make_unique<Station>(Conninfo(), "line", kBoards));
    // How long a whole run takes here: the kills fall anywhere in it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(stations[0]->Run().status, 0);
    const long run_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    std::vector<poolstation::Seen> seen(kStations);
    std::vector<int> kills(kStations, 0);
    std::atomic<bool> stop{false};
    int ended = 0;
    std::thread terminator([&] { ended = EndSessions(*cluster_, db_, stop, 7); });
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 random(100 + i);
            // Until the station's share of kills (a run that ends before
            // its kill counts for nothing).
            for (int attempt = 0; kills[i] < kKillsEach && attempt < 3 * kKillsEach; ++attempt) {
                bool killed = false;
                const long at = std::uniform_int_distribution<long>(0, run_us * 5 / 4)(random);
                const std::string out = stations[i]->RunKilled(at, killed);
                for (uint64_t id : poolstation::ListedIds(out)) seen[i].listed.push_back(id);
                if (killed) ++kills[i];
                if (const auto r = stations[i]->Record()) seen[i].recorded.insert(*r);
            }
        });
    for (auto& t : threads) t.join();
    stop = true;
    terminator.join();
    // Each station's next run, with nothing in its way.
    for (int i = 0; i < kStations; ++i) {
        const auto r = stations[i]->Run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (uint64_t id : poolstation::ListedIds(r.out)) seen[i].listed.push_back(id);
    }
    int total = 0;
    for (int k : kills) total += k;
    size_t recorded = 0;
    for (const poolstation::Seen& s : seen) recorded += s.recorded.size();
    std::cout << total << " runs killed (" << recorded << " left a record), " << ended
              << " sessions ended by the server, " << Next() - kFirst << " node IDs given out\n";
    EXPECT_GE(total, 300);
    EXPECT_GT(ended, 0);
    poolstation::CheckPromise(*cluster_, db_, kFirst, stations, seen);
}

TEST_F(PoolStations, TheServerRestartedFastAndImmediatelyWhileStationsRunLosesNoResult) {
    constexpr int kStations = 4, kBoards = 12, kRestarts = 6;
    AddRange("line", kFirst, kFirst + 0xFFFFE);
    poolstation::RunningLine line(Conninfo(), kStations, kBoards);
    line.Start();
    // From this thread, which started the server: fast and immediate in turn.
    std::mt19937 random(3);
    for (int restarts = 0; restarts < kRestarts; ++restarts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 160)(random)));
        cluster_->Restart(restarts % 2 ? "immediate" : "fast");
    }
    line.Stop();
    size_t all_runs = 0;
    for (const auto& r : line.runs) all_runs += r.size();
    int refused = 0;
    for (const auto& runs : line.runs) {
        for (const auto& r : runs) {
            if (r.status == 0) continue;
            EXPECT_EQ(r.status, 1) << r.out;
            // A take whose reply carried the server's warning that it was
            // going down programs no board, and ends the run.
            if (r.out.find("\n Error: the pool's server warned as it gave out a node ID (") != std::string::npos)
                continue;
            // A run that started while the server was away stops before its
            // first board.
            EXPECT_TRUE(r.out.find("\n Error: the pool's database cannot be reached.\n") != std::string::npos ||
                        r.out.find("\n Error: the pool's database refused the connection: ") != std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("BUS="), std::string::npos) << r.out;
            ++refused;
        }
    }
    line.RunEachOnce();
    std::cout << kRestarts << " restarts, " << refused << " of " << all_runs
              << " runs started while the server was away\n";
    poolstation::CheckPromise(*cluster_, db_, kFirst, line.stations, line.seen);
}

}  // namespace
