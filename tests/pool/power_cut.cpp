// The power fails during a production write of a station on a pool: before
// each of the run's file changes in turn, and at instants spread over the
// run (the EEPROM cycles of the signature and the node ID looked at
// closely), with the files left as a disk that lost its power keeps them
// (only what was flushed) and as a crashed process leaves them.  Then the next board is programmed with power.  Wherever the cut
// came: the database keeps what it committed, no two boards carry one node
// ID, a board with a valid signature carries an ID whose row is settled (PASS,
// or INTERRUPTED by the next run), at most one ID is spent without a board,
// and the configuration file is untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "pool_station.h"
#include "support/parallel.h"
#include "support/eeprom_cycles.h"

using poolstation::Board;
using poolstation::IdText;
using poolstation::ParseId;
using testsupport::PgCluster;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct PathCase {
    const char* name;
    const char* part;
    const char* action;
    int address_bits;
    size_t words;
};

struct Cut {
    bool at_time = false;
    uint64_t value = 0;
    const char* disk = "flushed";  // what the files hold after the cut
    std::string Name() const {
        return (at_time ? "at_us " : "before_file_change ") + std::to_string(value) + " (" + disk + ")";
    }
};

struct Outcome {
    bool reached = false;
    std::vector<std::string> faults;
};

class PoolPowerCut : public ::testing::TestWithParam<PathCase> {
protected:
    static void SetUpTestSuite() {
        cluster_ = &PgCluster::Shared();
        db_ = cluster_->NewPoolDatabase();
    }

    // A range of 15 IDs of its own for every try.
    uint64_t NewRange(std::string& name) {
        const int n = ++ranges_;
        name = "cut-" + std::to_string(n);
        const uint64_t first = 0x02A0B1000000 + static_cast<uint64_t>(n) * 16 + 1;
        cluster_->Query(db_, "INSERT INTO vornak_range VALUES ($1, $2, $3)", {name, IdText(first), IdText(first + 15)});
        return first;
    }

    void Folder(const fs::path& dir, const std::string& range) const {
        WriteFile(dir / "5823.cfg", poolstation::kConfig);
        WriteFile(dir / "5823.pool", "CONNECT = " + cluster_->Conninfo(db_) + "\nRANGE = " + range + "\n");
    }

    Outcome Try(const Cut& cut) {
        const PathCase& p = GetParam();
        Outcome o;
        auto fault = [&](const std::string& what) { o.faults.push_back(cut.Name() + ": " + what); };
        std::string range;
        const uint64_t first = NewRange(range);
        const testsupport::TempDir dir("vornak-pool-cut-");
        Folder(dir, range);
        const Json key = cut.at_time ? Json{{"at_us", cut.value}, {"disk", cut.disk}}
                                     : Json{{"before_file_change", cut.value}, {"disk", cut.disk}};
        WriteFile(dir / "first.json", poolstation::Machine(1, p.part, key));
        WriteFile(dir / "second.json", poolstation::Machine(1, p.part));

        const auto r1 = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "first.json", p.action});
        o.reached = r1.status == 3;
        if (cut.at_time && !o.reached) fault("the run was not cut, status " + std::to_string(r1.status));
        if (!o.reached && r1.status != 0) fault("status " + std::to_string(r1.status) + ": " + r1.out + r1.err);
        const auto r2 = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "second.json", p.action});
        if (r2.status != 0) fault("the second run: status " + std::to_string(r2.status) + ": " + r2.out + r2.err);

        const Board b1 = poolstation::Boards(dir / "first.json")[0];
        const Board b2 = poolstation::Boards(dir / "second.json")[0];
        std::map<uint64_t, std::string> rows;
        for (const auto& r :
             cluster_->Query(db_, "SELECT node_id::text, result FROM vornak_board WHERE range_name = $1", {range}))
            rows[ParseId(r[0])] = r[1];
        const uint64_t next =
            ParseId(cluster_->Query(db_, "SELECT next_id::text FROM vornak_range WHERE name = $1", {range})[0][0]);
        auto result = [&](uint64_t id) { return rows.count(id) ? rows.at(id) : std::string("no row"); };

        // Every ID the range gave out has its row (the advance and the row
        // were committed together).
        if (rows.size() != next - first)
            fault(std::to_string(rows.size()) + " rows, advanced by " + std::to_string(next - first));
        if (!b2.signature) fault("the second board has no signature");
        if (result(b2.id) != "PASS") fault("the second board's row: " + result(b2.id));
        if (b1.signature) {
            if (b1.id == b2.id) fault("both boards carry " + IdText(b1.id));
            const std::string r = result(b1.id);
            if (r != "PASS" && r != "INTERRUPTED") fault("the first board carries " + IdText(b1.id) + ", row " + r);
        }
        // At most one ID spent on no board.
        size_t on_boards = (b2.signature ? 1 : 0) + (b1.signature && b1.id != b2.id ? 1 : 0);
        if (rows.size() > on_boards + 1) fault(std::to_string(rows.size() - on_boards) + " IDs spent on no board");
        if (ReadFile(dir / "5823.lck") != "") fault("a record is left: " + ReadFile(dir / "5823.lck"));
        if (ReadFile(dir / "5823.cfg") != poolstation::kConfig) fault("5823.cfg changed");
        if (fs::exists(dir / "5823.bak")) fault("5823.bak made");
        return o;
    }

    static PgCluster* cluster_;
    static std::string db_;
    static std::atomic<int> ranges_;
};

PgCluster* PoolPowerCut::cluster_ = nullptr;
std::string PoolPowerCut::db_;
std::atomic<int> PoolPowerCut::ranges_{0};

// Runs `job` over `cuts` from several threads; every outcome.
template <typename Job>
std::vector<Outcome> Parallel(const std::vector<Cut>& cuts, Job job) {
    return testsupport::Parallel(cuts, 2u, job);
}

TEST_P(PoolPowerCut, TheDatabaseKeepsWhatItCommittedAndNoBoardSharesAnAddress) {
    const PathCase& p = GetParam();
    // A clean run's trace: where the EEPROM cycles fall.
    std::vector<testsupport::EepromCycle> cycles;
    uint64_t last_ns = 0;
    {
        std::string range;
        NewRange(range);
        const testsupport::TempDir dir("vornak-pool-clean-");
        Folder(dir, range);
        WriteFile(dir / "m.json", poolstation::Machine(1, p.part));
        const auto r =
            testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "m.json", "--trace", "t.txt", p.action});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string trace = ReadFile(dir / "t.txt");
        cycles = testsupport::EepromCycles(trace, 0xE050, p.address_bits);
        last_ns = testsupport::LastAccessNs(trace);
    }
    std::vector<std::string> faults;
    auto keep = [&](const std::vector<Outcome>& outcomes) {
        for (const Outcome& o : outcomes) faults.insert(faults.end(), o.faults.begin(), o.faults.end());
    };
    auto job = [&](const Cut& c) { return Try(c); };

    // Before every file change, with either disk.
    size_t file_cuts = 0, file_points = 0;
    for (uint64_t k = 1; file_cuts == 0; k += 4) {
        ASSERT_LT(k, 200u);
        std::vector<Cut> batch;
        for (uint64_t i = 0; i < 4; ++i)
            for (const char* disk : {"flushed", "written"}) batch.push_back({false, k + i, disk});
        const auto outcomes = Parallel(batch, job);
        file_points += batch.size();
        keep(outcomes);
        for (size_t i = 0; i < outcomes.size() && file_cuts == 0; ++i)
            if (!outcomes[i].reached) file_cuts = k + i / 2;
    }
    std::set<uint64_t> instants;
    const uint64_t last_us = last_ns / 1000;
    for (uint64_t i = 0; i < 200; ++i) instants.insert(last_us * i / 199);
    // The serial path's cycles: the signature's (first and last) and the
    // node ID's words, on both sides of their start.
    for (const auto& c : cycles) {
        const size_t w = c.word % p.words;
        if (w != 0 && (w < 7 || w > 9)) continue;
        instants.insert(c.start_ns / 1000);
        instants.insert(c.start_ns / 1000 + 1);
    }
    std::vector<Cut> time_cuts;
    // The instants take the two disks in turn.
    for (uint64_t t : instants) time_cuts.push_back({true, t, time_cuts.size() % 2 ? "written" : "flushed"});
    keep(Parallel(time_cuts, job));

    std::cout << p.name << ": " << file_points + time_cuts.size() << " cut points: before each of the run's "
              << file_cuts - 1 << " file changes and the end, with either disk (" << file_points << "), and "
              << time_cuts.size() << " instants\n";
    EXPECT_GE(file_cuts, 4u);
    EXPECT_GE(time_cuts.size(), 200u);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n"
                                << [&] {
                                       std::string s;
                                       for (size_t i = 0; i < faults.size() && i < 10; ++i) s += faults[i] + "\n";
                                       return s;
                                   }();
}

INSTANTIATE_TEST_SUITE_P(Paths, PoolPowerCut,
                         ::testing::Values(PathCase{"C46_w", "93C46", "/w", 6, 64},
                                           PathCase{"C56_hw", "93C56", "/hw", 8, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
