// The EEPROM image and its checksum word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"

namespace {

struct ChecksumCase {
    const char* what;
    std::vector<uint16_t> words;
    uint16_t count;
    uint16_t want;
};

// Lets gtest name a failing case by its text instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ChecksumCase& c) { return os << c.what; }

class Checksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(Checksum, IsNegatedSixteenBitSum) {
    const ChecksumCase& c = GetParam();
    std::vector<uint8_t> bytes;
    for (uint16_t w : c.words) {
        bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    // With no words the buffer is nothing but 0xEE, and the checksum must still be 0.
    bytes.resize(64, 0xEE);  // words past the count must not count
    EXPECT_EQ(GetChecksumFromTable(bytes.data(), c.count), c.want);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Checksum,
    ::testing::Values(ChecksumCase{"no words", {}, 0, 0x0000}, ChecksumCase{"signature", {0x5810}, 1, 0xA7F0},
                      ChecksumCase{"signature and VID", {0x5810, 0x1D4F}, 2, 0x8AA1},
                      ChecksumCase{"with DID", {0x5810, 0x1D4F, 0x5823}, 3, 0x327E},
                      ChecksumCase{"wraps", {0xFFFF, 0x0002}, 2, 0xFFFF},
                      ChecksumCase{"sum zero", {0x8000, 0x8000}, 2, 0x0000}));
// clang-format on

TEST(Image, StartsWithSignatureAndFreshImageChecksum) {
    InitImage();
    EXPECT_EQ(table_9346[0], 0x10);
    EXPECT_EQ(table_9346[1], 0x58);
    for (size_t i = 2; i < table_9346.size(); ++i) ASSERT_EQ(table_9346[i], 0) << i;
    EXPECT_EQ(table_9346_size, 128);
    EXPECT_EQ(usAddressSize, 6);
    EXPECT_EQ(GetChecksumFromTable(table_9346.data(), 25), 0xA7F0);
    // Word 25 itself is not summed, and neither is ROMCONF (byte 63) nor CIS data.
    table_9346[50] = 0x12;
    table_9346[63] = 0x34;
    table_9346[128] = 0x56;
    EXPECT_EQ(GetChecksumFromTable(table_9346.data(), 25), 0xA7F0);
    // Byte 49 is the high half of word 24, the last one summed. Setting it to 1 adds 0x0100 to the
    // sum and so takes 0x0100 off the checksum: 0xA7F0 becomes 0xA6F0.
    table_9346[49] = 0x01;  // the CIS pointer is
    EXPECT_EQ(GetChecksumFromTable(table_9346.data(), 25), 0xA6F0);
    // The image is a global, so it is put back for whichever test runs next.
    InitImage();
}

TEST(Image, WordsAreLittleEndian) {
    InitImage();
    EXPECT_EQ(ImageWord(0), 0x5810);
    SetImageWord(25, 0xA7F0);
    EXPECT_EQ(table_9346[50], 0xF0);
    EXPECT_EQ(table_9346[51], 0xA7);
    EXPECT_EQ(ImageWord(25), 0xA7F0);
    // The 16-bit sum of words 0 to 25 is now zero.
    uint16_t sum = 0;
    // Word 25 holds the negated sum of words 0 to 24, so adding it cancels them: 0x5810 + 0xA7F0 =
    // 0x10000, which is 0 in 16 bits.
    for (uint16_t k = 0; k <= 25; ++k) sum = static_cast<uint16_t>(sum + ImageWord(k));
    EXPECT_EQ(sum, 0);
    SetImageWord(511, 0xBEEF);
    EXPECT_EQ(table_9346[1023], 0xBE);
    SetImageWord(512, 0x1234);  // beyond the image: ignored
    // Reading past the last word, 511, gives 0 rather than whatever follows the table.
    EXPECT_EQ(ImageWord(512), 0);
    InitImage();
}

}  // namespace
