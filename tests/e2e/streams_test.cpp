// vornak-sim started with standard input, output or error closed, as a
// careless service or `cmd >&-` starts it.  The first file opened would take
// the closed descriptor and console text would land in it: in the machine
// file's temporary (a torn machine file) or in the lock file (a record that
// skips an address every run).  The descriptors are opened on /dev/null
// first, and the run is the run it would have been.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

struct ClosedCase {
    const char* name;
    const char* redirections;  // for the shell that starts vornak-sim
    const char* machine;
    int status;
};

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, LeaveEveryFileWhole) {
    const ClosedCase& c = GetParam();
    const testsupport::TempDir work("vornak-streams-");
    const std::string cfg = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
    WriteFile(work / "5823.cfg", cfg);
    WriteFile(work / "vornak-sim.json", c.machine);
    const auto r = testsupport::RunProcess(
        work, "/bin/sh", {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirections, VORNAK_SIM_PATH, "/w"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;

    const std::string machine_text = ReadFile(work / "vornak-sim.json");
    const nlohmann::json machine = nlohmann::json::parse(machine_text, nullptr, false);
    ASSERT_FALSE(machine.is_discarded()) << "a torn machine file:\n" << machine_text;
    EXPECT_EQ(machine["last_run"]["power_cut"], c.status == 3);
    if (c.status == 0) {
        EXPECT_EQ(ReadFile(work / "5823.lck"), "");
        EXPECT_EQ(machine["adapters"][0]["eeprom"]["bytes"].get<std::string>().substr(0, 59),
                  "10 58 4F 1D 00 00 00 00 00 00 00 00 00 00 02 A0 B1 C2 D3 E4");
        EXPECT_EQ(ReadFile(work / "5823.cfg"), "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\n");
    } else {
        // Cut while the board was written: its node ID is on record, and the
        // file was advanced past it before the write.
        EXPECT_EQ(ReadFile(work / "5823.lck"), "NODEID = 02 A0 B1 C2 D3 E4\r\n");
        EXPECT_EQ(ReadFile(work / "5823.cfg"), "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\n");
        EXPECT_EQ(ReadFile(work / "5823.bak"), cfg);
    }
}

constexpr const char* kOneBoard = R"({"adapters": [{"bus": 1, "device": 0}]})";
// Cut off early in the write: the simulator says so on standard error.
constexpr const char* kCutBoard = R"({"adapters": [{"bus": 1, "device": 0}], "power_cut": {"at_us": 300000}})";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Closed, ClosedStreams,
    ::testing::Values(ClosedCase{"Output", ">&-", kOneBoard, 0}, ClosedCase{"Input", "<&-", kOneBoard, 0},
                      ClosedCase{"ErrorAtAPowerCut", "2>&-", kCutBoard, 3},
                      ClosedCase{"OutputAndError", ">&- 2>&-", kOneBoard, 0},
                      ClosedCase{"AllThree", "<&- >&- 2>&-", kCutBoard, 3}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
