// The simulated serial EEPROM part, driven pin by pin with explicit times.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/eeprom_part.h"

namespace {

using sim::EepromPart;
using sim::PartConfig;
using sim::PartType;

constexpr uint64_t kCycleNs = 2000 * 1000;  // the default write_cycle_us

// word n = 0xA500 + n: each word differs and has both bit values in each half.
PartConfig Filled(PartType type) {
    PartConfig c;
    c.type = type;
    const int words = type == PartType::C56 ? 128 : 64;
    for (int n = 0; n < words; ++n) {
        c.bytes.push_back(static_cast<uint8_t>(n));
        c.bytes.push_back(0xA5);
    }
    return c;
}

uint16_t Word(const EepromPart& p, int n) {
    const auto& b = p.Config().bytes;
    return static_cast<uint16_t>(b[2 * n] | (b[2 * n + 1] << 8));
}

// The controller's side of the wires: levels held for a given time, timed as
// a careful driver would (1 us per half clock, DI set while SK is low).
class Wires {
public:
    explicit Wires(EepromPart& part) : part_(part) {}

    uint64_t now = 1'000'000;

    // Drives the levels at `now`, then lets `hold` ns pass.  Returns the
    // instant of the change.
    uint64_t Set(bool cs, bool sk, bool di, uint64_t hold = 1000) {
        const uint64_t at = now;
        part_.Drive(at, cs, sk, di);
        cs_ = cs;
        sk_ = sk;
        di_ = di;
        now += hold;
        return at;
    }
    bool DO() { return part_.ReadDO(now); }

    void Select() { Set(true, false, false); }
    // CS and SK low together; returns the instant CS fell.
    uint64_t Deselect() { return Set(false, false, false); }

    // DI with SK low, then the rising edge; SK is left high.
    void Clock(bool bit) {
        Set(true, false, bit);
        Set(true, true, bit);
    }
    void Send(uint32_t bits, int n) {
        for (int i = n - 1; i >= 0; --i) Clock((bits >> i) & 1);
    }
    // One rising edge with DI low, then DO as the part drives it.
    bool ClockOut() {
        Clock(false);
        return DO();
    }
    uint16_t ClockOutWord() {
        uint16_t v = 0;
        for (int i = 0; i < 16; ++i) v = static_cast<uint16_t>((v << 1) | ClockOut());
        return v;
    }

    int AddressBits() const { return part_.Words() == 128 ? 8 : 6; }

    // Start bit, opcode, address field as given (all of its bits on the wire).
    void Command(uint32_t opcode, uint32_t field) {
        Select();
        Send(1, 1);
        Send(opcode, 2);
        Send(field, AddressBits());
    }
    // Field of an opcode-00 instruction: sub-function in the two first bits.
    uint32_t Special(uint32_t sub) const { return sub << (AddressBits() - 2); }

    uint16_t Read(uint32_t word) {
        Command(0b10, word);
        const uint16_t v = ClockOutWord();
        Deselect();
        return v;
    }
    void Ewen() {
        Command(0b00, Special(0b11));
        Deselect();
    }
    void Ewds() {
        Command(0b00, Special(0b00));
        Deselect();
    }
    uint64_t Write(uint32_t word, uint16_t data) {
        Command(0b01, word);
        Send(data, 16);
        return Deselect();
    }
    uint64_t Erase(uint32_t word) {
        Command(0b11, word);
        return Deselect();
    }
    uint64_t Eral() {
        Command(0b00, Special(0b10));
        return Deselect();
    }
    uint64_t Wral(uint16_t data) {
        Command(0b00, Special(0b01));
        Send(data, 16);
        return Deselect();
    }
    // CS high, and time on to the end of the cycle that started at `start`.
    void WaitCycle(uint64_t start) {
        Select();
        if (now < start + kCycleNs) now = start + kCycleNs;
        Deselect();
    }

private:
    EepromPart& part_;
    bool cs_ = false, sk_ = false, di_ = false;
};

// --- reading ------------------------------------------------------------

struct ReadCase {
    PartType type;
    uint32_t wire_address;  // the address field as clocked in
    int word;               // the word it selects
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, DummyZeroThenDataMsbFirst) {
    const ReadCase c = GetParam();
    EepromPart part(Filled(c.type));
    Wires w(part);
    w.Select();
    w.Send(0, 2);  // leading zeros before the start bit are ignored
    w.Send(1, 1);
    w.Send(0b10, 2);
    const int bits = w.AddressBits();
    w.Send(c.wire_address >> 1, bits - 1);
    EXPECT_TRUE(w.DO()) << "DO must not be driven before the last address bit";
    w.Clock(c.wire_address & 1);
    EXPECT_FALSE(w.DO()) << "dummy 0 with the last address bit";
    EXPECT_EQ(w.ClockOutWord(), 0xA500 + c.word);
    w.Deselect();
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Parts, ReadTest,
    ::testing::Values(ReadCase{PartType::C46, 0x05, 0x05}, ReadCase{PartType::C46, 0x3F, 0x3F},
                      ReadCase{PartType::C56, 0x45, 0x45},   // needs the seventh bit
                      ReadCase{PartType::C56, 0xC5, 0x45},   // A7 is a don't-care
                      ReadCase{PartType::C56, 0x7F, 0x7F}));
// clang-format on

TEST(PartRead, SequentialReadGoesOnWithoutDummyAndWraps) {
    for (PartType type : {PartType::C46, PartType::C56}) {
        EepromPart part(Filled(type));
        Wires w(part);
        const int last = part.Words() - 1;
        w.Command(0b10, static_cast<uint32_t>(last - 1));
        EXPECT_EQ(w.ClockOutWord(), 0xA500 + last - 1);
        EXPECT_EQ(w.ClockOutWord(), 0xA500 + last);
        EXPECT_EQ(w.ClockOutWord(), 0xA500) << "wraps to word 0";
        EXPECT_EQ(w.ClockOutWord(), 0xA501);
        w.Deselect();
    }
}

TEST(PartRead, DoHoldsTheBitUntilTheNextRisingEdgeOrCsFalls) {
    PartConfig c = Filled(PartType::C46);
    c.bytes[0] = 0x00;
    c.bytes[1] = 0x80;  // word 0 = 0x8000: a 1, then zeros
    EepromPart part(c);
    Wires w(part);
    w.Command(0b10, 0);
    EXPECT_TRUE(w.ClockOut());
    w.Set(true, false, true);  // falling edge, DI changed: not a shift
    EXPECT_TRUE(w.DO());
    w.Set(true, false, false);
    EXPECT_TRUE(w.DO());
    EXPECT_FALSE(w.ClockOut());
    EXPECT_FALSE(w.DO());
    w.Deselect();
    EXPECT_TRUE(w.DO()) << "released with CS low: pull-up";
    w.Select();
    EXPECT_TRUE(w.DO()) << "a new selection starts undriven";
}

TEST(PartRead, CsLowDropsAnIncompleteInstruction) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    // READ of word 0x21 broken off after three address bits.
    w.Select();
    w.Send(1, 1);
    w.Send(0b10, 2);
    w.Send(0b100, 3);
    w.Deselect();
    // Had the bits stayed, this READ would start mid-address.
    EXPECT_EQ(w.Read(0x02), 0xA502);
}

TEST(PartRead, PullUpWhereverThePartDoesNotDrive) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    EXPECT_TRUE(part.ReadDO(0));
    w.Select();
    EXPECT_TRUE(w.DO());
    w.Send(1, 1);
    EXPECT_TRUE(w.DO());
    w.Send(0b01, 2);  // WRITE: DO is never driven
    w.Send(0x3F, 6);
    w.Send(0x0000, 16);
    EXPECT_TRUE(w.DO());
    w.Deselect();
    EXPECT_TRUE(w.DO());
}

// --- erase and write ------------------------------------------------------

class WriteTest : public ::testing::TestWithParam<PartType> {};

TEST_P(WriteTest, EwenWriteBusyReadyEwds) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    const uint32_t word = part.Words() - 2;
    w.Ewen();
    const uint64_t start = w.Write(word, 0x1234);  // over 0xA5xx: stored whole
    w.Select();
    EXPECT_FALSE(w.DO()) << "busy";
    EXPECT_FALSE(part.ReadDO(start + kCycleNs - 1));
    EXPECT_TRUE(part.ReadDO(start + kCycleNs)) << "a cycle ending at the read has ended";
    w.now = start + kCycleNs;
    w.Deselect();
    EXPECT_EQ(w.Read(word), 0x1234);
    EXPECT_EQ(Word(part, word), 0x1234);

    w.Ewds();
    w.Write(word, 0x5678);
    w.Select();
    EXPECT_TRUE(w.DO()) << "disabled: no cycle";
    w.Deselect();
    EXPECT_EQ(w.Read(word), 0x1234);
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

TEST_P(WriteTest, WriteDisabledAtPowerOn) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Write(3, 0x0000);
    w.Erase(4);
    w.Eral();
    w.Wral(0x0000);
    w.Select();
    EXPECT_TRUE(w.DO());
    w.Deselect();
    for (int n = 0; n < part.Words(); ++n) ASSERT_EQ(w.Read(n), 0xA500 + n) << n;
}

TEST_P(WriteTest, EraseSetsOneWordToOnes) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Ewen();
    w.WaitCycle(w.Erase(7));
    EXPECT_EQ(w.Read(7), 0xFFFF);
    EXPECT_EQ(w.Read(6), 0xA506);
    EXPECT_EQ(w.Read(8), 0xA508);
}

TEST_P(WriteTest, EralAndWralChangeEveryWord) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Ewen();
    w.WaitCycle(w.Wral(0x0F3C));
    for (int n = 0; n < part.Words(); ++n) ASSERT_EQ(Word(part, n), 0x0F3C) << n;
    EXPECT_EQ(w.Read(part.Words() - 1), 0x0F3C);
    w.WaitCycle(w.Eral());
    for (int n = 0; n < part.Words(); ++n) ASSERT_EQ(Word(part, n), 0xFFFF) << n;
}

TEST_P(WriteTest, ExtraClocksBeforeCsFallsDoNotMatter) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Ewen();
    w.Command(0b01, 9);
    w.Send(0xBEEF, 16);
    w.Send(0b101, 3);
    const uint64_t start = w.Deselect();
    w.WaitCycle(start);
    EXPECT_EQ(w.Read(9), 0xBEEF);
}

TEST_P(WriteTest, InstructionsDuringACycleAreIgnored) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Ewen();
    const uint64_t start = w.Write(1, 0x1111);
    w.Write(2, 0x2222);  // ignored: busy
    w.Command(0b10, 1);  // READ ignored: DO stays busy
    EXPECT_FALSE(w.ClockOut());
    w.Deselect();
    // A WRITE whose start bit comes during the cycle and whose tail comes
    // after it is ignored whole.
    w.now = start + kCycleNs - 3000;
    w.Write(3, 0x3333);
    ASSERT_GT(w.now, start + kCycleNs);
    w.Select();
    EXPECT_TRUE(w.DO());
    w.Deselect();
    EXPECT_EQ(w.Read(1), 0x1111);
    EXPECT_EQ(w.Read(2), 0xA502);
    EXPECT_EQ(w.Read(3), 0xA503);
}

TEST_P(WriteTest, NewInstructionAfterReadyWithCsStillHigh) {
    EepromPart part(Filled(GetParam()));
    Wires w(part);
    w.Ewen();
    const uint64_t start = w.Write(5, 0x0505);
    w.Select();
    w.now = start + kCycleNs;
    ASSERT_TRUE(w.DO());
    // Start bit and a READ without lowering CS.
    w.Send(1, 1);
    w.Send(0b10, 2);
    w.Send(5, w.AddressBits());
    EXPECT_EQ(w.ClockOutWord(), 0x0505);
    w.Deselect();
}

INSTANTIATE_TEST_SUITE_P(Parts, WriteTest, ::testing::Values(PartType::C46, PartType::C56));

// --- faults ---------------------------------------------------------------

TEST(PartFaults, StuckBitsHoldEverywhere) {
    PartConfig c = Filled(PartType::C46);
    c.stuck_bits = {{4, 0x00F0, 0x0050}, {4, 0x8000, 0x0000}};  // two entries, one word
    EepromPart part(c);
    Wires w(part);
    // 0xA504: bits 7..4 read 0101, bit 15 reads 0.
    EXPECT_EQ(part.InternalRead(4), 0x2554);
    EXPECT_EQ(w.Read(4), 0x2554);
    EXPECT_EQ(Word(part, 4), 0x2554);
    w.Ewen();
    w.WaitCycle(w.Write(4, 0x0000));
    EXPECT_EQ(w.Read(4), 0x0050);
    w.WaitCycle(w.Erase(4));
    EXPECT_EQ(w.Read(4), 0x7F5F);
    w.now = part.InternalWrite(w.now, 4, 0xFFFF);
    EXPECT_EQ(part.InternalRead(4), 0x7F5F);
    EXPECT_EQ(Word(part, 4), 0x7F5F);
    EXPECT_EQ(w.Read(5), 0xA505) << "other words are free";
}

TEST(PartFaults, NeverReadyStaysBusyAndChangesNothing) {
    PartConfig c = Filled(PartType::C46);
    c.never_ready = true;
    EepromPart part(c);
    Wires w(part);
    w.Ewen();
    const uint64_t start = w.Write(1, 0x0000);
    w.Select();
    EXPECT_FALSE(part.ReadDO(start + 1000 * kCycleNs));
    w.Deselect();
    EXPECT_EQ(part.InternalRead(1), 0xA501);
    EXPECT_EQ(Word(part, 1), 0xA501);
    EXPECT_EQ(part.InternalWrite(w.now, 2, 0), UINT64_MAX);
    EXPECT_EQ(part.InternalRead(2), 0xA502);
}

class AbsentTest : public ::testing::TestWithParam<bool> {};

TEST_P(AbsentTest, DoIsTheStrappedLevelAndNothingHappens) {
    const bool high = GetParam();
    PartConfig c;
    c.type = PartType::Absent;
    c.do_high = high;
    EepromPart part(c);
    Wires w(part);
    EXPECT_EQ(part.Words(), 0);
    EXPECT_EQ(w.DO(), high);
    w.Command(0b10, 0);
    EXPECT_EQ(w.DO(), high);
    EXPECT_EQ(w.ClockOut(), high);
    // Clocked far too fast: an absent part checks nothing.
    w.Set(true, false, true, 10);
    w.Set(true, true, true, 10);
    w.Set(false, false, false, 10);
    w.Set(true, false, false, 10);
    EXPECT_EQ(w.DO(), high);
    EXPECT_TRUE(part.ProtocolErrors().empty());
    EXPECT_EQ(part.InternalRead(0), high ? 0xFFFF : 0x0000);
    EXPECT_EQ(part.InternalWrite(w.now, 0, 0x1234), UINT64_MAX);
    EXPECT_EQ(part.InternalRead(0), high ? 0xFFFF : 0x0000);
    EXPECT_TRUE(part.Config().bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(DoLevel, AbsentTest, ::testing::Bool());

// --- timing ---------------------------------------------------------------

struct TimingCase {
    const char* name;
    void (*drive)(Wires&);
    const char* expected;  // the whole line
};

// Each starts from CS low long enough, at 1'000'000 ns.
const TimingCase kTimingCases[] = {
    {"SkHighShort",
     [](Wires& w) {
         w.Select();                    // 1'000'000
         w.Set(true, false, true);      // 1'001'000
         w.Set(true, true, true, 500);  // 1'002'000
         w.Set(true, false, true);      // 1'002'500
     },
     "at 1002500 ns: SK high for 500 ns, minimum 1000 ns"},
    {"SkLowShort",
     [](Wires& w) {
         w.Select();
         w.Set(true, false, true);
         w.Set(true, true, true);         // 1'002'000
         w.Set(true, false, false, 600);  // 1'003'000
         w.Set(true, true, false);        // 1'003'600
     },
     // DI changed 600 ns before: long enough.
     "at 1003600 ns: SK low for 600 ns, minimum 1000 ns"},
    {"CsLowShort",
     [](Wires& w) {
         w.Select();
         w.Set(false, false, false, 999);  // 1'001'000
         w.Set(true, false, false);        // 1'001'999
     },
     "at 1001999 ns: CS low for 999 ns, minimum 1000 ns"},
    {"DiSetupShort",
     [](Wires& w) {
         w.Select();
         w.Set(true, false, false, 1700);  // 1'001'000
         w.Set(true, false, true, 300);    // 1'002'700
         w.Set(true, true, true);          // 1'003'000
     },
     "at 1003000 ns: DI set-up before rising SK 300 ns, minimum 400 ns"},
    {"DiWithTheRisingEdge",
     [](Wires& w) {
         w.Select();
         w.Set(true, false, false);
         w.Set(true, true, true);  // 1'002'000
     },
     "at 1002000 ns: DI set-up before rising SK 0 ns, minimum 400 ns"},
};

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingTest, ViolationRecordedOnce) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    GetParam().drive(w);
    // Carry on correctly: no further lines.
    w.Deselect();
    w.Read(1);
    ASSERT_EQ(part.ProtocolErrors().size(), 1u);
    EXPECT_EQ(part.ProtocolErrors()[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Minima, TimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PartTiming, CorrectSequenceRecordsNothing) {
    EepromPart part(Filled(PartType::C56));
    Wires w(part);
    EXPECT_EQ(w.Read(0x10), 0xA510);
    w.Ewen();
    w.WaitCycle(w.Write(0x10, 0x4321));
    w.WaitCycle(w.Erase(0x11));
    w.Ewds();
    EXPECT_EQ(w.Read(0x10), 0x4321);
    EXPECT_EQ(w.Read(0x11), 0xFFFF);
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

TEST(PartTiming, RepeatedLevelsAreNotEdges) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    // READ of word 0x2A with every level written twice, 500 ns apart; had a
    // repeat counted as an edge, the bits and the SK times would be off.
    auto twice = [&](bool cs, bool sk, bool di) {
        w.Set(cs, sk, di, 500);
        w.Set(cs, sk, di, 500);
    };
    twice(true, false, false);
    const uint32_t bits = (0b110u << 6) | 0x2A;
    for (int i = 8; i >= 0; --i) {
        const bool b = (bits >> i) & 1;
        twice(true, false, b);
        twice(true, true, b);
    }
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        twice(true, false, false);
        twice(true, true, false);
        v = static_cast<uint16_t>((v << 1) | w.DO());
    }
    twice(false, false, false);
    EXPECT_EQ(v, 0xA52A);
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

TEST(PartTiming, NoChecksOutsideTheSelectionOrWhereDiIsNotSampled) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    // SK toggled fast while CS is low; CS up with SK low; first rising edge
    // soon after CS rose.
    w.Set(false, true, false, 100);
    w.Set(false, false, true, 100);
    w.Set(true, false, true, 500);
    w.Set(true, true, true);  // start bit
    w.Send(0b10, 2);
    w.Send(3, 6);
    // During the data output DI is a don't-care: changed with the edges.
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        w.Set(true, false, false);
        w.Set(true, true, i & 1);
        v = static_cast<uint16_t>((v << 1) | w.DO());
    }
    // CS and SK fall together after the last bit.
    w.Set(false, false, false);
    EXPECT_EQ(v, 0xA503);
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

TEST(PartTiming, PowerOnGivesNothingToMeasureFrom) {
    EepromPart part(Filled(PartType::C46));
    // CS has been low and DI unchanged since power-on, however early the
    // first edges come.
    part.Drive(300, true, false, false);
    part.Drive(350, true, true, false);
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

TEST(PartTiming, SkRisingTogetherWithCsIsNotAClock) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    // CS needs its set-up before a rising edge counts: DI = 1 here must not
    // be taken as a start bit (it would turn the READ below into an ERASE).
    w.Set(false, false, true);
    w.Set(true, true, true);
    w.Send(1, 1);
    w.Send(0b10, 2);
    w.Send(6, 6);
    EXPECT_EQ(w.ClockOutWord(), 0xA506);
    w.Deselect();
    EXPECT_TRUE(part.ProtocolErrors().empty());
}

// --- the controller's own access -------------------------------------------

TEST(PartInternal, WritesAreSelfTimedAndChained) {
    EepromPart part(Filled(PartType::C46));
    Wires w(part);
    const uint64_t t = w.now;
    // No EWEN needed; word 64 + 3 is word 3.
    EXPECT_EQ(part.InternalWrite(t, 67, 0x1357), t + kCycleNs);
    EXPECT_EQ(part.InternalWrite(t, 4, 0x2468), t + 2 * kCycleNs) << "waits for the first";
    EXPECT_EQ(part.InternalRead(3), 0x1357);
    EXPECT_EQ(part.InternalRead(64 + 4), 0x2468);
    // Pins are busy meanwhile and their instructions ignored.
    w.Command(0b10, 3);
    EXPECT_FALSE(w.ClockOut());
    EXPECT_FALSE(part.ReadDO(t + 2 * kCycleNs - 1));
    EXPECT_TRUE(part.ReadDO(t + 2 * kCycleNs));
    w.Deselect();
    w.now = t + 2 * kCycleNs;
    EXPECT_EQ(w.Read(3), 0x1357);
    EXPECT_EQ(w.Read(4), 0x2468);
    // A later write starts at its own time.
    EXPECT_EQ(part.InternalWrite(w.now, 5, 0), w.now + kCycleNs);
}

TEST(PartInternal, ConfigHoldsTheContentsLowByteFirst) {
    PartConfig c = Filled(PartType::C56);
    c.write_cycle_us = 5;
    EepromPart part(c);
    Wires w(part);
    w.Ewen();
    const uint64_t start = w.Write(0x7F, 0xBEEF);
    EXPECT_EQ(part.InternalWrite(w.now, 0, 0x1234), start + 2 * 5000);
    part.Settle(w.now + 20000);
    const auto& b = part.Config().bytes;
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(b[2], 0x01);
    EXPECT_EQ(b[3], 0xA5);
    EXPECT_EQ(b[254], 0xEF);
    EXPECT_EQ(b[255], 0xBE);
    EXPECT_EQ(part.Config().type, PartType::C56);
    EXPECT_EQ(part.Config().write_cycle_us, 5u);
}

}  // namespace
