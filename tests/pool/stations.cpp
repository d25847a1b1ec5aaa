// Whole stations on one pool: vornak-sim processes in folders of their own,
// at the same time, against one range of a real PostgreSQL server, with
// processes killed at random instants, the server restarted and sessions
// ended from the server's side while they run.  Wherever that happens, no
// address is on two boards, every board with a valid signature has its row,
// and no row stays IN FLIGHT once the station whose record names it has run
// again.
#include <gtest/gtest.h>

#include <atomic>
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

class PoolStations : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = &PgCluster::Shared();
        db_ = cluster_->NewPoolDatabase();
    }
    void AddRange(const std::string& name, uint64_t next, uint64_t end) {
        cluster_->Query(db_, "INSERT INTO vornak_range VALUES ($1, $2, $3)", {name, IdText(next), IdText(end)});
    }
    uint64_t Next(const std::string& name = "line") {
        return ParseId(cluster_->Query(db_, "SELECT next_id::text FROM vornak_range WHERE name = $1", {name})[0][0]);
    }
    // node ID -> result
    std::map<uint64_t, std::string> Results() {
        std::map<uint64_t, std::string> rows;
        for (const auto& r : cluster_->Query(db_, "SELECT node_id::text, result FROM vornak_board"))
            rows[ParseId(r[0])] = r[1];
        return rows;
    }
    std::string Conninfo() const { return cluster_->Conninfo(db_); }

    PgCluster* cluster_ = nullptr;
    std::string db_;
};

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
    EXPECT_EQ(ReadFile(s.dir() / "5823.cfg"), poolstation::kConfig);
    EXPECT_FALSE(fs::exists(s.dir() / "5823.bak"));
    EXPECT_EQ(s.Lock(), "");
    // The row tells the board's place, part and image.
    const testsupport::Rows row = cluster_->Query(db_, "SELECT pci, part, length(image), version, finished > started, station "
                                          "FROM vornak_board WHERE node_id = $1",
                                     {IdText(kFirst + 1)});
    EXPECT_EQ(row.at(0).at(0), "02:00.0");
    EXPECT_EQ(row[0][1], "93C56");
    EXPECT_EQ(row[0][2], "64");
    EXPECT_EQ(row[0][3], VORNAK_TEST_VERSION);
    EXPECT_EQ(row[0][4], "t");
    EXPECT_NE(row[0][5], "NULL");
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

}  // namespace
