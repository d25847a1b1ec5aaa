// The vornak-sim executable as a user runs it: whole processes (start,
// machine file, the program, write-back with its flushes to disk, exit) of
// the default /w on a one-adapter machine with a blank 93C46 and with a blank
// 93C56.  For each part: the median, lowest and highest wall time of the
// runs, the hardware time the run stands for (last_run.elapsed_us), and their
// ratio, flagged when below 200 times.
//
//   vornak_sim_bench [--runs N] [--dir FOLDER] [PATH-OF-VORNAK-SIM]
//
// The default PATH is the vornak-sim of the same build.
// FOLDER (default: a new folder in $TMPDIR or /tmp) is where the runs take
// place; its file system decides what the flushes to disk cost.  The exit
// status is 1 when a run failed or a ratio is below 200.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/default_job.h"
#include "bench/sim_run.h"

namespace fs = std::filesystem;

namespace {

constexpr double kMinRatio = 200.0;

// Wall time of one whole run in microseconds; -1 when it did not end with 0.
double TimeOneRun(const std::string& sim, const fs::path& dir) {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = bench::RunSim(sim, dir, {"--machine", "m.json", "/w"});
    const auto ended = std::chrono::steady_clock::now();
    if (!ok) return -1;
    return std::chrono::duration<double, std::micro>(ended - started).count();
}

// One table row per part for the runs in `dir`; false when a run failed or
// a ratio is below the minimum.
bool Measure(const std::string& sim, const fs::path& dir, int runs) {
    std::printf("%d runs each in %s\n", runs, dir.c_str());
    std::printf("%-6s %10s %10s %10s %14s %9s %14s\n", "part", "median_ms", "min_ms", "max_ms", "simulated_ms", "ratio",
                "port_accesses");
    bool ok = true;
    for (const char* part : {"93C46", "93C56"}) {
        const std::string machine = bench::Machine(part);
        std::vector<double> walls;
        double elapsed_us = 0;
        unsigned long long accesses = 0;
        for (int r = 0; r < runs; ++r) {
            bench::Write(dir / "m.json", machine);
            bench::Write(dir / "5823.cfg", bench::kConfig);
            fs::remove(dir / "5823.bak");
            const double wall = TimeOneRun(sim, dir);
            if (wall < 0) {
                std::fprintf(stderr, "%s: the run on the %s machine failed\n", sim.c_str(), part);
                ok = false;
                break;
            }
            walls.push_back(wall);
            const auto last = nlohmann::json::parse(bench::Read(dir / "m.json")).at("last_run");
            elapsed_us = last.at("elapsed_us").get<double>();
            accesses = last.at("port_accesses").get<unsigned long long>();
        }
        if (walls.empty()) continue;
        std::sort(walls.begin(), walls.end());
        const double median = walls[walls.size() / 2];
        const double ratio = elapsed_us / median;
        std::printf("%-6s %10.3f %10.3f %10.3f %14.3f %9.1f %14llu%s\n", part, median / 1000, walls.front() / 1000,
                    walls.back() / 1000, elapsed_us / 1000, ratio, accesses, ratio < kMinRatio ? "  BELOW 200x" : "");
        if (ratio < kMinRatio) ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::vector<fs::path> parents;
    std::string sim = VORNAK_SIM_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            parents.emplace_back(argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: vornak_sim_bench [--runs N] [--dir FOLDER]... [PATH-OF-VORNAK-SIM]\n");
            return 2;
        } else {
            sim = fs::absolute(a).string();
        }
    }
    if (parents.empty()) {
        if (fs::is_directory("/dev/shm")) parents.emplace_back("/dev/shm");
        const char* tmp = std::getenv("TMPDIR");
        parents.emplace_back(tmp && *tmp ? tmp : "/tmp");
    }
    bool ok = true;
    for (const fs::path& parent : parents) {
        const fs::path dir = parent / ("vornak-sim-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        ok = Measure(sim, dir, runs) && ok;
        fs::remove_all(dir);
    }
    return ok ? 0 : 1;
}
