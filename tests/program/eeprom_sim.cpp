// The serial EEPROM driver against the simulated controller and part: word
// round trips on both parts, the checksum, the size probe, faulty parts, and
// no protocol or timing violation seen by the part.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "support/bytes.h"
#include "support/sim_adapter.h"

namespace {

using testsupport::Bytes;

// Calls the EEPROM functions directly, without the program's main flow, on one simulated adapter.
// A test first describes its EEPROM through Machine, which has to come before any access, then
// passes kCR, the command register at offset 0x50 of I/O base 0xE000, to each call. Results are
// checked against the bytes that filled the part, against the part's own contents, and often
// against the protocol errors the session collected.
constexpr PUCHAR kCR = 0xE000 + 0x50;

// word n = 0xA5 << 8 | n on a 93C46, (n ^ 0x5A) << 8 | n on a 93C56.
std::vector<uint8_t> Pattern(int words) {
    // Bytes go in low byte first, so word 3 of a 93C56 is 03 59, read as 0x5903. The low byte is
    // the word number, which makes every word different and exposes a wrong address.
    std::vector<uint8_t> b;
    for (int n = 0; n < words; ++n) {
        b.push_back(static_cast<uint8_t>(n));
        b.push_back(static_cast<uint8_t>(words == 64 ? 0xA5 : n ^ 0x5A));
    }
    return b;
}

// The adapter record, session, PartBytes and PartWord come from the shared
// one-adapter fixture.
class SimEeprom : public testsupport::SimAdapterTest {
protected:
    // `eeprom` is the adapter's "eeprom" object.
    void Machine(const nlohmann::json& eeprom) { StartMachine(AdapterWith(eeprom)); }
};

// words and address_size must agree: 6 address bits reach 64 words, 7 reach 128.
struct PartCase {
    const char* part;
    int words;
    USHORT address_size;
};

class BothParts : public SimEeprom, public ::testing::WithParamInterface<PartCase> {};

TEST_P(BothParts, ReadsEveryWordOfThePart) {
    const PartCase c = GetParam();
    const auto bytes = Pattern(c.words);
    Machine({{"part", c.part}, {"bytes", Bytes(bytes)}});
    for (int n = 0; n < c.words; ++n) {
        const uint16_t want = static_cast<uint16_t>(bytes[2 * n] | bytes[2 * n + 1] << 8);
        // ASSERT ends the test at the first wrong word instead of repeating the failure for the
        // whole part.
        ASSERT_EQ(ReadEEpromSC(kCR, static_cast<USHORT>(n), c.address_size), want) << "word " << n;
    }
    EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{});
}

TEST_P(BothParts, WrittenWordsReadBackAndOthersStayAsTheyWere) {
    const PartCase c = GetParam();
    const auto bytes = Pattern(c.words);
    // The part stays busy for a while after each write, so back-to-back writes succeed only if the
    // driver waits for it.
    Machine({{"part", c.part}, {"bytes", Bytes(bytes)}, {"write_cycle_us", 200}});
    // The addresses are all different and include the first and last word; the data include all
    // zeros and all ones.
    const std::vector<std::pair<USHORT, USHORT>> writes = {
        {0, 0x5810}, {1, 0x0000}, {25, 0xFFFF}, {static_cast<USHORT>(c.words - 1), 0x8001}, {7, 0x1234}};
    for (auto [reg, data] : writes) WriteEEpromSC(kCR, reg, data, c.address_size);
    // Reading starts after the last write, so a write that landed on another listed word is
    // noticed.
    for (auto [reg, data] : writes) EXPECT_EQ(ReadEEpromSC(kCR, reg, c.address_size), data) << reg;
    // PartWord looks into the part without the driver, so matching mistakes in reading and writing
    // cannot cancel out.
    for (auto [reg, data] : writes) EXPECT_EQ(PartWord(reg), data) << reg;
    const auto after = PartBytes();
    for (int n = 0; n < c.words; ++n) {
        bool written = false;
        for (auto w : writes) written = written || w.first == n;
        if (!written) {
            EXPECT_EQ(after[2 * n], bytes[2 * n]) << n;
            EXPECT_EQ(after[2 * n + 1], bytes[2 * n + 1]) << n;
        }
    }
    EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{});
}

TEST_P(BothParts, ChecksumMakesTheSumOfTheFirstWordsZero) {
    const PartCase c = GetParam();
    const auto bytes = Pattern(c.words);
    Machine({{"part", c.part}, {"bytes", Bytes(bytes)}});
    const USHORT checksum = GetChecksumFromEEPROM(kCR, 25, c.address_size);
    uint16_t sum = checksum;
    // The sum wraps at 16 bits. On the 93C46 the 25 words add up to 0x1E2C, so the checksum must
    // be 0xE1D4.
    for (int n = 0; n < 25; ++n) sum = static_cast<uint16_t>(sum + (bytes[2 * n] | bytes[2 * n + 1] << 8));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Parts, BothParts,
                         ::testing::Values(PartCase{"93C46", 64, 6}, PartCase{"93C56", 128, 7}),
                         [](const auto& info) { return std::string("P") + info.param.part; });
// clang-format on

TEST_F(SimEeprom, AbsentPartReadsAsItsDoLevel) {
    Machine({{"part", "absent"}, {"do_level", "high"}});
    EXPECT_EQ(ReadEEpromSC(kCR, 5, 6), 0xFFFF);
    // A high DO is also how a part signals that it is ready, so an absent part with this level
    // counts as done.
    EXPECT_EQ(WaitEEPROMCmdDone(kCR), 1);

    Machine({{"part", "absent"}, {"do_level", "low"}});
    EXPECT_EQ(ReadEEpromSC(kCR, 5, 6), 0x0000);
}

TEST_F(SimEeprom, StuckBitsShowInTheWordReadBack) {
    Machine({{"part", "93C46"}, {"stuck_bits", {{{"word", 4}, {"mask", "0x0101"}, {"value", "0x0100"}}}}});
    WriteEEpromSC(kCR, 4, 0x00FF, 6);
    // Bit 8 is stuck at 1 and bit 0 at 0, so 0x00FF becomes 0x01FE.
    EXPECT_EQ(ReadEEpromSC(kCR, 4, 6), 0x01FE);
    EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{});
}

TEST_F(SimEeprom, PartThatNeverBecomesReadyKeepsItsWordAndStaysBusy) {
    Machine({{"part", "93C46"}, {"never_ready", true}, {"bytes", Bytes(Pattern(64))}});
    // The call has to return although the part never reports ready, so the driver's wait must be
    // bounded.
    WriteEEpromSC(kCR, 10, 0x0000, 6);
    EXPECT_EQ(PartWord(10), 0xA50A);
    // A busy part ignores the READ and holds DO low.
    EXPECT_EQ(ReadEEpromSC(kCR, 10, 6), 0x0000);
}

TEST_F(SimEeprom, TransactionsLeaveTheLinesLowAndProgrammingModeSet) {
    Machine({{"part", "93C56"}});
    auto lines = [&] {
        const std::string v = nlohmann::json::parse(session->Json())["adapters"][0]["state"]["cr9346"];
        return std::stoi(v, nullptr, 16) & 0xFE;  // bit 0 is DO, written back as read
    };
    WriteEEpromSC(kCR, 0x7F, 0x1234, 7);
    // Bit 7 is programming mode; chip select, 0x08, and the other lines must be low.
    EXPECT_EQ(lines(), 0x80);
    // The value is not needed. The last address bit sent is a 1, so a data line left high would
    // show below.
    ReadEEpromSC(kCR, 0x7F, 7);
    EXPECT_EQ(lines(), 0x80);
}

}  // namespace
