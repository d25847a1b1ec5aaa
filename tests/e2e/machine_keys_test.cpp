// The comparer behind the end-to-end goldens: a comparer that let a changed
// key through would make every case pass.  One machine file, and for each
// kind of key line what it says about a machine that holds it and one that
// does not.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "machine_keys.h"

namespace {

using machinekeys::Json;

const Json kMachine = Json::parse(R"({
  "adapters": [{"bus": 1, "eeprom": {"bytes": "10 58 4F 1D"}, "state": {"reloads": 1, "idr": "02 A0 B1 C2 D3 E4"}}],
  "last_run": {"port_accesses": 14, "protocol_errors": []}
})");

std::vector<std::string> Check(const std::string& lines) {
    const machinekeys::Keys keys = machinekeys::Parse("# what the case is about\n[vornak-sim.json]\n" + lines);
    return machinekeys::Compare(keys.sections.at(0), kMachine);
}

TEST(MachineKeys, NamesTheKeyAndTheByteThatDiffer) {
    struct Row {
        const char* line;
        const char* failure;  // empty: the machine holds it
    };
    // clang-format off
    const Row rows[] = {
        {"adapters[0].eeprom.bytes = \"10 58 4F 1D\"\n", ""},
        {"adapters[0].eeprom.bytes = \"10 58 4F 1E\"\n",
         "vornak-sim.json: adapters[0].eeprom.bytes byte 0x3 is 1D, expected 1E (1 byte differs)"},
        {"adapters[0].eeprom.bytes = \"10 58\"\n",
         "vornak-sim.json: adapters[0].eeprom.bytes is \"10 58 4F 1D\", expected \"10 58\""},
        {"adapters[0].state.reloads = 1\n", ""},
        {"adapters[0].state.reloads = 2\n", "vornak-sim.json: adapters[0].state.reloads is 1, expected 2"},
        {"last_run.protocol_errors = []\n", ""},
        {"last_run.protocol_errors = [\"SK high 0.5 us\"]\n",
         "vornak-sim.json: last_run.protocol_errors is [], expected [\"SK high 0.5 us\"]"},
        {"adapters[1].state.reloads = 1\n", "vornak-sim.json: adapters[1].state.reloads is absent, expected 1"},
        {"power_cut = absent\n", ""},
        {"last_run = absent\n", "vornak-sim.json: last_run is {\"port_accesses\":14,\"protocol_errors\":[]}, expected absent"},
    };
    // clang-format on
    for (const Row& row : rows) {
        const std::vector<std::string> failures = Check(row.line);
        if (*row.failure) {
            ASSERT_EQ(failures.size(), 1u) << row.line;
            EXPECT_EQ(failures[0], row.failure);
        } else {
            EXPECT_TRUE(failures.empty()) << row.line << failures.at(0);
        }
    }
}

TEST(MachineKeys, RefusesLinesItCannotRead) {
    for (const char* text : {"adapters[0].bus = 1\n",                       // no [file] above it
                             "[vornak-sim.json]\nadapters[0].bus 1\n",      // no " = "
                             "[vornak-sim.json]\nadapters[0].bus = 0x1\n",  // not JSON
                             "[vornak-sim.json] unchanged\nadapters[0].bus = 1\n"}) {
        EXPECT_THROW(machinekeys::Parse(text), std::runtime_error) << text;
    }
}

// Regenerating keeps the keys and comments a case chose and takes the values
// from the run; a case without keys gets what the run changed, never counts.
TEST(MachineKeys, RefreshKeepsTheChosenKeysAndProposeLeavesCountsOut) {
    const std::string text = "# the reload\n[vornak-sim.json]\n# its count\nadapters[0].state.reloads = 7\n";
    machinekeys::Keys keys = machinekeys::Parse(text);
    machinekeys::Refresh(keys.sections[0], kMachine);
    EXPECT_EQ(machinekeys::Format(keys),
              "# the reload\n[vornak-sim.json]\n# its count\nadapters[0].state.reloads = 1\n");

    const Json before =
        Json::parse(R"({"adapters": [{"bus": 1, "eeprom": {"bytes": "10 58 4F 1D"}}], "power_cut": {"at_us": 9}})");
    machinekeys::Keys proposed;
    proposed.sections.push_back(machinekeys::Propose("vornak-sim.json", before, kMachine));
    EXPECT_EQ(machinekeys::Format(proposed),
              "[vornak-sim.json]\n"
              "adapters[0].eeprom.bytes = \"10 58 4F 1D\"\n"
              "adapters[0].state.idr = \"02 A0 B1 C2 D3 E4\"\n"
              "adapters[0].state.reloads = 1\n"
              "power_cut = absent\n"
              "last_run.protocol_errors = []\n"
              "last_run.power_cut = absent\n");
}

}  // namespace
