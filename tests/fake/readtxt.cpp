// The configuration file reader: a table of files and what they make of the
// image, the console and the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "image/image.h"
#include "platform/host/host.h"
#include "platform/host_services.h"
#include "platform/run_end.h"
#include "support/console.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::WriteFile;

// What a read must come to.
constexpr int kRead = -1;    // readtxt returned 0
constexpr int kNoFile = -2;  // readtxt returned 1

// One configuration file and everything that reading it must produce. The output is compared as a
// whole, so an empty string demands a silent read.
struct ReadCase {
    const char* name;
    bool cardbus;
    std::string file;
    int outcome;  // kRead, kNoFile, or the status the run ended with
    std::string output;
    std::map<int, uint8_t> bytes;  // image bytes changed from the start (checked when kRead)
};

// Lets a failing case be reported by its name; it sits in the namespace of ReadCase so that the
// lookup by argument type finds it.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// Each test in its own temporary directory with the console captured.
class InTempDir : public ::testing::Test {
protected:
    // Options, image and keyword table are globals that an earlier test may have changed, so each
    // test sets them up anew. The members dir_ and console_ already exist at this point, as the
    // fixture is constructed before SetUp runs.
    void SetUp() override {
        InitOptions();
        InitImage();
        settable();
    }
    // Runs before dir_ is destroyed, and also when an ASSERT has left the test early, so files are
    // closed while their directory still exists.
    void TearDown() override { host::CloseAllFiles(); }
    std::string Output() { return console_.Output(); }
    // readtxt's outcome, with a run ended from inside caught.
    static int Run() {
        // Folds the two ways out of readtxt, a return value and a thrown RunEnd, into one number
        // that can be compared with ReadCase::outcome.
        try {
            return readtxt() == 0 ? kRead : kNoFile;
        } catch (const plat::RunEnd& end) {
            return end.status;
        }
    }
    testsupport::WorkingDir dir_{"vornak_cfg_"};
    testsupport::CapturedConsole console_;
};

class ReadTable : public InTempDir, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, ImageOutputAndOutcome) {
    const ReadCase& c = GetParam();
    // Must come before Run: the option decides which of the two file names is opened, and whether
    // CISPOINTER and CISDATA reach the image.
    if (c.cardbus) g_ulOptions = OptionCardBus;
    WriteFile(c.cardbus ? "5823cb.cfg" : "5823.cfg", c.file);
    const int outcome = Run();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(Output(), c.output);
    if (c.outcome == kRead) {
        // Expected image: zeros except for the first two bytes, with the case's changes laid over
        // them. All 1024 bytes are compared, so a value stored in a wrong place fails the case
        // even if the right byte is set too.
        std::array<uint8_t, 1024> want{};
        want[0] = 0x10;
        want[1] = 0x58;
        for (auto [at, v] : c.bytes) want[at] = v;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(table_9346[i], want[i]) << "byte " << i;
    }
    // Every file was closed, whatever the outcome.
    EXPECT_NE(plat::FileOpen("probe", "w"), plat::kNoFile);
    host::CloseAllFiles();
}

// Shared by a plain and a CardBus case. It mixes a comment line, a comment behind a value and a
// CISDATA list continued by a backslash; ENDID differs from NODEID in its last two bytes, so the
// run goes on.
const std::string kExample =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "; comment line: skipped\n"
    "ENDID = 02 A0 B1 C2 D4 00\n"
    "VID = 1D 4F\n"
    "DID = 58 23\n"
    "PMC = 12 34\n"
    "CONFIG1 = 00 ; cut off here\n"
    "CISPOINTER = 02 00\n"
    "CISDATA = 01 02 03 \\\n"
    "04 05 06\n";

// VID and DID are stored low byte first: "1D 4F" puts 0x4F at 2 and 0x1D at 3. NODEID and PMC keep
// the order of the text, so "12 34" puts 0x12 at 22. ENDID has no bytes here, and neither have the
// two CIS keywords, which count just with CardBus.
const std::map<int, uint8_t> kExampleBytes = {{14, 0x02}, {15, 0xA0}, {16, 0xB1}, {17, 0xC2}, {18, 0xD3},
                                              {19, 0xE4}, {2, 0x4F},  {3, 0x1D},  {4, 0x23},  {5, 0x58},
                                              {22, 0x12}, {23, 0x34}, {21, 0x00}};

// Works on its own copy of the first map, so kExampleBytes stays usable for other cases; where
// both maps have a key, the value from the second wins.
std::map<int, uint8_t> With(std::map<int, uint8_t> m, const std::map<int, uint8_t>& more) {
    for (auto [k, v] : more) m[k] = v;
    return m;
}

// CISDATA over four lines of 32 values each, 0x00 to 0x7F; the backslash
// behind the 128th value is ignored and the next line is a keyword line.
std::string FullCisData() {
    std::string s = "CISDATA =";
    char hex[8];
    for (int n = 0; n < 128; ++n) {
        std::snprintf(hex, sizeof hex, " %02X", n);
        s += hex;
        // True for n = 31, 63, 95 and 127, so the last value is followed by a backslash as well.
        // The longest line has 9 + 96 + 2 = 107 characters before its newline, short of the 159 at
        // which the LongLineInPieces case expects a split.
        if (n % 32 == 31) s += " \\\n";
    }
    return s + "VID = 1D 4F\n";
}

std::map<int, uint8_t> FullCisBytes() {
    std::map<int, uint8_t> m = {{2, 0x4F}, {3, 0x1D}};
    // Starts at 1 because the value 0x00 for byte 128 equals what the image holds there anyway.
    // The last value, 0x7F, lands at byte 255.
    for (int n = 1; n < 128; ++n) m[128 + n] = static_cast<uint8_t>(n);
    return m;
}

// The two sides of the indent limit: 19 blanks are passed over, while with 20 the line is an
// unknown keyword, blanks included.
const std::string k19(19, ' '), k20(20, ' ');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ReadTable,
    ::testing::Values(
        ReadCase{"Example", false, kExample, kRead, "", kExampleBytes},
        ReadCase{"ExampleCardBus", true, kExample, kRead, "",
                 With(kExampleBytes, {{48, 0x02}, {49, 0x00}, {128, 1}, {129, 2}, {130, 3}, {131, 4}, {132, 5},
                                      {133, 6}})},
        ReadCase{"CrLfLines", false, "VID = 1D 4F\r\nDID = 58 23\r\n", kRead, "",
                 {{2, 0x4F}, {3, 0x1D}, {4, 0x23}, {5, 0x58}}},
        ReadCase{"Empty", false, "", kRead, "", {}},
        ReadCase{"CommentsAndShortLines", false, "; one\n\nab\nabcd\n;;\n", kRead, "", {}},
        ReadCase{"FiveBlanksIsUnknown", false, "     \n", 1, "\n Unknow keyword      \n\n", {}},
        ReadCase{"SemicolonAt5SkipsLine", false, "ZZZZZ;\nVID=1;\n", kRead, "", {}},
        ReadCase{"SemicolonAt6CutsComment", false, "ZZZZZZ;\n", 1, "\n Unknow keyword ZZZZZZ\r\n\n", {}},
        ReadCase{"CommentBehindValue", false, "CONFIG0 = 5A;note\n", kRead, "", {{20, 0x5A}}},
        ReadCase{"Indent19", false, k19 + "VID = 1D 4F\n", kRead, "", {{2, 0x4F}, {3, 0x1D}}},
        ReadCase{"Indent20", false, k20 + "VID = 1D 4F\n", 1, "\n Unknow keyword " + k20 + "VID \n", {}},
        ReadCase{"TabIndent", false, "\tVID = 1D 4F\n", 1, "\n Unknow keyword \tVID \n", {}},
        ReadCase{"LowerCase", false, "vid = 1d 4f\nconfig5\t=\ta5\n", kRead, "", {{2, 0x4F}, {3, 0x1D}, {31, 0xA5}}},
        ReadCase{"TextBeforeEqualsIgnored", false, "VIDXYZ = 1D 4F\n", kRead, "", {{2, 0x4F}, {3, 0x1D}}},
        ReadCase{"ConfigAloneUnknown", false, "CONFIG = 01\n", 1, "\n Unknow keyword CONFIG \n", {}},
        ReadCase{"OnlyTwoCharactersCount", false, "MNGNT = 4F3\nMXLAT = 7fz\n", kRead, "", {{10, 0x4F}, {11, 0x7F}}},
        ReadCase{"LastLineWins", false, "ROMCONF = 01\nROMCONF = 02\n", kRead, "", {{63, 0x02}}},
        ReadCase{"AllOneValueKeywords", false,
                 "MNGNT=01\nMXLAT=02\nCONFIGX=03\nCONFIG3=04\nCONFIG0=05\nCONFIG1=06\nCONFIG4=07\n"
                 "CONFIG5=08\nROMCONF=09\nSVID = AB CD\nSMID = 12 34\n",
                 kRead, "",
                 {{10, 1}, {11, 2}, {12, 3}, {13, 4}, {20, 5}, {21, 6}, {25, 7}, {31, 8}, {63, 9},
                  {6, 0xCD}, {7, 0xAB}, {8, 0x34}, {9, 0x12}}},
        ReadCase{"CtrlZEndsFile", false, std::string("VID = 1D 4F\n\x1A" "ZZZZZZ = 1\n"), kRead, "",
                 {{2, 0x4F}, {3, 0x1D}}},
        ReadCase{"LongLineInPieces", false, "MNGNT = 12" + std::string(149, ' ') + "CONFIG0 = 33\n", kRead, "",
                 {{10, 0x12}, {20, 0x33}}},
        ReadCase{"LeftoverSemicolonSkipsShortLastLine", false, "abc;def\nab", kRead, "", {}},
        ReadCase{"ShortLastLineWithoutLeftovers", false, "ab", 1, "\n Unknow keyword AB\n", {}},
        ReadCase{"OnlyEqualsSigns", false, "=====\n", 1, "\n Unknow keyword \n\n", {}},
        ReadCase{"OnlyEqualsSignsAtEnd", false, "=====", 1, "\n Unknow keyword \n", {}},
        ReadCase{"LeadingEqualsPassedOver", false, "==VID = 1D 4F\n", kRead, "", {{2, 0x4F}, {3, 0x1D}}},
        // Values that are not two hexadecimal digits, or missing, end the run.
        ReadCase{"VidRunTogether", false, "VID = 1D4F\n", 1, "\n Error: Invalid value for VID.\n", {}},
        ReadCase{"VidBadDigit", false, "VID = 1G 4F\n", 1, "\n Error: Invalid value for VID.\n", {}},
        ReadCase{"NodeIdShort", false, "NODEID = 02 A0 B1 C2 D3\n", 1, "\n Error: Invalid value for NODEID.\n", {}},
        ReadCase{"OneDigitValue", false, "CONFIG3 = 5\n", 1, "\n Error: Invalid value for CONFIG3.\n", {}},
        ReadCase{"HighByteNotDigit", false, "CONFIG3 = \xC1\xC2\n", 1, "\n Error: Invalid value for CONFIG3.\n", {}},
        ReadCase{"PmcShort", false, "PMC = 12 \n", 1, "\n Error: Invalid value for PMC.\n", {}},
        ReadCase{"KeywordWithoutEquals", false, "SMID \n", 1, "\n Error: Invalid value for SMID.\n", {}},
        ReadCase{"CommentEatsValue", false, "DID = 58 ; 23\n", 1, "\n Error: Invalid value for DID.\n", {}},
        ReadCase{"CisPointerShortCardBus", true, "CISPOINTER = 02\n", 1,
                 "\n Error: Invalid value for CISPOINTER.\n", {}},
        ReadCase{"CisPointerIgnoredWithoutCardBus", false, "CISPOINTER = 02\nCISDATA = 01 02\n", kRead, "", {}},
        // ENDID.
        ReadCase{"EndIdBeforeNodeId", false, "ENDID = 02 A0 B1 C2 D3 E4\nNODEID = 02 A0 B1 C2 D3 E4\n", 1,
                 "The NODEID is empty !!\n", {}},
        ReadCase{"EndIdReached", false, "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 a0 b1 c2 d3 e4\n", 1,
                 "\nFail: Current NODEID wrap the \nENDID's boundary\nPlease check the ENDID\n", {}},
        ReadCase{"EndIdDiffersFirstByte", false, "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 03 A0 B1 C2 D3 E4\n", kRead,
                 "", {{14, 0x02}, {15, 0xA0}, {16, 0xB1}, {17, 0xC2}, {18, 0xD3}, {19, 0xE4}}},
        ReadCase{"EndIdShort", false, "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 D3\n", 1,
                 "\n Error: Invalid value for ENDID.\n", {}},
        ReadCase{"EndIdInvalidAfterDifference", false, "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 03 A0 B1 C2 D3 ZZ\n",
                 1, "\n Error: Invalid value for ENDID.\n", {}},
        // CISDATA.
        ReadCase{"CisData128Limit", true, FullCisData(), kRead, "", FullCisBytes()},
        ReadCase{"CisData128NotStoredWithoutCardBus", false, FullCisData(), kRead, "", {{2, 0x4F}, {3, 0x1D}}},
        ReadCase{"CisDataInvalidEndsList", true, "CISDATA = 01 ZZ 03\n", kRead, "", {{128, 1}}},
        ReadCase{"CisDataContinuationComment", true, "CISDATA = 01 \\\n02 ; 03\nMNGNT = 44\n", kRead, "",
                 {{128, 1}, {129, 2}, {10, 0x44}}},
        ReadCase{"CisDataContinuationSkippedWithoutCardBus", false, "CISDATA = 01 \\\n03 04\nMNGNT = 44\n", kRead,
                 "", {{10, 0x44}}},
        ReadCase{"CisDataBackslashAtEnd", true, "CISDATA = 01 \\", kRead, "", {{128, 1}}},
        ReadCase{"CisDataContinuationOfBlanks", true, "CISDATA = 01 \\\n   ", kRead, "", {{128, 1}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(InTempDir, MissingFileNamesIt) {
    EXPECT_EQ(Run(), kNoFile);
    EXPECT_EQ(Output(), "\n\n\t Can't open 5823.cfg !!");
    // The second half runs with the CardBus name. The console text accumulates, so the last check
    // expects both messages one after the other.
    g_ulOptions = OptionCardBus;
    WriteFile("5823.cfg", "VID = 1D 4F\n");  // the plain file is not the CardBus one
    EXPECT_EQ(Run(), kNoFile);
    EXPECT_EQ(Output(), "\n\n\t Can't open 5823.cfg !!\n\n\t Can't open 5823cb.cfg !!");
}

TEST_F(InTempDir, FileThatCannotBeUpdatedIsNotOpenable) {
    // On Linux a directory can be opened for reading but not for writing, so this tells an open
    // for update from a plain read.
    fs::create_directory("5823.cfg");
    EXPECT_EQ(Run(), kNoFile);
    EXPECT_EQ(Output(), "\n\n\t Can't open 5823.cfg !!");
}

// Opened for update, a FIFO would never reach its end: the run would hang
// for good.  It is a file that cannot be opened, at once, as it is when a
// link leads to it.
TEST_F(InTempDir, FifoIsNotOpenable) {
    // Asserted because a failed mkfifo would leave the link dangling, and the run would then
    // report a missing file and pass for the wrong reason.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    fs::create_symlink("fifo", "5823.cfg");
    EXPECT_EQ(Run(), kNoFile);
    EXPECT_EQ(Output(), "\n\n\t Can't open 5823.cfg !!");
    g_ulOptions = OptionCardBus;
    // The same check with the FIFO under the file's own name, without a link.
    ASSERT_EQ(mkfifo("5823cb.cfg", 0644), 0);
    EXPECT_EQ(Run(), kNoFile);
    EXPECT_EQ(Output(), "\n\n\t Can't open 5823.cfg !!\n\n\t Can't open 5823cb.cfg !!");
}

TEST_F(InTempDir, MatchedKeywordsAreMarkedUsed) {
    WriteFile("5823.cfg", "VID = 1D 4F\nROMCONF = 01\n");
    ASSERT_EQ(Run(), kRead);
    // Entries 1 and 14 are VID and ROMCONF, the two keywords in the file; the other 16 of the 18
    // must stay unmarked.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(table_5830[i].item_used, (i == 1 || i == 14) ? 1 : 0) << i;
}

// ---------------------------------------------------------------------------

struct AtoiiCase {
    const char* text;
    // Signed and wider than a byte, so that -1 for invalid text stays distinct from the valid
    // 0xFF, which is 255.
    int16_t want;
};

// Control characters and bytes from 0x80 up are shown as question marks, so "1\n" prints as "1?".
// The cast matters where char is signed: there 0xB0 would be negative and pass the test against
// 0x80.
std::ostream& operator<<(std::ostream& os, const AtoiiCase& c) {
    os << "\"";
    for (const char* p = c.text; *p; ++p) os << (static_cast<unsigned char>(*p) < 0x80 && *p >= ' ' ? *p : '?');
    return os << "\"";
}

class Atoii : public ::testing::TestWithParam<AtoiiCase> {};

TEST_P(Atoii, FirstTwoCharacters) { EXPECT_EQ(atoii(GetParam().text), GetParam().want); }

// A third character is ignored ("4f3" gives 0x4F), but both of the first two must be hexadecimal
// digits. The bytes 0xB0 and 0xB1 are '0' and '1' with the top bit set, so they would pass if that
// bit were dropped.
INSTANTIATE_TEST_SUITE_P(Values, Atoii,
                         ::testing::Values(AtoiiCase{"4F", 0x4F}, AtoiiCase{"4f3", 0x4F}, AtoiiCase{"00", 0},
                                           AtoiiCase{"FF", 0xFF}, AtoiiCase{"5", -1}, AtoiiCase{"", -1},
                                           AtoiiCase{"G1", -1}, AtoiiCase{"1G", -1}, AtoiiCase{"\xB0\xB1", -1},
                                           AtoiiCase{" 1", -1}, AtoiiCase{"1\n", -1}));

// Beyond the limit the pointer comes back unmoved rather than advanced by 19, which is why the
// Indent20 case shows all 20 blanks in its message. A tab is not skipped at all.
TEST(EatWhite, SkipsAtMostNineteenBlanks) {
    std::string s19 = std::string(19, ' ') + "VID";
    EXPECT_EQ(eat_white(s19.data()), s19.data() + 19);
    std::string s20 = std::string(20, ' ') + "VID";
    EXPECT_EQ(eat_white(s20.data()), s20.data());
    std::string blanks = "   ";
    EXPECT_EQ(eat_white(blanks.data()), blanks.data() + 3);  // stops at the end of the string
    std::string tab = "\tVID";
    EXPECT_EQ(eat_white(tab.data()), tab.data());
}

TEST(HitKeyword, UpperCasesInPlaceAndMatchesPrefix) {
    // This test has no fixture, so it must fill the image and the keyword table itself before
    // looking anything up.
    InitImage();
    settable();
    // The result is the keyword's index in the table. Leading blanks are passed over for the match
    // but stay in the string, whose letters are changed to upper case where they stand.
    std::string k = "  cisPointer  ";
    EXPECT_EQ(hit_keyword(k.data()), 16);
    EXPECT_EQ(k, "  CISPOINTER  ");
    std::string nodeid = "NODEI";
    // 255 means no match: the text must contain the whole keyword, and NODEI lacks the last letter
    // of NODEID. Extra text behind a keyword does no harm, as the VIDXYZ case shows.
    EXPECT_EQ(hit_keyword(nodeid.data()), 255);
    std::string endid = "endid";
    EXPECT_EQ(hit_keyword(endid.data()), 15);
}

}  // namespace
