// The pool under a line of stations: S processes (8 by default), each with a
// connection of its own as a station has, take a node ID and write the
// board's result for N boards each (100), all on one range, with M ms (50)
// of programming between the two: twenty times as often as a line whose
// boards take a second of hardware time each (0 hammers the range with no
// pause at all).  Per board, the time of the take and the result together
// (not the programming): the median, the 99th percentile and the highest,
// flagged when the 99th percentile is above 5 ms.
//
//   vornak_pool_bench [--stations S] [--boards N] [--board-ms M]
//
// The server is a throwaway cluster of the tests' (support/postgres) in
// $TMPDIR (default /tmp), whose file system decides what a commit's flush
// costs; it flushes every commit (a station refuses a server that does
// not).  The exit status is 1 when
// a station failed or the 99th percentile is above 5 ms.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "station/pool.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/temp_dir.h"

namespace {

constexpr double kLimitMs = 5.0;

// One station's boards, their times in microseconds written to `fd`.
int Station(const std::string& folder, int boards, int board_ms, int fd) {
    if (chdir(folder.c_str()) != 0) return 2;
    InitOptions();
    InitPool();
    if (!OpenPool()) return 1;
    std::array<uint8_t, 128> image{};
    std::vector<double> times;
    for (int b = 0; b < boards; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        NodeId id{};
        if (!PoolTakeId(PoolBoard{"01:00.0", "93C46"}, id)) return 1;
        const auto t1 = std::chrono::steady_clock::now();
        image[14] = id[5];
        std::this_thread::sleep_for(std::chrono::milliseconds(board_ms));
        const auto t2 = std::chrono::steady_clock::now();
        if (PoolSettle(id, true, image.data(), image.size()) != PoolWrite::kWritten) return 1;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t2 + (t1 - t0))
                            .count());
    }
    ClosePool();
    const size_t bytes = times.size() * sizeof(double);
    return write(fd, times.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    int stations = 8, boards = 100, board_ms = 50;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--stations") && i + 1 < argc)
            stations = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--boards") && i + 1 < argc)
            boards = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--board-ms") && i + 1 < argc)
            board_ms = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: vornak_pool_bench [--stations S] [--boards N] [--board-ms M]\n");
            return 2;
        }
    }
    std::unique_ptr<testsupport::PgCluster> cluster;
    try {
        cluster = testsupport::PgCluster::StartDurable();
        testsupport::PgCluster& c = *cluster;
        const std::string db = c.NewPoolDatabase();
        c.Query(db, "INSERT INTO vornak_range VALUES ('bench', '02:a0:b1:00:00:01', '02:a0:b1:ff:ff:ff')");
        const testsupport::TempDir dir("vornak-pool-bench-");
        testsupport::WriteFile(dir / "5823.pool", "CONNECT = " + c.Conninfo(db) + "\nRANGE = bench\n");

        std::vector<std::pair<pid_t, int>> children;
        for (int s = 0; s < stations; ++s) {
            int fds[2];
            if (pipe(fds) != 0) return 2;
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                _exit(Station(dir.path().string(), boards, board_ms, fds[1]));
            }
            close(fds[1]);
            children.emplace_back(pid, fds[0]);
        }
        std::vector<double> times;
        bool failed = false;
        for (auto& [pid, fd] : children) {
            std::vector<double> mine(static_cast<size_t>(boards));
            size_t got = 0;
            for (ssize_t n; got < mine.size() * sizeof(double) &&
                            (n = read(fd, reinterpret_cast<char*>(mine.data()) + got, mine.size() * sizeof(double) - got)) > 0;)
                got += static_cast<size_t>(n);
            close(fd);
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || got != mine.size() * sizeof(double)) failed = true;
            times.insert(times.end(), mine.begin(), mine.begin() + static_cast<long>(got / sizeof(double)));
        }
        const auto rows = c.Query(db, "SELECT count(*), count(*) FILTER (WHERE result = 'PASS') FROM vornak_board");
        if (times.empty()) {
            std::fprintf(stderr, "vornak_pool_bench: no board was done\n");
            return 1;
        }
        std::sort(times.begin(), times.end());
        auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))]; };
        const double p99 = at(0.99) / 1000;
        std::printf("%d stations x %d boards, %d ms each (%s): %zu boards, %s rows, %s PASS\n", stations, boards,
                    board_ms, "every commit flushed", times.size(), rows[0][0].c_str(),
                    rows[0][1].c_str());
        std::printf("take + result per board: median %.2f ms, 99th percentile %.2f ms, highest %.2f ms%s\n",
                    at(0.5) / 1000, p99, times.back() / 1000, p99 > kLimitMs ? "  ABOVE 5 ms" : "");
        return failed || p99 > kLimitMs ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vornak_pool_bench: %s\n", e.what());
        return 2;
    }
}
