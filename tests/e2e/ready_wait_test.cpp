// A part that never finishes an erase or write cycle fails its verification
// like any other board, but its console text shows only a mismatch; standard
// error says that the ready wait gave up, and on which word first.  A board
// that fails otherwise gets no such line, with or without --gang (where the
// boards' waits overlap and each keeps its own count), and so do the writes
// of single fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "ENDID  = 02 A0 B1 C2 FF FF\n"
    "VID    = 1D 4F\n";

constexpr char kGaveUpOnWord0[] = "vornak: the EEPROM never finished writing word 0x00 (the ready wait gave up)\n";

enum class Part { kGood, kNeverReady, kStuckBit };

struct Case {
    const char* name;
    std::vector<Part> boards;       // board k on bus k + 1
    std::vector<std::string> args;  // after the machine file
    std::string err;                // the whole of standard error
};

std::string Machine(const std::vector<Part>& boards) {
    Json adapters = Json::array();
    for (size_t b = 0; b < boards.size(); ++b) {
        Json eeprom = {{"part", "93C46"}};
        if (boards[b] == Part::kNeverReady) eeprom["never_ready"] = true;
        if (boards[b] == Part::kStuckBit)
            eeprom["stuck_bits"] = Json::array({{{"word", 5}, {"mask", "0x0001"}, {"value", "0x0001"}}});
        char io[8];
        std::snprintf(io, sizeof io, "0x%zX", 0x1000 + 0x100 * b);
        adapters.push_back({{"bus", b + 1}, {"device", 0}, {"io_base", io}, {"eeprom", eeprom}});
    }
    return Json{{"adapters", adapters}}.dump();
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadyWait : public ::testing::TestWithParam<Case> {};

TEST_P(ReadyWait, AFailedBoardWhosePartNeverFinishedGetsOneLineNamingTheWord) {
    const Case& c = GetParam();
    const testsupport::TempDir dir("vornak-ready-");
    WriteFile(dir.path() / "5823.cfg", kConfig);
    WriteFile(dir.path() / "m.json", Machine(c.boards));
    std::vector<std::string> args = {"--machine", "m.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult r = testsupport::RunProcess(dir.path(), VORNAK_SIM_PATH, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The console's text is the verification's, as ever.
    EXPECT_EQ(r.out.find("ready wait"), std::string::npos);
    if (c.boards[0] == Part::kNeverReady && c.args[0] == "/w") {
        EXPECT_NE(r.out.find("VERIFY EEPROM by Serial Clock FAILED ! (reg 0: 0 should be"), std::string::npos) << r.out;
    }
}

std::string GaveUpOn(const char* word) {
    return std::string("vornak: the EEPROM never finished writing word ") + word + " (the ready wait gave up)\n";
}

// clang-format off
const Case kCases[] = {
    {"never_ready", {Part::kNeverReady}, {"/w"}, std::string(kGaveUpOnWord0) + "vornak: 1 board: 1 FAIL (01:00.0)\n"},
    {"stuck_bit", {Part::kStuckBit}, {"/w"}, "vornak: 1 board: 1 FAIL (01:00.0)\n"},
    {"never_ready_then_stuck_bit", {Part::kNeverReady, Part::kStuckBit}, {"/w"},
     std::string(kGaveUpOnWord0) + "vornak: 2 boards: 2 FAIL (01:00.0 02:00.0)\n"},
    {"gang_never_ready_then_stuck_bit", {Part::kNeverReady, Part::kStuckBit}, {"/w", "--gang"},
     std::string(kGaveUpOnWord0) + "vornak: 2 boards: 2 FAIL (01:00.0 02:00.0)\n"},
    {"gang_good_then_never_ready", {Part::kGood, Part::kNeverReady}, {"/w", "--gang"},
     std::string(kGaveUpOnWord0) + "vornak: 2 boards: 1 PASS, 1 FAIL (02:00.0)\n"},
    // The single fields: the first word each writes.
    {"node_id_never_ready", {Part::kNeverReady}, {"/nodeid", "02A0B1C2D3E9"}, GaveUpOn("0x07")},
    {"byte_stuck_bit", {Part::kStuckBit}, {"/c", "0A", "00"}, ""},
    {"byte_never_ready", {Part::kNeverReady}, {"/c", "11", "55"}, GaveUpOn("0x08")},
    {"vid_never_ready", {Part::kNeverReady}, {"/vid", "1D4F", "5827"}, GaveUpOn("0x01")},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Boards, ReadyWait, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
