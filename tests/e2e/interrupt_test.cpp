// Ctrl-C (or Ctrl-\, quit) while a board is being programmed must not split
// the board from its record: the run goes on until the node ID has been
// recorded, then ends with the signal's status, and the machine is still
// written back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, DuringProgrammingTakesEffectAfterTheNodeIdIsRecorded) {
    const int signo = GetParam();
    const testsupport::TempDir work("vornak-interrupt-");
    WriteFile(work / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n");
    // Slow write cycles keep the programming going long enough to be interrupted.
    WriteFile(work / "vornak-sim.json",
              R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "93C56", "write_cycle_us": 90000}}]})");

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.path().c_str()) != 0) _exit(127);
        FILE* out = freopen("out.txt", "w", stdout);
        if (!out) _exit(127);
        execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once the listing is out, the writing has begun.
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        started = ReadFile(work / "out.txt").find("Programming the following data") != std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started);
    kill(pid, signo);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + signo);
    std::string out = ReadFile(work / "out.txt");
    EXPECT_NE(out.find("VERIFY EEPROM by Serial Clock SUCCESSED !"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(work / "5823.cfg").substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(ReadFile(work / "5823.bak"), "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n");
    std::string machine = ReadFile(work / "vornak-sim.json");
    EXPECT_NE(machine.find(R"("bytes": "10 58 4F 1D)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGQUIT),
                         [](const auto& info) { return info.param == SIGINT ? "CtrlC" : "Quit"; });

}  // namespace

namespace {

using Json = nlohmann::json;

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
constexpr uint64_t kFirstId = 0x02A0B1C2D3E4;

std::string FourBoards() {
    Json list = Json::array();
    for (int i = 0; i < 4; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x1000 * i);
        list.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}});
    }
    return Json{{"adapters", list}}.dump();
}

uint64_t FirstLineId(const std::string& cfg) {
    unsigned b[6] = {};
    if (std::sscanf(cfg.c_str(), "NODEID = %2X %2X %2X %2X %2X %2X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return 0;
    uint64_t id = 0;
    for (unsigned v : b) id = id << 8 | v;
    return id;
}

struct SignalledRun {
    bool exited = false;
    int status = -1;
};

// vornak-sim /w (with --gang when `gang`) in `dir`; `signo` sent `after` from
// the start, or once the run says it waits for the lock when `when_waiting`.
SignalledRun RunAndSignal(const fs::path& dir, int signo, std::chrono::microseconds after, bool when_waiting,
                          bool gang) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!freopen("out.txt", "w", stdout)) _exit(127);
        setvbuf(stdout, nullptr, _IONBF, 0);
        if (gang)
            execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, "/w", "--gang", static_cast<char*>(nullptr));
        else
            execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, "/w", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (when_waiting) {
        for (int i = 0; i < 2000; ++i) {
            if (ReadFile(dir / "out.txt").find("Waiting for another run") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::this_thread::sleep_for(after);
    if (signo != 0) kill(pid, signo);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus), WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus)};
}

// What a signalled run must leave: the boards programmed one after another,
// each with its node ID in order, exactly those the configuration file has
// moved past; no record; a whole machine file.
std::vector<std::string> Check(const fs::path& dir, int signo, const SignalledRun& r) {
    std::vector<std::string> faults;
    // Before the simulator has started, and once it has written the machine
    // back and lets signals through again on its way out, the signal ends the
    // process as any other; the files must agree all the same.
    if (r.exited && r.status != 0 && r.status != 128 + signo) faults.push_back("status " + std::to_string(r.status));
    Json m;
    try {
        m = Json::parse(ReadFile(dir / "vornak-sim.json"));
    } catch (const std::exception& e) {
        return {std::string("machine file: ") + e.what()};
    }
    if (!m.contains("last_run")) {
        // Interrupted before the program ran: nothing was touched.
        if (ReadFile(dir / "5823.cfg") != kConfig) faults.push_back("5823.cfg advanced, the machine file not written");
        if (r.exited && r.status != 128 + signo) faults.push_back("status " + std::to_string(r.status) + " without a run");
        return faults;
    }
    const uint64_t next = FirstLineId(ReadFile(dir / "5823.cfg"));
    if (next < kFirstId || next > kFirstId + 4) faults.push_back("5823.cfg holds " + ReadFile(dir / "5823.cfg"));
    uint64_t expected = kFirstId;
    for (const auto& a : m["adapters"]) {
        const auto bytes = testsupport::ParseBytes(a["eeprom"]["bytes"].get<std::string>());
        if (bytes == std::vector<uint8_t>(128, 0xFF)) continue;
        uint64_t id = 0;
        for (int i = 14; i < 20; ++i) id = id << 8 | bytes[i];
        if (bytes[0] != 0x10 || bytes[1] != 0x58 || id != expected) faults.push_back("board " + testsupport::Bytes(bytes));
        ++expected;
    }
    if (expected != next)
        faults.push_back("the machine file holds " + std::to_string(expected - kFirstId) + " boards, 5823.cfg moved past " +
                         std::to_string(next - kFirstId));
    if (ReadFile(dir / "5823.lck") != "") faults.push_back("a record is left");
    if (r.exited && r.status == 0 && next != kFirstId + 4) faults.push_back("status 0 before the last board");
    return faults;
}

}  // namespace

// A Ctrl-C, termination, hang-up or quit at any moment of a four-board run
// (between boards, in the waits of the programming, while the run waits for
// the lock): outside the held stretch the simulated run ends at its next
// step and the machine is written back, so the machine file never lags the
// configuration file.  With --gang the stretch held runs from the first take
// to the last board's journal line: the four boards or none.
void SweepSignals(bool gang) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct Point {
        int signo;
        std::chrono::microseconds after;
        bool when_waiting;
    };
    // The instants spread over the time a whole run takes here (a build with
    // the sanitizers is slower), from before the simulator has started to
    // past the run's end.
    int64_t run_us = 0;
    {
        const testsupport::TempDir dir("vornak-signal-sweep-clean-");
        WriteFile(dir / "5823.cfg", kConfig);
        WriteFile(dir / "vornak-sim.json", FourBoards());
        const auto started = std::chrono::steady_clock::now();
        const SignalledRun r = RunAndSignal(dir, 0, std::chrono::microseconds(0), false, gang);
        ASSERT_TRUE(r.exited && r.status == 0);
        run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    }
    // 40 instants a signal, fewer for a pass that looks for other faults (the
    // sanitizers' pass in CI: VORNAK_TEST_SIGNAL_INSTANTS); the last ones
    // fall past the run's end.
    const char* setting = std::getenv("VORNAK_TEST_SIGNAL_INSTANTS");
    const int instants = setting && std::atoi(setting) > 0 ? std::atoi(setting) : 40;
    std::vector<Point> points;
    for (int s : signals) {
        for (int i = 0; i <= instants; ++i)
            points.push_back({s, std::chrono::microseconds(run_us * i * 40 / (32 * instants)), false});
        points.push_back({s, std::chrono::microseconds(0), true});
        points.push_back({s, std::chrono::microseconds(run_us / 2), true});
    }
    std::vector<std::vector<std::string>> faults(points.size());
    std::vector<int> statuses(points.size());
    std::vector<int> boards(points.size());  // how many the run programmed
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < VORNAK_SWEEP_THREADS; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < points.size();) {
                const Point& p = points[i];
                const testsupport::TempDir dir("vornak-signal-sweep-");
                WriteFile(dir / "5823.cfg", kConfig);
                WriteFile(dir / "vornak-sim.json", FourBoards());
                std::optional<testsupport::LockHolder> holder;
                if (p.when_waiting) holder.emplace(dir / "5823.lck");
                const SignalledRun r = RunAndSignal(dir, p.signo, p.after, p.when_waiting, gang);
                holder.reset();
                statuses[i] = r.exited ? r.status : -1;
                boards[i] = static_cast<int>(FirstLineId(ReadFile(dir / "5823.cfg")) - kFirstId);
                faults[i] = Check(dir, p.signo, r);
                if (gang && boards[i] != 0 && boards[i] != 4)
                    faults[i].push_back("a gang stopped with " + std::to_string(boards[i]) + " boards");
                for (auto& f : faults[i])
                    f = std::string(strsignal(p.signo)) + " after " + std::to_string(p.after.count()) + " us" +
                        (p.when_waiting ? " of waiting" : "") + ": " + f;
            }
        });
    for (auto& t : threads) t.join();

    int interrupted = 0, completed = 0, killed = 0;
    int programmed[5] = {};
    std::string first_faults;
    int fault_count = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        interrupted += statuses[i] >= 128;
        completed += statuses[i] == 0;
        killed += statuses[i] == -1;
        if (boards[i] >= 0 && boards[i] <= 4) ++programmed[boards[i]];
        for (const auto& f : faults[i]) {
            if (++fault_count <= 10) first_faults += f + "\n";
        }
    }
    std::cout << points.size() << " signalled runs: " << interrupted << " ended by the signal with status 128 + N, "
              << killed << " ended by it before the simulator started or on its way out, " << completed
              << " finished first; "
              << "boards programmed 0 to 4: " << programmed[0] << ", " << programmed[1] << ", " << programmed[2]
              << ", " << programmed[3] << ", " << programmed[4] << "\n";
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(fault_count, 0) << first_faults;
}

TEST(Interrupt, AnEndingSignalAnywhereInAFourBoardRunLeavesTheMachineFileAbreastOfTheConfigurationFile) {
    SweepSignals(false);
}

TEST(Interrupt, AnEndingSignalAnywhereInAFourBoardGangLeavesTheMachineFileAbreastOfTheConfigurationFile) {
    SweepSignals(true);
}
