// The simulated power cut itself: where in an access, a PCI BIOS call or a
// delay it falls; what the EEPROM and the chip hold after a cut in an erase
// or write cycle; what of the program's files reaches the disk before a cut
// at its K-th file change; the lock it held; what the simulator writes back
// and says; and a cut that the run never reaches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/run_status.h"
#include "platform/host_services.h"
#include "platform/machine.h"
#include "platform/sim/simulator.h"
#include "support/bytes.h"
#include "support/eeprom_cycles.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/pci_bios.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace {

using testsupport::OtherProcessCanLock;

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

bool g_finished = false;  // the test program ran to its end

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override { g_finished = false; }

    int Run(std::vector<std::string> args, sim::ProgramEntry program) {
        return testsupport::RunSimulatorCaptured(std::move(args), program, out_, err_);
    }
    // m.json with one adapter (`adapter` adds to or replaces its keys) and
    // `cut` as its power_cut.
    static void WriteMachine(const Json& cut, const Json& adapter = Json::object()) {
        Json a = {{"bus", 1}, {"device", 0}};
        a.update(adapter);
        WriteFile("m.json", Json{{"adapters", {a}}, {"power_cut", cut}}.dump());
    }
    static Json Written() { return Json::parse(ReadFile("m.json")); }

    testsupport::WorkingDir dir_{"vornak-powercut-"};
    std::string out_, err_;
};

// ---------------------------------------------------------------------------
// Where a cut at a virtual time falls.

// A PCI BIOS call at 0, a port write at 1 us and a read at 1.5 us, a delay
// of 20 ms from 2 us, a port read at 20002 us; the run ends at 20002.5 us.
int TimedProgram(int, char**) {
    testsupport::Bios(0xB109, 0x0100, 0x02);
    plat::PortOut32(0xE07C, 0x0007FF00);
    plat::PortIn8(0xE053);
    plat::DelayMs(20);
    plat::PortIn8(0xE053);
    g_finished = true;
    return 0;
}

struct TimeCase {
    const char* name;
    uint64_t at_us;
    const char* trace;
    uint64_t delays_ms;  // as counted in last_run
};

constexpr char kBios[] = "0 cfgr16 01:00.0:02 5823\n";
constexpr char kPorts[] = "0 cfgr16 01:00.0:02 5823\n1000 out32 E07C 0007FF00\n1500 in8 E053 00\n";
constexpr char kDelay[] = "0 cfgr16 01:00.0:02 5823\n1000 out32 E07C 0007FF00\n1500 in8 E053 00\n2000 delay - 20\n";

class TimeCut : public PowerCut, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeCut, NothingFromTheInstantOnAndADelayThatSpansItEndsThere) {
    const TimeCase& c = GetParam();
    WriteMachine({{"at_us", c.at_us}});
    EXPECT_EQ(Run({"--machine", "m.json", "--trace", "t.txt"}, TimedProgram), 3);
    EXPECT_FALSE(g_finished);
    EXPECT_EQ(err_, "vornak-sim: power cut at " + std::to_string(c.at_us) + " us\n");
    EXPECT_EQ(ReadFile("t.txt"), c.trace);
    const Json m = Written();
    EXPECT_EQ(m["last_run"]["elapsed_us"], c.at_us);
    EXPECT_EQ(m["last_run"]["delays_ms"], c.delays_ms);
    const std::string trace = c.trace;
    int ports = 0;
    for (const char* op : {" in8 ", " out32 "})
        for (size_t at = trace.find(op); at != std::string::npos; at = trace.find(op, at + 1)) ++ports;
    EXPECT_EQ(m["last_run"]["port_accesses"], ports);
    EXPECT_EQ(m["last_run"]["config_accesses"], c.at_us == 0 ? 0 : 1);
    EXPECT_EQ(m["last_run"]["power_cut"], true);
    EXPECT_FALSE(m.contains("power_cut"));  // the next run has power
    // The chip came back from power-on and loaded its blank EEPROM: what
    // the program wrote to it is gone.
    EXPECT_EQ(m["adapters"][0]["state"]["register_7c"], "0x00000000");
    EXPECT_EQ(m["adapters"][0]["state"]["reloads"], 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Instants, TimeCut,
    ::testing::Values(TimeCase{"BeforeEverything", 0, "", 0},
                      TimeCase{"AtTheStartOfAnAccess", 1, kBios, 0},  // the call at 0 takes 1 us
                      TimeCase{"AtTheStartOfTheDelay", 2, kPorts, 0},
                      TimeCase{"JustAfterTheDelayBegan", 3, kDelay, 0},
                      TimeCase{"InTheMiddleOfTheDelay", 5000, kDelay, 4},
                      TimeCase{"AMicrosecondBeforeTheDelayEnds", 20001, kDelay, 19},
                      TimeCase{"WhereTheDelayEnds", 20002, kDelay, 20}),  // the delay is whole
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PowerCut, ThatTheRunNeverReachesChangesNothing) {
    const Json cuts[] = {{{"at_us", 20003}}, {{"at_us", 18446744073709551615u}}, {{"before_file_change", 1}}};
    for (const Json& cut : cuts) {
        WriteMachine(cut);
        EXPECT_EQ(Run({"--machine", "m.json", "--trace", "t.txt"}, TimedProgram), 0) << cut;
        EXPECT_TRUE(g_finished);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(ReadFile("t.txt"), std::string(kDelay) + "20002000 in8 E053 00\n");
        const Json m = Written();
        EXPECT_EQ(m["power_cut"], cut);
        EXPECT_EQ(m["last_run"]["power_cut"], false);
        EXPECT_EQ(m["last_run"]["delays_ms"], 20);
        EXPECT_EQ(m["adapters"][0]["state"]["register_7c"], "0x0007FF00");
        EXPECT_EQ(m["adapters"][0]["state"]["reloads"], 0);
    }
}

TEST_F(PowerCut, WithNoSaveLeavesTheMachineFileAsItWasAndStillEndsTheRun) {
    WriteMachine({{"at_us", 5000}});
    const std::string before = ReadFile("m.json");
    EXPECT_EQ(Run({"--machine", "m.json", "--no-save", "--trace", "t.txt"}, TimedProgram), 3);
    EXPECT_FALSE(g_finished);
    EXPECT_EQ(err_, "vornak-sim: power cut at 5000 us\n");
    EXPECT_EQ(ReadFile("m.json"), before);
    EXPECT_EQ(ReadFile("t.txt"), kDelay);
}

TEST_F(PowerCut, TakesASignalTheProgramHeldWithIt) {
    const auto program = [](int, char**) -> int {
        plat::HoldInterrupts();
        raise(SIGINT);
        plat::PortIn8(0xE053);  // the cut
        g_finished = true;
        return plat::ReleaseInterrupts() ? 1 : 0;
    };
    WriteMachine({{"at_us", 0}});
    EXPECT_EQ(Run({"--machine", "m.json"}, program), 3);
    EXPECT_FALSE(g_finished);
    EXPECT_EQ(Written()["last_run"]["power_cut"], true);
}

// ---------------------------------------------------------------------------
// A cut in an erase or write cycle of the EEPROM.

// The program writes one word over the serial clock: EWEN, ERASE, WRITE,
// EWDS, each erase and write a self-timed cycle of 2 ms.
uint16_t g_word = 0;
uint16_t g_value = 0;

int WordProgram(int, char**) {
    InitHwState();
    InitResult();
    static AdapterDefine record;
    record = AdapterDefine{};
    record.bus = 1;
    record.ioaddr = 0xE000;
    Adapter = &record;
    WriteEEpromSC(0xE050, g_word, g_value, 6);
    Adapter = nullptr;
    g_finished = true;
    return 0;
}

// A programmed 93C46: the signature, the IDs, the station address
// 02 A0 B1 C2 D3 E4 in bytes 14 to 19, CONFIG1 0x15 in byte 21.
std::vector<uint8_t> Programmed() {
    std::vector<uint8_t> b(128, 0x00);
    const uint8_t head[] = {0x10, 0x58, 0x4F, 0x1D, 0x23, 0x58, 0x4F, 0x1D, 0x27, 0x58, 0x00,
                            0x00, 0x8D, 0x20, 0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0x00, 0x15};
    std::copy(std::begin(head), std::end(head), b.begin());
    return b;
}

enum class When { BeforeTheErase, InTheErase, InTheWrite };

struct CycleCase {
    const char* name;
    uint16_t word;
    uint16_t value;
    When when;
    uint16_t left;    // the word after the cut
    const char* idr;  // the chip's station address when the power is back
    const char* config1;
    const char* subsystem_id;
};

class CycleCut : public PowerCut, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleCut, LeavesTheWordAsThePartHoldsItAndTheChipAsItLoadsThat) {
    const CycleCase& c = GetParam();
    g_word = c.word;
    g_value = c.value;
    // Where the cycles start, from a run with power.
    const Json adapter = {{"eeprom", {{"part", "93C46"}, {"bytes", testsupport::Bytes(Programmed())}}},
                          {"state", {{"reloads", 4}, {"pci_command", "0x0003"}, {"cr9346", "0x00"}}}};
    WriteMachine({{"before_file_change", 1}}, adapter);
    ASSERT_EQ(Run({"--machine", "m.json", "--no-save", "--trace", "t.txt"}, WordProgram), 0);
    const auto cycles = testsupport::EepromCycles(ReadFile("t.txt"), 0xE050, 6);
    ASSERT_EQ(cycles.size(), 2u);
    ASSERT_TRUE(cycles[0].erase);
    ASSERT_FALSE(cycles[1].erase);
    const uint64_t at_us = c.when == When::BeforeTheErase ? cycles[0].start_ns / 1000
                           : c.when == When::InTheErase   ? cycles[0].start_ns / 1000 + 1000
                                                          : cycles[1].start_ns / 1000 + 1000;

    WriteMachine({{"at_us", at_us}}, adapter);
    g_finished = false;
    EXPECT_EQ(Run({"--machine", "m.json"}, WordProgram), 3);
    EXPECT_FALSE(g_finished);
    const Json a = Written()["adapters"][0];
    std::vector<uint8_t> expected = Programmed();
    expected[2 * c.word] = static_cast<uint8_t>(c.left);
    expected[2 * c.word + 1] = static_cast<uint8_t>(c.left >> 8);
    EXPECT_EQ(a["eeprom"]["bytes"], testsupport::Bytes(expected));
    const Json& s = a["state"];
    EXPECT_EQ(s["idr"], c.idr);
    EXPECT_EQ(s["config1"], c.config1);
    EXPECT_EQ(s["subsystem_id"], c.subsystem_id);
    EXPECT_EQ(s["cr9346"], "0x00");
    EXPECT_EQ(s["pci_command"], "0x0007");  // power-on
    EXPECT_EQ(s["reloads"], 5);             // the reload at power-on counts
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleCut,
    ::testing::Values(
        CycleCase{"NodeIdBeforeTheErase", 7, 0x1234, When::BeforeTheErase, 0xA002, "02 A0 B1 C2 D3 E4", "0x15", "0x5827"},
        CycleCase{"NodeIdInTheErase", 7, 0x1234, When::InTheErase, 0xFFFF, "FF FF B1 C2 D3 E4", "0x15", "0x5827"},
        CycleCase{"NodeIdInTheWrite", 7, 0x1234, When::InTheWrite, 0x1234, "34 12 B1 C2 D3 E4", "0x15", "0x5827"},
        // Without its signature the chip keeps its power-on values.
        CycleCase{"SignatureInTheErase", 0, 0x5810, When::InTheErase, 0xFFFF, "00 00 00 00 00 00", "0x00", "0x0000"},
        CycleCase{"SignatureInTheWrite", 0, 0x5811, When::InTheWrite, 0x5811, "00 00 00 00 00 00", "0x00", "0x0000"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// A cut before the program's K-th file change.

// Its changes, in order: 1 the open that creates a.txt; 2 the write of what
// the sync flushes, 3 the sync; b.txt's replacement: 4 its temporary file, 5
// its permission bits, 6 the write, 7 the sync, 8 the rename, 9 the sync of
// the folder; 10 the write of a.txt's last line at its close.
int FileProgram(int, char**) {
    plat::PortOut32(0xE07C, 0x0007FF00);
    plat::ConsoleWrite("before\n");
    const plat::FileHandle a = plat::FileOpen("a.txt", "w");
    plat::FileWrite(a, "hello\n");
    plat::FileSync(a);
    plat::FileWrite(a, "more\n");
    const plat::FileHandle b = plat::FileOpenReplacement("b.txt", "w");
    plat::FileWrite(b, "new\n");
    plat::FileCommitReplacement(b);
    plat::ConsoleWrite("after\n");
    plat::FileClose(a);
    g_finished = true;
    return 0;
}

struct ChangeCase {
    const char* disk;  // the machine file's "disk"
    uint64_t k;
    std::optional<std::string> a;  // nullopt: no such file
    const char* b;
    std::optional<std::string> temporary;  // b.txt's temporary file left, and what it holds
    const char* out;
};

class FileChangeCut : public PowerCut, public ::testing::WithParamInterface<ChangeCase> {};

std::vector<fs::path> Temporaries() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename().string().rfind(".b.txt.vornak-", 0) == 0) found.push_back(e.path());
    return found;
}

// "written": what was handed to the file system, and nothing else.
// "flushed": what the disk holds.  a.txt is created in a folder that is first
// flushed at change 9, so it is gone before that and holds what its flush
// put on disk after it; b.txt's rename is undone until the folder's flush.
TEST_P(FileChangeCut, LeavesWhatTheDiskModelKeepsAndNothingElse) {
    const ChangeCase& c = GetParam();
    WriteFile("b.txt", "old\n");
    WriteMachine({{"before_file_change", c.k}, {"disk", c.disk}});
    const bool reached = c.k <= 10;
    EXPECT_EQ(Run({"--machine", "m.json", "--trace", "t.txt"}, FileProgram), reached ? 3 : 0);
    EXPECT_EQ(g_finished, !reached);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, reached ? "vornak-sim: power cut at 0 us\n" : "");
    if (c.a)
        EXPECT_EQ(ReadFile("a.txt"), *c.a);
    else
        EXPECT_FALSE(fs::exists("a.txt"));
    EXPECT_EQ(ReadFile("b.txt"), c.b);
    const auto temporaries = Temporaries();
    ASSERT_EQ(temporaries.size(), c.temporary ? 1u : 0u);
    if (c.temporary) {
        EXPECT_EQ(ReadFile(temporaries[0]), *c.temporary);
    }
    // The simulator's own files are no file changes of the program's, and
    // are written as after any run.
    EXPECT_EQ(ReadFile("t.txt"), "0 out32 E07C 0007FF00\n");
    const Json m = Written();
    EXPECT_EQ(m["last_run"]["power_cut"], reached);
    EXPECT_EQ(m.contains("power_cut"), !reached);
    EXPECT_EQ(m["adapters"][0]["state"]["register_7c"], reached ? "0x00000000" : "0x0007FF00");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileChangeCut,
    ::testing::Values(ChangeCase{"written", 1, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"written", 2, "", "old\n", std::nullopt, "before\n"},
                      ChangeCase{"written", 3, "hello\r\n", "old\n", std::nullopt, "before\n"},
                      ChangeCase{"written", 4, "hello\r\n", "old\n", std::nullopt, "before\n"},
                      ChangeCase{"written", 5, "hello\r\n", "old\n", "", "before\n"},
                      ChangeCase{"written", 6, "hello\r\n", "old\n", "", "before\n"},
                      ChangeCase{"written", 7, "hello\r\n", "old\n", "new\r\n", "before\n"},
                      ChangeCase{"written", 8, "hello\r\n", "old\n", "new\r\n", "before\n"},
                      ChangeCase{"written", 9, "hello\r\n", "new\r\n", std::nullopt, "before\n"},
                      ChangeCase{"written", 10, "hello\r\n", "new\r\n", std::nullopt, "before\nafter\n"},
                      ChangeCase{"written", 11, "hello\r\nmore\r\n", "new\r\n", std::nullopt, "before\nafter\n"},
                      ChangeCase{"flushed", 1, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 2, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 4, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 5, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 8, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 9, std::nullopt, "old\n", std::nullopt, "before\n"},
                      ChangeCase{"flushed", 10, "hello\r\n", "new\r\n", std::nullopt, "before\nafter\n"},
                      ChangeCase{"flushed", 11, "hello\r\nmore\r\n", "new\r\n", std::nullopt, "before\nafter\n"}),
    [](const auto& info) { return std::string(info.param.disk) + "K" + std::to_string(info.param.k); });

// "mixed" from the machine file, its draws from the seed: cut before the
// folder's only flush (change 9), a.txt's creation, the temporary's and its
// rename over b.txt each stay or are undone on their own, every file as it
// was flushed; and only those states of the folder.
TEST_F(PowerCut, OnAMixedDiskLeavesWhatTheSeedDrawsOfTheFolderChangesNotFlushed) {
    const auto outcome = [this](const Json& cut) {
        for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
        WriteFile("b.txt", "old\n");
        WriteMachine(cut);
        EXPECT_EQ(Run({"--machine", "m.json"}, FileProgram), 3) << cut;
        const auto temporaries = Temporaries();
        return "a=" + (fs::exists("a.txt") ? ReadFile("a.txt") : "-") + " b=" + ReadFile("b.txt") +
               " temporary=" + (temporaries.empty() ? "-" : ReadFile(temporaries[0]));
    };
    // clang-format off
    const std::set<std::string> may_stay = {
        "a=- b=old\n temporary=-",         "a=hello\r\n b=old\n temporary=-",
        "a=- b=old\n temporary=new\r\n", "a=hello\r\n b=old\n temporary=new\r\n",
        "a=- b=new\r\n temporary=-",      "a=hello\r\n b=new\r\n temporary=-"};
    // clang-format on
    std::set<std::string> seen;
    for (int seed = 1; seed <= 60; ++seed) {
        const std::string left = outcome({{"before_file_change", 9}, {"disk", "mixed"}, {"seed", seed}});
        EXPECT_TRUE(may_stay.count(left)) << "seed " << seed << ": " << left;
        seen.insert(left);
    }
    EXPECT_EQ(seen, may_stay);
    EXPECT_EQ(outcome({{"before_file_change", 9}, {"disk", "mixed"}, {"seed", 5}}),
              outcome({{"before_file_change", 9}, {"disk", "mixed"}, {"seed", 5}}));
    // Without a seed, the seed is 1.
    EXPECT_EQ(outcome({{"before_file_change", 9}, {"disk", "mixed"}}),
              outcome({{"before_file_change", 9}, {"disk", "mixed"}, {"seed", 1}}));
}

// A program that leaves its files open: their closing at the end of the run
// is part of the run.  1 the open that creates d.txt, 2 the temporary file of
// e.txt's replacement; at the close, 3 the write of d.txt's line, 4 the
// removal of the temporary file (the replacement was never committed).
int LeavingProgram(int, char**) {
    const plat::FileHandle d = plat::FileOpen("d.txt", "w");
    plat::FileWrite(d, "line\n");
    plat::FileOpenReplacement("e.txt", "w");
    g_finished = true;
    return 0;
}

TEST_F(PowerCut, MayFallOnTheClosingOfTheFilesARunLeftOpen) {
    struct Case {
        const char* disk;
        uint64_t k;
        std::optional<std::string> d;  // nullopt: no such file
        size_t temporaries;
    };
    // Under "flushed" nothing of this reaches the disk: the folder is never
    // flushed.
    for (const Case& c : {Case{"written", 3, "", 1}, Case{"written", 4, "line\r\n", 1},
                          Case{"written", 5, "line\r\n", 0}, Case{"flushed", 3, std::nullopt, 0},
                          Case{"flushed", 4, std::nullopt, 0}, Case{"flushed", 5, "line\r\n", 0}}) {
        SCOPED_TRACE(c.disk);
        for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
        WriteMachine({{"before_file_change", c.k}, {"disk", c.disk}});
        EXPECT_EQ(Run({"--machine", "m.json"}, LeavingProgram), c.k <= 4 ? 3 : 0) << c.k;
        EXPECT_EQ(err_, c.k <= 4 ? "vornak-sim: power cut at 0 us\n" : "") << c.k;
        if (c.d)
            EXPECT_EQ(ReadFile("d.txt"), *c.d) << c.k;
        else
            EXPECT_FALSE(fs::exists("d.txt")) << c.k;
        size_t temporaries = 0;
        for (const auto& e : fs::directory_iterator("."))
            temporaries += e.path().filename().string().rfind(".e.txt.vornak-", 0) == 0;
        EXPECT_EQ(temporaries, c.temporaries) << c.k;
        EXPECT_FALSE(fs::exists("e.txt")) << c.k;
        EXPECT_EQ(Written()["last_run"]["power_cut"], c.k <= 4) << c.k;
    }
}

TEST_F(PowerCut, LeavesNoLockHeld) {
    static bool held_before_the_cut;
    const auto program = [](int, char**) -> int {
        // 1 the lock file's creation, 2 the sync of its folder; 3 the cut.
        const plat::FileHandle lock = plat::FileOpenLock("x.lck");
        held_before_the_cut = plat::FileTryLock(lock) == plat::kLockTaken && !OtherProcessCanLock("x.lck");
        plat::FileOpen("c.txt", "w");
        g_finished = true;
        return 0;
    };
    WriteMachine({{"before_file_change", 3}});
    EXPECT_EQ(Run({"--machine", "m.json"}, program), 3);
    EXPECT_TRUE(held_before_the_cut);
    EXPECT_FALSE(g_finished);
    EXPECT_FALSE(fs::exists("c.txt"));
    EXPECT_TRUE(OtherProcessCanLock("x.lck"));
}

}  // namespace
