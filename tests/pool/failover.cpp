// A line that outgrows one server: a primary and a streaming standby, each a
// cluster of its own.  With only asynchronous standbys the station warns
// once a run; with a synchronous one, the primary stopped at once in the
// middle of the stations' runs and the standby promoted within their 30 s of
// retries, they go on against it and no address is on two boards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "pool_station.h"

using poolstation::IdText;
using poolstation::Station;
using testsupport::PgCluster;
using testsupport::Rows;

namespace {

constexpr uint64_t kFirst = 0x02A0B1000001;
constexpr const char* kWarning =
    "vornak: the pool's server has only asynchronous standbys; a failover could give an address twice\n";

// Waits until the primary's standby streams with `state` ("async", "sync").
void AwaitStandby(PgCluster& primary, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (primary.Query("postgres", "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND "
                                     "sync_state = $1",
                         {state}) != Rows{{"1"}}) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << state << " standby";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string BothServers(const PgCluster& primary, const PgCluster& standby, const std::string& db) {
    return "host=" + primary.SocketDir().string() + "," + standby.SocketDir().string() + " dbname=" + db +
           " user=" + testsupport::kStationRole + " target_session_attrs=read-write";
}

TEST(PoolFailover, OnlyAsynchronousStandbysAreWarnedOfOnceARun) {
    const std::unique_ptr<PgCluster> primary = PgCluster::StartWith("");
    const std::string db = primary->NewPoolDatabase();
    primary->Query(db, "INSERT INTO vornak_range VALUES ('line', $1, $2)", {IdText(kFirst), IdText(kFirst + 100)});
    const Station alone(primary->Conninfo(db), "line", 2);
    // Standard error holds then only the run's line of how its boards came out.
    const std::string kBoards = "vornak: 2 boards: 2 PASS\n";
    auto r = alone.Run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, kBoards);
    const std::unique_ptr<PgCluster> standby = PgCluster::StartStandbyOf(*primary);
    AwaitStandby(*primary, "async");
    const Station s(primary->Conninfo(db), "line", 2);
    r = s.Run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, kWarning + kBoards);
    primary->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
    primary->Query("postgres", "SELECT pg_reload_conf()");
    AwaitStandby(*primary, "sync");
    r = s.Run({"/w", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(PoolFailover, StationsGoOnAgainstThePromotedStandbyAndNoAddressGoesTwice) {
    const std::unique_ptr<PgCluster> primary = PgCluster::StartWith("");
    const std::string db = primary->NewPoolDatabase();
    primary->Query(db, "INSERT INTO vornak_range VALUES ('line', $1, $2)", {IdText(kFirst), IdText(kFirst + 5000)});
    const std::unique_ptr<PgCluster> standby = PgCluster::StartStandbyOf(*primary);
    primary->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
    primary->Query("postgres", "SELECT pg_reload_conf()");
    AwaitStandby(*primary, "sync");
    constexpr int kStations = 4;
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < kStations; ++i)
        stations.push_back(std::make_unique<Station>(BothServers(*primary, *standby, db), "line", 2));
    std::atomic<bool> done{false};
    std::atomic<int> runs_before{0};
    std::vector<std::vector<testsupport::ProcessResult>> runs(kStations);
    std::vector<poolstation::Seen> seen(kStations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&, i] {
            while (!done) {
                runs[i].push_back(stations[i]->Run());
                if (const auto r = stations[i]->Record()) seen[i].recorded.insert(*r);
                ++runs_before;
            }
        });
    // From this thread, which started the servers: the primary stopped at
    // once mid-run, the standby promoted (it waits for no standby of its
    // own), the stations given time to go on against it.
    while (runs_before < 2 * kStations) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    primary->Stop("immediate");
    standby->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = ''");
    standby->Query("postgres", "SELECT pg_promote()");
    const int at_failover = runs_before;
    while (runs_before < at_failover + 3 * kStations) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    for (auto& t : threads) t.join();
    // Each station runs once more, against the new primary.
    for (int i = 0; i < kStations; ++i) {
        runs[i].push_back(stations[i]->Run());
        EXPECT_EQ(runs[i].back().status, 0) << runs[i].back().out;
    }

    int failed = 0;
    for (int i = 0; i < kStations; ++i) {
        for (const auto& r : runs[i]) {
            failed += r.status != 0;
            for (uint64_t id : poolstation::ListedIds(r.out)) seen[i].listed.push_back(id);
        }
    }
    std::cout << failed << " runs ended with status 1 around the failover\n";
    // However the runs ended, on the new primary: no address began to be
    // programmed on two boards, every board with a valid signature has its
    // row (a take it lost in the failover would be given out again), no row
    // is left IN FLIGHT once each station has run again, and the rows are
    // the range's advances.
    poolstation::CheckPromise(*standby, db, kFirst, stations, seen);
}

}  // namespace
