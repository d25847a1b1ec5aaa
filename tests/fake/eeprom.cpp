// The serial EEPROM driver on the scripted fake machine: 9346CR is modelled
// here as a register whose bit 0 reads DO, either held at a fixed level or
// driven by a small READ-only part.  The chip timer counts 33 per read (clock
// code 0), so every wait shows up in the timeline with its microseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "eeprom/eeprom.h"
#include "fake/platform/fake_platform.h"
#include "hw/hw.h"
#include "image/run_status.h"

namespace {

constexpr WORD kIo = 0xE000;
constexpr WORD kCrPort = kIo + 0x50;
// PUCHAR is an integer here and not a pointer, since it is initialised from a WORD without a cast;
// a later test puts more than 16 bits into it.
constexpr PUCHAR kCR = kCrPort;

// CS, SK and DI are lines the driver writes; DO is an input, so whatever was last written to bit 0
// is replaced when the register is read.
constexpr uint8_t kCS = 0x08, kSK = 0x04, kDI = 0x02, kDO = 0x01;

// One entry of the timeline. A Wait is entered with 0 when the timer is restarted and then grows
// with the timer reads that follow, up to the next write.
struct Event {
    enum Kind { Write, Wait } kind;
    uint32_t value;  // register value, or microseconds
};

// Answers a READ (opcode 1 1 0) with the addressed word after the dummy zero;
// drives DO high (pull-up) otherwise.
struct ReadOnlyPart {
    // The number of address bits on the wire, not the driver's address_size: a driver call with
    // size 7 sends 8 address bits, so its part needs 8 here.
    int address_bits = 6;
    // Must hold at least one word before a READ is clocked through, as the address is taken modulo
    // the size.
    std::vector<uint16_t> words;

    // DI at the rising edges since CS last dropped, up to the end of a recognised READ.
    std::vector<int> bits;
    bool reading = false;
    uint16_t address = 0;
    // Counts data bits from the top: 0 stands for bit 15 and 15 for bit 0.
    int index = 0;
    bool do_out = true;

    void ChipSelectDropped() {
        bits.clear();
        reading = false;
        index = 0;
        do_out = true;
    }
    // Takes one clock edge. With 6 address bits the ninth edge completes the READ and puts out the
    // dummy zero, and the tenth puts out bit 15. For 0xA55A the sixteen data edges from there give
    // 1010010101011010.
    void RisingEdge(bool di) {
        if (reading) {
            uint16_t w = words[address % words.size()];
            do_out = (w >> (15 - index)) & 1;
            // The address does not advance, so edges beyond the sixteenth start the same word
            // again.
            index = (index + 1) % 16;
            return;
        }
        bits.push_back(di);
        // The size is compared first, so the three opcode bits exist when they are looked at. An
        // instruction with another opcode just collects bits until CS drops, with DO left high.
        if (static_cast<int>(bits.size()) == 3 + address_bits && bits[0] == 1 && bits[1] == 1 && bits[2] == 0) {
            address = 0;
            // The first address bit is the most significant: 011001 gives 25.
            for (int i = 3; i < 3 + address_bits; ++i) address = static_cast<uint16_t>(address << 1 | bits[i]);
            reading = true;
            do_out = false;  // the dummy zero
        }
    }
};

// Joins the driver to the fake ports. Out turns register writes into timeline entries and clocked
// bits, In answers with the register and the timer, and the accessors give the tests views of what
// was recorded. Tests that replace the input handler pass the other ports on to In, or the waits
// would lose their timer.
class Eeprom : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        InitHwState();
        InitResult();
        // Restart calls SetUp again within a test, so the record is cleared here and not just at
        // construction.
        record = AdapterDefine{};
        record.ioaddr = kIo;
        Adapter = &record;
        fake::Current().in = [this](uint16_t port, int) -> uint32_t { return In(port); };
        fake::Current().out = [this](uint16_t port, int width, uint32_t value) { Out(port, width, value); };
    }
    // Adapter points into this fixture, which is destroyed after the test.
    void TearDown() override { Adapter = nullptr; }

    uint32_t In(uint16_t port) {
        if (port == kCrPort) {
            // A part, where one is set, takes precedence over the fixed level do_high.
            bool d = part ? part->do_out : do_high;
            return (cr & ~kDO) | (d ? kDO : 0);
        }
        if (port == kIo + 0x53) return 0;  // CONFIG2: clock code 0, 33 counts per us
        if (port == kIo + 0x4A) return 0;
        if (port == kIo + 0x48) {
            // Reads after a restart of the timer give 0, 33, 66 and so on, so time moves by one
            // microsecond per read and a polling loop always gets on.
            uint32_t v = 33 * timer_reads++;
            // The first read is the zero point, hence the minus one: a 3 us wait ends on its
            // fourth read, at 99 counts, and is entered as 3.
            if (!timeline.empty() && timeline.back().kind == Event::Wait) timeline.back().value = timer_reads - 1;
            return v;
        }
        return 0;
    }

    void Out(uint16_t port, int width, uint32_t value) {
        // Restarting the timer opens a new wait. Its entry stands at 0 until the second timer
        // read.
        if (port == kIo + 0x48 && width == 4) {
            timer_reads = 0;
            timeline.push_back({Event::Wait, 0});
            return;
        }
        if (port != kCrPort) return;
        const uint8_t old = cr;
        cr = static_cast<uint8_t>(value);
        timeline.push_back({Event::Write, cr});
        // The falling edge of CS closes an instruction. A drop with no clocked bit before it, as
        // StandBy can cause, adds no empty entry.
        if ((old & kCS) && !(cr & kCS)) {
            if (!current.empty()) instructions.push_back(current);
            current.clear();
            if (part) part->ChipSelectDropped();
        }
        // A bit counts when CS is high in the new value, so the clock pulse that cleanup gives
        // with CS low is not taken for one. DI is sampled from the same write that raises SK.
        if ((cr & kCS) && !(old & kSK) && (cr & kSK)) {
            const bool di = cr & kDI;
            di_at_rise.push_back(di);
            current.push_back(di);
            if (part) part->RisingEdge(di);
        }
    }

    std::vector<uint32_t> Waits() const {
        std::vector<uint32_t> r;
        for (const Event& e : timeline)
            if (e.kind == Event::Wait) r.push_back(e.value);
        return r;
    }
    std::vector<uint8_t> Writes() const {
        std::vector<uint8_t> r;
        for (const Event& e : timeline)
            if (e.kind == Event::Write) r.push_back(static_cast<uint8_t>(e.value));
        return r;
    }
    // The same without bit 0: DO is an input, and several steps write it back
    // as they read it.
    std::vector<uint8_t> LineWrites() const {
        std::vector<uint8_t> r = Writes();
        for (uint8_t& v : r) v &= static_cast<uint8_t>(~kDO);
        return r;
    }
    // Counts 8-bit reads of 9346CR from the fake's log, leaving out those of the timer and CONFIG2
    // that the waits cause.
    size_t RegisterReads() const {
        size_t n = 0;
        for (const auto& a : fake::Filter(fake::Op::In8))
            if (a.address == kCrPort) ++n;
        return n;
    }
    // Instructions as the part saw them: DI at the rising edges between two
    // drops of CS (the last one ends with the transaction's cleanup).
    std::vector<std::vector<int>> Instructions() {
        // Works on a copy and leaves the open instruction in place, so it can be called repeatedly
        // in one test.
        std::vector<std::vector<int>> r = instructions;
        if (!current.empty()) r.push_back(current);
        return r;
    }

    // Checks the minimum times on the timeline: SK high and low 3 us each
    // while CS is high, CS low 3 us between two instructions and, where every
    // rising edge carries a bit to the part, DI set up 3 us before it.
    void ExpectTimingKept(bool di_setup_on_every_edge = false) const {
        // The large negative start values let the first edge at t=0 pass, as nothing is known of
        // the time before it.
        int64_t t = 0, di_since = -1000, sk_since = -1000, cs_low_since = -1000;
        uint8_t prev = cr_at_start;
        for (const Event& e : timeline) {
            if (e.kind == Event::Wait) {
                // Time moves by the recorded waits alone; register writes take none, so a missing
                // wait shows as a difference of 0.
                t += e.value;
                continue;
            }
            const uint8_t v = static_cast<uint8_t>(e.value);
            const bool rise = !(prev & kSK) && (v & kSK);
            const bool fall = (prev & kSK) && !(v & kSK);
            // Noted before the rising edge is checked: a write that changes DI and raises SK
            // together gives a set-up time of 0 and fails.
            if ((prev ^ v) & kDI) di_since = t;
            if ((v & kCS) && rise) {
                EXPECT_GE(t - sk_since, 3) << "SK low at t=" << t;
                if (di_setup_on_every_edge) {
                    EXPECT_GE(t - di_since, 3) << "DI set-up at t=" << t;
                }
            }
            // A write that lowers SK and CS together, as StandBy does from SK high, is not held to
            // the SK high time, because v already has CS low.
            if ((v & kCS) && fall) {
                EXPECT_GE(t - sk_since, 3) << "SK high at t=" << t;
            }
            if ((prev & kCS) && !(v & kCS)) cs_low_since = t;
            if (!(prev & kCS) && (v & kCS)) {
                EXPECT_GE(t - cs_low_since, 3) << "CS low at t=" << t;
            }
            // Must come after the two checks above, which would otherwise measure from the edge
            // they are checking.
            if (rise || fall) sk_since = t;
            prev = v;
        }
    }

    // A fresh fixture state within one test.
    void Restart() {
        fake::Reset();
        SetUp();
        // Cleared after SetUp, so that any register access made during initialisation is not
        // counted. The values of cr, cr_at_start and do_high survive a Restart; the caller sets
        // what it needs with StartWith and do_high.
        timeline.clear();
        di_at_rise.clear();
        current.clear();
        instructions.clear();
        timer_reads = 0;
        part = nullptr;
    }

    // Sets the register without a timeline entry and keeps the value, from which ExpectTimingKept
    // finds the first edge.
    void StartWith(uint8_t value) { cr = cr_at_start = value; }

    AdapterDefine record{};
    uint8_t cr = 0;
    uint8_t cr_at_start = 0;
    bool do_high = true;
    // Not owned. The tests point it at a part on their own stack.
    ReadOnlyPart* part = nullptr;
    uint32_t timer_reads = 0;
    std::vector<Event> timeline;
    // DI at the rising edges of the whole run, while current holds those since CS last dropped and
    // instructions those of closed instructions.
    std::vector<int> di_at_rise;
    std::vector<int> current;
    std::vector<std::vector<int>> instructions;
};

// Characters other than 0 and 1 are skipped, so the expected strings can group their fields with
// spaces: "110 011001" gives nine bits.
std::vector<int> Bits(const char* s) {
    std::vector<int> r;
    for (; *s; ++s)
        if (*s == '0' || *s == '1') r.push_back(*s - '0');
    return r;
}

// ---------------------------------------------------------------------------
// Bit engine.

struct ShiftOutCase {
    USHORT data;
    USHORT count;
    const char* wire;
};

class ShiftOut : public Eeprom, public ::testing::WithParamInterface<ShiftOutCase> {};

TEST_P(ShiftOut, SendsTheLowBitsMostSignificantFirstAndLeavesDiLow) {
    const ShiftOutCase c = GetParam();
    // CS has to be high from the start, or the model would record no bit.
    StartWith(0x80 | kCS);
    ShiftOutBits(c.data, c.count, kCR);
    EXPECT_EQ(di_at_rise, Bits(c.wire));
    EXPECT_EQ(cr & (kDI | kSK), 0);
    // Three writes and 9 us per bit, one final write.
    EXPECT_EQ(Writes().size(), 3u * c.count + 1);
    EXPECT_EQ(Waits(), std::vector<uint32_t>(3u * c.count, 3));
    ExpectTimingKept(true);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Counts, ShiftOut,
                         ::testing::Values(ShiftOutCase{6, 3, "110"}, ShiftOutCase{0xFFFE, 3, "110"},
                                           ShiftOutCase{0x8001, 16, "1000000000000001"},
                                           ShiftOutCase{0x7FFF, 16, "0111111111111111"},
                                           ShiftOutCase{0x13, 5, "10011"}, ShiftOutCase{25, 1, "1"}));
// clang-format on

TEST_F(Eeprom, ShiftOutOfNoBitOrMoreThanSixteenOnlyWritesTheRegisterBackWithDiLow) {
    for (USHORT count : {USHORT{0}, USHORT{17}, USHORT{0xFFFF}}) {
        Restart();
        StartWith(0x80 | kCS | kDI);
        ShiftOutBits(0xFFFF, count, kCR);
        EXPECT_TRUE(di_at_rise.empty()) << count;
        EXPECT_EQ(RegisterReads(), 1u) << count;
        // Compared with bit 0 included: DO reads high here, yet it must not appear in the value
        // written back.
        EXPECT_EQ(Writes(), std::vector<uint8_t>{0x80 | kCS}) << count;
        EXPECT_TRUE(Waits().empty()) << count;
    }
}

// A fixed level gives sixteen equal bits. DI must stay low, because the model records a DI bit at
// each of the sixteen edges.
TEST_F(Eeprom, ShiftInGivesSixteenPulsesAndReadsDoLevel) {
    for (bool level : {true, false}) {
        Restart();
        StartWith(0x80 | kCS);
        do_high = level;
        EXPECT_EQ(ShiftInBits(kCR), level ? 0xFFFF : 0x0000);
        EXPECT_EQ(di_at_rise, std::vector<int>(16, 0)) << "DI is held low while reading";
        EXPECT_EQ(cr & kSK, 0);
        ExpectTimingKept();
    }
}

TEST_F(Eeprom, ShiftInPutsTheFirstBitReadIntoBitFifteen) {
    // DO follows a pattern: high on the first and the last sample only.
    int samples = 0;
    fake::Current().in = [&](uint16_t port, int) -> uint32_t {
        // Counts just the reads made while SK is high. The first becomes bit 15 and the sixteenth
        // bit 0, which gives 0x8001; a second read within one pulse would shift the pattern.
        if (port == kCrPort && (cr & kSK)) {
            ++samples;
            return (cr & ~kDO) | ((samples == 1 || samples == 16) ? kDO : 0);
        }
        if (port == kCrPort) return cr & ~kDO;
        return In(port);
    };
    StartWith(0x80 | kCS);
    EXPECT_EQ(ShiftInBits(kCR), 0x8001);
}

TEST_F(Eeprom, StandByDropsChipSelectForThreeMicrosecondsAndRaisesItAgain) {
    StartWith(0x80 | kCS | kSK | kDI);
    StandBy(kCR);
    EXPECT_EQ(LineWrites(), (std::vector<uint8_t>{0x80 | kDI, 0x80 | kCS | kDI}));
    EXPECT_EQ(Waits(), std::vector<uint32_t>{3});
    // Three entries with the wait in the middle prove that the 3 us lie between the drop of CS and
    // its rise.
    ASSERT_EQ(timeline.size(), 3u);
    EXPECT_EQ(timeline[1].kind, Event::Wait);
}

TEST_F(Eeprom, CleanupLowersCsAndDiThenGivesOneClockPulse) {
    StartWith(0x80 | kCS | kDI);
    EEpromCleanup(kCR);
    EXPECT_EQ(LineWrites(), (std::vector<uint8_t>{0x80, 0x80 | kSK, 0x80}));
    EXPECT_EQ(Waits(), (std::vector<uint32_t>{3, 3}));
}

TEST_F(Eeprom, ReadyWaitWithDoAlreadyHighReturnsAfterOneSettleWait) {
    StartWith(0x80 | kCS);
    do_high = true;
    EXPECT_EQ(WaitEEPROMCmdDone(kCR), 1);
    // StandBy's 3 us, then 18 us after ready; no 1 us poll wait.
    EXPECT_EQ(Waits(), (std::vector<uint32_t>{3, 18}));
    // One read belongs to StandBy, the other is the single poll that finds DO high.
    EXPECT_EQ(RegisterReads(), 2u);
}

TEST_F(Eeprom, ReadyWaitGivesUpAfterFiftyThousandPollsWithCsHigh) {
    StartWith(0x80 | kCS);
    do_high = false;
    EXPECT_EQ(WaitEEPROMCmdDone(kCR), 0);
    const auto waits = Waits();
    // StandBy's wait plus one for each of the 50000 polls; the 18 us settle wait is left out when
    // the part does not become ready.
    ASSERT_EQ(waits.size(), 50001u);
    EXPECT_EQ(waits[0], 3u);
    EXPECT_EQ(std::count(waits.begin() + 1, waits.end(), 1u), 50000);
    EXPECT_EQ(RegisterReads(), 1u + 50000u);
    // The give-up path leaves CS high, so ending the instruction is up to what the caller does
    // next.
    EXPECT_TRUE(cr & kCS);
}

TEST_F(Eeprom, ReadyWaitEndsAtThePollThatSeesDoHigh) {
    int polls = 0;
    fake::Current().in = [&](uint16_t port, int) -> uint32_t {
        // The counter includes StandBy's own read. Reads 1 to 4 give DO low, so the three polls
        // after StandBy each cost 1 us, and read 5 sees DO high and leads to the settle wait.
        if (port == kCrPort) return (cr & ~kDO) | (++polls > 4 ? kDO : 0);
        return In(port);
    };
    StartWith(0x80 | kCS);
    EXPECT_EQ(WaitEEPROMCmdDone(kCR), 1);
    EXPECT_EQ(Waits(), (std::vector<uint32_t>{3, 1, 1, 1, 18}));
}

// Bits 7..4 belong to other users of the register; no bit-engine step may
// change them, whatever they hold.
class KeepsHighBits : public Eeprom, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(KeepsHighBits, EveryBitEngineOperation) {
    const uint8_t high = GetParam();
    StartWith(high | kCS);
    USHORT x = cr;
    RaiseClock(&x, kCR);
    LowerClock(&x, kCR);
    ShiftOutBits(0x5A5A, 16, kCR);
    ShiftInBits(kCR);
    StandBy(kCR);
    do_high = true;
    WaitEEPROMCmdDone(kCR);
    EEpromCleanup(kCR);
    for (uint8_t w : Writes()) EXPECT_EQ(w & 0xF0, high) << std::hex << int(w);
}

// Values with bit 7 clear matter here: the word commands set that bit when they start, but the bit
// engine has to leave it alone.
INSTANTIATE_TEST_SUITE_P(Values, KeepsHighBits, ::testing::Values(0x00, 0x80, 0x70, 0xF0, 0x50));

TEST_F(Eeprom, ClockHalvesChangeOnlySkInTheCallersCopy) {
    StartWith(0);
    // 0xAB has SK clear, so raising it gives 0xAF and lowering it gives 0xAB again, while the 0x01
    // above stays in the caller's variable.
    USHORT x = 0x01AB;  // upper byte is not written to the 8-bit register
    RaiseClock(&x, kCR);
    EXPECT_EQ(x, 0x01AF);
    LowerClock(&x, kCR);
    EXPECT_EQ(x, 0x01AB);
    EXPECT_EQ(Writes(), (std::vector<uint8_t>{0xAF, 0xAB}));
    EXPECT_EQ(Waits(), (std::vector<uint32_t>{3, 3}));
}

TEST_F(Eeprom, OnlyTheLowSixteenBitsOfTheRegisterAddressAreAPort) {
    StartWith(0x80 | kCS);
    ShiftOutBits(6, 3, 0xABCD0000u | kCrPort);
    EXPECT_EQ(di_at_rise, Bits("110"));
    for (const auto& a : fake::Current().log) {
        // The waits read CONFIG2 with 8-bit accesses too, so that port is let through.
        if (a.op == fake::Op::In8 && a.address != kIo + 0x53) {
            EXPECT_EQ(a.address, kCrPort);
        }
    }
    for (const auto& a : fake::Filter(fake::Op::Out8)) EXPECT_EQ(a.address, kCrPort);
}

// ---------------------------------------------------------------------------
// Word commands.

struct ReadCase {
    // Size 6 puts 6 address bits on the wire and size 7 puts 8, as the expected strings show.
    USHORT address_size;
    USHORT reg;
    const char* wire;
};

class ReadWord : public Eeprom, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadWord, SendsReadOpcodeAndAddressThenClocksSixteenBits) {
    const ReadCase c = GetParam();
    StartWith(0x30 | kSK | kDI);  // instruction start: SK, DI low; bit 7 and CS set; 5..4 kept
    do_high = true;
    EXPECT_EQ(ReadEEpromSC(kCR, c.reg, c.address_size), 0xFFFF);
    std::vector<int> expected = Bits(c.wire);
    // The sixteen data clocks are seen by the part as DI low.
    expected.insert(expected.end(), 16, 0);
    ASSERT_EQ(Instructions().size(), 1u);
    EXPECT_EQ(Instructions()[0], expected);
    EXPECT_EQ(Writes().front(), 0x80 | 0x30 | kCS);
    EXPECT_EQ(cr & ~kDO, 0x80 | 0x30) << "ends with CS, SK and DI low, bit 7 set";
    ExpectTimingKept();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sizes, ReadWord,
                         ::testing::Values(ReadCase{6, 25, "110 011001"}, ReadCase{7, 0x7F, "110 01111111"},
                                           ReadCase{7, 0x80 | 0x25, "110 10100101"},
                                           ReadCase{6, 0x7F, "110 111111"}, ReadCase{6, 0, "110 000000"}));
// clang-format on

TEST_F(Eeprom, ReadReturnsTheWordMostSignificantBitFirst) {
    ReadOnlyPart p;
    p.words.assign(64, 0);
    p.words[25] = 0xA55A;
    p.words[24] = 0x1234;
    part = &p;
    EXPECT_EQ(ReadEEpromSC(kCR, 25, 6), 0xA55A);
    // Works only if the first read ended with CS dropped; the part would otherwise still be
    // shifting out word 25.
    EXPECT_EQ(ReadEEpromSC(kCR, 24, 6), 0x1234);

    ReadOnlyPart q;
    q.address_bits = 8;
    q.words.assign(128, 0);
    q.words[0x7F] = 0x8001;
    part = &q;
    EXPECT_EQ(ReadEEpromSC(kCR, 0x7F, 7), 0x8001);
}

struct WriteCase {
    USHORT address_size;
    USHORT reg;
    USHORT data;
    // The enable and disable instructions are filled up with the low bits of the register number
    // to the length of the others: register 25 gives 1001 at size 6 and 011001 at size 7.
    const char* ewen;
    const char* erase;
    const char* write;
    const char* ewds;
};

class WriteWord : public Eeprom, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteWord, EnablesErasesWritesAndDisablesInSeparateInstructions) {
    const WriteCase c = GetParam();
    StartWith(0);
    do_high = true;
    WriteEEpromSC(kCR, c.reg, c.data, c.address_size);
    const auto got = Instructions();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Bits(c.ewen));
    EXPECT_EQ(got[1], Bits(c.erase));
    EXPECT_EQ(got[2], Bits(c.write));
    EXPECT_EQ(got[3], Bits(c.ewds));
    EXPECT_EQ(cr & ~kDO, 0x80);
    // Two ready waits, each ending with the 18 us settle wait.
    const auto waits = Waits();
    // The settle wait marks a ready wait that succeeded; one follows the erase and one the write.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 18u), 2);
    ExpectTimingKept();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteWord,
    ::testing::Values(WriteCase{6, 25, 0xA55A, "10011 1001", "111 011001", "101 011001 1010010101011010", "10000 1001"},
                      WriteCase{7, 25, 0x0001, "10011 011001", "111 00011001", "101 00011001 0000000000000001",
                                "10000 011001"},
                      WriteCase{7, 0x7F, 0xFFFF, "10011 111111", "111 01111111", "101 01111111 1111111111111111",
                                "10000 111111"}));
// clang-format on

TEST_F(Eeprom, WriteGoesOnWhenTheEraseNeverBecomesReady) {
    StartWith(0);
    do_high = false;
    WriteEEpromSC(kCR, 3, 0x1234, 6);
    const auto got = Instructions();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], Bits("101 000011 0001001000110100"));
    EXPECT_EQ(got[3], Bits("10000 0011"));
}

// Only the waits that gave up are counted (the erase's and the write's), and
// the first word they belong to is kept.
TEST_F(Eeprom, WriteCountsTheReadyWaitsThatGaveUpAndKeepsTheFirstWord) {
    StartWith(0);
    g_ReadyWaitGiveUps = {};
    for (USHORT word = 0; word < 10; ++word) {
        do_high = word != 7 && word != 9;
        WriteEEpromSC(kCR, word, 0x1234, 6);
    }
    EXPECT_EQ(g_ReadyWaitGiveUps.count, 4u);
    EXPECT_EQ(g_ReadyWaitGiveUps.first_word, 7);
}

TEST_F(Eeprom, ChecksumIsTheTwosComplementOfTheWordSum) {
    ReadOnlyPart p;
    p.words.assign(64, 0);
    part = &p;
    // The third argument is the address size and the second the register of the checksum word; the
    // words below that register are summed, so register 0 reads nothing.
    EXPECT_EQ(GetChecksumFromEEPROM(kCR, 0, 6), 0x0000);
    EXPECT_TRUE(Instructions().empty()) << "no word is read for an empty sum";

    p.words[0] = 0x8000;
    p.words[1] = 0x8000;
    p.words[24] = 0x0001;
    p.words[25] = 0x5555;  // the checksum word itself is not summed
    // 0x8000 + 0x8000 wraps to 0 in 16 bits, word 24 adds 1, and the complement of 1 is 0xFFFF.
    // Including word 25 would change the result.
    EXPECT_EQ(GetChecksumFromEEPROM(kCR, 25, 6), 0xFFFF);

    p.words.assign(64, 0x1111);
    // 25 * 0x1111 is 0x1AAA9, cut to 0xAAA9, and its complement is 0x5557.
    EXPECT_EQ(GetChecksumFromEEPROM(kCR, 25, 6), static_cast<USHORT>(-(25 * 0x1111)));
}

}  // namespace
