// Ctrl-C (or Ctrl-\, quit) while a board is being programmed must not split
// the board from its record: the run goes on until the node ID has been
// recorded, then ends with the signal's status, and the machine is still
// written back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/csv.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::IdOf;
using testsupport::IdText;
using testsupport::JournalId;
using testsupport::ReadFile;
using testsupport::Signed;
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

// The wall time a whole four-board run (with --gang when `gang`) takes here
// (a build with the sanitizers is slower); 0 when it did not end with 0.
int64_t WholeRunMicroseconds(bool gang) {
    const testsupport::TempDir dir("vornak-signal-sweep-clean-");
    WriteFile(dir / "5823.cfg", kConfig);
    WriteFile(dir / "vornak-sim.json", FourBoards());
    const auto started = std::chrono::steady_clock::now();
    const SignalledRun r = RunAndSignal(dir, 0, std::chrono::microseconds(0), false, gang);
    if (!r.exited || r.status != 0) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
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
        if (r.exited && r.status != 128 + signo)
            faults.push_back("status " + std::to_string(r.status) + " without a run");
        return faults;
    }
    const uint64_t next = FirstLineId(ReadFile(dir / "5823.cfg"));
    if (next < kFirstId || next > kFirstId + 4) faults.push_back("5823.cfg holds " + ReadFile(dir / "5823.cfg"));
    uint64_t expected = kFirstId;
    for (const auto& a : m["adapters"]) {
        const auto bytes = testsupport::ParseBytes(a["eeprom"]["bytes"].get<std::string>());
        if (bytes == std::vector<uint8_t>(128, 0xFF)) continue;
        const uint64_t id = testsupport::IdOf(bytes);
        if (!testsupport::Signed(bytes) || id != expected) faults.push_back("board " + testsupport::Bytes(bytes));
        ++expected;
    }
    if (expected != next)
        faults.push_back("the machine file holds " + std::to_string(expected - kFirstId) +
                         " boards, 5823.cfg moved past " + std::to_string(next - kFirstId));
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
    const int64_t run_us = WholeRunMicroseconds(gang);
    ASSERT_GT(run_us, 0);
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
              << "boards programmed 0 to 4: " << programmed[0] << ", " << programmed[1] << ", " << programmed[2] << ", "
              << programmed[3] << ", " << programmed[4] << "\n";
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(fault_count, 0) << first_faults;
}

TEST(Interrupt, AnEndingSignalAnywhereInAFourBoardRunLeavesTheMachineFileAbreastOfTheConfigurationFile) {
    SweepSignals(false);
}

TEST(Interrupt, AnEndingSignalAnywhereInAFourBoardGangLeavesTheMachineFileAbreastOfTheConfigurationFile) {
    SweepSignals(true);
}

namespace {

// ---------------------------------------------------------------------------
// A gang killed (SIGKILL): nothing is held, the process ends where it is.  The
// simulator does not write its machine back, so the boards keep no trace of
// the killed run; the boards it verified are those whose node ID it printed,
// as the operator sees on a fixture.  A further gang on a fixture of blank
// boards then recovers the record and programs them.

constexpr int kGangBoards = 4;

// 5823.cfg (and 5823.bak) as an advance leaves it: the next node ID `id`,
// the lines ended as the program's text files end them.
std::string Advanced(uint64_t id) { return "NODEID = " + IdText(id) + "\r\nVID = 1D 4F\r\n"; }

// The node IDs printed after a verified board, in order.
std::vector<uint64_t> PrintedIds(const std::string& out) {
    std::vector<uint64_t> ids;
    const std::string mark = " NodeID = ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const uint64_t id = FirstLineId("NODEID = " + out.substr(at + mark.size(), 17));
        if (out.size() >= at + mark.size() + 18 && out[at + mark.size() + 17] == '\n') ids.push_back(id);
    }
    return ids;
}

// The journal's lines: node ID to the results of its lines; what is not a
// whole CSV file with a header goes to `faults`.  A run killed as it created
// the journal leaves it empty: the next run writes the header.
std::map<std::string, std::vector<std::string>> JournalResults(const fs::path& file, std::vector<std::string>& faults) {
    std::map<std::string, std::vector<std::string>> results;
    if (!fs::exists(file)) return results;
    const std::string text = ReadFile(file);
    if (text.empty()) return results;
    const testsupport::CsvFile csv = testsupport::ParseCsv(text);
    if (!csv.parsed || !csv.crlf || !csv.ends_with_line_break || csv.records.empty() || csv.records[0].size() != 9) {
        faults.push_back("5823.log is torn: " + text);
        return results;
    }
    for (size_t i = 1; i < csv.records.size(); ++i) {
        if (csv.records[i].size() != 9) {
            faults.push_back("5823.log line " + std::to_string(i) + " is torn: " + text);
            continue;
        }
        results[csv.records[i][5]].push_back(csv.records[i][6]);
    }
    return results;
}

struct KillOutcome {
    bool killed = false;
    int in_record = 0;  // the lines of the record the kill left
    int verified = 0;   // boards the killed run verified
    int skipped = 0;    // addresses given out that no board carries
    std::vector<std::string> faults;
};

// A four-board gang in `dir` killed `after` from its start, and the gang
// that follows it on four blank boards.
KillOutcome KillGangAndRunOn(const fs::path& dir, std::chrono::microseconds after) {
    KillOutcome o;
    auto fault = [&](const std::string& what) { o.faults.push_back(what); };
    WriteFile(dir / "5823.cfg", kConfig);
    WriteFile(dir / "vornak-sim.json", FourBoards());
    WriteFile(dir / "next.json", FourBoards());
    const SignalledRun r = RunAndSignal(dir, SIGKILL, after, false, true);
    o.killed = !r.exited && r.status == SIGKILL;
    if (!o.killed && !(r.exited && r.status == 0)) fault("the killed run: status " + std::to_string(r.status));
    const std::vector<uint64_t> printed = PrintedIds(ReadFile(dir / "out.txt"));

    // Each file whole: the operator's or one advance of this run; the
    // record's lines whole, each a node ID the run took.
    const std::string cfg = ReadFile(dir / "5823.cfg");
    const uint64_t next = FirstLineId(cfg);
    if (next < kFirstId || next > kFirstId + kGangBoards || (next != kFirstId && cfg != Advanced(next)) ||
        (next == kFirstId && cfg != kConfig))
        fault("5823.cfg is torn: " + cfg);
    if (fs::exists(dir / "5823.bak")) {
        const std::string bak = ReadFile(dir / "5823.bak");
        const uint64_t id = FirstLineId(bak);
        // The copy is put in place before the configuration file moves on.
        if (bak != (id == kFirstId ? std::string(kConfig) : Advanced(id)) || (id + 1 != next && id != next))
            fault("5823.bak is torn or lags: " + bak);
    }
    std::set<uint64_t> recorded;
    if (fs::exists(dir / "5823.lck")) {
        std::istringstream lines(ReadFile(dir / "5823.lck"));
        for (std::string line; std::getline(lines, line);) {
            const uint64_t id = FirstLineId(line + "\n");
            if (id < kFirstId || id >= next || line != "NODEID = " + IdText(id) + "\r")
                fault("a torn record line: " + line);
            recorded.insert(id);
            ++o.in_record;
        }
    }
    // The killed run's machine file: as it was, or the whole run's.
    Json killed_machine;
    try {
        killed_machine = Json::parse(ReadFile(dir / "vornak-sim.json"));
    } catch (const std::exception& e) {
        fault(std::string("the machine file is torn: ") + e.what());
    }
    // The boards the killed run verified: those it printed, and those whose
    // PASS line it wrote before it could print them.
    std::vector<std::string> journal_faults;
    std::set<uint64_t> verified;
    const auto killed_journal = JournalResults(dir / "5823.log", journal_faults);
    for (const auto& f : journal_faults) fault("after the kill: " + f);
    for (uint64_t id = kFirstId; id < next; ++id) {
        const auto line = killed_journal.find(JournalId(id));
        if (line != killed_journal.end() && line->second == std::vector<std::string>{"PASS"}) verified.insert(id);
    }
    for (uint64_t id : printed)
        if (!verified.count(id)) fault("the killed run printed " + IdText(id) + " without its PASS line");
    o.verified = static_cast<int>(verified.size());
    std::vector<uint64_t> on_boards(verified.begin(), verified.end());
    if (killed_machine.contains("last_run")) {
        size_t b = 0;
        for (const auto& a : killed_machine["adapters"]) {
            const auto bytes = testsupport::ParseBytes(a["eeprom"]["bytes"].get<std::string>());
            if (Signed(bytes) && (b >= printed.size() || IdOf(bytes) != printed[b]))
                fault("board " + std::to_string(b + 1) + " of the killed run holds " + testsupport::Bytes(bytes));
            ++b;
        }
    }
    for (size_t b = 0; b < printed.size(); ++b)
        if (printed[b] != kFirstId + b)
            fault("the killed run printed " + IdText(printed[b]) + " for board " + std::to_string(b + 1));

    // The next gang: the record recovered, every board its own node ID.
    const auto r2 = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "next.json", "/w", "--gang"});
    if (r2.status != 0) fault("the next gang: status " + std::to_string(r2.status) + ": " + r2.out + r2.err);
    const std::vector<uint64_t> printed2 = PrintedIds(r2.out);
    const Json machine2 = Json::parse(ReadFile(dir / "next.json"));
    uint64_t first2 = 0;
    size_t b = 0;
    for (const auto& a : machine2["adapters"]) {
        const auto bytes = testsupport::ParseBytes(a["eeprom"]["bytes"].get<std::string>());
        const uint64_t id = IdOf(bytes);
        if (b == 0) first2 = id;
        if (!Signed(bytes) || id != first2 + b || b >= printed2.size() || printed2[b] != id)
            fault("board " + std::to_string(b + 1) + " of the next gang holds " + testsupport::Bytes(bytes));
        on_boards.push_back(id);
        ++b;
    }
    if (std::set<uint64_t>(on_boards.begin(), on_boards.end()).size() != on_boards.size())
        fault("an address on two boards");
    if (first2 < next) fault("the next gang began at " + IdText(first2) + " below " + IdText(next));
    o.skipped = static_cast<int>(first2 - kFirstId) - o.verified;
    if (o.skipped > kGangBoards) fault(std::to_string(o.skipped) + " addresses skipped");
    if (ReadFile(dir / "5823.cfg") != Advanced(first2 + kGangBoards))
        fault("5823.cfg at the end: " + ReadFile(dir / "5823.cfg"));
    if (ReadFile(dir / "5823.lck") != "") fault("a record is left: " + ReadFile(dir / "5823.lck"));

    // Every address given out has one journal line: PASS for a board that
    // holds it, INTERRUPTED for one the killed run was programming.  Only a
    // take killed between its advance and its record line leaves one
    // address without a line.
    journal_faults.clear();
    const auto journal = JournalResults(dir / "5823.log", journal_faults);
    for (const auto& f : journal_faults) fault("at the end: " + f);
    int without_line = 0;
    for (uint64_t id = kFirstId; id < first2 + kGangBoards; ++id) {
        const bool on_a_board = std::find(on_boards.begin(), on_boards.end(), id) != on_boards.end();
        const auto line = journal.find(JournalId(id));
        if (line == journal.end()) {
            if (on_a_board || ++without_line > 1 || recorded.count(id))
                fault("5823.log has no line for " + JournalId(id));
            continue;
        }
        if (line->second != std::vector<std::string>{on_a_board ? "PASS" : "INTERRUPTED"})
            fault("5823.log has " + std::to_string(line->second.size()) + " lines for " + JournalId(id) +
                  ", the first " + line->second[0]);
    }
    return o;
}

}  // namespace

// A gang of four killed anywhere in its run: no address on two boards, no
// file torn, every board the address its take gave it, and at most the
// gang's size of addresses skipped; the record's lines, one a board in
// flight, give each of them its journal line in the next run.
TEST(Kill, AGangKilledAnywhereLeavesWholeFilesAndARecordThatSpendsEveryAddressInFlight) {
    const int64_t run_us = WholeRunMicroseconds(true);
    ASSERT_GT(run_us, 0);
    // 160 instants from the start to past the end of a run's time here
    // (fewer for the sanitizers' pass: VORNAK_TEST_SIGNAL_INSTANTS, times 4).
    const char* setting = std::getenv("VORNAK_TEST_SIGNAL_INSTANTS");
    const int instants = setting && std::atoi(setting) > 0 ? 4 * std::atoi(setting) : 160;
    std::vector<KillOutcome> outcomes(static_cast<size_t>(instants) + 1);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < VORNAK_SWEEP_THREADS; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < outcomes.size();) {
                const testsupport::TempDir dir("vornak-kill-sweep-");
                const auto after = std::chrono::microseconds(run_us * static_cast<int64_t>(i) * 5 / (4 * instants));
                outcomes[i] = KillGangAndRunOn(dir, after);
                for (auto& f : outcomes[i].faults) f = "killed after " + std::to_string(after.count()) + " us: " + f;
            }
        });
    for (auto& t : threads) t.join();

    int killed = 0, several_in_record = 0, most_skipped = 0;
    std::map<int, int> by_verified;
    std::vector<std::string> faults;
    for (const KillOutcome& o : outcomes) {
        killed += o.killed;
        several_in_record += o.in_record > 1;
        most_skipped = std::max(most_skipped, o.skipped);
        ++by_verified[o.verified];
        faults.insert(faults.end(), o.faults.begin(), o.faults.end());
    }
    std::cout << outcomes.size() << " kills: " << killed << " ended the run, " << several_in_record
              << " left a record of several boards, at most " << most_skipped << " addresses skipped; boards verified";
    for (const auto& [n, runs] : by_verified) std::cout << " " << n << ": " << runs << " runs";
    std::cout << "\n";
    EXPECT_GT(killed, 0);
    EXPECT_GT(several_in_record, 0);
    std::string first;
    for (size_t i = 0; i < faults.size() && i < 10; ++i) first += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n" << first;
}
