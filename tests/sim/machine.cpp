// vornak-sim's outside: command line, machine file validation, default
// machine, write-back and trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/host_services.h"
#include "platform/machine.h"
#include "platform/run_end.h"
#include "platform/sim/simulator.h"
#include "support/files.h"
#include "support/file_limit.h"
#include "support/program_run.h"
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
// Filled by RecordingProgram alone, so it stays empty in tests that run another program. The first
// element is the program's own name, argv[0].
std::vector<std::string> g_args;

// Stands in for the real program when a test only asks whether it ran and with which words. Its
// status 7 differs from 0 (help and version) and 2 (refusal), so a Run that gives 7 shows both
// that the program was reached and that its status was passed on.
int RecordingProgram(int argc, char** argv) {
    ++g_runs;
    // The words are copied into strings, so a test can still compare them after Run has returned.
    g_args.assign(argv, argv + argc);
    return 7;
}

// Ends through EndRun and not by returning. Its status 5 differs from RecordingProgram's 7, so a
// test can tell that the status came by this path.
int EndingProgram(int, char**) {
    ++g_runs;
    // Port 0xE07C is offset 0x7C of an adapter at the default io_base 0xE000. The value comes back
    // in the machine file as state.register_7c "0x0007FF00", which is how the tests see that a
    // write-back took place.
    plat::PortOut32(0xE07C, 0x0007FF00);
    plat::EndRun(5);
}

// Makes six port accesses, five configuration accesses and one delay.
// TraceHasOneLinePerAccessAtItsStart expects exactly these in this order, with times that add up
// from one to the next, so a change here moves the later lines of that trace and the last_run
// counts.
int TracedProgram(int, char**) {
    ++g_runs;
    plat::PortOut8(0xE050, 0x8C);
    plat::PortIn16(0xE048);
    // No adapter claims this port, so the read gives all ones, FFFFFFFF in the trace. It still
    // counts as a port access.
    plat::PortIn32(0x1234);
    plat::PortOut32(0xE048, 1);
    plat::PortOut16(0xE062, 0x0001);
    // The functions follow the PCI BIOS: 0xB108 reads a byte, 0xB109 a word, 0xB10B writes a byte
    // and 0xB10C a word. The second argument holds the bus in its high byte and device * 8 +
    // function in its low byte, so 0x0100 is bus 1, device 0, function 0. Register 0x3C gives
    // 0x0B, the default irq 11.
    Bios(0xB108, 0x0100, 0x3C);
    Bios(0xB109, 0x0100, 0x02);
    Bios(0xB10C, 0x0100, 0x04, 0x0007);
    Bios(0xB10B, 0x0100, 0x3C, 0x0005);
    Bios(0xB109, 0x0AFF, 0x08);  // bus 0x0A, device 31, function 7: nothing there
    // Moves the simulated clock by 20 ms, which the trace shows as a step of 20,000,000 ns, from
    // 7500 to 20007500.
    plat::DelayMs(20);
    plat::PortIn8(0xE053);
    return 0;
}

// Reads the clock between accesses and a delay, and keeps what it read.
std::vector<uint64_t> g_clock;
int ClockReadingProgram(int, char**) {
    g_clock.push_back(plat::MonotonicNs());
    plat::PortOut8(0xE050, 0x8C);
    g_clock.push_back(plat::MonotonicNs());
    g_clock.push_back(plat::MonotonicNs());
    Bios(0xB108, 0x0100, 0x3C);
    g_clock.push_back(plat::MonotonicNs());
    plat::DelayMs(20);
    g_clock.push_back(plat::MonotonicNs());
    plat::PortIn8(0xE053);
    return 0;
}

// Each test in its own temporary directory.
class SimulatorRun : public ::testing::Test {
protected:
    // The counters are globals and outlive a fixture, so without this reset a test would start
    // with what an earlier test in the same process left.
    void SetUp() override {
        g_runs = 0;
        g_args.clear();
    }

    // Runs the whole simulator on these arguments and returns its exit status. The texts in out_
    // and err_ are those of the latest run alone, which tests with several runs rely on when they
    // compare err_ exactly. g_runs is not reset here and adds up over the runs of one test.
    int Run(std::vector<std::string> args, sim::ProgramEntry program = RecordingProgram) {
        return testsupport::RunSimulatorCaptured(std::move(args), program, out_, err_);
    }

    // Being a member, it is built before SetUp runs, so files that a derived SetUp or a test body
    // creates under relative names land in the temporary directory.
    testsupport::WorkingDir dir_{"vornak-sim-test-"};
    std::string out_, err_;
};

// ---------------------------------------------------------------------------
// Machine files that break the rules.

struct BadMachine {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Either the inside of the "adapters" list or, after a leading "!", the whole document. Doc
    // makes the file's text from it.
    const char* json;
    const char* message;  // after "vornak-sim: m.json: "
};

// Each case is one broken rule, run through the same checks, so a new rule needs only a new entry
// in the list below.
class BadMachineFile : public SimulatorRun, public ::testing::WithParamInterface<BadMachine> {};

// Complete with "]}" unless the case gives the whole document.
constexpr char kA[] = R"({"adapters": [)";

// Wraps the short form, so that {"bus": 0} becomes {"adapters": [{"bus": 0}]}. A "!" at position 0
// is cut off and the rest taken as it stands, so "![]" gives the document []. A "!" further on has
// no effect.
std::string Doc(const char* json) {
    std::string s = json;
    return s.rfind("!", 0) == 0 ? s.substr(1) : std::string(kA) + s + "]}";
}

// A refusal is status 2, one line on standard error that names the file and the place, and nothing
// on standard output. The file is compared byte for byte, because a write-back would fill in
// defaults and add last_run even where the input was nearly right.
TEST_P(BadMachineFile, RefusedInOneLineNothingRunsOrChanges) {
    const std::string text = Doc(GetParam().json);
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json", "/w"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, std::string("vornak-sim: m.json: ") + GetParam().message + "\n");
    EXPECT_EQ(ReadFile("m.json"), text);
    EXPECT_EQ(out_, "");
}

// The first byte stands without a blank before it and the other 126 bring their own, so the list
// has no leading or trailing blank, which the byte format forbids. At 127 bytes it is one short of
// a 93C46's 128.
const std::string kBytes127 = [] {
    std::string s = "FF";
    for (int i = 1; i < 127; ++i) s += " FF";
    return s;
}();

// clang-format off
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
        // Keys that mean nothing for the kind of part.
        BadMachine{"BytesOfAbsent", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "bytes": ""}})",
                   "adapters[0].eeprom: key \"bytes\" means nothing for an absent part"},
        BadMachine{"WriteCycleOfAbsent", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "write_cycle_us": 2000}})",
                   "adapters[0].eeprom: key \"write_cycle_us\" means nothing for an absent part"},
        BadMachine{"StuckOnAbsent", R"({"bus": 1, "device": 0, "eeprom": {"stuck_bits": [], "part": "absent"}})",
                   "adapters[0].eeprom: key \"stuck_bits\" means nothing for an absent part"},
        BadMachine{"NeverReadyOfAbsent", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "never_ready": false}})",
                   "adapters[0].eeprom: key \"never_ready\" means nothing for an absent part"},
        BadMachine{"DoLevelOfDefault46", R"({"bus": 1, "device": 0, "eeprom": {"do_level": "high"}})",
                   "adapters[0].eeprom: key \"do_level\" means nothing for a part that is not absent"},
        BadMachine{"DoLevelOf56", R"({"bus": 1, "device": 0, "eeprom": {"part": "93C56", "do_level": "low"}})",
                   "adapters[0].eeprom: key \"do_level\" means nothing for a part that is not absent"},
        BadMachine{"DoLevel", R"({"bus": 1, "device": 0, "eeprom": {"part": "absent", "do_level": "medium"}})",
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
        // The power cut.
        BadMachine{"PowerCutNotObject", "!{\"adapters\": [], \"power_cut\": 5}", "power_cut: must be an object"},
        BadMachine{"PowerCutEmpty", "!{\"adapters\": [], \"power_cut\": {}}",
                   "power_cut: must hold exactly one of \"at_us\" and \"before_file_change\""},
        BadMachine{"PowerCutBoth", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 5, \"before_file_change\": 1}}",
                   "power_cut: must hold exactly one of \"at_us\" and \"before_file_change\""},
        BadMachine{"PowerCutUnknownKey", "!{\"adapters\": [], \"power_cut\": {\"at_ms\": 5}}",
                   "power_cut: unknown key \"at_ms\""},
        BadMachine{"PowerCutNegativeTime", "!{\"adapters\": [], \"power_cut\": {\"at_us\": -1}}",
                   "power_cut.at_us: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"PowerCutFractionalTime", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 1.5}}",
                   "power_cut.at_us: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"PowerCutChangeZero", "!{\"adapters\": [], \"power_cut\": {\"before_file_change\": 0}}",
                   "power_cut.before_file_change: must be a whole number from 1 to 18446744073709551615"},
        BadMachine{"PowerCutUnknownDisk", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 5, \"disk\": \"synced\"}}",
                   "power_cut.disk: must be \"flushed\", \"written\" or \"mixed\""},
        BadMachine{"PowerCutNegativeSeed", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 5, \"disk\": \"mixed\", \"seed\": -3}}",
                   "power_cut.seed: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"PowerCutFractionalSeed", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 5, \"seed\": 0.5}}",
                   "power_cut.seed: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"PowerCutSeedText", "!{\"adapters\": [], \"power_cut\": {\"at_us\": 5, \"disk\": \"mixed\", \"seed\": \"7\"}}",
                   "power_cut.seed: must be a whole number from 0 to 18446744073709551615"},
        BadMachine{"PowerCutSeedAlone", "!{\"adapters\": [], \"power_cut\": {\"seed\": 7}}",
                   "power_cut: must hold exactly one of \"at_us\" and \"before_file_change\""},
        BadMachine{"SeedOutsideThePowerCut", "!{\"adapters\": [], \"seed\": 7}", "unknown key \"seed\""},
        BadMachine{"PowerCutDiskAlone", "!{\"adapters\": [], \"power_cut\": {\"disk\": \"written\"}}",
                   "power_cut: must hold exactly one of \"at_us\" and \"before_file_change\""},
        // Numbers the library cannot hold are parse errors with their place,
        // even in last_run, which is otherwise not read.
        BadMachine{"NumberOverflowInLastRun", "!{\"adapters\": [], \"last_run\": {\"x\": 1e400}}",
                   "parse error at line 1, column 40: number overflow parsing '1e400'"},
        BadMachine{"NumberOverflowAsBus", "!{\"adapters\": [{\"bus\": -1e400, \"device\": 0}]}",
                   "parse error at line 1, column 28: number overflow parsing '-1e400'"},
        // Keys and strings from the file appear with their control characters
        // escaped, so that the error stays on one line.
        BadMachine{"KeyWithLineBreak", "!{\"adapters\": [], \"a\\nb\": 1}", "unknown key \"a\\nb\""},
        BadMachine{"KeyWithEscapeAndQuote", "!{\"adapters\": [], \"\\u001b[2J\\\"\": 1}", "unknown key \"\\u001B[2J\\\"\""},
        BadMachine{"DuplicateUnderOddKey", "!{\"adapters\": [], \"x\\ty\": {\"k\": 1, \"k\": 2}}",
                   "x\\ty: key \"k\" given twice"},
        BadMachine{"DuplicateOddKey", "!{\"adapters\": [], \"a\\r\": 1, \"a\\r\": 2}", "key \"a\\r\" given twice"},
        BadMachine{"DeviceBar0TooBig", "!{\"adapters\": [], \"other_devices\": [{\"bus\": 0, \"device\": 3, \"class\": \"0x020000\", \"bar0\": \"0x100000000\"}]}",
                   "other_devices[0].bar0: must be at most 0xFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(SimulatorRun, ParseErrorGivesLineAndColumn) {
    const std::string text = "{\n  \"adapters\": [\n    x\n  ]\n}";
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_.rfind("vornak-sim: m.json: parse error at line 3, column 5: ", 0), 0u) << err_;
    // The file holds several line breaks, and quoting any of them would split the message. One
    // line break in all means that the error is a single line.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(ReadFile("m.json"), text);
}

TEST_F(SimulatorRun, BytesOfThe93C56MustBe256) {
    std::string bytes128 = kBytes127 + " FF";
    const std::string text =
        std::string(kA) + R"({"bus": 1, "device": 0, "eeprom": {"part": "93C56", "bytes": ")" + bytes128 + "\"}}]}";
    WriteFile("m.json", text);
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(err_, "vornak-sim: m.json: adapters[0].eeprom.bytes: has 128 bytes; a 93C56 holds 256\n");
    EXPECT_EQ(g_runs, 0);
}

// A directory under the machine file's name does exist, so the refusal must come from the kind of
// file and not from its absence.
TEST_F(SimulatorRun, UnreadableMachineFileIsRefused) {
    fs::create_directory("m.json");
    EXPECT_EQ(Run({"--machine", "m.json"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, "vornak-sim: m.json: is not a regular file\n");
}

// The keys "anything" and "x" are each given twice, which is refused elsewhere in the document but
// passes inside last_run. The section must still be well-formed JSON within the number and nesting
// limits, as other tests here show.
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
    // The words as typed after vornak-sim, the simulator's own options included.
    std::vector<std::string> args;
    std::vector<std::string> program_args;  // after "vornak"
};

class Arguments : public SimulatorRun, public ::testing::WithParamInterface<ArgCase> {};

// Checks the split of the command line: the simulator takes its leading options and hands on the
// rest unchanged and in order. Status 7 shows that the program ran.
TEST_P(Arguments, ReachTheProgramAfterTheSimulatorsOwn) {
    EXPECT_EQ(Run(GetParam().args), 7);
    // The program sees its own name as argv[0], not that of the simulator.
    std::vector<std::string> expected{"vornak"};
    expected.insert(expected.end(), GetParam().program_args.begin(), GetParam().program_args.end());
    EXPECT_EQ(g_args, expected);
    EXPECT_EQ(err_, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(ArgCase{"None", {}, {}}, ArgCase{"Plain", {"/w", "/cb"}, {"/w", "/cb"}},
                      ArgCase{"DashDash", {"--", "/w", "/cb"}, {"/w", "/cb"}},
                      ArgCase{"OptionsThenDashDash", {"--trace", "t.txt", "--no-save", "--", "--trace", "t"}, {"--trace", "t"}},
                      ArgCase{"OnlyLeadingOptions", {"/w", "--machine", "x.json"}, {"/w", "--machine", "x.json"}},
                      ArgCase{"SecondDashDashKept", {"--", "--", "/r"}, {"--", "/r"}},
                      // VORNAK's own long options come after the first word that is not the simulator's.
                      ArgCase{"ProgramsLongOptionAfterItsFirstWord", {"--no-save", "/r", "--device=0000:03:00.0"},
                              {"/r", "--device=0000:03:00.0"}},
                      ArgCase{"ProgramsLongOptionAfterDashDash", {"--", "--ids=1D4F:5823", "/r"},
                              {"--ids=1D4F:5823", "/r"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(SimulatorRun, HelpGoesToStandardOutputAndNothingRuns) {
    EXPECT_EQ(Run({"--help", "/w"}), 0);
    EXPECT_EQ(g_runs, 0);
    // Only the usage line at the very start is fixed here, so the rest of the help text can change
    // without touching this test.
    EXPECT_EQ(out_.rfind("Usage: vornak-sim [--machine FILE] [--trace FILE] [--no-save] [--] [ARGUMENT ...]\n", 0), 0u);
    EXPECT_EQ(err_, "");
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

struct BadOptions {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // after "vornak-sim: "
};

class BadOption : public SimulatorRun, public ::testing::WithParamInterface<BadOptions> {};

// The command line is checked as a whole before any file is touched, so a bad option late in the
// line still leaves the files named earlier as they were.
TEST_P(BadOption, IsRefusedWithOneLineAndNothingRunsOrChanges) {
    WriteFile("m.json", R"({"adapters": []})");
    // A run that starts empties its trace file, so the old line surviving shows that the refusal
    // came before the trace was opened.
    WriteFile("t.txt", "old trace\n");
    EXPECT_EQ(Run(GetParam().args), 2);
    EXPECT_EQ(err_, std::string("vornak-sim: ") + GetParam().message + "\n");
    EXPECT_EQ(out_, "");
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(ReadFile("m.json"), R"({"adapters": []})");
    EXPECT_EQ(ReadFile("t.txt"), "old trace\n");
    // Several cases name no machine file and would fall back to the default one, which must not
    // appear either.
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadOption,
    ::testing::Values(
        BadOptions{"Unknown", {"--machin", "m.json"}, "unknown option \"--machin\" (--help shows the options)"},
        BadOptions{"FlagWithValue", {"--no-save=yes"}, "unknown option \"--no-save=yes\" (--help shows the options)"},
        BadOptions{"UnknownWithLineBreak", {"--a\nb"}, "unknown option \"--a\\nb\" (--help shows the options)"},
        BadOptions{"MachineWithoutFile", {"--machine"}, "option --machine needs a file name"},
        BadOptions{"MachineEmptyFile", {"--machine=", "/r"}, "option --machine needs a file name"},
        BadOptions{"TraceWithoutFile", {"--trace"}, "option --trace needs a file name"},
        BadOptions{"TraceEmptyFile", {"--trace", "", "/r"}, "option --trace needs a file name"},
        BadOptions{"MachineTwice", {"--machine", "m.json", "--machine", "m.json"}, "option --machine given twice"},
        BadOptions{"MachineTwiceMixedForms", {"--machine=m.json", "--machine", "other.json"}, "option --machine given twice"},
        BadOptions{"TraceTwice", {"--trace=t.txt", "--trace=u.txt"}, "option --trace given twice"},
        BadOptions{"NoSaveTwice", {"--no-save", "--machine=m.json", "--no-save"}, "option --no-save given twice"},
        BadOptions{"HelpTwice", {"--help", "--help"}, "option --help given twice"},
        BadOptions{"VersionTwice", {"--version", "--version"}, "option --version given twice"},
        BadOptions{"ProgramsOptionInTheSimulatorsPlace", {"--ids=1D4F:5823", "/r"},
                   "unknown option \"--ids=1D4F:5823\" (--help shows the options)"},
        // The options are checked before the machine file is looked at.
        BadOptions{"BadOptionAfterMissingFile", {"--machine", "missing.json", "--x"}, "unknown option \"--x\" (--help shows the options)"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(SimulatorRun, VersionIsOneLineAndNothingRuns) {
    EXPECT_EQ(Run({"--version", "/w"}), 0);
    EXPECT_EQ(g_runs, 0);
    // VORNAK_TEST_VERSION must be defined by the build as a string literal, because it is joined
    // to its neighbours at compile time.
    EXPECT_EQ(out_, "vornak-sim " VORNAK_TEST_VERSION "\n");
    EXPECT_EQ(err_, "");
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

TEST_F(SimulatorRun, HelpNamesTheManualPage) {
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out_.find("vornak-sim(1)"), std::string::npos) << out_;
    for (const char* option :
         {"--machine FILE", "--machine=FILE", "--trace FILE", "--trace=FILE", "--no-save", "--version"})
        EXPECT_NE(out_.find(option), std::string::npos) << option;
}

// Both files are given in the "=" form. The adapter has no io_base and so gets the default 0xE000,
// which is what TracedProgram's ports expect.
TEST_F(SimulatorRun, EqualsFormsNameTheFiles) {
    WriteFile("m.json", R"({"adapters": [{"bus": 1, "device": 0}]})");
    EXPECT_EQ(Run({"--machine=m.json", "--trace=t.txt", "/r"}, TracedProgram), 0);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(ReadFile("t.txt").rfind("0 out8 E050 8C\n", 0), 0u);
    // The count of six includes the read of port 0x1234, which belongs to no adapter. That
    // last_run is there at all shows that the named file was the one written back.
    EXPECT_EQ(Json::parse(ReadFile("m.json"))["last_run"]["port_accesses"], 6);
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

// ---------------------------------------------------------------------------
// Machine files that are not there or not plain files.

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // after "vornak-sim: "
};

// The cases share one set of files: a real machine file, a link to it, and a link whose target
// does not exist.
class RefusedMachineFile : public SimulatorRun, public ::testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        // This override hides the base version, which must still be called to reset g_runs and
        // g_args.
        SimulatorRun::SetUp();
        WriteFile("real.json", R"({"adapters": []})");
        fs::create_symlink("real.json", "link.json");
        // The target gone.json is left out on purpose. If the simulator wrote through the link,
        // the file would come into being and the test would see it.
        fs::create_symlink("gone.json", "dangling.json");
    }
};

// Besides the refusal, this checks that nothing moved on disk: the links are still links, the real
// file has its old text, and neither missing name was created.
TEST_P(RefusedMachineFile, IsRefusedAndLeftAsItWas) {
    EXPECT_EQ(Run(GetParam().args), 2);
    EXPECT_EQ(err_, std::string("vornak-sim: ") + GetParam().message + "\n");
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(ReadFile("real.json"), R"({"adapters": []})");
    // is_symlink looks at the link itself. A write-back that renamed a new file over it would
    // leave a plain file with this name, and the test would fail here.
    EXPECT_TRUE(fs::is_symlink("link.json"));
    EXPECT_EQ(fs::read_symlink("link.json"), "real.json");
    EXPECT_TRUE(fs::is_symlink("dangling.json"));
    EXPECT_FALSE(fs::exists("gone.json"));
    EXPECT_FALSE(fs::exists("mistyped.json"));
    int entries = 0;
    // Adds one for each entry that is not the default machine file, so the count is of SetUp's
    // three entries plus whatever a refused run might leave.
    for (const auto& e : fs::directory_iterator(".")) entries += e.path().filename() != "vornak-sim.json";
    EXPECT_EQ(entries, 3);  // no temporary file
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedMachineFile,
    ::testing::Values(
        Refusal{"NamedMissing", {"--machine", "mistyped.json", "/w"},
                "mistyped.json: does not exist (a machine file named with --machine must exist)"},
        Refusal{"NamedMissingNoSave", {"--no-save", "--machine", "mistyped.json", "/w"},
                "mistyped.json: does not exist (a machine file named with --machine must exist)"},
        Refusal{"NamedLink", {"--machine", "link.json", "/w"},
                "link.json: is a symbolic link; a machine file is never read or written through one"},
        Refusal{"NamedLinkNoSave", {"--machine=link.json", "--no-save", "/w"},
                "link.json: is a symbolic link; a machine file is never read or written through one"},
        Refusal{"NamedDanglingLink", {"--machine", "dangling.json", "/w"},
                "dangling.json: is a symbolic link; a machine file is never read or written through one"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(SimulatorRun, DefaultMachineFileThatIsALinkIsRefusedDanglingOrNot) {
    WriteFile("real.json", R"({"adapters": []})");
    for (const char* target : {"real.json", "gone.json"}) {
        fs::create_symlink(target, "vornak-sim.json");
        EXPECT_EQ(Run({"/w"}), 2) << target;
        EXPECT_EQ(
            err_,
            "vornak-sim: vornak-sim.json: is a symbolic link; a machine file is never read or written through one\n");
        EXPECT_TRUE(fs::is_symlink("vornak-sim.json"));
        fs::remove("vornak-sim.json");
    }
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(ReadFile("real.json"), R"({"adapters": []})");
    EXPECT_FALSE(fs::exists("gone.json"));
}

// ---------------------------------------------------------------------------
// --no-save.

TEST_F(SimulatorRun, NoSaveReadsTheMachineButNeverWritesIt) {
    const std::string text = R"({"adapters": [{"bus": 1, "device": 0}]})";
    WriteFile("m.json", text);
    // EndingProgram changes a register, so the simulated machine differs from the file at the end
    // and there is something that a write-back would have changed.
    EXPECT_EQ(Run({"--no-save", "--machine", "m.json", "--trace", "t.txt"}, EndingProgram), 5);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(ReadFile("m.json"), text);
    EXPECT_EQ(ReadFile("t.txt"), "0 out32 E07C 0007FF00\n");  // the program ran on that machine
    // These are m.json and t.txt. A third entry would be a leftover temporary or a default machine
    // file.
    EXPECT_EQ(testsupport::EntriesIn("."), 2);
}

// With no file and no --machine, the run still gets the default machine, and --no-save keeps that
// machine from reaching the disk.
TEST_F(SimulatorRun, NoSaveDoesNotCreateTheDefaultMachineFile) {
    EXPECT_EQ(Run({"--no-save", "/r"}), 7);
    EXPECT_EQ(g_runs, 1);
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

// The trace is opened before the program starts, so a path that cannot be created costs no run and
// creates no default machine file.
TEST_F(SimulatorRun, TraceFileThatCannotBeCreatedIsRefused) {
    EXPECT_EQ(Run({"--trace", "no/such/dir/t.txt"}), 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_, "vornak-sim: no/such/dir/t.txt: cannot be created: No such file or directory\n");
    EXPECT_FALSE(fs::exists("vornak-sim.json"));
}

// ---------------------------------------------------------------------------
// Default machine and write-back.

TEST_F(SimulatorRun, MissingMachineFileIsCreatedFromTheDefaultMachine) {
    // No machine is named and the directory is empty, so this run takes the default machine and
    // writes it out at the end.
    EXPECT_EQ(Run({"/r"}), 7);
    ASSERT_TRUE(fs::exists("vornak-sim.json"));
    Json written = Json::parse(ReadFile("vornak-sim.json"));
    ASSERT_TRUE(written.contains("last_run"));
    // The default text has no last_run, so the section is taken out before the two documents are
    // compared.
    written.erase("last_run");
    EXPECT_EQ(written, Json::parse(sim::DefaultMachineJson()));

    // The comparison above sets the file against the simulator's own default text and would not
    // notice a change made to both. The literal values from here on pin the defaults themselves.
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
    // One byte is already in the string, so the loop adds 127 to make the 128 that a 93C46 holds.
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
                 "never_ready": true},
      "state": {"idr": "02 A0 B1 C2 D3 E4", "cr9346": "0x81", "config0": "0x01", "config1": "0x02",
                "config3": "0x03", "config4": "0x04", "config5": "0x05", "register_7c": "0x0007FF00",
                "pci_command": "0x0103", "vendor_id": "0x1111", "device_id": "0x2222",
                "subsystem_vendor_id": "0x3333", "subsystem_id": "0x4444", "reloads": 9}
    },
    {
      "bus": 0, "device": 31, "function": 0, "class": "0x020000", "revision": "0x00",
      "io_base": "0x0000", "irq": 0, "hw_version": "0x00000000", "rcr": "0x0000",
      "pci_clock": 0, "timer_running": true, "phy": ["0x1140", "0x796D"], "vpd_working": true,
      "eeprom": {"part": "absent", "do_level": "low"},
      "state": {"idr": "00 00 00 00 00 00", "cr9346": "0x00", "config0": "0x00", "config1": "0x00",
                "config3": "0x00", "config4": "0x00", "config5": "0x00", "register_7c": "0x00000000",
                "pci_command": "0x0007", "vendor_id": "0x1D4F", "device_id": "0x5823",
                "subsystem_vendor_id": "0x0000", "subsystem_id": "0x0000", "reloads": 0}
    }
  ],
  "other_devices": [
    {"bus": 0, "device": 2, "function": 0, "class": "0x060400", "revision": "0x05",
     "vendor_id": "0x8086", "device_id": "0x100E", "bar0": "0xFEB00000"}
  ],
  "power_cut": {"before_file_change": 3}
})";

TEST_F(SimulatorRun, EveryKeyIsReadAndWrittenBackInItsOrder) {
    // Word 3 (bytes 6 and 7) agrees with its stuck bits.
    std::string bytes;
    // Byte i is i * 7 cut to eight bits, so neighbours differ and a shifted or swapped byte would
    // be noticed. For example, byte 200 is 1400 & 0xFF = 0x78.
    for (int i = 0; i < 256; ++i) {
        char b[4];
        // The buffer holds a blank, two digits and the closing null, four characters exactly. Byte
        // 6 would be 42 = 0x2A by the formula, which disagrees with the stuck bits. With 0x5A and
        // byte 7 = 0x31, word 3 is 0x315A, and 0x315A & 0x00F0 = 0x0050 as the machine states.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", i == 6 ? 0x5A : (i * 7) & 0xFF);
        bytes += b;
    }
    std::string text = kAllKeys;
    // The 8 is the length of the text BYTES256, so exactly the placeholder goes and the quotes
    // round it stay.
    text.replace(text.find("BYTES256"), 8, bytes);
    WriteFile("m.json", text);

    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_EQ(err_, "");
    const std::string written_text = ReadFile("m.json");
    // Fixes the layout as well as the content: two blanks for each level, one key to a line, and
    // "adapters" first.
    EXPECT_EQ(written_text.rfind("{\n  \"adapters\": [\n    {\n      \"bus\": 2,\n", 0), 0u);
    EXPECT_EQ(written_text.back(), '\n');
    Json written = Json::parse(written_text);
    EXPECT_EQ(written["last_run"]["port_accesses"], 0);
    // The input had no last_run, so the section must go before the comparison. It was checked
    // first, while it was still there.
    written.erase("last_run");
    EXPECT_EQ(written, Json::parse(text));  // ordered: values and order of keys
}

// EndRun leaves the program in the middle, yet the write-back must still happen, with the register
// that was just written and with defaults such as rcr for keys that the file did not give.
TEST_F(SimulatorRun, RunEndedFromInsideStillWritesBackWithLastRun) {
    WriteFile("m.json", R"({"adapters": [{"bus": 1, "device": 0}]})");
    EXPECT_EQ(Run({"--machine", "m.json"}, EndingProgram), 5);
    Json written = Json::parse(ReadFile("m.json"));
    EXPECT_EQ(written["adapters"][0]["state"]["register_7c"], "0x0007FF00");
    EXPECT_EQ(written["adapters"][0]["rcr"], "0x0000");
    // The single port access takes 500 ns, and elapsed_us holds whole microseconds rounded down,
    // so the time reads 0 although port_accesses is 1.
    EXPECT_EQ(written["last_run"],
              Json::parse(R"({"elapsed_us": 0, "port_accesses": 1, "config_accesses": 0, "delays_ms": 0,
                              "protocol_errors": [], "power_cut": false})"));
}

// The write-back replaces the file by way of a temporary one, which would bring its own mode along
// unless the old mode were carried over.
TEST_F(SimulatorRun, WriteBackLeavesNoTemporaryFileAndKeepsThePermissions) {
    WriteFile("m.json", R"({"adapters": []})");
    // Group read without read for others is set explicitly, so the result does not depend on the
    // umask under which the test runs.
    fs::permissions("m.json", fs::perms(0640));
    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_EQ(fs::status("m.json").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(testsupport::EntriesIn("."), 1);
}

TEST_F(SimulatorRun, MachineThatCouldNotBeSavedIsFoundBeforeTheProgramRuns) {
    // The current directory has gone: the default file is missing, so the
    // default machine would be used, but it could not be written back.
    fs::create_directory("gone");
    fs::current_path("gone");
    fs::remove(dir_.path() / "gone");
    const int status = Run({"/w"});
    fs::current_path(dir_.path());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(err_,
              "vornak-sim: vornak-sim.json: cannot be written back: no temporary file can be made in .: "
              "No such file or directory\n");
}

// A held signal must not be lost when the program ends itself. The machine is written back first,
// and then the signal, not the program's own status, decides how the run ended.
TEST_F(SimulatorRun, SignalHeldByTheProgramEndsTheRunAfterTheWriteBack) {
    WriteFile("m.json", R"({"adapters": [{"bus": 1, "device": 0}]})");
    // The lambda captures nothing, so it can be passed as a program entry like the functions
    // above. It reaches g_runs because that is a global.
    const auto program = [](int, char**) -> int {
        ++g_runs;
        plat::HoldInterrupts();
        plat::PortOut32(0xE07C, 0x0007FF00);
        // SIGINT is held at this point, so raise returns and the next line is reached with the
        // signal still waiting.
        raise(SIGINT);
        plat::EndRun(1);  // ended from inside while the signal is held
    };
    // The result is 128 + 2 = 130, the shell's convention for death by SIGINT, in place of the 1
    // that EndRun was given.
    EXPECT_EQ(Run({"--machine", "m.json"}, program), 128 + SIGINT);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(Json::parse(ReadFile("m.json"))["adapters"][0]["state"]["register_7c"], "0x0007FF00");
}

// ---------------------------------------------------------------------------
// Nesting, power cut.

std::string Nested(int levels, const char* open, const char* close) {
    std::string s;
    // All opening texts come first and then all closing ones, so Nested(2, "[", "]") gives [[]].
    // With 0 levels the result is empty.
    for (int i = 0; i < levels; ++i) s += open;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

TEST_F(SimulatorRun, DeepNestingIsRefusedBeforeAnythingIsBuilt) {
    // 100,000 levels, of lists and of objects, closed or not.
    for (const std::string& text :
         {Nested(100000, "[", "]"), Nested(100000, "{\"a\":", "}"), std::string(100000, '[')}) {
        WriteFile("m.json", text);
        EXPECT_EQ(Run({"--machine", "m.json"}), 2);
        EXPECT_EQ(
            err_.rfind("vornak-sim: m.json: lists and objects nested deeper than 16 levels at line 1, column ", 0), 0u)
            << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1);
    }
    EXPECT_EQ(g_runs, 0);
}

TEST_F(SimulatorRun, NestingLimitCountsBracketsOutsideStringsOnly) {
    // The document itself and last_run are two levels.
    const std::string deep_strings = "\"" + std::string(40, '[') + "\\\"" + std::string(40, '{') + "\"";
    for (int levels : {14, 15}) {
        const std::string text =
            "{\"adapters\": [], \"last_run\": {\"x\": " + deep_strings + ", \"y\": " + Nested(levels, "[", "]") + "}}";
        WriteFile("m.json", text);
        const int status = Run({"--machine", "m.json", "--no-save"});
        if (levels == 14) {
            EXPECT_EQ(status, 7) << err_;
            EXPECT_EQ(err_, "");
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(err_, "vornak-sim: m.json: lists and objects nested deeper than 16 levels at line 1, column " +
                                std::to_string(text.find('[', text.find("\"y\"")) + 15) + "\n");
        }
    }
}

TEST_F(SimulatorRun, PowerCutIsWrittenBackAsItWasRead) {
    for (const char* cut :
         {R"({"at_us": 0})", R"({"at_us": 18446744073709551615})", R"({"before_file_change": 1})",
          R"({"at_us": 9, "disk": "flushed"})", R"({"before_file_change": 1, "disk": "written"})",
          R"({"before_file_change": 1, "disk": "mixed"})",
          R"({"at_us": 9, "disk": "mixed", "seed": 18446744073709551615})",
          // A seed where nothing is drawn is taken as it is.
          R"({"before_file_change": 2, "seed": 0})", R"({"at_us": 9, "disk": "written", "seed": 5})"}) {
        WriteFile("m.json", std::string(R"({"adapters": [], "power_cut": )") + cut + "}");
        EXPECT_EQ(Run({"--machine", "m.json"}), 7) << err_;
        const Json written = Json::parse(ReadFile("m.json"));
        EXPECT_EQ(written["power_cut"], Json::parse(cut));
        EXPECT_EQ(written["last_run"]["power_cut"], false);
    }
    WriteFile("m.json", R"({"adapters": []})");
    EXPECT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_FALSE(Json::parse(ReadFile("m.json")).contains("power_cut"));
}

// ---------------------------------------------------------------------------
// Trace.

TEST_F(SimulatorRun, TraceHasOneLinePerAccessAtItsStart) {
    EXPECT_EQ(Run({"--trace", "t.txt"}, TracedProgram), 0);
    // The first column is the simulated time in nanoseconds at which the access begins. A port
    // access takes 500 and a configuration access 1000, so the five port accesses end at 2500 and
    // the five configuration accesses at 7500, where the delay starts. Values are printed at the
    // width of the access, two, four or eight digits.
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
    // The last read starts at 20007500 ns and takes 500, so the run ends at 20008000 ns, which is
    // the 20008 us expected below. The file has the default name because no machine was given.
    Json written = Json::parse(ReadFile("vornak-sim.json"));
    EXPECT_EQ(written["last_run"],
              Json::parse(R"({"elapsed_us": 20008, "port_accesses": 6, "config_accesses": 5, "delays_ms": 20,
                              "protocol_errors": [], "power_cut": false})"));
}

// The program's monotonic clock is the virtual time; reading it is no access:
// no trace line, no time, nothing counted.
TEST_F(SimulatorRun, TheMonotonicClockReadsVirtualTimeAndIsNoAccess) {
    g_clock.clear();
    EXPECT_EQ(Run({"--trace", "t.txt"}, ClockReadingProgram), 0);
    EXPECT_EQ(g_clock, (std::vector<uint64_t>{0, 500, 500, 1500, 20001500}));
    EXPECT_EQ(ReadFile("t.txt"),
              "0 out8 E050 8C\n"
              "500 cfgr8 01:00.0:3C 0B\n"
              "1500 delay - 20\n"
              "20001500 in8 E053 00\n");
    EXPECT_EQ(Json::parse(ReadFile("vornak-sim.json"))["last_run"],
              Json::parse(R"({"elapsed_us": 20002, "port_accesses": 2, "config_accesses": 1, "delays_ms": 20,
                              "protocol_errors": [], "power_cut": false})"));
}

// The trace is emptied when it is opened, not at the first access, so a run without accesses
// cannot leave an older run's trace to be taken for its own.
TEST_F(SimulatorRun, TraceFileIsEmptiedWhenNothingIsAccessed) {
    WriteFile("t.txt", "old contents\n");
    EXPECT_EQ(Run({"--trace", "t.txt"}), 7);
    EXPECT_EQ(ReadFile("t.txt"), "");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The write-back follows the rules of every file the program replaces.

// Every file size limit from nothing to more than the new machine file
// needs: each time the file is the old one or the whole new one, and no
// temporary is left.
TEST_F(SimulatorRun, WriteBackAtEveryWriteLimitLeavesTheOldFileOrTheNewOne) {
    const std::string old_text = R"({"adapters": []})";
    WriteFile("m.json", old_text);
    ASSERT_EQ(Run({"--machine", "m.json"}), 7);
    const std::string new_text = ReadFile("m.json");
    int status = 0;
    testsupport::SweepFileSizeLimits(
        new_text.size() + 1, [&] { WriteFile("m.json", old_text); },
        [&] {
            status = Run({"--machine", "m.json"});
        },
        [&] {
            const std::string text = ReadFile("m.json");
            EXPECT_EQ(testsupport::EntriesIn("."), 1) << "no temporary file left behind";
            if (status == 7) {
                EXPECT_EQ(text, new_text);
                return true;
            }
            EXPECT_EQ(status, 2);
            EXPECT_EQ(text, old_text);
            return false;
        });
}

TEST_F(SimulatorRun, WriteBackKeepsTheOwnerAndTheMode) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    WriteFile("m.json", R"({"adapters": []})");
    // Owner and group get different numbers, so a write-back that swapped them would be noticed.
    ASSERT_EQ(chown("m.json", 4321, 4322), 0);
    ASSERT_EQ(chmod("m.json", 0600), 0);
    ASSERT_EQ(Run({"--machine", "m.json"}), 7);
    struct stat st {};
    ASSERT_EQ(lstat("m.json", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
    // file type, which st_mode holds too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Shows that the file really was replaced. Had it not been written at all, the owner and the
    // mode would have stayed the same and proved nothing.
    EXPECT_NE(ReadFile("m.json").find("last_run"), std::string::npos);
}

// A temporary that a killed run left is removed when the file is next
// written back; one of another file's stays.
TEST_F(SimulatorRun, WriteBackRemovesAStaleTemporaryOfItsFile) {
    WriteFile("m.json", R"({"adapters": []})");
    // A temporary is named after its file: a dot, the file's name, ".vornak-" and six characters.
    // The name is what ties it to m.json, and the text cut short is what a run killed while
    // writing would leave.
    WriteFile(".m.json.vornak-Ab12Cd", "{\"adap");
    WriteFile(".other.json.vornak-Ab12Cd", "{\"adap");
    // The two entries are the access time and the modification time, both an hour back. Both files
    // get the same age, so only the name can explain why one is removed and the other stays.
    const timespec long_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ".m.json.vornak-Ab12Cd", long_ago, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, ".other.json.vornak-Ab12Cd", long_ago, 0), 0);
    ASSERT_EQ(Run({"--machine", "m.json"}), 7);
    EXPECT_FALSE(fs::exists(".m.json.vornak-Ab12Cd"));
    EXPECT_TRUE(fs::exists(".other.json.vornak-Ab12Cd"));
}

}  // namespace

namespace {

// The machine files that fuzzing found refused badly (an uncaught exception,
// memory without bound, a control character echoed into the message): each
// is refused with one plain line, exit status 2, and left as it was.
TEST_F(SimulatorRun, EveryMachineFileFuzzingFoundIsRefusedInOnePlainLine) {
    int files = 0;
    // The directory comes from the build through VORNAK_FUZZ_REGRESSIONS. Any file put into it is
    // tested without a change here, provided that it is one to be refused.
    for (const auto& e : fs::directory_iterator(fs::path(VORNAK_FUZZ_REGRESSIONS) / "machine_file")) {
        // Adds the input's file name to each failure message in this round of the loop, as the
        // checks alone would not tell which file failed.
        SCOPED_TRACE(e.path().filename().string());
        ++files;
        const std::string text = ReadFile(e.path());
        WriteFile("m.json", text);
        EXPECT_EQ(Run({"--machine", "m.json"}), 2);
        EXPECT_EQ(g_runs, 0);
        // This must stop the test, because err_.size() - 1 below would wrap round to a huge number
        // on an empty text.
        ASSERT_FALSE(err_.empty());
        // The first line break is also the last character, so the message is exactly one line and
        // it is complete.
        EXPECT_EQ(err_.find('\n'), err_.size() - 1) << err_;
        // The closing line break is left out, as it is itself a control character. The cast
        // matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
        // and fail the comparison with 0x20.
        for (const char c : err_.substr(0, err_.size() - 1))
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << err_;
        EXPECT_EQ(ReadFile("m.json"), text);
    }
    // With an empty directory the loop would check nothing and the test would pass, so a minimum
    // number of files is required.
    EXPECT_GE(files, 5);
}

}  // namespace
