// vornak-sim's outside: command line, machine file validation, default
// machine, write-back and trace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/simulator.h"
#include "support/files.h"
#include "support/pci_bios.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using testsupport::Bios;
using testsupport::ReadFile;
using testsupport::WriteFile;

// What the test programs saw and do.
int g_runs = 0;
std::vector<std::string> g_args;

int RecordingProgram(int argc, char** argv) {
    ++g_runs;
    g_args.assign(argv, argv + argc);
    return 7;
}

int EndingProgram(int, char**) {
    ++g_runs;
    plat::PortOut32(0xE07C, 0x0007FF00);
    plat::EndRun(5);
}

int TracedProgram(int, char**) {
    ++g_runs;
    plat::PortOut8(0xE050, 0x8C);
    plat::PortIn16(0xE048);
    plat::PortIn32(0x1234);
    plat::PortOut32(0xE048, 1);
    plat::PortOut16(0xE062, 0x0001);
    Bios(0xB108, 0x0100, 0x3C);
    Bios(0xB109, 0x0100, 0x02);
    Bios(0xB10C, 0x0100, 0x04, 0x0007);
    Bios(0xB10B, 0x0100, 0x3C, 0x0005);
    Bios(0xB109, 0x0AFF, 0x08);  // bus 0x0A, device 31, function 7: nothing there
    plat::DelayMs(20);
    plat::PortIn8(0xE053);
    return 0;
}

// Each test in its own temporary directory.
class SimulatorRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs = 0;
        g_args.clear();
    }

    int Run(std::vector<std::string> args, sim::ProgramEntry program = RecordingProgram) {
        args.insert(args.begin(), "vornak-sim");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = sim::RunSimulator(static_cast<int>(args.size()), argv.data(), program);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return status;
    }

    testsupport::WorkingDir dir_{"vornak-sim-test-"};
    std::string out_, err_;
};

// ---------------------------------------------------------------------------
// Machine files that break the rules.

struct BadMachine {
    const char* name;
    const char* json;
    const char* message;  // after "vornak-sim: m.json: "
};

class BadMachineFile : public SimulatorRun, public ::testing::WithParamInterface<BadMachine> {};

// Complete with "]}" unless the case gives the whole document.
constexpr char kA[] = R"({"adapters": [)";

std::string Doc(const char* json) {
    std::string s = json;
    return s.rfind("!", 0) == 0 ? s.substr(1) : std::string(kA) + s + "]}";
}

TEST_P(BadMachineFile, RefusedInOneLineNothingRunsOrChanges) {
    const std::string text = Doc(GetParam().json);
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json", "/w"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, std::string("vornak-sim: m.json: ") + GetParam().message + "\n");
    EXPECT_EQ(ReadFile("m.json"), text);
    EXPECT_EQ(out_, "");
}

const std::string kBytes127 = [] {
    std::string s = "FF";
    for (int i = 1; i < 127; ++i) s += " FF";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Rules, BadMachineFile,
    ::testing::Values(
        BadMachine{"NotAnObject", "![]", "the machine must be a JSON object"},
        BadMachine{"NoAdapters", "!{}", "missing required key \"adapters\""},
        BadMachine{"AdaptersNotList", "!{\"adapters\": {}}", "adapters: must be a list"},
        BadMachine{"UnknownTopKey", "!{\"adapters\": [], \"adaptors\": []}", "unknown key \"adaptors\""},
        BadMachine{"UnknownEepromKey", R"({"bus": 1, "device": 0, "eeprom": {"stuck_bit": []}})",
                   "adapters[0].eeprom: unknown key \"stuck_bit\""},
        BadMachine{"DuplicateKey", R"({"bus": 1, "device": 0, "bus": 2})", "adapters[0]: key \"bus\" given twice"},
        BadMachine{"DuplicateKeyDeep", R"({"bus": 1, "device": 0}, {"bus": 2, "device": 0, "state": {"cr9346": "0x00", "cr9346": "0x00"}})",
                   "adapters[1].state: key \"cr9346\" given twice"},
        BadMachine{"MissingBus", R"({"device": 0})", "adapters[0]: missing required key \"bus\""},
        BadMachine{"MissingDevice", R"({"bus": 0})", "adapters[0]: missing required key \"device\""},
        BadMachine{"BusTooBig", R"({"bus": 256, "device": 0})", "adapters[0].bus: must be a whole number from 0 to 255"},
        BadMachine{"BusNegative", R"({"bus": -1, "device": 0})", "adapters[0].bus: must be a whole number from 0 to 255"},
        BadMachine{"BusFloat", R"({"bus": 1.0, "device": 0})", "adapters[0].bus: must be a whole number from 0 to 255"},
        BadMachine{"BusString", R"({"bus": "1", "device": 0})", "adapters[0].bus: must be a whole number from 0 to 255"},
        BadMachine{"DeviceTooBig", R"({"bus": 1, "device": 32})", "adapters[0].device: must be a whole number from 0 to 31"},
        BadMachine{"FunctionTooBig", R"({"bus": 1, "device": 0, "function": 8})",
                   "adapters[0].function: must be a whole number from 0 to 7"},
        BadMachine{"IrqTooBig", R"({"bus": 1, "device": 0, "irq": 256})", "adapters[0].irq: must be a whole number from 0 to 255"},
        BadMachine{"PciClockTooBig", R"({"bus": 1, "device": 0, "pci_clock": 8})",
                   "adapters[0].pci_clock: must be a whole number from 0 to 7"},
        BadMachine{"IoBaseUnaligned", R"({"bus": 1, "device": 0, "io_base": "0xE010"})",
                   "adapters[0].io_base: must be a multiple of 0x100"},
        BadMachine{"IoBaseTooBig", R"({"bus": 1, "device": 0, "io_base": "0x10000"})", "adapters[0].io_base: must be at most 0xFFFF"},
        BadMachine{"HexWithoutPrefix", R"({"bus": 1, "device": 0, "io_base": "E000"})",
                   "adapters[0].io_base: must be a string \"0x\" followed by hexadecimal digits"},
        BadMachine{"HexNumber", R"({"bus": 1, "device": 0, "io_base": 57344})",
                   "adapters[0].io_base: must be a string \"0x\" followed by hexadecimal digits"},
        BadMachine{"HexNoDigits", R"({"bus": 1, "device": 0, "revision": "0x"})",
                   "adapters[0].revision: must be a string \"0x\" followed by hexadecimal digits"},
        BadMachine{"HexBadDigit", R"({"bus": 1, "device": 0, "revision": "0x0G"})",
                   "adapters[0].revision: must be a string \"0x\" followed by hexadecimal digits"},
        BadMachine{"RevisionTooBig", R"({"bus": 1, "device": 0, "revision": "0x100"})", "adapters[0].revision: must be at most 0xFF"},
        BadMachine{"ClassTooBig", R"({"bus": 1, "device": 0, "class": "0x1000000"})", "adapters[0].class: must be at most 0xFFFFFF"},
        BadMachine{"HwVersionTooBig", R"({"bus": 1, "device": 0, "hw_version": "0x100000000"})",
                   "adapters[0].hw_version: must be at most 0xFFFFFFFF"},
        BadMachine{"HugeHex", R"({"bus": 1, "device": 0, "hw_version": "0x10000000000000000000"})",
                   "adapters[0].hw_version: must be at most 0xFFFFFFFF"},
        BadMachine{"RcrTooBig", R"({"bus": 1, "device": 0, "rcr": "0x10000"})", "adapters[0].rcr: must be at most 0xFFFF"},
        BadMachine{"TimerNotBool", R"({"bus": 1, "device": 0, "timer_running": "yes"})",
                   "adapters[0].timer_running: must be true or false"},
        BadMachine{"PhyOneValue", R"({"bus": 1, "device": 0, "phy": ["0x1140"]})",
                   "adapters[0].phy: must be a list of two values, PHY registers 0 and 1"},
        BadMachine{"PhyBadValue", R"({"bus": 1, "device": 0, "phy": ["0x1140", "0x10000"]})", "adapters[0].phy[1]: must be at most 0xFFFF"},
        BadMachine{"EepromNotObject", R"({"bus": 1, "device": 0, "eeprom": "93C46"})", "adapters[0].eeprom: must be an object"},
        BadMachine{"UnknownPart", R"({"bus": 1, "device": 0, "eeprom": {"part": "93C66"}})",
                   "adapters[0].eeprom.part: must be \"93C46\", \"93C56\" or \"absent\""},
        BadMachine{"BytesShortFor46", R"({"bus": 1, "device": 0, "eeprom": {"bytes": "FF FF"}})",
                   "adapters[0].eeprom.bytes: has 2 bytes; a 93C46 holds 128"},
        BadMachine{"BytesDoubleBlank", R"({"bus": 1, "device": 0, "eeprom": {"bytes": "FF  FF"}})",
                   "adapters[0].eeprom.bytes: must be 128 two-digit hexadecimal bytes separated by single blanks"},
        BadMachine{"BytesThreeDigits", R"({"bus": 1, "device": 0, "eeprom": {"bytes": "FFF"}})",
                   "adapters[0].eeprom.bytes: must be 128 two-digit hexadecimal bytes separated by single blanks"},
        BadMachine{"BytesTrailingBlank", R"({"bus": 1, "device": 0, "eeprom": {"bytes": "FF "}})",
                   "adapters[0].eeprom.bytes: must be 128 two-digit hexadecimal bytes separated by single blanks"},
        BadMachine{"BytesOfAbsent", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "bytes": ""}})",
                   "adapters[0].eeprom: an absent part has no \"bytes\""},
        BadMachine{"DoLevel", R"({"bus": 1, "device": 0, "eeprom": {"do_level": "medium"}})",
                   "adapters[0].eeprom.do_level: must be \"high\" or \"low\""},
        BadMachine{"NeverReadyString", R"({"bus": 1, "device": 0, "eeprom": {"never_ready": "true"}})",
                   "adapters[0].eeprom.never_ready: must be true or false"},
        BadMachine{"WriteCycleNegative", R"({"bus": 1, "device": 0, "eeprom": {"write_cycle_us": -5}})",
                   "adapters[0].eeprom.write_cycle_us: must be a whole number from 0 to 4294967295"},
        BadMachine{"StuckWordOutOf46", R"({"bus": 1, "device": 0, "eeprom": {"stuck_bits": [{"word": 64, "mask": "0x1", "value": "0x0"}]}})",
                   "adapters[0].eeprom.stuck_bits[0].word: must be a whole number from 0 to 63"},
        BadMachine{"StuckWordOutOf56", R"({"bus": 1, "device": 0, "eeprom": {"part": "93C56", "stuck_bits": [{"word": 128, "mask": "0x1", "value": "0x0"}]}})",
                   "adapters[0].eeprom.stuck_bits[0].word: must be a whole number from 0 to 127"},
        BadMachine{"StuckMissingMask", R"({"bus": 1, "device": 0, "eeprom": {"stuck_bits": [{"word": 1, "value": "0x0"}]}})",
                   "adapters[0].eeprom.stuck_bits[0]: missing required key \"mask\""},
        BadMachine{"StuckUnknownKey", R"({"bus": 1, "device": 0, "eeprom": {"stuck_bits": [{"word": 1, "mask": "0x1", "value": "0x0", "bit": 3}]}})",
                   "adapters[0].eeprom.stuck_bits[0]: unknown key \"bit\""},
        BadMachine{"StuckOnAbsent", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "stuck_bits": [{"word": 0, "mask": "0x1", "value": "0x0"}]}})",
                   "adapters[0].eeprom.stuck_bits[0]: an absent part has no words"},
        BadMachine{"StateUnknownKey", R"({"bus": 1, "device": 0, "state": {"config2": "0x00"}})",
                   "adapters[0].state: unknown key \"config2\""},
        BadMachine{"IdrFiveBytes", R"({"bus": 1, "device": 0, "state": {"idr": "00 00 00 00 00"}})",
                   "adapters[0].state.idr: has 5 bytes; IDR holds 6"},
        BadMachine{"Cr9346TooBig", R"({"bus": 1, "device": 0, "state": {"cr9346": "0x100"}})",
                   "adapters[0].state.cr9346: must be at most 0xFF"},
        BadMachine{"Register7cTooBig", R"({"bus": 1, "device": 0, "state": {"register_7c": "0x100000000"}})",
                   "adapters[0].state.register_7c: must be at most 0xFFFFFFFF"},
        BadMachine{"ReloadsNegative", R"({"bus": 1, "device": 0, "state": {"reloads": -1}})",
                   "adapters[0].state.reloads: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"TwoAdaptersOnePosition", R"({"bus": 1, "device": 0, "io_base": "0xD000"}, {"bus": 1, "device": 0})",
                   "adapters[1]: bus 1, device 0, function 0 is already taken by adapters[0]"},
        BadMachine{"TwoAdaptersOneIoBase", R"({"bus": 1, "device": 0}, {"bus": 2, "device": 0})",
                   "adapters[1].io_base: 0xE000 is already claimed by adapters[0]"},
        BadMachine{"AdapterAndDeviceOnePosition",
                   "!{\"adapters\": [{\"bus\": 1, \"device\": 0, \"function\": 2}], \"other_devices\": [{\"bus\": 1, \"device\": 0, \"function\": 2, \"class\": \"0x060400\"}]}",
                   "other_devices[0]: bus 1, device 0, function 2 is already taken by adapters[0]"},
        BadMachine{"DeviceWithoutClass", "!{\"adapters\": [], \"other_devices\": [{\"bus\": 0, \"device\": 3}]}",
                   "other_devices[0]: missing required key \"class\""},
        BadMachine{"DeviceUnknownKey", "!{\"adapters\": [], \"other_devices\": [{\"bus\": 0, \"device\": 3, \"class\": \"0x020000\", \"irq\": 5}]}",
                   "other_devices[0]: unknown key \"irq\""},
        BadMachine{"DeviceBar0TooBig", "!{\"adapters\": [], \"other_devices\": [{\"bus\": 0, \"device\": 3, \"class\": \"0x020000\", \"bar0\": \"0x100000000\"}]}",
                   "other_devices[0].bar0: must be at most 0xFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorRun, ParseErrorGivesLineAndColumn) {
    const std::string text = "{\n  \"adapters\": [\n    x\n  ]\n}";
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_.rfind("vornak-sim: m.json: parse error at line 3, column 5: ", 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(ReadFile("m.json"), text);
}

TEST_F(SimulatorRun, BytesOfThe93C56MustBe256) {
    std::string bytes128 = kBytes127 + " FF";
    const std::string text = std::string(kA) + R"({"bus": 1, "device": 0, "eeprom": {"part": "93C56", "bytes": ")" + bytes128 + "\"}}]}";
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(err_, "vornak-sim: m.json: adapters[0].eeprom.bytes: has 128 bytes; a 93C56 holds 256\n");
    EXPECT_EQ(g_runs, 0);
}

TEST_F(SimulatorRun, UnreadableMachineFileIsRefused) {
    fs::create_directory("m.json");
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, "vornak-sim: m.json: cannot be read: Is a directory\n");
}

TEST_F(SimulatorRun, LastRunIsIgnoredWhenRead) {
    WriteFile("m.json", R"({"adapters": [], "last_run": {"anything": ["goes", 1], "anything": {"x": 1, "x": 2}}})");
    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(err_, "");
}

// ---------------------------------------------------------------------------
// Command line.

struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> program_args;  // after "vornak"
};

class Arguments : public SimulatorRun, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(Arguments, ReachTheProgramAfterTheSimulatorsOwn) {
    EXPECT_EQ(Run(GetParam().args), 7);
    std::vector<std::string> expected{"vornak"};
    expected.insert(expected.end(), GetParam().program_args.begin(), GetParam().program_args.end());
    EXPECT_EQ(g_args, expected);
    EXPECT_EQ(err_, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(ArgCase{"None", {}, {}}, ArgCase{"Plain", {"/w", "/cb"}, {"/w", "/cb"}},
                      ArgCase{"DashDash", {"--", "/w", "/cb"}, {"/w", "/cb"}},
                      ArgCase{"OptionsThenDashDash", {"--machine", "x.json", "--", "--trace", "t"}, {"--trace", "t"}},
                      ArgCase{"OnlyLeadingOptions", {"/w", "--machine", "x.json"}, {"/w", "--machine", "x.json"}},
                      ArgCase{"SecondDashDashKept", {"--", "--", "/r"}, {"--", "/r"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorRun, HelpGoesToStandardOutputAndNothingRuns) {
    EXPECT_EQ(Run({"--help", "/w"}), 0);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(out_.rfind("Usage: vornak-sim [--machine FILE] [--trace FILE] [--] [ARGUMENT ...]\n", 0), 0u);
    EXPECT_EQ(err_, "");
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

TEST_F(SimulatorRun, BadOptionsAreRefused) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--machin", "m.json"},
                                                 std::vector<std::string>{"--machine"},
                                                 std::vector<std::string>{"--trace"}}) {
        EXPECT_EQ(Run(args), 2) << args[0];
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(err_.rfind("vornak-sim: ", 0), 0u) << err_;
    }
    EXPECT_EQ(g_runs, 0);
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
    EXPECT_FALSE(fs::exists("m.json"));
}

TEST_F(SimulatorRun, TraceFileThatCannotBeCreatedIsRefused) {
    EXPECT_EQ(Run({"--trace", "no/such/dir/t.txt"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, "vornak-sim: no/such/dir/t.txt: cannot be created: No such file or directory\n");
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

// ---------------------------------------------------------------------------
// Default machine and write-back.

TEST_F(SimulatorRun, MissingMachineFileIsCreatedFromTheDefaultMachine) {
    EXPECT_EQ(Run({"/r"}), 7);
    ASSERT_TRUE(fs::exists("vornak-sim.json"));
    Json written = Json::parse(ReadFile("vornak-sim.json"));
    ASSERT_TRUE(written.contains("last_run"));
    written.erase("last_run");
    EXPECT_EQ(written, Json::parse(sim::DefaultMachineJson()));

    const Json& a = written["adapters"][0];
    EXPECT_EQ(written["adapters"].size(), 1u);
    EXPECT_EQ(a["bus"], 1);
    EXPECT_EQ(a["device"], 0);
    EXPECT_EQ(a["function"], 0);
    EXPECT_EQ(a["io_base"], "0xE000");
    EXPECT_EQ(a["irq"], 11);
    EXPECT_EQ(a["hw_version"], "0x00000000");
    EXPECT_EQ(a["pci_clock"], 0);
    EXPECT_EQ(a["timer_running"], true);
    EXPECT_EQ(a["phy"], Json::array({"0x1140", "0x796D"}));
    EXPECT_EQ(a["eeprom"]["part"], "93C46");
    std::string ff = "FF";
    for (int i = 1; i < 128; ++i) ff += " FF";
    EXPECT_EQ(a["eeprom"]["bytes"], ff);
    EXPECT_EQ(a["state"]["vendor_id"], "0x1D4F");
    EXPECT_EQ(a["state"]["device_id"], "0x5823");
    EXPECT_EQ(a["state"]["pci_command"], "0x0007");
    EXPECT_EQ(a["state"]["idr"], "00 00 00 00 00 00");
}

constexpr char kAllKeys[] = R"({
  "adapters": [
    {
      "bus": 2, "device": 5, "function": 1, "class": "0x028000", "revision": "0x10",
      "io_base": "0xD100", "irq": 5, "hw_version": "0x18000000", "rcr": "0x0042",
      "pci_clock": 3, "timer_running": false, "phy": ["0x0001", "0x0002"], "vpd_working": false,
      "eeprom": {"part": "93C56", "bytes": "BYTES256", "write_cycle_us": 1500,
                 "stuck_bits": [{"word": 3, "mask": "0x00F0", "value": "0x0050"}],
                 "never_ready": true, "do_level": "low"},
      "state": {"idr": "02 A0 B1 C2 D3 E4", "cr9346": "0x81", "config0": "0x01", "config1": "0x02",
                "config3": "0x03", "config4": "0x04", "config5": "0x05", "register_7c": "0x0007FF00",
                "pci_command": "0x0103", "vendor_id": "0x1111", "device_id": "0x2222",
                "subsystem_vendor_id": "0x3333", "subsystem_id": "0x4444", "reloads": 9}
    },
    {
      "bus": 0, "device": 31, "function": 0, "class": "0x020000", "revision": "0x00",
      "io_base": "0x0000", "irq": 0, "hw_version": "0x00000000", "rcr": "0x0000",
      "pci_clock": 0, "timer_running": true, "phy": ["0x1140", "0x796D"], "vpd_working": true,
      "eeprom": {"part": "absent", "write_cycle_us": 2000, "stuck_bits": [], "never_ready": false, "do_level": "high"},
      "state": {"idr": "00 00 00 00 00 00", "cr9346": "0x00", "config0": "0x00", "config1": "0x00",
                "config3": "0x00", "config4": "0x00", "config5": "0x00", "register_7c": "0x00000000",
                "pci_command": "0x0007", "vendor_id": "0x1D4F", "device_id": "0x5823",
                "subsystem_vendor_id": "0x0000", "subsystem_id": "0x0000", "reloads": 0}
    }
  ],
  "other_devices": [
    {"bus": 0, "device": 2, "function": 0, "class": "0x060400", "revision": "0x05",
     "vendor_id": "0x10EC", "device_id": "0x8139", "bar0": "0xFEB00000"}
  ]
})";

TEST_F(SimulatorRun, EveryKeyIsReadAndWrittenBackInItsOrder) {
    // Word 3 (bytes 6 and 7) agrees with its stuck bits.
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", i == 6 ? 0x5A : (i * 7) & 0xFF);
        bytes += b;
    }
    std::string text = kAllKeys;
    text.replace(text.find("BYTES256"), 8, bytes);
    WriteFile("m.json", text);

    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_EQ(err_, "");
    const std::string written_text = ReadFile("m.json");
    EXPECT_EQ(written_text.rfind("{\n  \"adapters\": [\n    {\n      \"bus\": 2,\n", 0), 0u);
    EXPECT_EQ(written_text.back(), '\n');
    Json written = Json::parse(written_text);
    EXPECT_EQ(written["last_run"]["port_accesses"], 0);
    written.erase("last_run");
    EXPECT_EQ(written, Json::parse(text));  // ordered: values and order of keys
}

TEST_F(SimulatorRun, RunEndedFromInsideStillWritesBackWithLastRun) {
    WriteFile("m.json", R"({"adapters": [{"bus": 1, "device": 0}]})");
    EXPECT_EQ(Run({"--machine", "m.json"}, EndingProgram), 5);
    Json written = Json::parse(ReadFile("m.json"));
    EXPECT_EQ(written["adapters"][0]["state"]["register_7c"], "0x0007FF00");
    EXPECT_EQ(written["adapters"][0]["rcr"], "0x0000");
    EXPECT_EQ(written["last_run"],
              Json::parse(R"({"elapsed_us": 0, "port_accesses": 1, "config_accesses": 0, "delays_ms": 0,
                              "protocol_errors": []})"));
}

TEST_F(SimulatorRun, WriteBackLeavesNoTemporaryFileAndKeepsThePermissions) {
    WriteFile("m.json", R"({"adapters": []})");
    fs::permissions("m.json", fs::perms(0640));
    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_EQ(fs::status("m.json").permissions() & fs::perms::all, fs::perms(0640));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(".")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(SimulatorRun, WriteBackFailureIsReported) {
    // The file is missing, so the run goes ahead on the default machine, but
    // its directory does not exist: the machine cannot be saved.
    EXPECT_EQ(Run({"--machine", "nodir/m.json"}), 2);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(err_.rfind("vornak-sim: nodir/m.json: cannot create a temporary file in nodir: ", 0), 0u) << err_;
    EXPECT_FALSE(fs::exists("nodir"));
}

// ---------------------------------------------------------------------------
// Trace.

TEST_F(SimulatorRun, TraceHasOneLinePerAccessAtItsStart) {
    EXPECT_EQ(Run({"--trace", "t.txt"}, TracedProgram), 0);
    EXPECT_EQ(ReadFile("t.txt"),
              "0 out8 E050 8C\n"
              "500 in16 E048 0010\n"
              "1000 in32 1234 FFFFFFFF\n"
              "1500 out32 E048 00000001\n"
              "2000 out16 E062 0001\n"
              "2500 cfgr8 01:00.0:3C 0B\n"
              "3500 cfgr16 01:00.0:02 5823\n"
              "4500 cfgw16 01:00.0:04 0007\n"
              "5500 cfgw8 01:00.0:3C 05\n"
              "6500 cfgr16 0A:1F.7:08 FFFF\n"
              "7500 delay - 20\n"
              "20007500 in8 E053 00\n");
    Json written = Json::parse(ReadFile("vornak-sim.json"));
    EXPECT_EQ(written["last_run"],
              Json::parse(R"({"elapsed_us": 20008, "port_accesses": 6, "config_accesses": 5, "delays_ms": 20,
                              "protocol_errors": []})"));
}

TEST_F(SimulatorRun, TraceFileIsEmptiedWhenNothingIsAccessed) {
    WriteFile("t.txt", "old contents\n");
    EXPECT_EQ(Run({"--trace", "t.txt"}), 7);
    EXPECT_EQ(ReadFile("t.txt"), "");
}

}  // namespace
