// Stations of a line that draw their node IDs from one pool: each a folder
// of its own with 5823.cfg (no node ID in it), 5823.pool and its simulated
// PC, run as whole vornak-sim processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace poolstation {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The rest of the image; the node IDs come from the pool.
inline constexpr char kConfig[] =
    "; the line's image: the node IDs come from 5823.pool\n"
    "VID    = 1D 4F\n"
    "DID    = 58 23\n"
    "SVID   = 1D 4F\n"
    "SMID   = 58 23\n"
    "CONFIG0 = 00\n"
    "CONFIG1 = 15\n";

// A machine of `boards` blank boards of `part`, one per bus.
inline std::string Machine(int boards, const char* part = "93C46", const std::optional<Json>& cut = std::nullopt) {
    Json adapters = Json::array();
    for (int i = 0; i < boards; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x100 * i);
        adapters.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}, {"eeprom", {{"part", part}}}});
    }
    Json m = {{"adapters", adapters}};
    if (cut) m["power_cut"] = *cut;
    return m.dump();
}

using testsupport::IdOf;

// A node ID as the pool prints it (macaddr's text): the journal's, in lower case.
inline std::string IdText(uint64_t id) {
    std::string text = testsupport::JournalId(id);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline uint64_t ParseId(const std::string& text) {
    unsigned b[6] = {};
    std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    uint64_t id = 0;
    for (unsigned v : b) id = id << 8 | v;
    return id;
}

// A board as the machine file holds it.
struct Board {
    std::vector<uint8_t> bytes;
    bool signature = false;  // word 0 is 5810: the chip loads the node ID
    uint64_t id = 0;
};

inline std::vector<Board> Boards(const fs::path& machine_file) {
    std::vector<Board> boards;
    const Json m = Json::parse(testsupport::ReadFile(machine_file));
    for (const auto& a : m["adapters"]) {
        Board b;
        b.bytes = testsupport::ParseBytes(a["eeprom"]["bytes"].get<std::string>());
        b.signature = b.bytes[0] == 0x10 && b.bytes[1] == 0x58;
        b.id = IdOf(b.bytes);
        boards.push_back(b);
    }
    return boards;
}

// One station's folder.
class Station {
public:
    Station(const std::string& conninfo, const std::string& range, int boards, const char* part = "93C46")
        : dir_("vornak-pool-station-") {
        testsupport::WriteFile(dir_ / "5823.cfg", kConfig);
        testsupport::WriteFile(dir_ / "5823.pool", "CONNECT = " + conninfo + "\nRANGE = " + range + "\n");
        testsupport::WriteFile(dir_ / "vornak-sim.json", Machine(boards, part));
    }
    const fs::path& dir() const { return dir_.path(); }

    testsupport::ProcessResult Run(const std::vector<std::string>& args = {"/w"}) const {
        return testsupport::RunProcess(dir_, VORNAK_SIM_PATH, args);
    }

    // A run killed (SIGKILL) `after_us` microseconds after its start, unless
    // it ended sooner; what it printed up to then (every console write is
    // flushed at once).  `killed` tells whether the kill ended it.
    std::string RunKilled(long after_us, bool& killed, const std::vector<std::string>& args = {"/w"}) const {
        std::vector<std::string> words{VORNAK_SIM_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int out = memfd_create("stdout", MFD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string where = dir().string();
        posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, VORNAK_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        killed = false;
        if (rc != 0) {
            close(out);
            return "cannot start vornak-sim";
        }
        timespec pause{after_us / 1000000, (after_us % 1000000) * 1000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        ::kill(pid, SIGKILL);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        killed = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
        std::string text;
        char buf[8192];
        lseek(out, 0, SEEK_SET);
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(out);
        return text;
    }

    std::vector<Board> Boards() const { return poolstation::Boards(dir_ / "vornak-sim.json"); }
    // The node ID the record in the lock file names, if any.
    std::optional<uint64_t> Record() const {
        const std::string lock = testsupport::ReadFile(dir_ / "5823.lck");
        unsigned b[6];
        if (std::sscanf(lock.c_str(), "NODEID = %2X %2X %2X %2X %2X %2X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
            6)
            return std::nullopt;
        uint64_t id = 0;
        for (unsigned v : b) id = id << 8 | v;
        return id;
    }
    std::string Lock() const { return testsupport::ReadFile(dir_ / "5823.lck"); }

private:
    testsupport::TempDir dir_;
};

// The node ID of every board that a run's output shows it starting to
// program: the image listing printed before the first EEPROM write (the
// record is on disk by then) holds it in bytes 14 to 19.  A listing cut off
// before byte 19 preceded no write.
inline std::vector<uint64_t> ListedIds(const std::string& out) {
    std::vector<uint64_t> ids;
    const std::string mark = "Programming the following data to EEPROM";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        size_t p = out.find(':', at);
        if (p == std::string::npos) break;
        std::vector<unsigned> bytes;
        while (bytes.size() < 20) {
            while (p + 1 < out.size() && (out[p + 1] == ' ' || out[p + 1] == '\n' || out[p + 1] == ':')) ++p;
            unsigned b = 0;
            if (p + 2 >= out.size() || std::sscanf(out.c_str() + p + 1, "%2X", &b) != 1) break;
            bytes.push_back(b);
            p += 2;
        }
        if (bytes.size() < 20) continue;
        uint64_t id = 0;
        for (int i = 14; i < 20; ++i) id = id << 8 | bytes[i];
        ids.push_back(id);
    }
    return ids;
}

// What the runs of a station showed: the node ID of every board they began
// to program, and every record a stopped run left.
struct Seen {
    std::vector<uint64_t> listed;
    std::set<uint64_t> recorded;
};

// The stations of a line on its range "line", each run again and again
// from a thread of its own, as PCs whose operators start the next run as
// soon as one ends (after `pause` when it failed), until Stop.  What every
// run printed and ended with, and every record a run left, are kept for the
// checks.
class RunningLine {
public:
    RunningLine(const std::string& conninfo, int stations, int boards,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : runs(static_cast<size_t>(stations)), seen(static_cast<size_t>(stations)), pause_(pause) {
        for (int i = 0; i < stations; ++i)
            this->stations.push_back(std::make_unique<Station>(conninfo, "line", boards));
    }
    ~RunningLine() { Stop(); }
    RunningLine(const RunningLine&) = delete;
    RunningLine& operator=(const RunningLine&) = delete;

    void Start() {
        for (size_t i = 0; i < stations.size(); ++i)
            threads_.emplace_back([this, i] {
                while (!done_) {
                    runs[i].push_back(stations[i]->Run());
                    if (const auto r = stations[i]->Record()) seen[i].recorded.insert(*r);
                    if (runs[i].back().status == 0)
                        ++finished_;
                    else
                        std::this_thread::sleep_for(pause_);
                    ++ended_;
                }
            });
    }
    // The threads ended, once their runs have; the node IDs that every run
    // began to program noted in `seen`.
    void Stop() {
        done_ = true;
        for (auto& t : threads_) t.join();
        if (threads_.empty()) return;
        threads_.clear();
        for (size_t i = 0; i < stations.size(); ++i)
            for (const auto& r : runs[i])
                for (uint64_t id : ListedIds(r.out)) seen[i].listed.push_back(id);
    }
    // After Stop: each station's next run, with nothing in its way.
    void RunEachOnce() {
        for (size_t i = 0; i < stations.size(); ++i) {
            runs[i].push_back(stations[i]->Run());
            EXPECT_EQ(runs[i].back().status, 0) << runs[i].back().out << runs[i].back().err;
            for (uint64_t id : ListedIds(runs[i].back().out)) seen[i].listed.push_back(id);
        }
    }
    int Ended() const { return ended_; }        // the runs ended so far
    int Finished() const { return finished_; }  // of them, those with status 0

    std::vector<std::unique_ptr<Station>> stations;
    std::vector<std::vector<testsupport::ProcessResult>> runs;  // each station's; read them after Stop
    std::vector<Seen> seen;

private:
    std::chrono::milliseconds pause_;
    std::atomic<bool> done_{false};
    std::atomic<int> ended_{0}, finished_{0};
    std::vector<std::thread> threads_;
};

// The promise over everything the runs did and the database `db` holds, its
// one range begun at `first`, once every station has run again without a
// fault.
inline void CheckPromise(testsupport::PgCluster& cluster, const std::string& db, uint64_t first,
                         const std::vector<std::unique_ptr<Station>>& stations, const std::vector<Seen>& seen) {
    std::map<uint64_t, std::string> rows;
    for (const auto& r : cluster.Query(db, "SELECT node_id::text, result FROM vornak_board"))
        rows[ParseId(r[0])] = r[1];
    const uint64_t next = ParseId(cluster.Query(db, "SELECT next_id::text FROM vornak_range")[0][0]);
    // Every ID given out has its row, and no row holds an ID the range did
    // not give out.
    EXPECT_EQ(rows.size(), next - first);
    EXPECT_TRUE(rows.empty() || (rows.begin()->first == first && rows.rbegin()->first == next - 1));
    // No node ID went to two boards, however the runs ended.
    std::map<uint64_t, int> listed;
    for (const Seen& s : seen)
        for (uint64_t id : s.listed) ++listed[id];
    for (const auto& [id, n] : listed) {
        EXPECT_EQ(n, 1) << IdText(id) << " began to be programmed on " << n << " boards";
        // The record was on disk before the board's first write: the row is
        // settled, by the run or by the recovery.
        const std::string result = rows.count(id) ? rows.at(id) : "no row";
        EXPECT_TRUE(result == "PASS" || result == "INTERRUPTED") << IdText(id) << ": " << result;
    }
    for (const Seen& s : seen)
        for (uint64_t id : s.recorded)
            EXPECT_NE(rows.count(id) ? rows.at(id) : "no row", "IN FLIGHT") << "recorded " << IdText(id);
    // Every station has run since: none of its rows is left IN FLIGHT (a
    // take its stopped run never recorded is UNUSED).
    for (const auto& [id, result] : rows) EXPECT_NE(result, "IN FLIGHT") << IdText(id);
    // The boards as the last runs left them.
    std::set<uint64_t> on_boards;
    for (const auto& st : stations) {
        EXPECT_EQ(st->Lock(), "");
        for (const Board& b : st->Boards()) {
            EXPECT_TRUE(b.signature);
            EXPECT_TRUE(on_boards.insert(b.id).second) << IdText(b.id) << " on two boards";
            EXPECT_EQ(rows.count(b.id) ? rows.at(b.id) : "no row", "PASS") << IdText(b.id);
        }
        EXPECT_EQ(testsupport::ReadFile(st->dir() / "5823.cfg"), kConfig);
        EXPECT_FALSE(fs::exists(st->dir() / "5823.bak"));
    }
}

// A fresh pool database on the shared test server, with the queries the
// station tests ask of its range and its board rows.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = &testsupport::PgCluster::Shared();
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

    testsupport::PgCluster* cluster_ = nullptr;
    std::string db_;
};

}  // namespace poolstation
