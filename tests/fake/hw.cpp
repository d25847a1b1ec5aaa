// PCI configuration access, port halves and the chip-timer services on the
// scripted fake machine.
#include <gtest/gtest.h>

#include "fake/platform/fake_platform.h"
#include "hw/hw.h"
#include "image/run_status.h"
#include "image/image.h"

namespace {

using fake::Op;

// Each test starts with a cleared fake and fresh program state, then points the global Adapter at
// a record based at 0xE000, so chip register 0x48 appears in the log as port 0xE048. Adapter is
// cleared in TearDown because the record dies with the fixture.
class Hw : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        InitHwState();
        InitResult();
        record = AdapterDefine{};
        record.ioaddr = 0xE000;
        Adapter = &record;
    }
    void TearDown() override { Adapter = nullptr; }
    AdapterDefine record{};
};

TEST_F(Hw, ConfigDwordIsTwoWordsHighHalfFirstAndBusDeviceFunctionInBx) {
    // Only register 0x0A answers 0x0200, so 0x02000010 comes out only if the word at reg + 2
    // becomes the high half.
    fake::Current().cfg_read = [](uint16_t, uint16_t reg, int) -> uint32_t { return reg == 0x0A ? 0x0200 : 0x0010; };
    EXPECT_EQ(ReadPCIDword(3, 5, 2, 0x08), 0x02000010u);
    auto reads = fake::Filter(Op::CfgRead16);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].address, 0x0A);
    EXPECT_EQ(reads[1].address, 0x08);
    // Bus 3, device 5 and function 2 pack to 0x032A: bus from bit 8 up, device from bit 3,
    // function in bits 2..0.
    for (const auto& r : reads) EXPECT_EQ(r.bdf, 3 << 8 | 5 << 3 | 2);
}

TEST_F(Hw, ConfigDwordWriteStoresLowHalfBeforeHighHalf) {
    EXPECT_EQ(WritePCIDword(0, 1, 0, 0x64, 0x04030201), 1);
    auto writes = fake::Filter(Op::CfgWrite16);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x64);
    EXPECT_EQ(writes[0].value, 0x0201u);
    EXPECT_EQ(writes[1].address, 0x66);
    EXPECT_EQ(writes[1].value, 0x0403u);
}

TEST_F(Hw, PortDwordReadTakesHighHalfFirst) {
    fake::Current().in = [](uint16_t port, int) -> uint32_t { return port == 0xE042 ? 0x1800 : 0x0001; };
    EXPECT_EQ(inpdw(0xE040), 0x18000001u);
    ASSERT_EQ(fake::Current().log.size(), 2u);
    EXPECT_EQ(fake::Current().log[0].address, 0xE042);
    EXPECT_EQ(fake::Current().log[1].address, 0xE040);
}

// The stall restarts the timer and polls it until the count for the chip's
// PCI clock is reached; only CONFIG2 bits 2..0 count.
struct StallCase {
    uint8_t config2;
    uint16_t micro;
    // The count to reach is micro times the ticks per microsecond: 3 * 33 = 99 for code 0, 18 * 66
    // = 1188 for code 1, 1 * 264 for code 7. 0xF8 has its low three bits clear and so behaves as
    // code 0.
    uint32_t target;
};

class Stall : public Hw, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stall, PollsUntilTheCountForTheClockCode) {
    const StallCase c = GetParam();
    uint32_t count = 0;
    fake::Current().in = [&](uint16_t port, int) -> uint32_t {
        if (port == 0xE053) return c.config2;
        if (port == 0xE04A) return count >> 16;
        if (port == 0xE048) {
            uint32_t low = count & 0xFFFF;
            count += 1;  // one count per complete read
            return low;
        }
        return 0;
    };
    KeStallExecutionProcessor(c.micro);
    EXPECT_EQ(PCITimer1, c.target);
    auto restarts = fake::Filter(Op::Out32);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].address, 0xE048);
    EXPECT_EQ(restarts[0].value, 1u);
    // The polls see the counts 0 up to and including the target, and each takes two word reads. A
    // target of 99 gives 100 polls and 200 reads; a stall of 0 still polls once.
    EXPECT_EQ(fake::Filter(Op::In16).size(), 2u * (c.target + 1));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ClockCodes, Stall,
                         ::testing::Values(StallCase{0x00, 3, 99}, StallCase{0x01, 18, 1188},
                                           StallCase{0xFF, 1, 264}, StallCase{0xF8, 3, 99},
                                           StallCase{0x00, 0, 0}));
// clang-format on

TEST_F(Hw, ReloadWritesRegister7COnlyOnceAProductionChipWasSeen) {
    Auto_Load_EEPROM();
    ASSERT_EQ(fake::Current().log.size(), 2u);
    EXPECT_EQ(fake::Current().log[0].op, Op::Out8);
    EXPECT_EQ(fake::Current().log[0].address, 0xE050);
    EXPECT_EQ(fake::Current().log[0].value, 0x40u);
    EXPECT_EQ(fake::Current().log[1].op, Op::Delay);
    EXPECT_EQ(fake::Current().log[1].value, 500u);

    // Empties the log so that the indexes below start at 0 again. ProducFlag belongs to the
    // program, not to the fake, and is set by hand.
    fake::Reset();
    ProducFlag = 1;
    Auto_Load_EEPROM();
    ASSERT_EQ(fake::Current().log.size(), 3u);
    EXPECT_EQ(fake::Current().log[0].op, Op::Out32);
    EXPECT_EQ(fake::Current().log[0].address, 0xE07C);
    EXPECT_EQ(fake::Current().log[0].value, 0x0007FF00u);
}

// The bytes are packed lowest first: 02 A0 B1 C2 becomes 0xC2B1A002, and D3 E4 becomes 0x0000E4D3
// with the upper half zero. Both writes must lie between the 0xC0 that opens config mode and the
// 0x00 that closes it.
TEST_F(Hw, StationAddressGoesToIdrAsTwoDwordWritesUnderConfigMode) {
    Update_MAC_NODEID(NodeId{{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}});
    const auto& log = fake::Current().log;
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].op, Op::Out8);
    EXPECT_EQ(log[0].value, 0xC0u);
    EXPECT_EQ(log[1].op, Op::Out32);
    EXPECT_EQ(log[1].address, 0xE000);
    EXPECT_EQ(log[1].value, 0xC2B1A002u);
    EXPECT_EQ(log[2].op, Op::Out32);
    EXPECT_EQ(log[2].address, 0xE004);
    EXPECT_EQ(log[2].value, 0x0000E4D3u);
    EXPECT_EQ(log[3].op, Op::Out8);
    EXPECT_EQ(log[3].value, 0x00u);
}

}  // namespace
