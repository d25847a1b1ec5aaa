// A failing comparison of bytes names them in hexadecimal: the node ID, the
// image and the part's bytes, whether or not the test file included the
// printers itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "hw/node_id.h"

namespace {

TEST(Printers, NodeIdInHex) {
    EXPECT_EQ(::testing::PrintToString(NodeId{{0x02, 0xA0, 0xB1, 0x12, 0x34, 0xE4}}), "{ 02 A0 B1 12 34 E4 }");
}

TEST(Printers, ByteVectorsAndArraysInHexWholly) {
    EXPECT_EQ(::testing::PrintToString(std::vector<uint8_t>{0x12, 0x34, 0x00, 0xFF}), "{ 12 34 00 FF }");
    EXPECT_EQ(::testing::PrintToString(std::vector<uint8_t>{}), "{}");
    EXPECT_EQ(::testing::PrintToString(std::array<uint8_t, 3>{0x0A, 0x7F, 0x80}), "{ 0A 7F 80 }");
    const std::vector<uint8_t> image(40, 0x5A);  // longer than gtest's 32 elements
    EXPECT_EQ(::testing::PrintToString(image).size(), 2 + 40 * 3 + 1);
}

// The message a failed EXPECT_EQ gives, as a user reads it.
TEST(Printers, AFailedComparisonShowsTheBytes) {
    const std::vector<uint8_t> got{0x12, 0x34};
    ::testing::AssertionResult r =
        ::testing::internal::EqHelper::Compare("want", "got", std::vector<uint8_t>{0x12, 0x35}, got);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("{ 12 34 }"), std::string::npos) << r.message();
}

}  // namespace
