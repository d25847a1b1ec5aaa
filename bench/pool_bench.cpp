// The pool under a line of stations, against pgbench running the same
// statements.  S stations (8 by default), each a process with a connection
// of its own as a station has, take a node ID and write the board's result
// for N boards each (100), all on one range, with M ms (50) of programming
// between the two: twenty times as often as a line whose boards take a
// second of hardware time each (0 hammers the range with no pause at all).
// Then pgbench, with as many clients, runs a script of the two calls the
// program makes (vornak_take, vornak_result, as the station role, with the
// same pause between them) on a range of its own on the same server.  The
// two take turns, R rounds (2) of each, so that neither has the server to
// itself at a better moment.
//
// Per board, both are timed alike: from the take's start to the result's
// end, less the pause (pgbench times its script whole, sleep included; the
// program's board is timed the same way, so that each carries one sleep's
// overshoot).  Printed: the median, the 99th percentile and the highest of
// each, and the program's median over pgbench's; flagged when the program's
// 99th percentile is above 5 ms or its median above 1.2 times pgbench's.
//
//   vornak_pool_bench [--stations S] [--boards N] [--board-ms M] [--rounds R]
//
// The server is a throwaway cluster of the tests' (support/postgres) in
// $TMPDIR (default /tmp), whose file system decides what a commit's flush
// costs; it flushes every commit and writes whole pages (fsync and
// full_page_writes on; a station refuses a server that does not), and has
// no standby.  The exit status is 1 when a station or pgbench failed or a
// flag above is raised.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "station/pool.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLimitMs = 5.0;
constexpr double kLimitRatio = 1.2;

struct Setup {
    int stations = 8;
    int boards = 100;
    int board_ms = 50;
    int rounds = 2;
};

// One station's boards in the current folder, their times in microseconds
// written to `fd`.
int Station(const Setup& s, int fd) {
    InitOptions();
    InitPool();
    if (!OpenPool()) return 1;
    std::array<uint8_t, 128> image{};
    std::vector<double> times;
    for (int b = 0; b < s.boards; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        NodeId id{};
        if (!PoolTakeId(PoolBoard{"01:00.0", "93C46"}, id)) return 1;
        image[14] = id[5];
        std::this_thread::sleep_for(std::chrono::milliseconds(s.board_ms));
        if (PoolSettle(id, true, image.data(), image.size()) != PoolWrite::kWritten) return 1;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() -
                        1000.0 * s.board_ms);
    }
    ClosePool();
    const size_t bytes = times.size() * sizeof(double);
    return write(fd, times.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 2;
}

// The program's stations, each in a folder of its own (its key file is
// its own) under `dir`, on `conninfo`'s range bench; the boards' times,
// appended to `times`.  false when a station failed.
bool RunStations(const Setup& s, const fs::path& dir, const std::string& conninfo, std::vector<double>& times) {
    std::vector<std::pair<pid_t, int>> children;
    for (int k = 0; k < s.stations; ++k) {
        const fs::path folder = dir / ("station-" + std::to_string(k));
        fs::create_directories(folder);
        testsupport::WriteFile(folder / "5823.pool", "CONNECT = " + conninfo + "\nRANGE = bench\n");
        int fds[2];
        if (pipe(fds) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            _exit(chdir(folder.c_str()) == 0 ? Station(s, fds[1]) : 2);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    bool ok = true;
    for (auto& [pid, fd] : children) {
        std::vector<double> mine(static_cast<size_t>(s.boards));
        const size_t want = mine.size() * sizeof(double);
        size_t got = 0;
        for (ssize_t n; got < want && (n = read(fd, reinterpret_cast<char*>(mine.data()) + got, want - got)) > 0;)
            got += static_cast<size_t>(n);
        close(fd);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || got != want) ok = false;
        times.insert(times.end(), mine.begin(), mine.begin() + static_cast<long>(got / sizeof(double)));
    }
    return ok;
}

// The calls a station makes for a board, as pgbench runs them: the
// extended protocol with text parameters, one statement a transaction, as
// the program sends them.
std::string PgbenchScript(const Setup& s) {
    std::string script = "SELECT vornak_take('bench', 'pgbench', :key, '01:00.0', '93C46')::text AS id \\gset\n";
    if (s.board_ms > 0) script += "\\sleep " + std::to_string(s.board_ms) + " ms\n";
    script += "SELECT result, image FROM vornak_result(:id::macaddr, 'pgbench', :key, 'PASS', :digest, 'pgbench')\n";
    return script;
}

// pgbench's clients on `db`'s range bench, as the station role; the boards'
// times (each transaction's, less the pause) appended to `times`.  false,
// with pgbench's output on standard error, when it failed.
bool RunPgbench(const Setup& s, const testsupport::PgCluster& c, const std::string& db, const fs::path& dir,
                std::vector<double>& times) {
    const fs::path script = dir / "board.sql";
    testsupport::WriteFile(script, PgbenchScript(s));
    const fs::path logs = dir / "pgbench-log";
    fs::remove_all(logs);
    fs::create_directories(logs);
    const std::string clients = std::to_string(s.stations);
    // clang-format off
    const auto r = testsupport::RunProcess(
        dir, (testsupport::PostgresBinDir() / "pgbench").string(),
        {"-n", "-h", c.SocketDir().string(), "-U", testsupport::kStationRole, "-d", db, "-M", "extended", "-c",
         clients, "-j", clients, "-t", std::to_string(s.boards), "-f", script.string(), "-D",
         "key=00112233445566778899aabbccddeeff", "-D", "digest=" + std::string(64, '0'), "-l",
         "--log-prefix=" + (logs / "board").string()});
    // clang-format on
    if (r.status != 0) {
        std::fprintf(stderr, "vornak_pool_bench: pgbench failed:\n%s%s", r.out.c_str(), r.err.c_str());
        return false;
    }
    // Each line: client, transaction, its time in microseconds, script, ...
    size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            long client = 0, transaction = 0;
            double us = 0;
            if (words >> client >> transaction >> us) {
                times.push_back(us - 1000.0 * s.board_ms);
                ++lines;
            }
        }
    }
    if (lines != static_cast<size_t>(s.stations) * static_cast<size_t>(s.boards)) {
        std::fprintf(stderr, "vornak_pool_bench: pgbench logged %zu boards\n", lines);
        return false;
    }
    return true;
}

struct Spread {
    double p50 = 0, p99 = 0, highest = 0;  // ms
};

Spread SpreadOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))] / 1000; };
    return {at(0.5), at(0.99), times.back() / 1000};
}

bool ParseArgs(int argc, char** argv, Setup& s) {
    for (int i = 1; i < argc; ++i) {
        int* value = !std::strcmp(argv[i], "--stations")   ? &s.stations
                     : !std::strcmp(argv[i], "--boards")   ? &s.boards
                     : !std::strcmp(argv[i], "--board-ms") ? &s.board_ms
                     : !std::strcmp(argv[i], "--rounds")   ? &s.rounds
                                                           : nullptr;
        if (!value || i + 1 >= argc) return false;
        *value = std::atoi(argv[++i]);
    }
    return s.stations > 0 && s.boards > 0 && s.board_ms >= 0 && s.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Setup s;
    if (!ParseArgs(argc, argv, s)) {
        std::fprintf(stderr, "usage: vornak_pool_bench [--stations S] [--boards N] [--board-ms M] [--rounds R]\n");
        return 2;
    }
    std::unique_ptr<testsupport::PgCluster> cluster;
    try {
        cluster = testsupport::PgCluster::StartDurable();
        testsupport::PgCluster& c = *cluster;
        const auto settings =
            c.Query("postgres",
                    "SELECT current_setting('fsync'), current_setting('full_page_writes'), "
                    "current_setting('synchronous_commit'), (SELECT count(*) FROM pg_stat_replication)");
        const std::string program_db = c.NewPoolDatabase(), pgbench_db = c.NewPoolDatabase();
        for (const std::string& db : {program_db, pgbench_db})
            c.Query(db, "INSERT INTO vornak_range VALUES ('bench', '02:a0:b1:00:00:01', '02:a0:b1:ff:ff:ff')");
        const testsupport::TempDir dir("vornak-pool-bench-");

        std::vector<double> program, pgbench;
        bool failed = false;
        for (int round = 0; round < s.rounds && !failed; ++round) {
            failed =
                !RunStations(s, dir.path() / ("program-" + std::to_string(round)), c.Conninfo(program_db), program);
            fs::create_directories(dir.path() / "pgbench");
            failed = !RunPgbench(s, c, pgbench_db, dir.path() / "pgbench", pgbench) || failed;
        }
        if (program.empty() || pgbench.empty()) {
            std::fprintf(stderr, "vornak_pool_bench: no board was done\n");
            return 1;
        }
        const auto rows =
            c.Query(program_db, "SELECT count(*), count(*) FILTER (WHERE result = 'PASS') FROM vornak_board");
        const Spread mine = SpreadOf(program), theirs = SpreadOf(pgbench);
        const double ratio = mine.p50 / theirs.p50;
        std::printf(
            "%d stations x %d boards x %d rounds, %d ms each; fsync %s, full_page_writes %s, "
            "synchronous_commit %s, %s standbys: %zu boards, %s rows, %s PASS\n",
            s.stations, s.boards, s.rounds, s.board_ms, settings[0][0].c_str(), settings[0][1].c_str(),
            settings[0][2].c_str(), settings[0][3].c_str(), program.size(), rows[0][0].c_str(), rows[0][1].c_str());
        std::printf("take + result per board   median    p99      highest\n");
        std::printf("  vornak                  %6.2f ms %6.2f ms %6.2f ms%s\n", mine.p50, mine.p99, mine.highest,
                    mine.p99 > kLimitMs ? "  p99 ABOVE 5 ms" : "");
        std::printf("  pgbench, same calls     %6.2f ms %6.2f ms %6.2f ms\n", theirs.p50, theirs.p99, theirs.highest);
        std::printf("  median vornak / pgbench %.2f%s\n", ratio, ratio > kLimitRatio ? "  ABOVE 1.2" : "");
        return failed || mine.p99 > kLimitMs || ratio > kLimitRatio ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vornak_pool_bench: %s\n", e.what());
        return 2;
    }
}
