// Whole vornak-sim runs for a table of command lines, old and new: each old
// one behaves as before, each new one (--help, --version, --decode, --json,
// --expect-boards, --dry-run) as it should; and --expect-boards refuses before any
// EEPROM write, which the trace shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/eeprom_cycles.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 FF FF\nVID = 1D 4F\nDID = 58 23\n";
// Two blank boards, a 93C46 and a 93C56.
constexpr char kTwoBoards[] = R"({"adapters": [
  {"bus": 1, "device": 0, "eeprom": {"part": "93C46"}},
  {"bus": 2, "device": 0, "io_base": "0xD000", "eeprom": {"part": "93C56"}}]})";

const std::string kBanner =
    "\n"
    "************************************************************************\n"
    "* VORNAK - EEPROM Programming Utility for VQE5823/5827 Family.\t       *\n"
    "* Version: v1.17  2005/11/11\t\t\t\t               *\n"
    "* Writes board identities into EEPROMs; manual page vornak(8).         *\n"
    "************************************************************************\n";
const std::string kSyntaxError =
    "\nArgument syntax error!\n"
    "Usage:\n"
    "   VORNAK [/r] [/w] [/cb] [/h] [/?] [/c HexOffset HexValue] [/d] [/l]\n"
    "          [/nodeid HexNODEID] [/svid HexSVID HexSMID]\n";
const std::string kPageBreak = "\nPress enter to continue...\n\n\n";
// What --help adds to the help of /h.
const std::string kLongOptionsHelp =
    "Long options (each one word, anywhere but between an action word and its values):\n"
    "      --ids=VVVV:DDDD[,VVVV:DDDD...] --- Also serve functions with these vendor and device IDs.\n"
    "      --device=0000:BB:DD.0[,...] --- Also serve the function at this position, whatever its IDs.\n"
    "      --help --- Display the help message in one piece.\n"
    "      --version --- Display the line \"vornak VERSION\" alone.\n"
    "      --decode --- With /r or /hr: each board's fields after its dump.\n"
    "      --json --- With /r or /hr: one JSON document on standard output, the rest on standard error.\n"
    "      --expect-boards=N --- With /w or /hw: program nothing unless N boards are found.\n"
    "      --dry-run --- With /w or /hw: every check, then each board's image; with /c, /nodeid, /vid, /svid or /l:\n"
    "                    the bytes that would change on standard error; nothing is written.\n"
    "      --keep-copy --- With /c, /nodeid, /vid, /svid or /l: the EEPROM's bytes kept in a map file first.\n"
    "      --gang --- With /w or /hw: every board found programmed at once (a fixture of several boards).\n";

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(work_ / "5823.cfg", kConfig);
        WriteFile(work_ / "m.json", kTwoBoards);
        WriteFile(work_ / "enter.txt", "\n");
    }
    // A run of vornak with these arguments on fresh boards (nothing saved).
    testsupport::ProcessResult Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--no-save", "--machine", "m.json", "--"});
        WriteFile(work_ / "5823.cfg", kConfig);
        return testsupport::RunProcess(work_, VORNAK_SIM_PATH, args, input.empty() ? fs::path() : work_ / input);
    }
    testsupport::TempDir work_{"vornak-command-line-"};
};

struct Row {
    std::vector<std::string> args;
    int status;
    // Standard output: exactly this, or (when `exact` is false) the banner
    // and then text that holds `out`.
    bool exact;
    std::string out;
    // Standard error, exactly.
    std::string err = "";
};

TEST_F(CommandLine, OldAndNewLines) {
    const std::string help = Run({"/h"}, "enter.txt").out;
    ASSERT_NE(help.find(kPageBreak), std::string::npos) << help;
    std::string help_in_one_piece = help;
    help_in_one_piece.erase(help.find(kPageBreak), kPageBreak.size());
    const std::string plain_write = Run({}).out;
    const std::string plain_window_write = Run({"/hw"}).out;
    ASSERT_NE(plain_write.find(" NodeID = 02 A0 B1 C2 D3 E5"), std::string::npos) << plain_write;

    // clang-format off
    const std::vector<Row> rows = {
        // Old lines, as before.
        {{"/r"}, 0, false, " BUS=02,DEV=00,FUN=00\n RCR=0040, 93C56 is selected.\n EEPROM Content by Serial Clock:"},
        {{"/zz"}, 1, true, kBanner + kSyntaxError, "vornak: /zz: not a word vornak knows (vornak /h lists them)\n"},
        {{"/r", "/w"}, 1, true, kBanner + kSyntaxError, "vornak: /w: one action per run, and /r came first\n"},
        {{"-h"}, 1, true, kBanner + kSyntaxError, "vornak: -h: not a word vornak knows (vornak /h lists them)\n"},
        {{"/c", "15", "00"}, 0, false, "\n Write 0x00 to offset 0x15 successfully."},
        {{"/nodeid", "02A0B1C2D3E4"}, 0, false, "\n Write NodeID =  02 A0 B1 C2 D3 E4 successfully."},
        {{"/w", "/cb"}, 1, false, "\n\t Can't open 5823cb.cfg !!"},
        {{"--ids=1D4F:5823", "/r"}, 0, false, " EEPROM Content by Serial Clock:"},
        // The help and the version.
        {{"--help"}, 0, true, help_in_one_piece + kLongOptionsHelp},
        {{"/r", "--help"}, 0, true, help_in_one_piece + kLongOptionsHelp},
        {{"--version"}, 0, true, "vornak " VORNAK_TEST_VERSION "\n"},
        {{"--version", "/zz"}, 1, true, kBanner + kSyntaxError,
         "vornak: /zz: not a word vornak knows (vornak /h lists them)\n"},
        {{"--version=1"}, 1, true, kBanner + "\n Error: --version=1: it takes no value.\n",
         "vornak: --version=1: it takes no value\n"},
        {{"--helps"}, 1, true, kBanner + kSyntaxError,
         "vornak: --helps: no such long option (vornak --help lists them)\n"},
        // The read report: the options of a read only.
        {{"/r", "--decode"}, 0, false, "\n Fields:\n SIGNATURE  FF FF  not valid (should be 10 58)"},
        {{"/w", "--decode"}, 1, true, kBanner + kSyntaxError, "vornak: --decode: only with /r or /hr\n"},
        {{"/r", "--decode", "--json"}, 1, true, kBanner + kSyntaxError, "vornak: --decode: not with --json\n"},
        {{"/r", "--jsn"}, 1, true, kBanner + kSyntaxError,
         "vornak: --jsn: no such long option (vornak --help lists them)\n"},
        {{"/hw", "--json"}, 1, true, kBanner + kSyntaxError, "vornak: --json: only with /r or /hr\n"},
        {{"/c", "15"}, 1, true, kBanner + kSyntaxError, "vornak: /c: it needs two values after it\n"},
        {{"/c", "15", "1G"}, 1, true, kBanner + kSyntaxError,
         "vornak: 1G: /c takes an offset and a value in hexadecimal, 16 bits at most\n"},
        {{"/nodeid", "02A0B1C2D3"}, 1, true, kBanner + kSyntaxError,
         "vornak: 02A0B1C2D3: /nodeid takes 12 hexadecimal digits\n"},
        {{"/svid", "1D4F", "58"}, 1, true, kBanner + kSyntaxError, "vornak: 58: an ID is 4 hexadecimal digits\n"},
        // The board count: the same run as without it when it holds.
        {{"--expect-boards=2"}, 0, true, plain_write, "vornak: 2 boards: 2 PASS\n"},
        {{"/hw", "--expect-boards=2"}, 0, true, plain_window_write, "vornak: 2 boards: 2 PASS\n"},
        {{"--expect-boards=1"}, 1, true, kBanner + "\n Error: Found 2 boards, expected 1; nothing was programmed.\n"},
        {{"--expect-boards=3", "/hw"}, 1, true,
         kBanner + "\n Error: Found 2 boards, expected 3; nothing was programmed.\n"},
        {{"--expect-boards=two"}, 1, true,
         kBanner + "\n Error: --expect-boards=two: the number of boards is a whole number from 1 to 8192.\n",
         "vornak: --expect-boards=two: the number of boards is a whole number from 1 to 8192\n"},
        {{"/r", "--expect-boards=2"}, 1, true, kBanner + kSyntaxError, "vornak: --expect-boards: only with /w or /hw\n"},
        // The dry run: with a production write only; the count applies too.
        {{"--dry-run"}, 0, false, "\n Dry run: NodeID = 02 A0 B1 C2 D3 E5 would be given to this board.\n"},
        {{"/hw", "--dry-run", "--expect-boards=2"}, 0, false,
         "\n Dry run: NodeID = 02 A0 B1 C2 D3 E5 would be given to this board.\n"},
        {{"--dry-run", "/hw", "--expect-boards=3"}, 1, true,
         kBanner + "\n Dry run: nothing is written to an EEPROM or a file.\n"
                   "\n Error: Found 2 boards, expected 3; nothing was programmed.\n"},
        {{"/r", "--dry-run"}, 1, true, kBanner + kSyntaxError,
         "vornak: --dry-run: only with /w, /hw, /c, /nodeid, /vid, /svid or /l\n"},
        {{"/d", "--keep-copy"}, 1, true, kBanner + kSyntaxError,
         "vornak: --keep-copy: only with /c, /nodeid, /vid, /svid or /l\n"},
        {{"/c", "15", "00", "--keep-copy", "--dry-run"}, 1, true, kBanner + kSyntaxError,
         "vornak: --keep-copy: not with --dry-run, which writes nothing\n"},
        {{"--dry-run=yes"}, 1, true, kBanner + "\n Error: --dry-run=yes: it takes no value.\n",
         "vornak: --dry-run=yes: it takes no value\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += " " + a;
        SCOPED_TRACE("vornak" + line);
        const testsupport::ProcessResult r = Run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        if (row.exact) {
            EXPECT_EQ(r.out, row.out);
        } else {
            EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
            EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
        }
    }
}

TEST_F(CommandLine, JsonIsStandardOutputAloneAndTheRestGoesToStandardError) {
    const testsupport::ProcessResult plain = Run({"/r"});
    const testsupport::ProcessResult r = Run({"/r", "--json"});
    EXPECT_EQ(r.status, 0);
    // Standard error holds what a plain /r prints; standard output one object.
    EXPECT_EQ(r.err, plain.out);
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["adapters"].size(), 2u);
    EXPECT_EQ(r.out.back(), '\n');
    // No board: the empty list and /r's status.
    WriteFile(work_ / "m.json", R"({"adapters": []})");
    const testsupport::ProcessResult none = Run({"/r", "--json"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(Json::parse(none.out)["adapters"], Json::array());
    EXPECT_NE(none.err.find("No VQE5823/VQE5827 Family Network Adapter Found"), std::string::npos) << none.err;
}

using testsupport::EepromAccesses;

TEST_F(CommandLine, ExpectBoardsRefusesBeforeAnyEepromWrite) {
    WriteFile(work_ / "one.json", R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "93C46"}}]})");
    for (const char* write : {"/w", "/hw"}) {
        SCOPED_TRACE(write);
        WriteFile(work_ / "m.json", ReadFile(work_ / "one.json"));
        const testsupport::ProcessResult r = testsupport::RunProcess(
            work_, VORNAK_SIM_PATH, {"--machine", "m.json", "--trace", "t.txt", "--", write, "--expect-boards=2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "\n Error: Found 1 board, expected 2; nothing was programmed.\n");
        EXPECT_EQ(EepromAccesses(ReadFile(work_ / "t.txt")), 0);
        EXPECT_EQ(ReadFile(work_ / "5823.cfg"), kConfig);
        EXPECT_FALSE(fs::exists(work_ / "5823.bak"));
        const Json machine = Json::parse(ReadFile(work_ / "m.json"));
        // The board is still blank and was never reloaded.
        EXPECT_EQ(testsupport::ParseBytes(machine["adapters"][0]["eeprom"]["bytes"]), std::vector<uint8_t>(128, 0xFF));
        EXPECT_EQ(machine["adapters"][0]["state"]["reloads"], 0);
        // The same run without the count writes the EEPROM: the trace check sees it.
        WriteFile(work_ / "m.json", ReadFile(work_ / "one.json"));
        WriteFile(work_ / "5823.cfg", kConfig);
        const testsupport::ProcessResult plain =
            testsupport::RunProcess(work_, VORNAK_SIM_PATH, {"--machine", "m.json", "--trace", "t.txt", "--", write});
        EXPECT_EQ(plain.status, 0) << plain.out;
        EXPECT_GT(EepromAccesses(ReadFile(work_ / "t.txt")), 0);
        fs::remove(work_ / "5823.bak");
        WriteFile(work_ / "5823.cfg", kConfig);
    }
}

}  // namespace
