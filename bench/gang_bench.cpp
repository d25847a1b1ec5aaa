// A fixture of blank boards programmed by whole vornak-sim runs, once board
// after board and once with --gang: for each part (93C46, 93C56), each way
// to the EEPROM (/w over the serial clock, /hw through the configuration
// window) and each fixture (8 and 64 boards), the hardware time each run
// stands for (last_run.elapsed_us) and how many times shorter the gang's is.
// Virtual time does not depend on the machine the runs take place on: one
// run each is the figure.
//
//   vornak_gang_bench [--boards N]... [PATH-OF-VORNAK-SIM]
//
// The default PATH is the vornak-sim of the same build.  The exit status is
// 1 when a run failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/default_job.h"
#include "bench/sim_run.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// `boards` blank boards of `part`, one a bus, each its own I/O range.
std::string Fixture(int boards, const char* part) {
    Json adapters = Json::array();
    for (int b = 0; b < boards; ++b) {
        char io[16];
        std::snprintf(io, sizeof io, "0x%X", 0x1000 + 0x100 * b);
        adapters.push_back({{"bus", b + 1}, {"device", 0}, {"io_base", io}, {"eeprom", {{"part", part}}}});
    }
    return Json{{"adapters", adapters}}.dump();
}

// The hardware time of one run in `dir` on a fresh fixture, in
// microseconds; -1 when it did not end with status 0.
double VirtualMicroseconds(const std::string& sim, const fs::path& dir, int boards, const char* part,
                           const char* action, bool gang) {
    bench::Write(dir / "m.json", Fixture(boards, part));
    bench::Write(dir / "5823.cfg", bench::kConfig);
    fs::remove(dir / "5823.bak");
    fs::remove(dir / "5823.log");
    std::vector<std::string> args{"--machine", "m.json", action};
    if (gang) args.push_back("--gang");
    if (!bench::RunSim(sim, dir, args, true)) return -1;
    return Json::parse(bench::Read(dir / "m.json")).at("last_run").at("elapsed_us").get<double>();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> fixtures;
    std::string sim = VORNAK_SIM_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--boards" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            fixtures.push_back(std::atoi(argv[++i]));
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: vornak_gang_bench [--boards N]... [PATH-OF-VORNAK-SIM]\n");
            return 2;
        } else {
            sim = fs::absolute(a).string();
        }
    }
    if (fixtures.empty()) fixtures = {8, 64};
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("vornak-gang-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("%-6s %-6s %6s %14s %14s %8s\n", "part", "action", "boards", "one_by_one_ms", "gang_ms", "shorter");
    bool ok = true;
    for (const char* part : {"93C46", "93C56"})
        for (const char* action : {"/w", "/hw"})
            for (int boards : fixtures) {
                const double seq = VirtualMicroseconds(sim, dir, boards, part, action, false);
                const double gang = VirtualMicroseconds(sim, dir, boards, part, action, true);
                if (seq < 0 || gang < 0) {
                    std::fprintf(stderr, "%s: a %s run on %d boards of %s failed\n", sim.c_str(), action, boards, part);
                    ok = false;
                    continue;
                }
                std::printf("%-6s %-6s %6d %14.3f %14.3f %7.1fx\n", part, action, boards, seq / 1000, gang / 1000,
                            seq / gang);
            }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
