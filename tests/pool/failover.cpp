// A line that outgrows one server: a primary and a streaming standby, each a
// cluster of its own.  With only asynchronous standbys the station warns
// once a run; with a synchronous one, the primary stopped at once in the
// middle of the stations' runs and the standby promoted within their 30 s of
// retries, they go on against it and no address is on two boards.
#include <gtest/gtest.h>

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
    while (primary.Query("postgres",
                         "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND "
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
    poolstation::RunningLine line(BothServers(*primary, *standby, db), kStations, 2);
    line.Start();
    // From this thread, which started the servers: the primary stopped at
    // once mid-run, the standby promoted (it waits for no standby of its
    // own), the stations given time to go on against it.
    // Mid-run: at least two stations hold a session (each holds one only
    // while it runs).
    auto sessions = [&] {
        return std::stoi(primary->Query("postgres",
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                        "application_name = 'vornak'",
                                        {db})[0][0]);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((line.Ended() < 2 * kStations || sessions() < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool mid_run = sessions() >= 2;
    primary->Stop("immediate");
    standby->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = ''");
    standby->Query("postgres", "SELECT pg_promote()");
    const int at_failover = line.Ended();
    while (line.Ended() < at_failover + 3 * kStations) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    line.Stop();
    EXPECT_TRUE(mid_run) << "no two stations were in the middle of a run within 60 s";
    // Each station runs once more, against the new primary.
    line.RunEachOnce();
    int failed = 0;
    for (const auto& runs : line.runs)
        for (const auto& r : runs) failed += r.status != 0;
    std::cout << failed << " runs ended with status 1 around the failover\n";
    // However the runs ended, on the new primary: no address began to be
    // programmed on two boards, every board with a valid signature has its
    // row (a take it lost in the failover would be given out again), no row
    // is left IN FLIGHT once each station has run again, and the rows are
    // the range's advances.
    poolstation::CheckPromise(*standby, db, kFirst, line.stations, line.seen);
}

}  // namespace
