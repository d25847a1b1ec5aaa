// The serial-clock actions against the simulated controller and part: whole
// image write, verify and read; the single-field writers and the checksum
// repair; the map file dump and load.  Each test runs in its own temporary
// directory with the console captured.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "support/bytes.h"
#include "support/console.h"
#include "support/files.h"
#include "support/file_limit.h"
#include "support/sim_adapter.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::Bytes;
using testsupport::Listing;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Distinct bytes, not a valid signature: byte i = i * 7 + 3.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> b(n);
    // The cast keeps the value modulo 256. As 7 is odd, the bytes repeat only after 256 of them,
    // so even in a 93C56 image no two are equal and a swapped or misplaced byte shows.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Adds words 0 to 24, low byte first, modulo 65536 and returns the negative, so that the sum with
// word 25 is zero. For a blank part 25 times FFFF gives FFE7 and the result is 0019. Bytes 50 and
// 51 are not read, so an old checksum in the image does no harm; b needs at least 50 bytes.
uint16_t Checksum(const std::vector<uint8_t>& b) {
    uint16_t sum = 0;
    for (int k = 0; k < 25; ++k) sum = static_cast<uint16_t>(sum + (b[2 * k] | b[2 * k + 1] << 8));
    return static_cast<uint16_t>(-sum);
}

// Each test in its own temporary directory with the console captured; the
// adapter record, the session, the part's bytes and words, the protocol check
// and the image come from the shared one-adapter fixture.
class Serial : public testsupport::SimAdapterTest {
protected:
    // The image is a global that outlives a test, so it is set up again after the base fixture,
    // together with the options.
    void SetUp() override {
        SimAdapterTest::SetUp();
        InitImage();
        InitOptions();
    }

    // A machine with one adapter at 01:00.0, I/O 0xE000; `eeprom` is its
    // "eeprom" object.  The image in use follows the part's size.
    void Machine(const json& eeprom) {
        // A second call within a test puts a new machine in place of the first, with its virtual
        // time at zero again; tests use this to go from a programmed part to a blank one, or from
        // a good checksum to a bad one.
        StartMachine(AdapterWith(eeprom));
        SizeImageFor(eeprom.value("part", "93C46"));
    }
    // How often the simulated chip was told to reload. A verification alone must leave it at 0, a
    // completed load brings it to 1.
    int Reloads() const { return Snapshot()["state"]["reloads"]; }
    // What was printed since the last call.
    std::string Console() { return console.Take(); }

    // The relative file names in the tests land in this directory, and the tests that look for
    // temporaries left behind count its entries.
    testsupport::WorkingDir dir{"vornak_serial_"};
    testsupport::CapturedConsole console;
};

// ---------------------------------------------------------------------------
// Whole image.

struct PartCase {
    const char* part;
    // The part's size in bytes, which fixes the length of the image, of the listing and of the
    // map.
    size_t bytes;
};

class WholeImage : public Serial, public ::testing::WithParamInterface<PartCase> {};

// One machine goes through write, verify and read in turn, each with its exact console text, so
// every step works on what the one before left in the part.
TEST_P(WholeImage, WriteVerifyAndReadProgramThePartAndPrintExactly) {
    const PartCase c = GetParam();
    Machine({{"part", c.part}, {"write_cycle_us", 300}});
    std::vector<uint8_t> image = Pattern(c.bytes);
    // The signature, low byte first: word 0 becomes 0x5810 in place of the pattern's 0x0A03.
    image[0] = 0x10;
    image[1] = 0x58;
    for (int i = 0; i < 6; ++i) image[14 + i] = static_cast<uint8_t>(0xA0 + i);
    // Taken after the signature and the node ID are set, because both lie in the words it adds up;
    // taken earlier it would not fit the image.
    const uint16_t sum = Checksum(image);
    image[50] = static_cast<uint8_t>(sum);
    image[51] = static_cast<uint8_t>(sum >> 8);
    SetImage(image);
    // Offset 0x50 from the adapter's I/O base 0xE000. This test and the verification failures call
    // the image write directly and make this register write themselves; the field writers and the
    // load are called without it.
    outp(0xE050, 0x80);

    WritetoEEPROM_SC();
    EXPECT_EQ(Console(), "\n Programming the following data to EEPROM by Serial Clock:" + Listing(image));
    // Read from the simulated part and not through the program, so a fault that write and verify
    // had in common would still show.
    EXPECT_EQ(PartBytes(), image);

    EXPECT_TRUE(Verify_EEPROM_SC());
    EXPECT_EQ(Console(), "\n VERIFY EEPROM by Serial Clock SUCCESSED !");
    EXPECT_EQ(Reloads(), 0) << "the verification decides nothing";
    EXPECT_EQ(Result, 0);

    ReadEEPROM_SC();
    EXPECT_EQ(Console(), "\n EEPROM Content by Serial Clock:" + Listing(image));
    EXPECT_EQ(Image(), image) << "the read does not change the image";
    ExpectProtocolKept();
}

INSTANTIATE_TEST_SUITE_P(Parts, WholeImage, ::testing::Values(PartCase{"93C46", 128}, PartCase{"93C56", 256}),
                         [](const auto& info) { return std::string("P") + info.param.part; });

// Bytes 34 12 are word 0x1234 in the part; the listing must show them in the order of the bytes,
// not as the word is written.
TEST_F(Serial, ReadPrintsEachWordLowByteFirst) {
    std::vector<uint8_t> bytes(128, 0xFF);
    bytes[0] = 0x34;
    bytes[1] = 0x12;
    Machine({{"part", "93C46"}, {"bytes", Bytes(bytes)}});
    ReadEEPROM_SC();
    const std::string out = Console();
    // rfind from position 0 succeeds only at the very start, so this checks how the output begins.
    EXPECT_EQ(out.rfind("\n EEPROM Content by Serial Clock:\n 34 12 FF FF", 0), 0u) << out;
    // One line break before the heading and one before each of the eight lines of 16 bytes.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
}

struct VerifyFailure {
    const char* name;
    // The whole simulated part with its fault, since the faults differ in kind: bits that stick, a
    // write that never gets ready, no part at all.
    json eeprom;
    const char* message;
};

class VerifyFails : public Serial, public ::testing::WithParamInterface<VerifyFailure> {};

// In the stuck-bits case word 3 should be 0x342D; bit 15 is held at 1 and bit 0 at 0, so it reads
// 0xB42C. In the other two cases word 0 is already wrong, and the message names that word alone.
TEST_P(VerifyFails, ReportsTheFirstDifference) {
    const VerifyFailure c = GetParam();
    Machine(c.eeprom);
    // A configuration file with a node ID, so that an advance after the failed verification would
    // show as a changed line or a backup.
    WriteFile("5823.cfg", "NODEID = 00 E0 4C 00 00 01\n");
    std::vector<uint8_t> image = Pattern(128);
    image[0] = 0x10;
    image[1] = 0x58;
    SetImage(image);
    outp(0xE050, 0x80);
    WritetoEEPROM_SC();
    // Drops the listing the write printed, so the next comparison sees the verification's message
    // alone.
    Console();
    EXPECT_FALSE(Verify_EEPROM_SC());
    EXPECT_EQ(Console(), std::string(c.message));
    EXPECT_EQ(Reloads(), 0);
    EXPECT_EQ(ReadFile("5823.cfg"), "NODEID = 00 E0 4C 00 00 01\n") << "no node-ID advance";
    EXPECT_FALSE(fs::exists("5823.bak"));
    EXPECT_EQ(Image(), image);
}

// Pattern(128): word 0 = 0x5810 (the signature set above), word 3 = bytes 6, 7
// = 0x2D, 0x34 -> 0x342D.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, VerifyFails,
    ::testing::Values(
        VerifyFailure{"StuckBits",
                      {{"part", "93C46"},
                       {"write_cycle_us", 300},
                       {"stuck_bits", {{{"word", 3}, {"mask", "0x8001"}, {"value", "0x8000"}}}}},
                      "\n VERIFY EEPROM by Serial Clock FAILED ! (reg 3: b42c should be 342d)"},
        VerifyFailure{"NeverReady",
                      {{"part", "93C46"}, {"never_ready", true}},
                      "\n VERIFY EEPROM by Serial Clock FAILED ! (reg 0: 0 should be 5810)"},
        VerifyFailure{"AbsentPart",
                      {{"part", "absent"}},
                      "\n VERIFY EEPROM by Serial Clock FAILED ! (reg 0: ffff should be 5810)"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// Single fields.

struct ByteCase {
    int16_t offset;
    int16_t value;
    int word;
    // The whole word after the write, with the half that must survive: offset 5 is the high half
    // of word 2, so 0x261F with the value AB becomes 0xAB1F; offset 4 gives 0x26AB.
    uint16_t expected;
};

class WriteByte : public Serial, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(WriteByte, ReplacesOneHalfOfTheWordAndKeepsEverythingElse) {
    const ByteCase c = GetParam();
    const auto before = Pattern(128);
    Machine({{"part", "93C46"}, {"bytes", Bytes(before)}, {"write_cycle_us", 300}});
    EXPECT_EQ(WriteByteEEPROM_SC(c.offset, c.value), 1);
    EXPECT_EQ(Console(), "");
    // The expectation is the old content with one word replaced, and the comparison covers the
    // entire part, so a change to any other word fails too.
    auto after = before;
    after[2 * c.word] = static_cast<uint8_t>(c.expected);
    after[2 * c.word + 1] = static_cast<uint8_t>(c.expected >> 8);
    EXPECT_EQ(PartBytes(), after);
    EXPECT_EQ(Result, 0);
    ExpectProtocolKept();
}

// Pattern byte i = i * 7 + 3: word 0 = 0x0A03, word 2 = 0x261F, word 63 = 0x7C75.
INSTANTIATE_TEST_SUITE_P(Offsets, WriteByte,
                         ::testing::Values(ByteCase{5, 0xAB, 2, 0xAB1F}, ByteCase{4, 0xAB, 2, 0x26AB},
                                           ByteCase{0, 0x00, 0, 0x0A00}, ByteCase{127, 0xFF, 63, 0xFF75},
                                           ByteCase{126, 0x5A, 63, 0x7C5A}),
                         [](const auto& info) {
                             return "Offset" + std::to_string(info.param.offset) + "Value" +
                                    std::to_string(info.param.value);
                         });

// Offset 128 is the low half of word 64 and 255 the high half of word 127. If addresses were cut
// to the 64 words of a 93C46, the first write would land in word 0, which must stay blank.
TEST_F(Serial, WriteByteReachesTheUpperHalfOfA93C56) {
    Machine({{"part", "93C56"}, {"write_cycle_us", 300}});
    EXPECT_EQ(WriteByteEEPROM_SC(128, 0x12), 1);
    EXPECT_EQ(WriteByteEEPROM_SC(255, 0x34), 1);
    EXPECT_EQ(PartWord(64), 0xFF12);
    EXPECT_EQ(PartWord(127), 0x34FF);
    EXPECT_EQ(PartWord(0), 0xFFFF);
}

struct RangeCase {
    const char* part;
    int16_t offset;
    int16_t value;
    const char* message;
};

class ByteRange : public Serial, public ::testing::WithParamInterface<RangeCase> {};

// The offset limit follows the part, 7F or FF, while the value limit is ff for both. With offset
// 200 and value 300 both are wrong and only the offset is reported, so it is checked first.
TEST_P(ByteRange, RefusesWithoutTouchingThePart) {
    const RangeCase c = GetParam();
    Machine({{"part", c.part}});
    EXPECT_EQ(WriteByteEEPROM_SC(c.offset, c.value), 0);
    EXPECT_EQ(Console(), c.message);
    // Virtual time starts at zero and moves on with accesses to the chip, so zero proves that the
    // refusal came before the first of them.
    EXPECT_EQ(session->NowNs(), 0u) << "no access to the chip";
    EXPECT_EQ(Result, 0) << "the caller decides about the exit status";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ByteRange,
    ::testing::Values(RangeCase{"93C46", 128, 1, "\n Error: Offset to write should fall in 0 ~ 7F.\n"},
                      RangeCase{"93C56", 256, 1, "\n Error: Offset to write should fall in 0 ~ FF.\n"},
                      RangeCase{"93C46", -1, 1, "\n Error: Offset to write should fall in 0 ~ 7F.\n"},
                      RangeCase{"93C46", 0, 256, "\n Error: Value to write should fall in 0 ~ ff.\n"},
                      RangeCase{"93C46", 0, -1, "\n Error: Value to write should fall in 0 ~ ff.\n"},
                      RangeCase{"93C46", 200, 300, "\n Error: Offset to write should fall in 0 ~ 7F.\n"}),
    [](const auto& info) {
        // gtest takes only letters, digits and underscores in a test name, so -1 has to become
        // Minus1.
        auto number = [](int v) { return v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v); };
        return std::string("P") + info.param.part + "Offset" + number(info.param.offset) + "Value" +
               number(info.param.value);
    });

TEST_F(Serial, WriteByteOfTheValueAlreadyThereStillErasesAndWrites) {
    // A cycle of 20 ms is far above the time the clocking of the bits is expected to take, so the
    // virtual time tells how many cycles ran: an erase and a write make at least 40 ms.
    constexpr uint64_t kCycleUs = 20000;
    Machine({{"part", "93C46"}, {"write_cycle_us", kCycleUs}});
    // The part is blank, so offset 9 already holds FF; a writer that skipped equal values would
    // stay below the two cycles.
    EXPECT_EQ(WriteByteEEPROM_SC(9, 0xFF), 1);
    EXPECT_GE(session->NowNs(), 2 * kCycleUs * 1000) << "an erase and a write cycle";
    EXPECT_EQ(PartWord(4), 0xFFFF);
}

// Word 2 of the blank part should become 0xABFF; bit 8 is held at 0, so 0xAAFF reads back, and
// that is the word in brackets in the message.
TEST_F(Serial, WriteByteReportsAWordThatDoesNotReadBack) {
    Machine({{"part", "93C46"},
             {"write_cycle_us", 300},
             {"stuck_bits", {{{"word", 2}, {"mask", "0x0100"}, {"value", "0x0000"}}}}});
    EXPECT_EQ(WriteByteEEPROM_SC(5, 0xAB), 0);
    EXPECT_EQ(Console(), "\n Failed to write 0xAB to offset 0x5. (0xaaff)");
    EXPECT_EQ(Result, 0);
}

// Two machines: one with the right checksum, where no write may happen, and one with a wrong
// checksum, where word 25 alone has to be put right.
TEST_F(Serial, ChecksumRepairWritesWordTwentyFiveOnlyWhenItIsWrong) {
    constexpr uint64_t kCycleUs = 100000;  // 100 ms: a write shows in the virtual time
    auto bytes = Pattern(128);
    const uint16_t good = Checksum(bytes);
    bytes[50] = static_cast<uint8_t>(good);
    bytes[51] = static_cast<uint8_t>(good >> 8);
    Machine({{"part", "93C46"}, {"bytes", Bytes(bytes)}, {"write_cycle_us", kCycleUs}});
    ReCalcEEPROMChecksum();
    // Less than one write cycle has passed, so nothing was written; comparing the bytes would not
    // show a rewrite of the same value.
    EXPECT_LT(session->NowNs(), kCycleUs * 1000) << "nothing written";
    EXPECT_EQ(PartBytes(), bytes);

    // Spoils the stored checksum and leaves words 0 to 24 alone, so the value computed before is
    // still the right answer.
    bytes[50] ^= 0x01;
    Machine({{"part", "93C46"}, {"bytes", Bytes(bytes)}, {"write_cycle_us", kCycleUs}});
    ReCalcEEPROMChecksum();
    EXPECT_EQ(PartWord(25), good);
    EXPECT_EQ(Console(), "");
    ExpectProtocolKept();
}

// Offset 3 lies in word 1, which the checksum covers, so the field write makes it stale. The
// expected value is computed from the part as it is after both steps.
TEST_F(Serial, ChecksumRepairFollowsAFieldWrite) {
    Machine({{"part", "93C46"}, {"bytes", Bytes(Pattern(128))}, {"write_cycle_us", 300}});
    ASSERT_EQ(WriteByteEEPROM_SC(3, 0x00), 1);
    ReCalcEEPROMChecksum();
    EXPECT_EQ(PartWord(25), Checksum(PartBytes()));
}

// The bytes go in pairs, the first of each pair in the low half: 00 11 becomes word 7 = 0x1100.
// Read byte by byte from offset 14 the ID then stands in its given order, and words 6 and 10 on
// either side stay blank.
TEST_F(Serial, NodeIdGoesToWordsSevenToNineInItsGivenOrder) {
    Machine({{"part", "93C46"}, {"write_cycle_us", 300}});
    const uint8_t id[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(WriteNodeId2EEPROM(id), 1);
    EXPECT_EQ(PartWord(7), 0x1100);
    EXPECT_EQ(PartWord(8), 0x3322);
    EXPECT_EQ(PartWord(9), 0x5544);
    const auto b = PartBytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 14, b.begin() + 20), std::vector<uint8_t>(id, id + 6));
    EXPECT_EQ(PartWord(6), 0xFFFF);
    EXPECT_EQ(PartWord(10), 0xFFFF);
    EXPECT_EQ(Console(), "");
    ExpectProtocolKept();
}

// Bit 15 of word 9 is held at 1, so 0x5544 reads back as 0xD544. The fault sits in the last of the
// three words, so the two before it must hold their values although the call fails.
TEST_F(Serial, NodeIdThatDoesNotReadBackIsReported) {
    Machine({{"part", "93C46"},
             {"write_cycle_us", 300},
             {"stuck_bits", {{{"word", 9}, {"mask", "0x8000"}, {"value", "0x8000"}}}}});
    const uint8_t id[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(WriteNodeId2EEPROM(id), 0);
    EXPECT_EQ(Console(), "\n Failed to write NODEID.\n");
    EXPECT_EQ(PartWord(7), 0x1100) << "all three words were written";
    EXPECT_EQ(PartWord(8), 0x3322);
}

struct TextCase {
    const char* text;
    uint16_t word;
};

class IdWord : public Serial, public ::testing::WithParamInterface<TextCase> {};

// Reading stops at the first character that is no hex digit, so "1D4G" gives 0x01D4, and text
// without a leading digit gives 0. A prefix, a blank and a sign are taken; what exceeds 16 bits is
// cut, so "123456" leaves 0x3456 and " -1" gives 0xFFFF.
TEST_P(IdWord, TextIsReadAsBaseSixteen) {
    const TextCase c = GetParam();
    Machine({{"part", "93C46"}, {"write_cycle_us", 300}});
    EXPECT_EQ(WriteSzWord2EEPROM(3, c.text), 1);
    EXPECT_EQ(PartWord(3), c.word);
    EXPECT_EQ(PartBytes()[6], c.word & 0xFF) << "low byte at the even offset";
    EXPECT_EQ(Console(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, IdWord,
                         ::testing::Values(TextCase{"12ab", 0x12AB}, TextCase{"12AB", 0x12AB}, TextCase{"", 0x0000},
                                           TextCase{"zz", 0x0000}, TextCase{"1D4G", 0x01D4},
                                           TextCase{"0x1F", 0x001F}, TextCase{" -1", 0xFFFF},
                                           TextCase{"123456", 0x3456}),
                         [](const auto& info) {
                             // The text's letters and digits (" -1" is T1).
                             std::string name;
                             // Test names allow no blanks or signs, so just letters and digits are
                             // kept. The T in front lets the rest begin with a digit, and the
                             // empty text gets a name of its own.
                             for (const char* p = info.param.text; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name.empty() ? std::string("Blank") : "T" + name;
                         });
// clang-format on

TEST_F(Serial, IdWordWithoutTextTouchesNothing) {
    Machine({{"part", "93C46"}});
    EXPECT_EQ(WriteSzWord2EEPROM(1, nullptr), 0);
    EXPECT_EQ(session->NowNs(), 0u);
}

// 0x1D4F with bit 0 held at 0 reads back as 0x1D4E. Unlike the byte and node ID writers this one
// prints nothing, so its return value is the caller's sole sign of the failure.
TEST_F(Serial, IdWordThatDoesNotReadBackFailsSilently) {
    Machine({{"part", "93C46"},
             {"write_cycle_us", 300},
             {"stuck_bits", {{{"word", 1}, {"mask", "0x0001"}, {"value", "0x0000"}}}}});
    EXPECT_EQ(WriteSzWord2EEPROM(1, "1D4F"), 0);
    EXPECT_EQ(PartWord(1), 0x1D4E);
    EXPECT_EQ(Console(), "");
}

// ---------------------------------------------------------------------------
// Map file.

// The dump layout: "XX " per byte, 16 to a line, CR LF between lines.
std::string MapText(const std::vector<uint8_t>& b) {
    std::string s;
    // Exactly two digits, the blank and the terminator.
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        // The separator goes before bytes 16, 32 and so on, not after a full line, so the text
        // ends with the blank of its last byte and has no closing line break.
        if (i > 0 && i % 16 == 0) s += "\r\n";
        std::snprintf(buf, sizeof buf, "%02X ", b[i]);
        s += buf;
    }
    return s;
}

class Dump : public Serial, public ::testing::WithParamInterface<PartCase> {};

TEST_P(Dump, WritesEveryByteAsHexTextSixteenToALine) {
    const PartCase c = GetParam();
    const auto bytes = Pattern(c.bytes);
    Machine({{"part", c.part}, {"bytes", Bytes(bytes)}});
    DumpEEPROM_SC("5823x.map");
    EXPECT_EQ(Console(), "");
    const std::string text = ReadFile("5823x.map");
    EXPECT_EQ(text, MapText(bytes));
    // Three characters a byte and two for each break between lines: 128 * 3 + 7 * 2 = 398 and 256
    // * 3 + 15 * 2 = 798.
    EXPECT_EQ(text.size(), c.bytes == 128 ? 398u : 798u);
    EXPECT_EQ(text.back(), ' ');
    EXPECT_EQ(Image(), std::vector<uint8_t>(table_9346.begin(), table_9346.begin() + c.bytes)) << "image untouched";
    EXPECT_EQ(Result, 0);
    ExpectProtocolKept();
}

INSTANTIATE_TEST_SUITE_P(Parts, Dump, ::testing::Values(PartCase{"93C46", 128}, PartCase{"93C56", 256}),
                         [](const auto& info) { return std::string("P") + info.param.part; });

TEST_F(Serial, DumpReplacesAnOlderMapWhole) {
    // Longer than the 398 characters of the new map, so a dump that wrote over the old text
    // without cutting it off would leave a tail.
    WriteFile("5823x.map", std::string(2000, 'x'));
    Machine({{"part", "93C46"}});
    DumpEEPROM_SC("5823x.map");
    EXPECT_EQ(ReadFile("5823x.map"), MapText(std::vector<uint8_t>(128, 0xFF)));
}

// The file name in the message is the path as it was given. The failure prints its line and sets
// Result; the call itself returns to its caller.
TEST_F(Serial, DumpThatCannotCreateItsFileEndsTheRunWithStatusOne) {
    Machine({{"part", "93C46"}});
    DumpEEPROM_SC("no/such/dir/5823x.map");
    EXPECT_EQ(Console(), "\n Error: Failed to open the file, no/such/dir/5823x.map.\n");
    EXPECT_EQ(Result, 1);
}

// A file size limit makes the writes fail as a full disk would.
TEST_F(Serial, DumpThatCannotBeWrittenWhollyKeepsTheOldMapAndEndsTheRunWithStatusOne) {
    WriteFile("5823x.map", "old map");
    Machine({{"part", "93C46"}});
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error the dump can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Below the 398 characters of the map, so the write fails partway. Only the soft limit is
    // lowered, which an ordinary user may raise again.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    DumpEEPROM_SC("5823x.map");
    // Put back before the first expectation, because the limit holds for the whole process and
    // would cut its other files too.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(Console(), "\n Error: Failed to write the file, 5823x.map.\n");
    EXPECT_EQ(Result, 1);
    // The old text is complete, so the dump cannot have been writing into the map itself when it
    // failed.
    EXPECT_EQ(ReadFile("5823x.map"), "old map");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

// A round trip through the map. The load puts its own signature and checksum in place of those in
// the file, so the two words 0 and 25 may differ from the part that was dumped.
TEST_P(Dump, DumpThenLoadProgramsTheSameBytesButSignatureAndChecksum) {
    const PartCase c = GetParam();
    const auto original = Pattern(c.bytes);
    Machine({{"part", c.part}, {"bytes", Bytes(original)}});
    DumpEEPROM_SC("5823x.map");

    Machine({{"part", c.part}, {"write_cycle_us", 300}});  // a blank part
    LoadEEPROM_SC("5823x.map");
    auto expected = original;
    expected[0] = 0x10;
    expected[1] = 0x58;
    // Computed after the signature is in place, since word 0 counts towards the sum.
    const uint16_t sum = Checksum(expected);
    expected[50] = static_cast<uint8_t>(sum);
    expected[51] = static_cast<uint8_t>(sum >> 8);
    EXPECT_EQ(PartBytes(), expected);
    EXPECT_EQ(Image(), expected);
    char node[40];
    std::snprintf(node, sizeof node, "\n NodeID = %02X %02X %02X %02X %02X %02X\n", expected[14], expected[15],
                  expected[16], expected[17], expected[18], expected[19]);
    EXPECT_EQ(Console(), "\n Programming the following data to EEPROM by Serial Clock:" + Listing(expected) +
                             "\n VERIFY EEPROM by Serial Clock SUCCESSED !" + node);
    // One reload, after the verification succeeded; a refused map never gets that far.
    EXPECT_EQ(Reloads(), 1);
    EXPECT_FALSE(fs::exists("5823.bak")) << "a load never advances the node ID";
    EXPECT_EQ(Result, 0);
    ExpectProtocolKept();
}

struct MapCase {
    const char* name;
    std::string text;
    // The refusals reuse this field merely as a switch for the part, so its content has no meaning
    // there.
    std::vector<uint8_t> first;  // expected start of the image after the load
};

// Gives the numbers 0 to n - 1 in the given format, starting again at 0 after 255. The separator
// follows the last number too, so a case can append its own text directly.
std::string Values(int n, const char* format, const char* separator = " ") {
    std::string s;
    char buf[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, format, i & 0xFF);
        s += buf;
        s += separator;
    }
    return s;
}

class LoadAccepts : public Serial, public ::testing::WithParamInterface<MapCase> {};

// The first two values are replaced by the signature 10 58, so the cases put anything there.
// Reading ends once the part's 128 bytes are filled: what follows, even nonsense or a value out of
// range, is not looked at.
TEST_P(LoadAccepts, ReadsAnyLayoutOfHexValues) {
    const MapCase c = GetParam();
    Machine({{"part", "93C46"}, {"write_cycle_us", 300}});
    WriteFile("m.map", c.text);
    LoadEEPROM_SC("m.map");
    const auto part = PartBytes();
    // Just the start is compared; further on the load's own checksum stands in bytes 50 and 51,
    // where the part differs from the text.
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(part[i], c.first[i]) << "byte " << i;
    EXPECT_EQ(Result, 0);
    EXPECT_EQ(Reloads(), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadAccepts,
    ::testing::Values(
        MapCase{"LowerCaseOnePerLine", "00 00 " + Values(126, "%x", "\n"), {0x10, 0x58, 0x00, 0x01, 0x02, 0x03}},
        MapCase{"PrefixTabs", "0 0\t" + Values(126, "0x%X", "\t"), {0x10, 0x58, 0x00, 0x01, 0x02}},
        MapCase{"UpperPrefixSignsLeadingZeros", "ff ff 0X0a +0b 00c -0 " + Values(122, "%02X"),
                {0x10, 0x58, 0x0A, 0x0B, 0x0C, 0x00, 0x00}},
        MapCase{"RestIgnored", "1 1 " + Values(126, "%02X") + "ZZ nonsense 100 -1", {0x10, 0x58, 0x00}},
        MapCase{"TwiceAsManyValues", Values(256, "%02X"), {0x10, 0x58, 0x02, 0x03}},
        MapCase{"LeadingZerosAnyNumber", "00 00 000E4 00000000000000000000FF 0x0000001 -00000 +0000A " + Values(121, "%02X"),
                {0x10, 0x58, 0xE4, 0xFF, 0x01, 0x00, 0x0A, 0x00}},
        MapCase{"CrLfAndCtrlZAfterTheValues", "1 1 " + Values(126, "%02X", "\r\n") + "\x1A" + "GG",
                {0x10, 0x58, 0x00, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class LoadRefuses : public Serial, public ::testing::WithParamInterface<MapCase> {};

// The map is read to its last needed value before the part is touched, so a bad value at the very
// end still programs nothing. Too few values are an error as well: a 93C46 map has 128 and a 93C56
// needs 256. Ctrl-Z ends the file, so the 28 values behind it do not fill up the 100 before it.
TEST_P(LoadRefuses, FormatErrorProgramsNothingStatusOne) {
    const MapCase c = GetParam();
    Machine({{"part", c.first.empty() ? "93C46" : "93C56"}});
    WriteFile("m.map", c.text);
    LoadEEPROM_SC("m.map");
    EXPECT_EQ(Console(), "\n Error: Error file format.\n");
    EXPECT_EQ(session->NowNs(), 0u) << "the part is not touched";
    EXPECT_EQ(Result, 1);
}

// `first` non-empty selects a 93C56 adapter.
INSTANTIATE_TEST_SUITE_P(
    Errors, LoadRefuses,
    ::testing::Values(MapCase{"Empty", "", {}}, MapCase{"OnlyBlanks", " \r\n\t ", {}},
                      MapCase{"OneValueShort", Values(127, "%02X") + "\r\n  \t\n", {}},
                      MapCase{"NotHex", "00 01 G1 " + Values(125, "%02X"), {}},
                      MapCase{"AboveFF", "00 100 " + Values(126, "%02X"), {}},
                      MapCase{"Negative", "00 -1 " + Values(126, "%02X"), {}},
                      // Taken as written: no value is cut to fit.
                      MapCase{"SeventeenBits", "00 01 100FF " + Values(125, "%02X"), {}},
                      MapCase{"ThirtyTwoBits", "00 01 FFFF0001 " + Values(125, "%02X"), {}},
                      MapCase{"ManyDigits", "00 01 1000000000000000000042 " + Values(125, "%02X"), {}},
                      MapCase{"PrefixedAboveFF", "00 01 0x10042 " + Values(125, "%02X"), {}},
                      MapCase{"LeadingZerosAboveFF", "00 01 0000100 " + Values(125, "%02X"), {}},
                      MapCase{"NegativeOfSeventeenBits", "00 01 -10000 " + Values(125, "%02X"), {}},
                      MapCase{"NegativePrefixed", "00 01 -0x1 " + Values(125, "%02X"), {}},
                      MapCase{"LastValueAboveFF", Values(127, "%02X") + "+100", {}},
                      MapCase{"PrefixWithoutDigits", "00 0x " + Values(126, "%02X"), {}},
                      MapCase{"SignWithoutDigits", "00 + 1 " + Values(126, "%02X"), {}},
                      MapCase{"CtrlZEndsTheFile", Values(100, "%02X") + "\x1A" + Values(28, "%02X"), {}},
                      MapCase{"A93C46MapOnA93C56", Values(128, "%02X"), {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Serial, FormatErrorKeepsTheValuesStoredBeforeIt) {
    Machine({{"part", "93C46"}});
    // A mark just behind the place where reading stops; it shows that the load does not clear the
    // rest of the image.
    table_9346[5] = 0xEE;
    WriteFile("m.map", "01 02 03 04 G");
    // 01 and 02 give way to the signature, 03 and 04 are stored, and G ends the reading at byte 4.
    // The image in memory therefore changes although the load fails, and a caller must not count
    // on the old one.
    LoadEEPROM_SC("m.map");
    EXPECT_EQ((std::vector<uint8_t>(table_9346.begin(), table_9346.begin() + 6)),
              (std::vector<uint8_t>{0x10, 0x58, 0x03, 0x04, 0x00, 0xEE}));
}

// Unlike a format error, a file that cannot be opened leaves the whole image as it was, because
// nothing has been read into it yet.
TEST_F(Serial, LoadOfAMissingFileLeavesTheImageAndEndsTheRunWithStatusOne) {
    Machine({{"part", "93C46"}});
    SetImage(Pattern(128));
    LoadEEPROM_SC("5823x.map");
    EXPECT_EQ(Console(), "\n Error: Failed to open the file, 5823x.map.\n");
    EXPECT_EQ(Image(), Pattern(128));
    EXPECT_EQ(session->NowNs(), 0u);
    EXPECT_EQ(Result, 1);
}

// Only a regular file is a map: a FIFO (which would hold /l until someone
// writes to it) or a directory is a file that cannot be opened, for the load
// and for the dump, and the part is not touched.
struct MapKindCase {
    const char* name;
    // True runs the dump on the odd file, false the load.
    bool dump;
    bool fifo;
};

class MapNotRegular : public Serial, public ::testing::WithParamInterface<MapKindCase> {};

// Nobody opens the other end of the FIFO, so an open that waited for a writer or reader would hang
// the test and not fail it.
TEST_P(MapNotRegular, IsAnOpenFailure) {
    const MapKindCase c = GetParam();
    Machine({{"part", "93C46"}});
    if (c.fifo)
        ASSERT_EQ(mkfifo("5823x.map", 0644), 0);
    else
        ASSERT_TRUE(fs::create_directory("5823x.map"));
    if (c.dump)
        DumpEEPROM_SC("5823x.map");
    else
        LoadEEPROM_SC("5823x.map");
    EXPECT_EQ(Console(), "\n Error: Failed to open the file, 5823x.map.\n");
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(session->NowNs(), 0u) << "the part is not touched";
    // The entry is still of its old kind: a dump that renamed its new file over the name would
    // have replaced the FIFO.
    EXPECT_TRUE(c.fifo ? fs::is_fifo("5823x.map") : fs::is_directory("5823x.map"));
    EXPECT_EQ(testsupport::EntriesIn(dir), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, MapNotRegular,
                         ::testing::Values(MapKindCase{"LoadFifo", false, true}, MapKindCase{"LoadDirectory", false, false},
                                           MapKindCase{"DumpFifo", true, true}, MapKindCase{"DumpDirectory", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Serial, DumpRefusesAMapThatIsALink) {
    WriteFile("elsewhere", "keep");
    fs::create_symlink("elsewhere", "5823x.map");
    Machine({{"part", "93C46"}});
    DumpEEPROM_SC("5823x.map");
    EXPECT_EQ(Console(), "\n Error: Failed to open the file, 5823x.map.\n");
    EXPECT_EQ(Result, 1);
    EXPECT_TRUE(fs::is_symlink("5823x.map"));
    EXPECT_EQ(ReadFile("elsewhere"), "keep");
}

// As root, over a technician's map: the new map is still the technician's,
// with its permission bits; what a killed dump left beside it is gone.
TEST_F(Serial, DumpKeepsOwnerAndModeAndRemovesWhatAKilledDumpLeft) {
    // Only root may give a file to another user, and without that the owner check below would
    // prove nothing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    WriteFile("5823x.map", "old map");
    ASSERT_EQ(chown("5823x.map", 4321, 4322), 0);
    ASSERT_EQ(chmod("5823x.map", 0640), 0);
    // Named like a dump's temporary: a dot, the map's name, ".vornak-" and six characters.
    WriteFile(".5823x.map.vornak-k1LL3d", "half a map");
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Sets both access and modification time ten minutes back, so the file looks left behind and
    // not like one that another dump is writing at this moment.
    times[0].tv_sec -= 600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, ".5823x.map.vornak-k1LL3d", times, 0), 0);
    Machine({{"part", "93C46"}});
    DumpEEPROM_SC("5823x.map");
    EXPECT_EQ(Console(), "");
    EXPECT_EQ(ReadFile("5823x.map"), MapText(std::vector<uint8_t>(128, 0xFF)));
    struct stat st;
    // lstat does not follow a link, so a link in the map's place could not pass with the data of
    // its target.
    ASSERT_EQ(lstat("5823x.map", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    // The mask removes the file type and keeps the permission bits with the set-ID and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(testsupport::EntriesIn(dir), 1);
}

// Every file size limit from nothing to more than the map needs: the writes
// fail at every possible byte, and each time the map is the old one or the
// whole new one, the failure is reported, and no temporary is left.
TEST_F(Serial, DumpAtEveryWriteLimitLeavesTheOldMapOrTheNewOne) {
    const std::string new_map = MapText(std::vector<uint8_t>(128, 0xFF));
    // In memory: the limit must not cut what the console shows.
    testsupport::CapturedConsole memory{testsupport::CapturedConsole::Store::kMemory};
    testsupport::SweepFileSizeLimits(
        new_map.size() + 1,
        [&] {
            // Every limit starts from the same state. Result has to be cleared by hand, or the 1
            // from a dump that failed at a smaller limit would still stand when one succeeds.
            WriteFile("5823x.map", "old map");
            Machine({{"part", "93C46"}});
            Result = 0;
        },
        [&] { DumpEEPROM_SC("5823x.map"); },
        [&] {
            const std::string out = memory.Take(), map = ReadFile("5823x.map");
            EXPECT_EQ(testsupport::EntriesIn(dir), 1) << "no temporary file left behind";
            // An empty console means success, so here the map must be entirely new. With a message
            // it must be entirely old; a mixture fails in either branch.
            if (out.empty()) {
                EXPECT_EQ(map, new_map);
                EXPECT_EQ(Result, 0);
                // Tells the sweep whether the dump succeeded under this limit.
                return true;
            }
            EXPECT_EQ(out, "\n Error: Failed to write the file, 5823x.map.\n");
            EXPECT_EQ(map, "old map");
            EXPECT_EQ(Result, 1);
            return false;
        });
}

}  // namespace
