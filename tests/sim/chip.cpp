// The simulated controller as the program meets it: registers, timer, 9346CR
// modes, reload, PCI header, configuration window, empty positions and
// unclaimed ports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/sim/controller.h"
#include "platform/sim/simulator.h"
#include "support/bytes.h"
#include "support/pci_bios.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr uint16_t kIo = 0xE000;
constexpr uint16_t kBdf = 0x0100;  // bus 1, device 0, function 0

// A machine with one adapter at bus 1, device 0, I/O 0xE000, and `extra`
// keys of that adapter.
std::string OneAdapter(const std::string& extra = "") {
    // `extra` is bare key/value text without a leading comma; the comma is added here only when
    // there is something to follow, so that an empty `extra` still gives valid JSON.
    return R"({"adapters": [{"bus": 1, "device": 0)" + (extra.empty() ? "" : ", " + extra) + "}]}";
}

using testsupport::Bios;
using testsupport::Bytes;

// Reads the EEPROM from the session's saved form rather than over the lines, so looking at it
// costs no virtual time and disturbs no command under way.
std::vector<uint8_t> BytesOf(const sim::Session& s, int adapter = 0) {
    return testsupport::ParseBytes(Json::parse(s.Json())["adapters"][adapter]["eeprom"]["bytes"].get<std::string>());
}

Json StateOf(const sim::Session& s, int adapter = 0) { return Json::parse(s.Json())["adapters"][adapter]["state"]; }

// The PCI BIOS returns its status in AH and the word in CX. An empty position also passes both
// checks here, because it answers with success and 0xFFFF; a test tells the two apart by the
// value.
uint16_t Cfg16(uint16_t bdf, uint8_t reg) {
    plat::PciBiosRegs r = Bios(0xB109, bdf, reg);
    EXPECT_EQ(r.ax >> 8, 0);
    EXPECT_FALSE(r.carry);
    return r.cx;
}
// Masked because a byte read sets CL alone and leaves whatever the caller had in CH. The status is
// not checked here, unlike in Cfg16.
uint8_t Cfg8(uint16_t bdf, uint8_t reg) { return static_cast<uint8_t>(Bios(0xB108, bdf, reg).cx & 0xFF); }
// Two word reads, the high half first, because the simulated BIOS refuses the dword functions. It
// therefore costs 2 us and counts as two configuration accesses, which matters wherever a test
// works out instants.
uint32_t Cfg32(uint16_t bdf, uint8_t reg) {
    uint32_t high = Cfg16(bdf, static_cast<uint8_t>(reg + 2));
    return high << 16 | Cfg16(bdf, reg);
}
void CfgW16(uint16_t bdf, uint8_t reg, uint16_t v) {
    plat::PciBiosRegs r = Bios(0xB10C, bdf, reg, v);
    EXPECT_EQ(r.ax >> 8, 0);
    EXPECT_FALSE(r.carry);
}
// Low half first, then the high half, as two separate BIOS calls of 1 us each.
void CfgW32(uint16_t bdf, uint8_t reg, uint32_t v) {
    CfgW16(bdf, reg, static_cast<uint16_t>(v));
    CfgW16(bdf, static_cast<uint8_t>(reg + 2), static_cast<uint16_t>(v >> 16));
}

// ---------------------------------------------------------------------------
// Virtual time.

TEST(SimClock, EachAccessCostsItsTimeAndIsCounted) {
    // The clock moves only through accesses and delays: 500 ns for a port access of whatever
    // width, 1000 ns for a BIOS call. The sum here is 2 x 500 + 1000 + 3,000,000 + 1000 ns = 3003
    // us.
    sim::Session s(OneAdapter());
    EXPECT_EQ(s.NowNs(), 0u);
    plat::PortIn8(kIo + 0x53);
    plat::PortOut32(kIo + 0x48, 1);
    EXPECT_EQ(s.NowNs(), 1000u);
    Cfg16(kBdf, 0);
    EXPECT_EQ(s.NowNs(), 2000u);
    plat::DelayMs(3);
    EXPECT_EQ(s.NowNs(), 3'002'000u);
    Bios(0xB101, 0, 0);  // not supported: costs a call, is no access
    const Json run = Json::parse(s.Json())["last_run"];
    EXPECT_EQ(run["elapsed_us"], 3003);
    EXPECT_EQ(run["port_accesses"], 2);
    EXPECT_EQ(run["config_accesses"], 1);
    EXPECT_EQ(run["delays_ms"], 3);
}

TEST(SimClock, SessionMachineIsCurrentOnlyWhileItLives) {
    {
        sim::Session s(OneAdapter());
        // A register that reads 0 is chosen on purpose: the same port gives 0xFF once the session
        // is gone, so the two states cannot be confused.
        EXPECT_EQ(plat::PortIn8(kIo + 0x3D), 0x00);  // inside the adapter
    }
    EXPECT_EQ(plat::PortIn8(kIo + 0x3D), 0xFF);  // nothing there any more
    EXPECT_EQ(Cfg16(kBdf, 0), 0xFFFF);
}

TEST(SimClock, InvalidMachineThrowsWithTheMessage) {
    // Caught by hand instead of with EXPECT_THROW, so that the text can be compared too: it has to
    // name the adapter's index and the key.
    try {
        sim::Session s(OneAdapter("\"pci_clock\": 9"));
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "adapters[0].pci_clock: must be a whole number from 0 to 7");
    }
}

// ---------------------------------------------------------------------------
// TimerCount.

class TimerClock : public ::testing::TestWithParam<int> {};

TEST_P(TimerClock, CountsAtTheClockRateFromItsRestart) {
    const int code = GetParam();
    // Code 0 gives 33 counts per microsecond, code 1 gives 66 and code 7 gives 264. The
    // expectations below multiply before they divide, so they round down just as the register
    // does.
    const uint64_t rate = (code + 1) * 33;  // per microsecond
    sim::Session s(OneAdapter("\"pci_clock\": " + std::to_string(code)));
    EXPECT_EQ(plat::PortIn8(kIo + 0x53), code);
    plat::PortOut8(kIo + 0x53, 0xFF);  // CONFIG2 ignores writes
    EXPECT_EQ(plat::PortIn8(kIo + 0x53), code);

    // The start of the run is a restart at 0: this read is at 1500 ns.
    EXPECT_EQ(plat::PortIn32(kIo + 0x48), 1500 * rate / 1000);

    plat::PortOut32(kIo + 0x48, 1);  // restart at 2000 ns
    // A millisecond takes the count past 16 bits for the faster clocks, so the high half has
    // something to show: at code 7 it is 264132, whose high half is 4, while at code 0 it is 33016
    // and the high half is 0.
    plat::DelayMs(1);
    // High half at 1000500 ns after the restart, low half 500 ns later.
    const uint64_t at_high = 1'000'500 * rate / 1000, at_low = 1'001'000 * rate / 1000;
    EXPECT_EQ(plat::PortIn16(kIo + 0x4A), at_high >> 16);
    EXPECT_EQ(plat::PortIn16(kIo + 0x48), at_low & 0xFFFF);
    EXPECT_EQ(plat::PortIn32(kIo + 0x48), 1'001'500 * rate / 1000);

    // A 16-bit write is no restart.
    plat::PortOut16(kIo + 0x48, 1);
    // Still counted from the restart at 2000 ns: three reads and the 16-bit write at 500 ns each
    // have passed since the first read at 1,000,500 ns. Had the write restarted the timer, this
    // would be only 500 ns' worth of counts.
    EXPECT_EQ(plat::PortIn32(kIo + 0x48), 1'002'500 * rate / 1000);
}

INSTANTIATE_TEST_SUITE_P(Codes, TimerClock, ::testing::Values(0, 1, 3, 7));

TEST(SimTimer, FractionsOfACountAreDropped) {
    sim::Session s(OneAdapter());
    plat::PortOut32(kIo + 0x48, 1);             // at 0
    EXPECT_EQ(plat::PortIn16(kIo + 0x48), 16);  // 500 ns: 16.5 counts
    EXPECT_EQ(plat::PortIn16(kIo + 0x48), 33);  // 1000 ns
}

// The count is computed, not kept: it must be (ns since the restart) x rate /
// 1000 rounded down, in its low 32 bits, at every instant, for every clock
// code.  Every ns of the first 3 ms, and stretches around where the count
// passes 2^16 and 2^32 and far beyond (hours of virtual time).
TEST(SimTimer, CountIsExactAtEveryInstantForEveryClockCode) {
    // Works on the controller directly, without a session, because the instants are passed in as
    // arguments and millions of them are tried for each code.
    for (uint8_t code = 0; code < 8; ++code) {
        sim::AdapterDesc desc;
        desc.pci_clock = code;
        sim::Controller c(desc);
        const uint64_t rate = sim::Controller::TimerRate(code);
        // Not 0, so that a count taken from the absolute time instead of from the restart would
        // show up as wrong.
        const uint64_t start = 123'456'500;
        c.RestartTimer(start);
        std::vector<std::pair<uint64_t, uint64_t>> spans = {{0, 3'000'000}};
        for (uint64_t counts : {uint64_t{1} << 16, uint64_t{1} << 32, uint64_t{1} << 40, uint64_t{1} << 48}) {
            // The instant, in ns after the restart, at which the count reaches `counts`. The
            // smallest is 65536 x 1000 / 264 = 248242 ns, so taking 100,000 off below cannot wrap
            // the unsigned value; the largest product, about 2^58, still fits in 64 bits.
            const uint64_t d = counts * 1000 / rate;
            spans.push_back({d - 100'000, d + 100'000});
        }
        uint64_t wrong = 0, first_wrong = 0;
        for (const auto& [from, to] : spans) {
            for (uint64_t d = from; d <= to; ++d) {
                // Mismatches are tallied and only the first is kept, so a broken formula gives one
                // readable failure per clock code rather than millions. The cast keeps the low 32
                // bits, which is the wrap expected of the register.
                if (c.TimerCount(start + d) != static_cast<uint32_t>(d * rate / 1000) && wrong++ == 0) first_wrong = d;
            }
        }
        EXPECT_EQ(wrong, 0u) << "clock code " << int{code} << ", first at " << first_wrong << " ns";
    }
}

TEST(SimTimer, StoppedTimerAlwaysReadsZero) {
    sim::Session s(OneAdapter("\"timer_running\": false, \"pci_clock\": 2"));
    // The restart is part of the case: writing the register must not set a stopped timer going.
    plat::PortOut32(kIo + 0x48, 1);
    plat::DelayMs(10);
    EXPECT_EQ(plat::PortIn32(kIo + 0x48), 0u);
    EXPECT_EQ(plat::PortIn16(kIo + 0x4A), 0u);
}

// ---------------------------------------------------------------------------
// 9346CR modes.

struct ModeCase {
    // Written to 9346CR as it is; the two top bits choose the mode, and the line bits stay low.
    uint8_t mode;
    bool writable;
};

class CrMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CrMode, IdrAndConfigRegistersChangeOnlyInMode0xC0) {
    sim::Session s(OneAdapter());
    plat::PortOut8(kIo + 0x50, GetParam().mode);
    // The registers are little-endian: the lowest byte, 02, is the first byte of the node ID, so
    // this and the next write give 02 A0 B1 C2 D3 E4. Port 0x53 is left out of the writes below
    // because CONFIG2 takes none in any mode.
    plat::PortOut32(kIo + 0x00, 0xC2B1A002);
    plat::PortOut32(kIo + 0x04, 0x0000E4D3);
    plat::PortOut8(kIo + 0x51, 0x11);
    plat::PortOut8(kIo + 0x52, 0x22);
    plat::PortOut8(kIo + 0x54, 0x33);
    plat::PortOut8(kIo + 0x55, 0x44);
    plat::PortOut8(kIo + 0x56, 0x55);
    const bool w = GetParam().writable;
    EXPECT_EQ(plat::PortIn32(kIo + 0x00), w ? 0xC2B1A002u : 0u);
    EXPECT_EQ(plat::PortIn32(kIo + 0x04), w ? 0x0000E4D3u : 0u);
    EXPECT_EQ(plat::PortIn8(kIo + 0x51), w ? 0x11 : 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x52), w ? 0x22 : 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x54), w ? 0x33 : 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x55), w ? 0x44 : 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x56), w ? 0x55 : 0);
    // The saved state has to agree with the registers, so a refused write must not leak into the
    // file either.
    const Json st = StateOf(s);
    EXPECT_EQ(st["idr"], w ? "02 A0 B1 C2 D3 E4" : "00 00 00 00 00 00");
    EXPECT_EQ(st["config1"], w ? "0x22" : "0x00");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrMode,
                         ::testing::Values(ModeCase{0x00, false}, ModeCase{0x40, false}, ModeCase{0x80, false},
                                           ModeCase{0xC0, true}));

TEST(SimCr9346, DoBitReadsTheLineOnlyInProgrammingMode) {
    sim::Session s(OneAdapter());
    // Bits 1 to 3 are kept even in normal mode; bit 0 is the input line, so the 1 written to it is
    // lost: 0x0F reads back as 0x0E.
    plat::PortOut8(kIo + 0x50, 0x0F);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x0E);  // normal mode: bit 0 reads 0
    plat::PortOut8(kIo + 0x50, 0xC1);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0xC0);
    plat::PortOut8(kIo + 0x50, 0x80);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x81);  // CS low: the pull-up
    plat::PortOut8(kIo + 0x50, 0x00);
    EXPECT_EQ(StateOf(s)["cr9346"], "0x00");
}

TEST(SimCr9346, AbsentPartWithDoLowReadsZero) {
    sim::Session s(OneAdapter(R"("eeprom": {"part": "absent", "do_level": "low"})"));
    // 0x88 is programming mode with CS raised. Bit 0 shows the level configured for the empty
    // socket, so the read gives 0x88 and not 0x89.
    plat::PortOut8(kIo + 0x50, 0x88);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x88);
}

// Microwire through 9346CR: each line change at least 1 ms apart.
class Pins {
public:
    // Puts all three lines in one write to 9346CR: 0x80 keeps programming mode, 8 is CS, 4 is SK
    // and 2 is DI. The delay comes after the write, so whatever the caller does next already finds
    // the lines settled.
    void Set(bool cs, bool sk, bool di) {
        plat::PortOut8(kIo + 0x50, static_cast<uint8_t>(0x80 | (cs ? 8 : 0) | (sk ? 4 : 0) | (di ? 2 : 0)));
        plat::DelayMs(1);
    }
    // Clocks out the low `count` bits of `value`, highest first. DI is set while SK is low and
    // held until SK has fallen again, because the part takes the bit at the rising edge. CS stays
    // high and SK ends low, ready for more bits of the same command.
    void Bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            const bool b = value >> i & 1;
            Set(true, false, b);
            Set(true, true, b);
            Set(true, false, b);
        }
    }
    // Samples DO without moving a line. It means something only in programming mode, as bit 0
    // reads 0 in normal mode.
    bool Do() { return plat::PortIn8(kIo + 0x50) & 1; }
};

TEST(SimPins, ReadOfAWordOverTheLines) {
    std::vector<uint8_t> image(128, 0xFF);
    image[10] = 0x34;  // word 5 = 0x1234
    image[11] = 0x12;
    sim::Session s(OneAdapter(R"("eeprom": {"bytes": ")" + Bytes(image) + "\"}"));
    Pins p;
    p.Set(false, false, false);
    // The command begins with CS rising while SK is low; the start bit is then the first 1 clocked
    // in.
    p.Set(true, false, false);
    p.Bits(0b110'000101, 9);  // start bit, READ, address 5
    EXPECT_FALSE(p.Do());     // the dummy 0
    uint16_t word = 0;
    for (int i = 0; i < 16; ++i) {
        // Each rising edge brings out the next data bit, highest first, so the sample is taken
        // while SK is high and shifted in from the right.
        p.Set(true, true, false);
        word = static_cast<uint16_t>(word << 1 | p.Do());
        p.Set(true, false, false);
    }
    p.Set(false, false, false);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(s.ProtocolErrors(), std::vector<std::string>{});
}

TEST(SimPins, LeavingProgrammingModeDropsChipSelect) {
    sim::Session s(OneAdapter(R"("eeprom": {"write_cycle_us": 2000})"));
    Pins p;
    p.Set(false, false, false);
    p.Set(true, false, false);
    // Parts of the 93C46 kind refuse writes after power-on until this command enables them, so
    // without it the WRITE below would leave the word blank.
    p.Bits(0b100'110000, 9);  // EWEN
    // CS has to fall between two commands; it ends the first one and lets the next start bit be
    // recognised.
    p.Set(false, false, false);
    p.Set(true, false, false);
    p.Bits(0b101'000011, 9);  // WRITE word 3
    p.Bits(0xBEEF, 16);
    plat::PortOut8(kIo + 0x50, 0x00);  // CS falls with the mode change: the cycle starts
    // Longer than the 2 ms cycle set above, so the word is in place when the bytes are read. Words
    // are stored low byte first, hence 0xEF in byte 6 and 0xBE in byte 7.
    plat::DelayMs(3);
    const std::vector<uint8_t> b = BytesOf(s);
    EXPECT_EQ(b[6], 0xEF);
    EXPECT_EQ(b[7], 0xBE);
    EXPECT_EQ(s.ProtocolErrors(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Reload.

std::vector<uint8_t> SignedImage() {
    std::vector<uint8_t> b(128, 0xFF);
    const uint8_t head[] = {0x10, 0x58, 0x86, 0x80, 0x27, 0x58, 0x34, 0x12, 0x78, 0x56};
    std::copy(std::begin(head), std::end(head), b.begin());
    b[13] = 0x33;  // CONFIG3
    const uint8_t node[] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    std::copy(std::begin(node), std::end(node), b.begin() + 14);
    b[20] = 0x20;  // CONFIG0
    b[21] = 0x21;  // CONFIG1
    b[25] = 0x44;  // CONFIG4
    b[31] = 0x55;  // CONFIG5
    return b;
}

TEST(SimReload, WithTheSignatureTakesIdentityAndConfigurationFromTheEeprom) {
    sim::Session s(OneAdapter(R"("eeprom": {"bytes": ")" + Bytes(SignedImage()) + R"("}, "state": {"reloads": 4})"));
    plat::PortOut8(kIo + 0x50, 0x40);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x40);  // under way
    EXPECT_EQ(Cfg32(kBdf, 0x00), 0x58278086u);
    EXPECT_EQ(Cfg32(kBdf, 0x2C), 0x56781234u);
    EXPECT_EQ(plat::PortIn32(kIo + 0x00), 0xC2B1A002u);
    EXPECT_EQ(plat::PortIn16(kIo + 0x04), 0xE4D3);
    EXPECT_EQ(plat::PortIn16(kIo + 0x06), 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x51), 0x20);
    EXPECT_EQ(plat::PortIn8(kIo + 0x52), 0x21);
    EXPECT_EQ(plat::PortIn8(kIo + 0x54), 0x33);
    EXPECT_EQ(plat::PortIn8(kIo + 0x55), 0x44);
    EXPECT_EQ(plat::PortIn8(kIo + 0x56), 0x55);
    plat::DelayMs(1);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x00);  // ended
    const Json st = StateOf(s);
    EXPECT_EQ(st["reloads"], 5);
    EXPECT_EQ(st["cr9346"], "0x00");
    EXPECT_EQ(st["vendor_id"], "0x8086");
    EXPECT_EQ(st["subsystem_id"], "0x5678");
    EXPECT_EQ(st["idr"], "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(st["config5"], "0x55");
}

TEST(SimReload, ModeBitsReadZeroFromTheEndOfTheReload) {
    sim::Session s(OneAdapter());
    plat::PortOut8(kIo + 0x50, 0x40);  // at 0; ends at 100 us
    // The write itself took 500 ns and 198 reads take 99,000 ns, so the clock stands at 99.5 us,
    // one access before the end of the reload.
    for (int i = 0; i < 198; ++i) plat::PortIn8(kIo + 0x53);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x40);  // at 99.5 us
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x00);  // at 100 us
}

TEST(SimReload, ReloadUnderWayAtTheEndIsSavedAsDone) {
    sim::Session s(OneAdapter());
    plat::PortOut8(kIo + 0x50, 0x40);
    // No time passes between the write and this look at the state, so it is the saving that
    // completes the reload. Saving twice must not count it twice, as the next line checks.
    EXPECT_EQ(StateOf(s)["cr9346"], "0x00");
    EXPECT_EQ(StateOf(s)["reloads"], 1);
}

class ReloadWithoutSignature : public ::testing::TestWithParam<const char*> {};

TEST_P(ReloadWithoutSignature, PutsThePowerOnValuesBack) {
    // Every field starts at a value that is not its power-on value, so one the reload fails to
    // touch is seen. The parameter supplies the EEPROM: the two parts are blank and so have no
    // signature, and the absent one has nothing to read.
    sim::Session s(OneAdapter(std::string(GetParam()) + R"(, "state": {"idr": "01 02 03 04 05 06", "config0": "0x10",
        "config1": "0x11", "config3": "0x13", "config4": "0x14", "config5": "0x15", "vendor_id": "0x1111",
        "device_id": "0x2222", "subsystem_vendor_id": "0x3333", "subsystem_id": "0x4444", "pci_command": "0x0003",
        "register_7c": "0x12345678"})"));
    plat::PortOut8(kIo + 0x50, 0x40);
    plat::DelayMs(500);
    const Json st = StateOf(s);
    EXPECT_EQ(st["idr"], "00 00 00 00 00 00");
    for (const char* key : {"config0", "config1", "config3", "config4", "config5"}) EXPECT_EQ(st[key], "0x00") << key;
    EXPECT_EQ(st["vendor_id"], "0x1D4F");
    EXPECT_EQ(st["device_id"], "0x5823");
    EXPECT_EQ(st["subsystem_vendor_id"], "0x0000");
    EXPECT_EQ(st["subsystem_id"], "0x0000");
    EXPECT_EQ(st["reloads"], 1);
    // Not part of what the EEPROM sets.
    EXPECT_EQ(st["pci_command"], "0x0003");
    EXPECT_EQ(st["register_7c"], "0x12345678");
}

INSTANTIATE_TEST_SUITE_P(Parts, ReloadWithoutSignature,
                         ::testing::Values(R"("eeprom": {"part": "93C46"})", R"("eeprom": {"part": "absent"})",
                                           R"("eeprom": {"part": "93C56"})"));

// ---------------------------------------------------------------------------
// Other registers.

TEST(SimRegisters, TcrShowsOnlyTheHardwareVersionBits) {
    // With all bits set in the description, the read shows exactly which ones the register lets
    // through: 0x7C800000 is bits 26 to 30 and bit 23.
    sim::Session s(OneAdapter("\"hw_version\": \"0xFFFFFFFF\""));
    EXPECT_EQ(plat::PortIn32(kIo + 0x40), 0x7C800000u);
    EXPECT_EQ(plat::PortIn16(kIo + 0x42), 0x7C80);
    EXPECT_EQ(plat::PortIn16(kIo + 0x40), 0x0000);
}

// Bit 6 tells the larger part from the smaller one, unless the description gives the register a
// value of its own, which then wins.
TEST(SimRegisters, RcrDefaultFollowsThePart) {
    {
        sim::Session s(OneAdapter(R"("eeprom": {"part": "93C56"})"));
        EXPECT_EQ(plat::PortIn32(kIo + 0x44), 0x00000040u);
    }
    {
        sim::Session s(OneAdapter(R"("eeprom": {"part": "93C46"})"));
        EXPECT_EQ(plat::PortIn32(kIo + 0x44), 0x00000000u);
    }
    {
        sim::Session s(OneAdapter(R"("rcr": "0xABCD")"));
        EXPECT_EQ(plat::PortIn32(kIo + 0x44), 0x0000ABCDu);
        EXPECT_EQ(plat::PortIn16(kIo + 0x46), 0);
    }
}

TEST(SimRegisters, PhyarSelectsTheRegisterRead) {
    sim::Session s(OneAdapter(R"("phy": ["0xAAAA", "0x5555"])"));
    // Numbers past the end of the list read 0. 0x100 would give 0xAAAA if the number were cut to
    // its low byte, and the repeated 0 shows that an out-of-range selection does no lasting harm.
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 0xAAAA}, {1, 0x5555}, {2, 0}, {0x100, 0}, {0, 0xAAAA}};
    for (auto [n, v] : cases) {
        plat::PortOut16(kIo + 0x62, n);
        EXPECT_EQ(plat::PortIn16(kIo + 0x60), v) << n;
    }
}

TEST(SimRegisters, Register7CIsReadWriteAndSaved) {
    sim::Session s(OneAdapter());
    plat::PortOut32(kIo + 0x7C, 0x0007FF00);
    EXPECT_EQ(plat::PortIn32(kIo + 0x7C), 0x0007FF00u);
    EXPECT_EQ(StateOf(s)["register_7c"], "0x0007FF00");
}

TEST(SimPorts, UnclaimedPortsReadAllOnesAndIgnoreWrites) {
    sim::Session s(OneAdapter());
    // Same low byte as 9346CR, one range of 256 ports higher. If the decoding ignored the upper
    // bits, the 0xC0 would appear in the read at 0xE050 below.
    plat::PortOut8(0xE150, 0xC0);  // not the adapter's 9346CR
    plat::PortOut32(0x0000, 0);
    EXPECT_EQ(plat::PortIn8(kIo + 0x50), 0x00);
    EXPECT_EQ(plat::PortIn8(0x0000), 0xFF);
    EXPECT_EQ(plat::PortIn16(0xDF50), 0xFFFF);
    EXPECT_EQ(plat::PortIn32(0xE100), 0xFFFFFFFFu);
    EXPECT_EQ(plat::PortIn8(0xFFFF), 0xFF);
    // The adapter's own range: unlisted registers read 0.
    EXPECT_EQ(plat::PortIn32(kIo + 0xF0), 0u);
    EXPECT_EQ(plat::PortIn8(kIo + 0xFF), 0);
    // A word at the last port of the range: one byte each side.
    EXPECT_EQ(plat::PortIn16(kIo + 0xFF), 0xFF00);
}

// A 16- or 32-bit read shows exactly the bytes that 8-bit reads of its ports
// show: at every port of two adjacent adapters and the unclaimed ports around
// them, so also for reads that straddle two registers, two adapters, or an
// adapter and nothing.  (Stopped timers: every register holds still.)
TEST(SimPorts, WideReadsAreTheBytesOfTheirPorts) {
    sim::Session s(R"({"adapters": [
        {"bus": 1, "device": 0, "timer_running": false, "pci_clock": 5, "rcr": "0xABCD", "hw_version": "0xFFFFFFFF",
         "phy": ["0x1234", "0x5678"],
         "state": {"idr": "01 02 03 04 05 06", "cr9346": "0x88", "config0": "0x10", "config1": "0x11",
                   "config3": "0x13", "config4": "0x14", "config5": "0x15", "register_7c": "0x12345678"}},
        {"bus": 2, "device": 0, "io_base": "0xE100", "timer_running": false, "pci_clock": 2,
         "state": {"idr": "A1 A2 A3 A4 A5 A6", "config0": "0x20", "register_7c": "0x9ABCDEF0"}}]})");
    plat::PortOut16(kIo + 0x62, 1);  // PHYAR: register 1
    int checked = 0;
    for (uint32_t port = 0xDFFC; port <= 0xE203; ++port) {
        uint32_t bytes = 0;
        for (uint32_t i = 0; i < 4; ++i)
            bytes |= static_cast<uint32_t>(plat::PortIn8(static_cast<uint16_t>(port + i))) << (8 * i);
        ASSERT_EQ(plat::PortIn16(static_cast<uint16_t>(port)), bytes & 0xFFFF) << std::hex << "in16 at " << port;
        ASSERT_EQ(plat::PortIn32(static_cast<uint16_t>(port)), bytes) << std::hex << "in32 at " << port;
        ++checked;
    }
    EXPECT_EQ(checked, 0x208);
    // Some of what was compared, so that the sweep is known to see the registers.
    EXPECT_EQ(plat::PortIn32(kIo + 0x00), 0x04030201u);
    EXPECT_EQ(plat::PortIn32(kIo + 0x50), 0x05111089u);  // 9346CR with DO high, CONFIG0, CONFIG1, CONFIG2
    EXPECT_EQ(plat::PortIn32(kIo + 0x53), 0x15141305u);  // CONFIG2 to CONFIG5
    EXPECT_EQ(plat::PortIn32(kIo + 0x60), 0x00015678u);
    EXPECT_EQ(plat::PortIn32(kIo + 0xFE), 0xA2A10000u);  // across into the second adapter
}

// ---------------------------------------------------------------------------
// PCI configuration space.

TEST(SimPci, AdapterHeader) {
    sim::Session s(OneAdapter(R"("class": "0x020000", "revision": "0x10", "io_base": "0xD100", "irq": 5,
        "state": {"subsystem_vendor_id": "0x1186", "subsystem_id": "0x4300"})"));
    EXPECT_EQ(Cfg32(kBdf, 0x00), 0x58231D4Fu);
    EXPECT_EQ(Cfg16(kBdf, 0x04), 0x0007);
    EXPECT_EQ(Cfg16(kBdf, 0x06), 0x0000);
    // The class code fills the three upper bytes and the revision the lowest: 0x020000 and 0x10
    // make 0x02000010.
    EXPECT_EQ(Cfg32(kBdf, 0x08), 0x02000010u);
    EXPECT_EQ(Cfg8(kBdf, 0x0B), 0x02);
    EXPECT_EQ(Cfg16(kBdf, 0x09), 0x0000);
    EXPECT_EQ(Cfg8(kBdf, 0x0E), 0x00);
    // The I/O base with bit 0 set, which marks a PCI base address as I/O space.
    EXPECT_EQ(Cfg32(kBdf, 0x10), 0x0000D101u);
    EXPECT_EQ(Cfg32(kBdf, 0x2C), 0x43001186u);
    EXPECT_EQ(Cfg8(kBdf, 0x3C), 5);
    EXPECT_EQ(Cfg8(kBdf, 0x3D), 1);
    EXPECT_EQ(Cfg16(kBdf, 0x3C), 0x0105);
    EXPECT_EQ(Cfg8(kBdf, 0x01), 0x1D);     // odd byte
    EXPECT_EQ(Cfg16(kBdf, 0x01), 0x231D);  // odd word
    EXPECT_EQ(Cfg32(kBdf, 0x14), 0u);

    // The usual way of sizing a base address, writing all ones and reading back a mask, therefore
    // finds the plain address here.
    CfgW32(kBdf, 0x10, 0xFFFFFFFF);  // BAR0 is fixed
    EXPECT_EQ(Cfg32(kBdf, 0x10), 0x0000D101u);
    CfgW16(kBdf, 0x04, 0x0003);
    EXPECT_EQ(Cfg16(kBdf, 0x04), 0x0003);
    // A byte write to the upper half of the command register; the 0x03 in the lower half has to
    // survive, giving 0x0103.
    Bios(0xB10B, kBdf, 0x05, 0x01);
    EXPECT_EQ(Cfg16(kBdf, 0x04), 0x0103);
    EXPECT_EQ(StateOf(s)["pci_command"], "0x0103");
    // The I/O ports are at the base of BAR0.
    plat::PortOut8(0xD150, 0xC0);
    EXPECT_EQ(plat::PortIn8(0xD150), 0xC0);
}

TEST(SimPci, OtherDeviceHeaderAndZerosElsewhere) {
    sim::Session s(R"({"adapters": [], "other_devices": [{"bus": 0, "device": 3, "function": 2, "class": "0x060400",
        "revision": "0x07", "vendor_id": "0x8086", "device_id": "0x100E", "bar0": "0xFEB00000"}]})");
    const uint16_t bdf = 0x0000 | 3 << 3 | 2;
    EXPECT_EQ(Cfg32(bdf, 0x00), 0x100E8086u);
    EXPECT_EQ(Cfg32(bdf, 0x08), 0x06040007u);
    EXPECT_EQ(Cfg32(bdf, 0x10), 0xFEB00000u);
    EXPECT_EQ(Cfg16(bdf, 0x04), 0);
    EXPECT_EQ(Cfg8(bdf, 0x3C), 0);
    CfgW16(bdf, 0x00, 0x1234);
    EXPECT_EQ(Cfg16(bdf, 0x00), 0x8086);
    EXPECT_EQ(plat::PortIn8(0x0000), 0xFF);  // it claims no ports
}

struct Position {
    uint8_t bus, device, function;
};

class EmptyPosition : public ::testing::TestWithParam<Position> {};

TEST_P(EmptyPosition, ReadsAllOnes) {
    sim::Session s(
        R"({"adapters": [{"bus": 1, "device": 0}], "other_devices": [{"bus": 0, "device": 3, "class": "0x060000"}]})");
    const Position p = GetParam();
    const uint16_t bdf = static_cast<uint16_t>(p.bus << 8 | p.device << 3 | p.function);
    CfgW16(bdf, 0x04, 0x0000);
    for (uint8_t reg : {0x00, 0x04, 0x08, 0x10, 0x3C, 0x62, 0xFE}) {
        EXPECT_EQ(Cfg16(bdf, reg), 0xFFFF) << int(reg);
        EXPECT_EQ(Cfg8(bdf, static_cast<uint8_t>(reg + 1)), 0xFF) << int(reg);
    }
}

// Chosen next to what exists: another function of the adapter and of the other device, the next
// device, the adapter's device number on another bus, and the very last position, 0xFFFF.
INSTANTIATE_TEST_SUITE_P(Positions, EmptyPosition,
                         ::testing::Values(Position{0, 0, 0}, Position{1, 0, 1}, Position{1, 1, 0}, Position{0, 3, 1},
                                           Position{255, 31, 7}, Position{2, 0, 0}));

TEST(SimPci, UnsupportedBiosFunctionFails) {
    sim::Session s(OneAdapter());
    // The dword read and write, the installation check, and a call whose AH is not 0xB1. The
    // caller's CX has to come back untouched along with the error.
    for (uint16_t ax : {0xB10A, 0xB10D, 0xB101, 0xB002}) {
        plat::PciBiosRegs r = Bios(ax, kBdf, 0x00, 0x1234);
        EXPECT_EQ(r.ax >> 8, 0x81) << std::hex << ax;
        EXPECT_TRUE(r.carry);
        EXPECT_EQ(r.cx, 0x1234);
    }
    // CH goes in as 0xAB and must come out the same; only CL takes the low byte of vendor ID
    // 0x1D4F.
    plat::PciBiosRegs r = Bios(0xB108, kBdf, 0x00, 0xAB00);
    EXPECT_EQ(r.ax, 0x0008);
    EXPECT_EQ(r.cx, 0xAB4F);  // CL only
}

// ---------------------------------------------------------------------------
// The configuration window.

constexpr uint8_t kWinAddr = 0x62;
// Bit 15 of the address register is the flag. Written as 1 it starts a write of the data register
// to the EEPROM and clears when done; written as 0 it starts a read and sets when the data
// register is filled.
constexpr uint8_t kWinData = 0x64;

TEST(SimWindow, WriteStoresTheDwordInTwoCyclesThenClearsTheFlag) {
    sim::Session s(OneAdapter(R"("state": {"config1": "0x02"})"));
    // The data goes in before the address, since writing the address with the flag is what starts
    // the transfer.
    CfgW32(kBdf, kWinData, 0x44332211);
    CfgW16(kBdf, kWinAddr, 0x8010);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x8010);
    plat::DelayMs(3);  // the first word's cycle has ended, the second's not
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x8010);
    plat::DelayMs(1);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x0010);
    std::vector<uint8_t> b = BytesOf(s);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 20), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // The bytes on either side stay blank, so exactly one dword was written.
    EXPECT_EQ(b[15], 0xFF);
    EXPECT_EQ(b[20], 0xFF);
}

TEST(SimWindow, ReadFillsTheDataRegisterAndSetsTheFlagAfter25us) {
    std::vector<uint8_t> image(128, 0xFF);
    for (int i = 0; i < 128; ++i) image[i] = static_cast<uint8_t>(i);
    sim::Session s(OneAdapter(R"("eeprom": {"bytes": ")" + Bytes(image) + R"("}, "state": {"config1": "0x02"})"));
    CfgW16(kBdf, kWinAddr, 0x0020);  // at 0
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x0020);
    for (int i = 0; i < 22; ++i) plat::PortIn8(kIo + 0x53);  // to 13 us
    EXPECT_EQ(Cfg16(kBdf, kWinData), 0x0000);                // at 13 us: not yet
    for (int i = 0; i < 20; ++i) plat::PortIn8(kIo + 0x53);  // to 24 us
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x0020);                // at 24 us
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x8020);                // at 25 us
    EXPECT_EQ(Cfg32(kBdf, kWinData), 0x23222120u);
}

// The dword is written as two words and each wraps on its own. On a 128-byte part, address 0x7E
// puts the low word at 126 and the high word at 0.
struct WrapCase {
    const char* part;
    uint16_t address;
    int first_byte;   // where the dword lands
    int second_byte;  // where its high word lands
};

class WindowWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WindowWrap, AddressesWrapAroundThePartAndAlignToAWord) {
    const WrapCase c = GetParam();
    sim::Session s(OneAdapter(std::string(R"("eeprom": {"part": ")") + c.part + R"("}, "state": {"config1": "0x02"})"));
    CfgW32(kBdf, kWinData, 0xDDCCBBAA);
    CfgW16(kBdf, kWinAddr, static_cast<uint16_t>(0x8000 | c.address));
    plat::DelayMs(5);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr) & 0x8000, 0);
    std::vector<uint8_t> b = BytesOf(s);
    // Checks the whole part, 128 or 256 bytes, so a word landing anywhere unexpected is caught as
    // well as a missing one.
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
        uint8_t expected = 0xFF;
        if (i == c.first_byte) expected = 0xAA;
        if (i == c.first_byte + 1) expected = 0xBB;
        if (i == c.second_byte) expected = 0xCC;
        if (i == c.second_byte + 1) expected = 0xDD;
        EXPECT_EQ(b[i], expected) << i;
    }
    // And the read sees the same dword.
    CfgW16(kBdf, kWinAddr, c.address);
    plat::DelayMs(1);
    EXPECT_EQ(Cfg32(kBdf, kWinData), 0xDDCCBBAAu);
}

// Address 0x11 drops its low bit and lands at 16; 0x7FFE on the 256-byte part keeps only its low
// byte, 0xFE, so it starts at 254 and goes on at 0.
INSTANTIATE_TEST_SUITE_P(Addresses, WindowWrap,
                         ::testing::Values(WrapCase{"93C46", 0x007C, 124, 126}, WrapCase{"93C46", 0x0080, 0, 2},
                                           WrapCase{"93C46", 0x007E, 126, 0}, WrapCase{"93C46", 0x0011, 16, 18},
                                           WrapCase{"93C56", 0x00FC, 252, 254}, WrapCase{"93C56", 0x0100, 0, 2},
                                           WrapCase{"93C56", 0x7FFE, 254, 0}));

struct DeadWindow {
    const char* name;
    const char* extra;
    // What 0x62 reads after the write of 0x8010: a window that is switched
    // off takes only the address; a dead one keeps the flag as written.
    uint16_t after_write;
};

class WindowOff : public ::testing::TestWithParam<DeadWindow> {};

TEST_P(WindowOff, StoresTheCommandButCompletesNothing) {
    sim::Session s(OneAdapter(GetParam().extra));
    CfgW32(kBdf, kWinData, 0x44332211);
    CfgW16(kBdf, kWinAddr, 0x8010);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), GetParam().after_write);
    plat::DelayMs(100);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), GetParam().after_write);  // the flag never changes
    EXPECT_EQ(BytesOf(s), std::vector<uint8_t>(128, 0xFF));
    CfgW16(kBdf, kWinAddr, 0x0000);
    plat::DelayMs(100);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x0000);
    EXPECT_EQ(Cfg32(kBdf, kWinData), 0x44332211u);  // what was last written
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowOff,
    ::testing::Values(DeadWindow{"Config1BitClear", R"("state": {"config1": "0xFD"})", 0x0010},
                      DeadWindow{"VpdNotWorking", R"("vpd_working": false, "state": {"config1": "0x02"})", 0x8010}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(SimWindow, EnabledByConfig1WrittenInMode0xC0) {
    sim::Session s(OneAdapter());
    // CONFIG1 takes writes in this mode only. The next line reads it first, to keep its other
    // bits.
    plat::PortOut8(kIo + 0x50, 0xC0);
    plat::PortOut8(kIo + 0x52, plat::PortIn8(kIo + 0x52) | 0x02);
    CfgW16(kBdf, kWinAddr, 0x0000);
    plat::DelayMs(1);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x8000);
    EXPECT_EQ(Cfg32(kBdf, kWinData), 0xFFFFFFFFu);  // blank part
}

TEST(SimWindow, NeverReadyPartKeepsTheFlagSetAndChangesNothing) {
    sim::Session s(OneAdapter(R"("eeprom": {"never_ready": true}, "state": {"config1": "0x02"})"));
    CfgW32(kBdf, kWinData, 0);
    CfgW16(kBdf, kWinAddr, 0x8000);
    // Far beyond two ordinary write cycles, so the flag is truly stuck; a program has to give up
    // by its own time limit.
    plat::DelayMs(1000);
    EXPECT_EQ(Cfg16(kBdf, kWinAddr), 0x8000);
    EXPECT_EQ(BytesOf(s), std::vector<uint8_t>(128, 0xFF));
}

TEST(SimWindow, StuckBitsHoldThroughAWindowWrite) {
    sim::Session s(OneAdapter(
        R"("eeprom": {"stuck_bits": [{"word": 1, "mask": "0x8001", "value": "0x8000"}]}, "state": {"config1": "0x02"})"));
    CfgW32(kBdf, kWinData, 0x00FF1234);
    CfgW16(kBdf, kWinAddr, 0x8000);
    plat::DelayMs(5);
    // Reads the dword back so that the data register holds what the EEPROM kept, not what was
    // written to it. Word 1 was 0x00FF; with bit 15 held at 1 and bit 0 at 0 it becomes 0x80FE,
    // while word 0 keeps 0x1234.
    CfgW16(kBdf, kWinAddr, 0x0000);
    plat::DelayMs(1);
    EXPECT_EQ(Cfg32(kBdf, kWinData), 0x80FE1234u);
}

}  // namespace
