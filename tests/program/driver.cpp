// The main flow on the simulated PC: which devices are examined, reported and
// served, what is written to them, and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"
#include "support/console.h"
#include "support/program_run.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the whole program inside the test process against simulated machines and checks its output,
// its exit status and its effect on the hardware. A test first writes the configuration file,
// unless the run has to cope without one, then hands Run a machine as JSON and the command-line
// arguments. The Outcome that comes back carries the console text, the machine after the run and
// the access trace, which the assertions compare along with files left in the directory. Each Run
// call gets its own machine text, so a later run in a test does not inherit an earlier one's
// adapters.
const char* kConfig =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "VID = 1D 4F\n"
    "DID = 58 23\n";

// status starts at -1, a value no test expects, so an Outcome that was never filled cannot pass
// for a finished run. machine holds the access counts of the run under last_run and the end state
// of each adapter under adapters.
struct Outcome {
    int status = -1;
    std::string out;
    json machine;
    std::vector<std::string> trace;
};

// Each test in its own temporary directory.
class Driver : public ::testing::Test {
protected:
    void WriteConfig(const std::string& text, const char* name = "5823.cfg") {
        testsupport::WriteFile(dir_ / name, text);
    }

    // One run with the console captured.
    Outcome Run(const std::string& machine, std::vector<std::string> args) {
        Outcome o;
        // The trace goes to an unnamed temporary file, which stays open until its lines have been
        // read, because closing it deletes it.
        std::FILE* trace = std::tmpfile();
        testsupport::ProgramRun r = testsupport::RunProgram(machine, std::move(args), trace);
        o.status = r.status;
        o.out = std::move(r.out);
        o.machine = std::move(r.machine);
        std::istringstream lines(testsupport::ReadStream(trace));
        for (std::string line; std::getline(lines, line);) o.trace.push_back(line);
        std::fclose(trace);
        return o;
    }

    // Trace lines whose OP and ADDRESS are as given.
    static std::vector<std::string> Accesses(const Outcome& o, const std::string& op, const std::string& address) {
        std::vector<std::string> r;
        // Fields are split at white space and compared as text, so the address must be spelled as
        // in the trace: "D062", without 0x. The values come back in the order of the accesses, and
        // an empty result means there were none.
        for (const auto& line : o.trace) {
            std::istringstream f(line);
            std::string time, lop, laddr, value;
            f >> time >> lop >> laddr >> value;
            if (lop == op && laddr == address) r.push_back(value);
        }
        return r;
    }
    // base must have a zero low byte, since the low byte of each port is masked off before
    // comparing: 0xE050 becomes 0xE000 and matches 0xE000.
    static bool AnyPortAccessIn(const Outcome& o, unsigned base) {
        for (const auto& line : o.trace) {
            std::istringstream f(line);
            std::string time, op, addr;
            f >> time >> op >> addr;
            // rfind with position 0 tests for a prefix, so accesses of every width match. The
            // address is parsed after this check, as std::stoul throws on text that is not a
            // number.
            if (op.rfind("in", 0) == 0 || op.rfind("out", 0) == 0) {
                unsigned port = std::stoul(addr, nullptr, 16);
                if ((port & 0xFF00) == base) return true;
            }
        }
        return false;
    }

    testsupport::WorkingDir dir_{"vornak-driver-"};
};

const std::string kNoAdapterText = "\n\t  No VQE5823/VQE5827 Family Network Adapter Found....\n\n";

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length is compared first because the unsigned subtraction would wrap for a shorter s,
    // and compare would then throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Driver, NoControllerOfTheFamilyEndsWithTheMessageAndStatus1) {
    WriteConfig(kConfig);
    // The machine is not empty: it has a host bridge, class 0x060000, which the scan must pass
    // over without reporting.
    Outcome o = Run(R"({"adapters": [], "other_devices": [{"bus": 0, "device": 0, "class": "0x060000"}]})", {"/r"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out, kNoAdapterText)) << o.out;
    EXPECT_EQ(o.out.find("BUS="), std::string::npos);
}

TEST_F(Driver, HelpTouchesNeitherFilesNorHardware) {
    // No configuration file is written here, so status 0 also shows that help does not depend on
    // one.
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}]})", {"/?"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.machine["last_run"]["config_accesses"], 0);
    EXPECT_EQ(o.machine["last_run"]["port_accesses"], 0);
    EXPECT_NE(o.out.find("Usage:"), std::string::npos);
}

TEST_F(Driver, TheSimulatedPcShowsEveryDeviceWhateverDevicesAreNamed) {
    WriteConfig(kConfig);
    const char* machine = R"({"adapters": [{"bus": 1, "device": 0}, {"bus": 2, "device": 0, "io_base": "0xD000"}]})";
    const Outcome plain = Run(machine, {"/r"});
    const Outcome named = Run(machine, {"--ids=8086:100E", "/r", "--device=0000:05:00.0"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, plain.out);
    EXPECT_NE(named.out.find("BUS=02"), std::string::npos);
    EXPECT_EQ(named.machine, plain.machine);
}

TEST_F(Driver, ARefusedDeviceNameEndsTheRunBeforeAnyFileOrHardware) {
    WriteConfig(kConfig);
    for (const char* action : {"/r", "/w"}) {
        const Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}]})", {action, "--device=0000:01:00.1"});
        EXPECT_EQ(o.status, 1) << action;
        EXPECT_TRUE(EndsWith(o.out,
                             "*\n\n Error: --device=0000:01:00.1: the scan looks at function 0 of each "
                             "device only.\n"))
            << o.out;
        EXPECT_EQ(o.machine["last_run"]["config_accesses"], 0) << action;
        EXPECT_EQ(o.machine["last_run"]["port_accesses"], 0) << action;
        EXPECT_FALSE(fs::exists(dir_ / "5823.lck")) << action;
    }
}

TEST_F(Driver, MissingConfigurationFileStopsEveryActionBeforeTheScan) {
    for (const char* action : {"/r", "/d", "/a", "/w"}) {
        Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}]})", {action});
        EXPECT_EQ(o.status, 1) << action;
        // The message has to be the very end of the output, with no line break after it.
        EXPECT_TRUE(EndsWith(o.out, "\n\n\t Can't open 5823.cfg !!")) << action << o.out;
        EXPECT_EQ(o.machine["last_run"]["config_accesses"], 0) << action;
    }
}

TEST_F(Driver, ReportsEachAdapterWithItsEepromType) {
    WriteConfig(kConfig);
    Outcome o = Run(R"({"adapters": [
        {"bus": 1, "device": 0},
        {"bus": 3, "device": 7, "io_base": "0xD000", "eeprom": {"part": "93C56"}}]})",
                    {"/a"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("\n BUS=01,DEV=00,FUN=00\n RCR=0000, 93C46 is selected.\n EEPROM autoload."),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n BUS=03,DEV=07,FUN=00\n RCR=0040, 93C56 is selected.\n EEPROM autoload."),
              std::string::npos)
        << o.out;
    // One reload per adapter: 0 would mean the action missed it, 2 that it was served twice.
    EXPECT_EQ(o.machine["adapters"][0]["state"]["reloads"], 1);
    EXPECT_EQ(o.machine["adapters"][1]["state"]["reloads"], 1);
}

TEST_F(Driver, FirstAdapterOnlyActionsStillExamineLaterDevices) {
    WriteConfig(kConfig);
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}, {"bus": 2, "device": 0, "io_base": "0xD000"}]})", {"/d"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("BUS=02"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("BUS=01"), std::string::npos);
    // The second device went through the liveness test, with its writes.
    EXPECT_EQ(Accesses(o, "out16", "D062"), (std::vector<std::string>{"0000", "0001"}));
    EXPECT_EQ(Accesses(o, "out8", "D050"), (std::vector<std::string>{"00"}));
    EXPECT_TRUE(fs::exists(dir_ / "5823x.map"));
}

TEST_F(Driver, IdWritesServeEveryAdapter) {
    WriteConfig(kConfig);
    // The DID on the command line, 5827, differs from the 58 23 in the configuration file, so the
    // bytes below show which of the two was written.
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}, {"bus": 2, "device": 0, "io_base": "0xD000"}]})",
                    {"/vid", "1D4F", "5827"});
    EXPECT_EQ(o.status, 0);
    for (int i = 0; i < 2; ++i) {
        std::string bytes = o.machine["adapters"][i]["eeprom"]["bytes"];
        // Each byte takes three characters, two digits and a space, so position 6 is byte 2 and
        // the 11 characters cover bytes 2 to 5. Both IDs are stored low byte first: 1D4F becomes
        // 4F 1D.
        EXPECT_EQ(bytes.substr(6, 11), "4F 1D 27 58") << i;
    }
    size_t first = o.out.find("\n Write VID: 1D4F, DID: 5827 successfully.");
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 finds a second copy of the message, the one for the other adapter.
    EXPECT_NE(o.out.find("\n Write VID: 1D4F, DID: 5827 successfully.", first + 1), std::string::npos);
}

struct Unserved {
    const char* why;
    const char* adapter;
};

// Every parameter value runs as a test of its own, with a fresh fixture and directory.
class NotReported : public Driver, public ::testing::WithParamInterface<Unserved> {};

TEST_P(NotReported, IsPassedOverSilently) {
    WriteConfig(kConfig);
    Outcome o = Run(std::string(R"({"adapters": [)") + GetParam().adapter + "]}", {"/r"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.find("BUS="), std::string::npos) << o.out;
    EXPECT_TRUE(EndsWith(o.out, kNoAdapterText)) << o.out;
}

// Each adapter differs in one property from the plain bus 1, device 0 adapter that other tests see
// served, so that property alone explains why it is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotReported,
    ::testing::Values(Unserved{"timer stands still", R"({"bus": 1, "device": 0, "timer_running": false})"},
                      Unserved{"PHY registers equal", R"({"bus": 1, "device": 0, "phy": ["0x796D", "0x796D"]})"},
                      Unserved{"function 1 only", R"({"bus": 1, "device": 0, "function": 1})"},
                      Unserved{"not an Ethernet controller", R"({"bus": 1, "device": 0, "class": "0x028000"})"},
                      Unserved{"unknown hardware version", R"({"bus": 1, "device": 0, "hw_version": "0x08000000"})"}));

TEST_F(Driver, UnknownHardwareVersionGetsNoWrite) {
    WriteConfig(kConfig);
    // /w is used because it would write to a served adapter.
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0, "hw_version": "0x08000000"}]})", {"/w"});
    EXPECT_EQ(o.status, 1);
    // The space before "out" ties the match to the start of the operation field, after the time,
    // and covers every width of port write.
    for (const auto& line : o.trace) EXPECT_EQ(line.find(" out"), std::string::npos) << line;
}

TEST_F(Driver, EthernetDeviceWithAMemoryBarIsNeverTouchedThroughPorts) {
    WriteConfig(kConfig);
    // Bit 0 of bar0 is clear, which marks a memory BAR. Its low 16 bits are 0xE000, so a program
    // that took them for an I/O base would show up in the port check below.
    Outcome o = Run(R"({"adapters": [], "other_devices": [
        {"bus": 0, "device": 3, "class": "0x020000", "bar0": "0xFEBCE000"}]})",
                    {"/w"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.machine["last_run"]["port_accesses"], 0);
    EXPECT_FALSE(AnyPortAccessIn(o, 0xE000));
}

TEST_F(Driver, ProductionChipClearsCommandBit4OnItAndEveryLaterAdapter) {
    WriteConfig(kConfig);
    // Bus order is scan order here. Bit 4 is 0x0010, so clearing it turns 0x0017 into 0x0007. The
    // first adapter comes before the production chip and keeps its value; the third has another
    // hardware version and still loses the bit, because the effect carries on through the scan.
    Outcome o = Run(R"({"adapters": [
        {"bus": 0, "device": 5, "io_base": "0xC000", "state": {"pci_command": "0x0017"}},
        {"bus": 1, "device": 0, "hw_version": "0x18000000", "state": {"pci_command": "0x0017"}},
        {"bus": 2, "device": 0, "io_base": "0xD000", "hw_version": "0x00800000", "state": {"pci_command": "0x0017"}}]})",
                    {"/a"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.machine["adapters"][0]["state"]["pci_command"], "0x0017");
    EXPECT_EQ(o.machine["adapters"][1]["state"]["pci_command"], "0x0007");
    EXPECT_EQ(o.machine["adapters"][2]["state"]["pci_command"], "0x0007");
    // The reload of a served adapter after a production chip writes register 0x7C first.
    EXPECT_EQ(o.machine["adapters"][0]["state"]["register_7c"], "0x00000000");
    EXPECT_EQ(o.machine["adapters"][1]["state"]["register_7c"], "0x0007FF00");
    EXPECT_EQ(o.machine["adapters"][2]["state"]["register_7c"], "0x0007FF00");
}

TEST_F(Driver, CardBusWriteSkipsA93C46AndFails) {
    WriteConfig(kConfig, "5823cb.cfg");
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0}]})", {"/cb"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out, "\n Warnning: Cardbus should not use 93C46. Skip this device.\n")) << o.out;
    std::string bytes = o.machine["adapters"][0]["eeprom"]["bytes"];
    // Word 0 still reads as erased, so the skipped board did not get the start of an image.
    EXPECT_EQ(bytes.substr(0, 5), "FF FF");
}

TEST_F(Driver, FailedSingleFieldWriteMakesStatus1AndStillServesOnlyTheFirst) {
    WriteConfig(kConfig);
    Outcome o = Run(
        R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"stuck_bits": [{"word": 2, "mask": "0x00FF", "value": "0x0000"}]}},
                                     {"bus": 2, "device": 0, "io_base": "0xD000"}]})",
        {"/c", "4", "6A"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("\n Failed to write 0x6A to offset 0x4."), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("BUS=02"), std::string::npos);
    EXPECT_EQ(o.machine["adapters"][0]["state"]["reloads"], 0);
}

TEST_F(Driver, RunsFollowEachOtherInOneProcess) {
    WriteConfig(kConfig);
    const std::string machine = R"({"adapters": [{"bus": 1, "device": 0}]})";
    // Two actions in one command line are refused. This run and the empty machine after it fail in
    // different ways, so state left over from either could upset the last run, which has to
    // succeed.
    Outcome bad = Run(machine, {"/r", "/w"});
    EXPECT_EQ(bad.status, 1);
    Outcome none = Run(R"({"adapters": []})", {"/r"});
    EXPECT_EQ(none.status, 1);
    Outcome good = Run(machine, {"/a"});
    EXPECT_EQ(good.status, 0) << good.out;
}

}  // namespace
