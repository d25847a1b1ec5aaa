// The pool's server away for 40 s, longer than a station's 30 s of retries,
// while stations run: stopped at once in the middle of their runs, then
// started again.  A run cut off waits its 30 s and stops with its record
// kept, the runs started while the server is away stop before their first
// board, and once the server is back every station's next run settles what
// its stopped runs left: no address on two boards, every board with a valid
// signature has its row, no row IN FLIGHT, rows equal the advances.
//
// The executable is a ctest test of its own, on a server of its own: most
// of its minute is the wait for the server, with the stations pausing
// between their refused runs.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "pool_station.h"

using testsupport::Rows;

namespace {

constexpr uint64_t kFirst = 0x02A0B1000001;
constexpr auto kOutage = std::chrono::seconds(40);

// How a station's run ended while the server went away and came back.
enum class Ending { kDone, kCutOff, kRefused, kUnexpected };

Ending EndingOf(const testsupport::ProcessResult& r) {
    if (r.status == 0) return Ending::kDone;
    if (r.status != 1) return Ending::kUnexpected;
    // The connection lost in the middle of the run and not restored within
    // the retries: its board, if it had begun one, is on its record.
    if (r.out.find(
            "\n Error: the connection to the pool's database was lost and could not be restored within 30 s.\n") !=
        std::string::npos)
        return Ending::kCutOff;
    // A take whose reply carried the server's warning as it went down
    // programs no board.
    if (r.out.find("\n Error: the pool's server warned as it gave out a node ID (") != std::string::npos)
        return Ending::kCutOff;
    // Started while the server was away, going down or starting up: it
    // stops before its first board.
    if ((r.out.find("\n Error: the pool's database cannot be reached.\n") != std::string::npos ||
         r.out.find("\n Error: the pool's database refused the connection: ") != std::string::npos) &&
        r.out.find("BUS=") == std::string::npos)
        return Ending::kRefused;
    return Ending::kUnexpected;
}

class PoolOutage : public poolstation::PoolTest {
protected:
    // The stations' sessions on the pool's database now.
    int Sessions() {
        return std::stoi(cluster_->Query("postgres",
                                         "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                         "application_name = 'vornak'",
                                         {db_})[0][0]);
    }
};

TEST_F(PoolOutage, TheServerAwayFortySecondsWhileStationsRunGivesNoAddressTwice) {
    constexpr int kStations = 4, kBoards = 12;
    AddRange("line", kFirst, kFirst + 0xFFFFE);
    // An operator starts a station again after a refusal, not a loop: the
    // runs refused while the server is away cost little.
    poolstation::RunningLine line(Conninfo(), kStations, kBoards, std::chrono::milliseconds(250));
    line.Start();
    // From this thread, which started the server: stopped at once while at
    // least two stations are in the middle of a run (each holds a session
    // only then), away for longer than their retries, started again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((line.Finished() < kStations || Sessions() < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool mid_run = Sessions() >= 2;
    cluster_->Stop("immediate");
    std::this_thread::sleep_for(kOutage);
    cluster_->Start();
    // The stations go on against it.
    const int at_start = line.Finished();
    while (line.Finished() < at_start + 2 * kStations &&
           std::chrono::steady_clock::now() < deadline + kOutage + std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    line.Stop();
    ASSERT_TRUE(mid_run) << "no two stations were in the middle of a run within 60 s";
    EXPECT_GE(line.Finished(), at_start + 2 * kStations) << "the stations did not go on once the server was back";

    int cut_off = 0, refused = 0;
    size_t all_runs = 0;
    for (const auto& runs : line.runs) {
        all_runs += runs.size();
        for (const auto& r : runs) {
            switch (EndingOf(r)) {
                case Ending::kDone: break;
                case Ending::kCutOff: ++cut_off; break;
                case Ending::kRefused: ++refused; break;
                case Ending::kUnexpected: ADD_FAILURE() << "status " << r.status << ":\n" << r.out << r.err;
            }
        }
    }
    line.RunEachOnce();
    std::cout << all_runs << " runs: " << cut_off << " cut off by the outage, " << refused
              << " refused while the server was away; " << Next() - kFirst << " node IDs given out\n";
    // The outage fell in the middle of runs, and runs started while it lasted.
    EXPECT_GE(cut_off, 1);
    EXPECT_GE(refused, 1);
    poolstation::CheckPromise(*cluster_, db_, kFirst, line.stations, line.seen);
}

}  // namespace
