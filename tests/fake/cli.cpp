// The command line parser and the fixed console texts.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/options.h"
#include "support/console.h"

namespace {

// One row of the short-option table. result is what ParseArg returns: 1 for an accepted line, 0
// for a syntax error. Rows with result 0 expect ActionUnknown and options 0, even when a valid /cb
// came first.
struct ParseCase {
    std::string line;  // arguments behind the program name, blank-separated; "" stands for an empty argument
    int result;
    Action action;
    uint32_t options;
};

// GoogleTest prints the parameter of a failing case through this operator, so the report shows the
// command line. It has to stay in the namespace of ParseCase to be found by argument-dependent
// lookup.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << "[" << c.line << "]"; }

// Builds the argument list with the program name in front, as main would receive it. Splitting is
// on whitespace only, so an argument with a blank inside cannot be written. The two-character word
// "" becomes an empty string: /c "" 6A gives four words, the third of them empty.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words{"vornak"};
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w == "\"\"" ? std::string() : w);
    return words;
}

// Runs one command line from a fresh state. InitOptions comes first because the results land in
// globals that would otherwise carry over from the previous case. Both outputs are preset to 99,
// so a path through ParseArg that forgets to set them shows up as a mismatch.
int16_t Parse(const std::string& line, Action* action, uint32_t* options) {
    InitOptions();
    std::vector<std::string> words = Split(line);
    // The pointers refer to the strings in words, so words must not grow or change once they are
    // taken. The strings die when this function returns: whatever a test reads afterwards, such as
    // the ID texts or the word in a refusal line, must not point into argv.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // Ends the array with a null pointer as the argv of main does. It is not counted in argc,
    // which is words.size().
    argv.push_back(nullptr);
    *action = static_cast<Action>(99);
    *options = 99;
    return ParseArg(static_cast<int>(words.size()), argv.data(), action, options);
}

class ParseArgTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgTable, ResultActionAndOptions) {
    const ParseCase& c = GetParam();
    Action action;
    uint32_t options;
    EXPECT_EQ(Parse(c.line, &action, &options), c.result);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(options, c.options);
}

// Short names that keep the rows readable. /hw and /hr are the write and read actions with W
// added, while /cb adds CB and may be repeated.
constexpr uint32_t W = OptionPciWindow, CB = OptionCardBus;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseArgTable,
    ::testing::Values(
        ParseCase{"", 1, ActionWriteEEPROM, 0}, ParseCase{"/cb", 1, ActionWriteEEPROM, CB},
        ParseCase{"/cb /cb /r", 1, ActionReadEEPROM, CB}, ParseCase{"/hw /cb", 1, ActionWriteEEPROM, W | CB},
        ParseCase{"/hr", 1, ActionReadEEPROM, W}, ParseCase{"/R", 1, ActionReadEEPROM, 0},
        ParseCase{"/w", 1, ActionWriteEEPROM, 0}, ParseCase{"/d", 1, ActionDumpEEPROM, 0},
        ParseCase{"/L", 1, ActionLoadEEPROM, 0}, ParseCase{"/a /cb", 1, ActionAutoLoadEEPROM, CB},
        ParseCase{"/CB /c 04 6A", 1, ActionWriteEEPROMByte, CB},
        ParseCase{"/NodeID 02A0B1C2D3E4", 1, ActionWriteNODEID, 0},
        ParseCase{"/vid 1D4F 5823", 1, ActionWriteVIDDID, 0}, ParseCase{"/svid 1d4f 5823", 1, ActionWriteSVIDSMID, 0},
        // Help wins at once, whatever came before; nothing after it is looked at.
        ParseCase{"/r /h", 1, ActionShowHelp, 0}, ParseCase{"/cb /hw /?", 1, ActionShowHelp, 0},
        ParseCase{"/h nonsense /r /w", 1, ActionShowHelp, 0},
        // Syntax errors.
        ParseCase{"nonsense /h", 0, ActionUnknown, 0}, ParseCase{"/r /w", 0, ActionUnknown, 0},
        ParseCase{"/hr /r", 0, ActionUnknown, 0}, ParseCase{"/d /l", 0, ActionUnknown, 0},
        ParseCase{"/cb /r /r", 0, ActionUnknown, 0}, ParseCase{"-r", 0, ActionUnknown, 0},
        ParseCase{"/r:", 0, ActionUnknown, 0}, ParseCase{"/rx", 0, ActionUnknown, 0},
        ParseCase{"/c 04", 0, ActionUnknown, 0}, ParseCase{"/c", 0, ActionUnknown, 0},
        ParseCase{"/c zz 6A", 0, ActionUnknown, 0}, ParseCase{"/c 4g 6a", 0, ActionUnknown, 0},
        ParseCase{"/c \"\" 6A", 0, ActionUnknown, 0}, ParseCase{"/c 04 \"\"", 0, ActionUnknown, 0},
        ParseCase{"/c 0x 6A", 0, ActionUnknown, 0}, ParseCase{"/c 10000 6A", 0, ActionUnknown, 0},
        ParseCase{"/c -1 6A", 0, ActionUnknown, 0}, ParseCase{"/c +4 6A", 0, ActionUnknown, 0},
        ParseCase{"/nodeid", 0, ActionUnknown, 0}, ParseCase{"/nodeid 02A0B1C2D3", 0, ActionUnknown, 0},
        ParseCase{"/nodeid 02A0B1C2D3E4F", 0, ActionUnknown, 0},
        ParseCase{"/nodeid 02A0B1C2D3G4", 0, ActionUnknown, 0},
        ParseCase{"/nodeid -1A0B1C2D3E4", 0, ActionUnknown, 0}, ParseCase{"/vid 1D4F 582", 0, ActionUnknown, 0},
        ParseCase{"/vid 1D4F", 0, ActionUnknown, 0}, ParseCase{"/svid zzzz 5823", 0, ActionUnknown, 0},
        ParseCase{"/svid 1D4F 58230", 0, ActionUnknown, 0}, ParseCase{"/cb /hw /w", 0, ActionUnknown, 0}));
// clang-format on

// ---------------------------------------------------------------------------
// Long options.

struct LongCase {
    std::string line;
    // Besides 1 and 0 there is -1 here: the long option is known, but its value is refused with a
    // reason.
    int result;
    Action action;
    uint32_t options;
    // Expected IDs in command line order, over all --ids options. Entries read before a refusal
    // stay in the list: --ids=1D4F:5823, fails on the empty entry behind the comma, yet the first
    // pair is still expected.
    std::vector<plat::PciIds> ids;
    // Expected positions, packed as Pos does it.
    std::vector<uint16_t> devices;
    std::string printed;  // the refusal line (the parser itself prints nothing)
};

std::ostream& operator<<(std::ostream& os, const LongCase& c) { return os << "[" << c.line << "]"; }

class LongOptionTable : public ::testing::TestWithParam<LongCase> {};

// The capture is set up before parsing so that it can prove the parser silent. Only for -1 does
// the test then ask for the refusal text; by that time Parse has returned and its argument strings
// are gone.
TEST_P(LongOptionTable, ResultValuesAndTheOneLine) {
    const LongCase& c = GetParam();
    testsupport::CapturedConsole console;
    Action action;
    uint32_t options;
    EXPECT_EQ(Parse(c.line, &action, &options), c.result);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(g_NamedIds, c.ids);
    EXPECT_EQ(g_NamedDevices, c.devices);
    EXPECT_EQ(console.Output(), "");
    if (c.result == -1) ShowLongOptionRefusal();
    EXPECT_EQ(console.Output(), c.printed);
}

// Packs a position into 16 bits: bus in the high byte, device in bits 3 to 7, function 0 in the
// low three bits. Pos(0x0A, 0x1F) is 0x0A00 | 0xF8, that is 0x0AF8. A device above 0x1F would run
// into the bus bits.
constexpr uint16_t Pos(int bus, int dev) { return static_cast<uint16_t>(bus << 8 | dev << 3); }
const std::vector<plat::PciIds> kNoIds;
const std::vector<uint16_t> kNoDevices;
// Builds the refusal line around the whole word as typed, even if just one entry of a list is bad.
// The full stop is added here, so a reason must not end with one.
std::string Refused(const std::string& word, const std::string& reason) {
    return "\n Error: " + word + ": " + reason + ".\n";
}
// Expected for a value of the wrong shape, including the empty one in --ids=. A bare --ids without
// the equals sign gets a different reason.
const std::string kIdForm = "a vendor and a device ID are given as VVVV:DDDD, four hexadecimal digits each";
// Expected for a malformed position. The domain may be left out, as in 0a:1f.0, but the function
// may not, and bus and device need two digits each. Well-formed positions out of reach have
// reasons of their own: device 20 is hexadecimal for 32, above the limit of 1f.
const std::string kDeviceForm = "a device is given by its position as 0000:BB:DD.0 (domain, bus, device, function)";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, LongOptionTable,
    ::testing::Values(
        // Anywhere among the words, but between an action and its values.
        LongCase{"--ids=1D4F:5823", 1, ActionWriteEEPROM, 0, {{0x1D4F, 0x5823}}, kNoDevices, ""},
        LongCase{"/r --ids=8086:100e", 1, ActionReadEEPROM, 0, {{0x8086, 0x100E}}, kNoDevices, ""},
        LongCase{"--device=0000:03:00.0 /cb /hw", 1, ActionWriteEEPROM, W | CB, kNoIds, {Pos(3, 0)}, ""},
        LongCase{"/c 04 6A --device=0a:1f.0", 1, ActionWriteEEPROMByte, 0, kNoIds, {Pos(0x0A, 0x1F)}, ""},
        // Repeated and comma-separated, in the order given.
        LongCase{"--ids=1111:2222,3333:4444 /d --ids=5555:6666", 1, ActionDumpEEPROM, 0,
                 {{0x1111, 0x2222}, {0x3333, 0x4444}, {0x5555, 0x6666}}, kNoDevices, ""},
        LongCase{"--device=0000:01:00.0,0000:ff:1F.0 --device=02:03.0 --ids=abcd:ef01", 1, ActionWriteEEPROM, 0,
                 {{0xABCD, 0xEF01}}, {Pos(1, 0), Pos(0xFF, 0x1F), Pos(2, 3)}, ""},
        // Help still wins at once; a long option before it is read first.
        LongCase{"/h --ids=zz", 1, ActionShowHelp, 0, kNoIds, kNoDevices, ""},
        // Unknown long options and look-alikes are syntax errors.
        LongCase{"--", 0, ActionUnknown, 0, kNoIds, kNoDevices, ""},
        LongCase{"/r --helps", 0, ActionUnknown, 0, kNoIds, kNoDevices, ""},
        LongCase{"--IDS=1D4F:5823", 0, ActionUnknown, 0, kNoIds, kNoDevices, ""},
        LongCase{"--id=1D4F:5823", 0, ActionUnknown, 0, kNoIds, kNoDevices, ""},
        LongCase{"-ids=1D4F:5823", 0, ActionUnknown, 0, kNoIds, kNoDevices, ""},
        LongCase{"/c --ids=1D4F:5823 6A", 0, ActionUnknown, 0, {}, kNoDevices, ""},
        // Values refused, in one line.
        LongCase{"--ids", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--ids", "it needs a value after =")},
        LongCase{"--ids=", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--ids=", kIdForm)},
        LongCase{"--ids=1D4F5823", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--ids=1D4F5823", kIdForm)},
        LongCase{"--ids=1D4F:582", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--ids=1D4F:582", kIdForm)},
        LongCase{"--ids=1D4G:5823", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--ids=1D4G:5823", kIdForm)},
        LongCase{"/r --ids=1D4F:5823, /w", -1, ActionUnknown, 0, {{0x1D4F, 0x5823}}, kNoDevices,
                 Refused("--ids=1D4F:5823,", kIdForm)},
        LongCase{"--device=3:0.0", -1, ActionUnknown, 0, kNoIds, kNoDevices, Refused("--device=3:0.0", kDeviceForm)},
        LongCase{"--device=0000:03:00", -1, ActionUnknown, 0, kNoIds, kNoDevices,
                 Refused("--device=0000:03:00", kDeviceForm)},
        LongCase{"--device=0000-03:00.0", -1, ActionUnknown, 0, kNoIds, kNoDevices,
                 Refused("--device=0000-03:00.0", kDeviceForm)},
        LongCase{"--device=0000:03:20.0", -1, ActionUnknown, 0, kNoIds, kNoDevices,
                 Refused("--device=0000:03:20.0", "a PCI device number is at most 1f")},
        LongCase{"--device=0001:03:00.0", -1, ActionUnknown, 0, kNoIds, kNoDevices,
                 Refused("--device=0001:03:00.0", "vornak reaches PCI domain 0000 only")},
        LongCase{"--device=0000:03:00.1", -1, ActionUnknown, 0, kNoIds, kNoDevices,
                 Refused("--device=0000:03:00.1", "the scan looks at function 0 of each device only")}));
// clang-format on

// The options of the help, the version, the read report and the board count,
// and the actions they belong to.
struct ActionOptionCase {
    std::string line;
    int result;
    Action action;
    uint32_t options;
    // Expected flags, compared only when result is 1; in the other rows they are mere fillers.
    bool version, help, decode, json;
    // -1 means that no count was given.
    int expect_boards;
    std::string printed;  // the refusal line
    // Last and with a default, so that rows without a dry run can leave it out.
    bool dry_run = false;
};

std::ostream& operator<<(std::ostream& os, const ActionOptionCase& c) { return os << "[" << c.line << "]"; }

class ActionOptionTable : public ::testing::TestWithParam<ActionOptionCase> {};

// Checks the option flags together with the action they were combined with. The console is read
// once at the end, so for results 1 and 0 the empty printed text also proves that the parser wrote
// nothing.
TEST_P(ActionOptionTable, ResultActionAndFlags) {
    const ActionOptionCase& c = GetParam();
    testsupport::CapturedConsole console;
    Action action;
    uint32_t options;
    EXPECT_EQ(Parse(c.line, &action, &options), c.result);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(options, c.options);
    // After a syntax error or a refusal the flags are left unchecked, so the table makes no
    // promise about their values then.
    if (c.result == 1) {
        EXPECT_EQ(g_bShowVersion, c.version);
        EXPECT_EQ(g_bHelpOnePage, c.help);
        EXPECT_EQ(g_bDecode, c.decode);
        EXPECT_EQ(g_bJson, c.json);
        EXPECT_EQ(g_nExpectBoards, c.expect_boards);
        EXPECT_EQ(g_bDryRun, c.dry_run);
    }
    if (c.result == -1) ShowLongOptionRefusal();
    EXPECT_EQ(console.Output(), c.printed);
}

const std::string kCountForm = "the number of boards is a whole number from 1 to 8192";

INSTANTIATE_TEST_SUITE_P(
    Lines, ActionOptionTable,
    ::testing::Values(
        ActionOptionCase{"--help", 1, ActionWriteEEPROM, 0, false, true, false, false, -1, ""},
        ActionOptionCase{"/r --help", 1, ActionReadEEPROM, 0, false, true, false, false, -1, ""},
        ActionOptionCase{"--version", 1, ActionWriteEEPROM, 0, true, false, false, false, -1, ""},
        ActionOptionCase{"--version /zz", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/r --decode", 1, ActionReadEEPROM, 0, false, false, true, false, -1, ""},
        ActionOptionCase{"--json /hr /cb", 1, ActionReadEEPROM, W | CB, false, false, false, true, -1, ""},
        ActionOptionCase{"--expect-boards=2", 1, ActionWriteEEPROM, 0, false, false, false, false, 2, ""},
        ActionOptionCase{"/hw --expect-boards=8192", 1, ActionWriteEEPROM, W, false, false, false, false, 8192, ""},
        ActionOptionCase{"--expect-boards=0007 /w /cb", 1, ActionWriteEEPROM, CB, false, false, false, false, 7, ""},
        ActionOptionCase{"/w --dry-run", 1, ActionWriteEEPROM, 0, false, false, false, false, -1, "", true},
        ActionOptionCase{"--dry-run /hw --expect-boards=2", 1, ActionWriteEEPROM, W, false, false, false, false, 2, "",
                         true},
        ActionOptionCase{"--dry-run /cb", 1, ActionWriteEEPROM, CB, false, false, false, false, -1, "", true},
        // With another action than their own: a syntax error.
        ActionOptionCase{"--decode", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/w --json", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/d --json", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/r --decode --json", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/r --expect-boards=1", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/c 04 6A --expect-boards=1", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/r --dry-run", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"/a --dry-run", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        ActionOptionCase{"--dry-run /nodeid 02A0B1C2D3E4", 1, ActionWriteNODEID, 0, false, false, false, false, -1, "",
                         true},
        ActionOptionCase{"/d --dry-run", 0, ActionUnknown, 0, false, false, false, false, -1, ""},
        // Values refused.
        ActionOptionCase{"--dry-run=1", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--dry-run=1", "it takes no value")},
        ActionOptionCase{"--json=1 /r", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--json=1", "it takes no value")},
        ActionOptionCase{"--expect-boards", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards", "it needs a value after =")},
        ActionOptionCase{"--expect-boards=0", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=0", kCountForm)},
        ActionOptionCase{"--expect-boards=8193", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=8193", kCountForm)},
        ActionOptionCase{"--expect-boards=-1", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=-1", kCountForm)},
        ActionOptionCase{"--expect-boards=2x", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=2x", kCountForm)},
        ActionOptionCase{"--expect-boards=", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=", kCountForm)},
        ActionOptionCase{"--expect-boards=2 --expect-boards=2", -1, ActionUnknown, 0, false, false, false, false, -1,
                         Refused("--expect-boards=2", "it may be given once")}));

struct ByteCase {
    std::string offset, value;
    // Signed 16-bit values, as the globals hold them, so an offset of FFFF is expected as -1.
    int16_t want_offset, want_value;
};

std::ostream& operator<<(std::ostream& os, const ByteCase& c) { return os << c.offset << " " << c.value; }

class ParseByteValues : public ::testing::TestWithParam<ByteCase> {};

// Shows how the two numbers of /c are kept. The line must be accepted first, hence the ASSERT:
// otherwise the globals say nothing about these texts.
TEST_P(ParseByteValues, StoredAsSixteenBits) {
    const ByteCase& c = GetParam();
    Action action;
    uint32_t options;
    ASSERT_EQ(Parse("/c " + c.offset + " " + c.value, &action, &options), 1);
    EXPECT_EQ(g_nOffsetToWrite, c.want_offset);
    EXPECT_EQ(g_nValueToWrite, c.want_value);
}

// The limit is on the value, not on the number of digits: 00000004 is accepted as 4. FFFF is
// 65535, which reads as -1 in an int16_t, so code that needs the offset unsigned must convert it
// back. The value 100 also passes, being 0x100; the parser does not hold it to one byte. A 0x
// prefix is optional in either case.
INSTANTIATE_TEST_SUITE_P(Values, ParseByteValues,
                         ::testing::Values(ByteCase{"04", "6a", 4, 0x6A}, ByteCase{"0x7F", "0XFF", 0x7F, 0xFF},
                                           ByteCase{"0", "00", 0, 0}, ByteCase{"FFFF", "100", -1, 0x100},
                                           ByteCase{"00000004", "abc", 4, 0xABC}));

// Follows three actions into the globals they fill. The node ID becomes six bytes, while the
// vendor and device IDs stay text with the letters' case as typed: abcd is not turned into ABCD.
TEST(ParseArgGlobals, NodeIdAndIdTexts) {
    Action action;
    uint32_t options;
    ASSERT_EQ(Parse("/nodeid 02a0B1C2D3E4", &action, &options), 1);
    EXPECT_EQ(g_NodeID, (std::array<uint8_t, 6>{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}));

    ASSERT_EQ(Parse("/vid 1D4F 5823", &action, &options), 1);
    EXPECT_STREQ(g_szVID.data(), "1D4F");
    EXPECT_STREQ(g_szDID.data(), "5823");
    // /vid leaves the subsystem text empty; the two pairs are stored apart.
    EXPECT_EQ(g_szSVID[0], '\0');

    ASSERT_EQ(Parse("/svid abcd 0001", &action, &options), 1);
    EXPECT_STREQ(g_szSVID.data(), "abcd");
    EXPECT_STREQ(g_szSMID.data(), "0001");

    // A refused /nodeid does not fill the bytes.
    ASSERT_EQ(Parse("/nodeid 0123456789AZ", &action, &options), 0);
    // The first Parse of this test filled these bytes, so the zeros also show that nothing
    // survives from one command line to the next.
    EXPECT_EQ(g_NodeID, (std::array<uint8_t, 6>{}));
}

// Str2NodeId checks only the length. Ten characters return 0 and leave the buffer of ones alone.
// Twelve are converted pair by pair without a digit check: G1 gives 00, 1G gives 01, -1 gives FF,
// then ff, FF and 00. Refusing such characters is therefore up to ParseArg, whose table has rows
// for a G and for a minus sign.
TEST(Str2NodeIdTest, LengthAndPairs) {
    std::array<uint8_t, 6> b{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Str2NodeId("02A0B1C2D3", b.data()), 0);
    EXPECT_EQ(b, (std::array<uint8_t, 6>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Str2NodeId("G11G-1ffFF00", b.data()), 1);
    EXPECT_EQ(b, (std::array<uint8_t, 6>{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00}));
}

// ---------------------------------------------------------------------------

class ConsoleCapture : public ::testing::Test {
protected:
    void Input(const std::string& s) { console_.Input(s); }
    std::string Output() { return console_.Output(); }
    // What the code under test has left unread, which tells how much input it took.
    std::string Rest() { return console_.UnreadInput(); }
    // A member, so the capture is in place before the test body runs. GoogleTest builds a new
    // fixture for each test, so no input or output carries over.
    testsupport::CapturedConsole console_;
};

// The help's two pages, whose text the end-to-end help case holds: the page
// break between them takes one character of input, and no more.
TEST_F(ConsoleCapture, HelpPageBreakTakesOneCharacter) {
    // Two characters before the line end tell the ways of reading apart: taking one character
    // leaves y and the line end, taking a whole line would leave nothing.
    Input("xy\n");
    ShowHelpMsg();
    const std::string out = Output();
    const std::string page_break = "\nPress enter to continue...\n";
    const size_t at = out.find(page_break);
    // Has to stop the test on failure: npos + 1 wraps to 0, and the next search would start from
    // the beginning.
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(page_break, at + 1), std::string::npos) << "one page break";
    EXPECT_EQ(Rest(), "y\n");
}

// No input is supplied, so the read meets the end of input at once. The function must still
// return, and the two line breaks behind the prompt are printed all the same.
TEST_F(ConsoleCapture, PageBreakAtEndOfInputGoesOn) {
    ClickToNextPage();
    EXPECT_EQ(Output(), "\nPress enter to continue...\n\n\n");
}

// Checks the box both by its exact characters and by its width on screen. The two differ because
// some lines are padded with tabs.
TEST_F(ConsoleCapture, BannerBoxIsSeventyTwoColumnsWide) {
    ShowVersionMsg();
    const std::string out = Output();
    const std::string border(72, '*');
    ASSERT_EQ(out.substr(0, 1), "\n");
    EXPECT_EQ(out.substr(1, 73), border + "\n");
    // Skips the leading line break, so that got[0] is the upper border and got[4] the lower one.
    std::istringstream lines(out.substr(1));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    // Stops here on any other count, since the checks below index up to got[4].
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "* VORNAK - EEPROM Programming Utility for VQE5823/5827 Family.\t       *");
    EXPECT_EQ(got[2], "* Version: v1.17  2005/11/11\t\t\t\t               *");
    EXPECT_EQ(got[4], border);
    // The wording of this line is left open and only its shape is fixed: 72 characters, star and
    // blank at both ends. Without tabs its length equals its width.
    const std::string& notice = got[3];
    EXPECT_EQ(notice.size(), 72u);
    EXPECT_EQ(notice.find('\t'), std::string::npos);
    EXPECT_EQ(notice.substr(0, 2), "* ");
    EXPECT_EQ(notice.substr(70), " *");
    // Expanded with tab stops every 8 columns, each line ends in column 72.
    for (const std::string& l : got) {
        size_t col = 0;
        // A tab moves to the next multiple of 8, a full stop's width if already on one. In the
        // title line the text ends at column 62, the tab goes to (62 / 8 + 1) * 8 = 64, and seven
        // blanks and the star make 72.
        for (char c : l) col = c == '\t' ? (col / 8 + 1) * 8 : col + 1;
        EXPECT_EQ(col, 72u) << l;
    }
}

}  // namespace
