// The controller's registers, configuration header and EEPROM window.
#include "platform/sim/controller.h"

namespace sim {

namespace {

// Models one PCI network function whose port registers, configuration header and EEPROM window act
// on one shared chip state, desc_.state, with plain headers for foreign devices. No step runs in
// the background: callers pass the virtual time t_ns, and pending work (a reload's mode bits, a
// window transfer) is judged against a stored end time when it is next looked at. Time must
// therefore not run backwards between calls. Port writes reach the EEPROM through the pin lines of
// 9346CR, and configuration writes reach it through the window at 0x62 to 0x67. Reload carries
// EEPROM words back into the chip state, replacing what port writes had put there.
constexpr uint8_t kModeMask = 0xC0;
constexpr uint8_t kModeReload = 0x40;
constexpr uint8_t kModeProgram = 0x80;
constexpr uint8_t kModeConfigWrite = 0xC0;
constexpr uint8_t kCS = 0x08, kSK = 0x04, kDI = 0x02;
constexpr uint16_t kSignature = 0x5810;
// As an end time this keeps a window operation pending at every reachable t_ns, so its flag never
// changes by itself.
constexpr uint64_t kNever = UINT64_MAX;

// Byte 0 is the lowest: ByteOf(0x5810, 1) is 0x58. The index must stay below 8, or the shift
// exceeds the width of the value.
constexpr uint8_t ByteOf(uint64_t value, unsigned index) { return static_cast<uint8_t>(value >> (8 * index)); }

}  // namespace

// ---------------------------------------------------------------------------
// Other devices.

uint8_t OtherDevice::ConfigByte(uint8_t reg, uint64_t) {
    // clang-format off
    switch (reg) {
        case 0x00: case 0x01: return ByteOf(desc_.vendor_id, reg);
        case 0x02: case 0x03: return ByteOf(desc_.device_id, reg - 0x02u);
        case 0x08: return desc_.revision;
        case 0x09: case 0x0A: case 0x0B: return ByteOf(desc_.class_code, reg - 0x09u);
        case 0x10: case 0x11: case 0x12: case 0x13: return ByteOf(desc_.bar0, reg - 0x10u);
        default: return 0;
    }
    // clang-format on
}

// ---------------------------------------------------------------------------
// The controller.

Controller::Controller(const AdapterDesc& desc)
    : desc_(desc),
      part_(desc.eeprom),
      // floor(rate x 2^64 / 1000) + 1: the error, below 2^-64 a ns, stays
      // under the 1/1000 that separates two values of rate x ns / 1000.
      timer_step_(
          desc.timer_running
              ? static_cast<uint64_t>((static_cast<unsigned __int128>(TimerRate(desc.pci_clock)) << 64) / 1000) + 1
              : 0),
      cr9346_(desc.state.cr9346),
      config2_(desc.pci_clock & 0x07) {
    // A run that starts in programming mode starts with the lines driven.
    if ((cr9346_ & kModeMask) == kModeProgram) part_.Drive(0, cr9346_ & kCS, cr9346_ & kSK, cr9346_ & kDI);
}

void Controller::Write9346CR(uint8_t value, uint64_t t_ns) {
    // Taken before cr9346_ is overwritten, since leaving programming mode is recognised by
    // comparing old and new mode.
    const uint8_t old_mode = Cr9346At(t_ns) & kModeMask;
    const uint8_t mode = value & kModeMask;
    cr9346_ = value;
    // Any write ends the wait of an earlier reload. The values that reload fetched stay, because
    // Reload had already stored them.
    reloading_ = false;
    if (mode == kModeProgram) {
        part_.Drive(t_ns, value & kCS, value & kSK, value & kDI);
    } else if (old_mode == kModeProgram) {
        // Leaving programming mode lowers all three lines once, so the part does not stay
        // selected. Writes between two other modes leave the part alone.
        part_.Drive(t_ns, false, false, false);
    }
    // The new identity and configuration are in force at once; only the mode bits linger. A reload
    // at t = 5,000 ns shows 0x40 until 105,000 ns, then 00.
    if (mode == kModeReload) {
        Reload();
        reloading_ = true;
        reload_end_ns_ = t_ns + kReloadNs;
    }
}

// The chip takes its identity and configuration from the EEPROM when word 0
// holds the signature, and its power-on values otherwise (a blank, foreign or
// missing part).
void Controller::Reload() {
    ChipState& s = desc_.state;
    // Counted whether or not the signature is found.
    const uint64_t reloads = s.reloads + 1;
    if (part_.Words() != 0 && part_.InternalRead(0) == kSignature) {
        auto word = [this](uint16_t n) { return part_.InternalRead(n); };
        // EEPROM bytes are numbered low byte first within a word: byte 13 is the high byte of word
        // 6, byte 20 the low byte of word 10.
        auto byte = [this](uint16_t n) {
            uint16_t w = part_.InternalRead(static_cast<uint16_t>(n / 2));
            return static_cast<uint8_t>(n % 2 ? w >> 8 : w & 0xFF);
        };
        s.vendor_id = word(1);
        s.device_id = word(2);
        s.subsystem_vendor_id = word(3);
        s.subsystem_id = word(4);
        for (uint16_t i = 0; i < 6; ++i) s.idr[i] = byte(static_cast<uint16_t>(14 + i));
        s.config0 = byte(20);
        s.config1 = byte(21);
        s.config3 = byte(13);
        s.config4 = byte(25);
        s.config5 = byte(31);
    } else {
        // Copied field by field, because assigning the whole state would also reset the PCI
        // command register, register 0x7C and the stored 9346CR value, which a reload leaves
        // alone.
        const ChipState p = PowerOnState();
        s.vendor_id = p.vendor_id;
        s.device_id = p.device_id;
        s.subsystem_vendor_id = p.subsystem_vendor_id;
        s.subsystem_id = p.subsystem_id;
        s.idr = p.idr;
        s.config0 = p.config0;
        s.config1 = p.config1;
        s.config3 = p.config3;
        s.config4 = p.config4;
        s.config5 = p.config5;
    }
    s.reloads = reloads;
}

uint32_t Controller::RegisterDword(uint8_t offset, uint64_t t_ns) const {
    const ChipState& s = desc_.state;
    // clang-format off
    switch (offset) {
        case 0x00: return s.idr[0] | s.idr[1] << 8 | s.idr[2] << 16 | static_cast<uint32_t>(s.idr[3]) << 24;
        case 0x04: return s.idr[4] | s.idr[5] << 8;
        case kTCR: return desc_.hw_version & 0x7C800000u;
        case kRCR: return desc_.rcr;
        case kTimerCount: return TimerCount(t_ns);
        case k9346CR:
            return Read9346CR(t_ns) | s.config0 << 8 | s.config1 << 16 | static_cast<uint32_t>(config2_) << 24;
        case kCONFIG3: return s.config3 | s.config4 << 8 | s.config5 << 16;
        // A select value of 2 or more reads 0 from the PHY instead of indexing past the two values
        // used here. The select itself reads back from bit 16 up.
        case kPHYAR: return (phy_select_ < 2 ? desc_.phy[phy_select_] : 0u) | static_cast<uint32_t>(phy_select_) << 16;
        case kReg7C: return s.register_7c;
        default: return 0;
    }
    // clang-format on
}

uint32_t Controller::In(uint8_t offset, int width, uint64_t t_ns) const {
    const unsigned shift = 8 * (offset & 3u);
    uint64_t value = RegisterDword(offset & 0xFC, t_ns);
    // The access runs into the next dword. Two bytes at 0x53 give shift 24 and 24 + 16 = 40, so
    // 0x54 is fetched too, and the result is CONFIG2 low, CONFIG3 high.
    if (shift + 8 * static_cast<unsigned>(width) > 32)
        value |= static_cast<uint64_t>(RegisterDword(static_cast<uint8_t>((offset & 0xFC) + 4), t_ns)) << 32;
    value >>= shift;
    // Width 4 is taken apart because shifting a 32-bit 1 by 32 is undefined.
    return width == 4 ? static_cast<uint32_t>(value) : static_cast<uint32_t>(value & ((1u << (8 * width)) - 1));
}

void Controller::Out(uint8_t offset, int width, uint32_t value, uint64_t t_ns) {
    // The value written is ignored. Narrower writes here fall through to the byte path, which
    // drops them.
    if (width == 4 && offset == kTimerCount) {
        RestartTimer(t_ns);
        return;
    }
    // Ascending order matters: a dword write at 0x50 whose low byte is 0xC0 first enters
    // configuration-write mode, so CONFIG0 and CONFIG1 in the same write are accepted.
    for (int i = 0; i < width; ++i)
        WriteRegisterByte(static_cast<uint8_t>(offset + i), ByteOf(value, static_cast<unsigned>(i)), t_ns);
}

void Controller::WriteRegisterByte(uint8_t offset, uint8_t value, uint64_t t_ns) {
    ChipState& s = desc_.state;
    // Worked out anew for each byte, so it sees a mode set by the byte before. Outside mode 0xC0
    // the ID and CONFIG bytes are silently dropped.
    const bool config_writable = (Cr9346At(t_ns) & kModeMask) == kModeConfigWrite;
    // clang-format off
    switch (offset) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
            if (config_writable) s.idr[offset] = value;
            break;
        case k9346CR: Write9346CR(value, t_ns); break;
        case kCONFIG0: if (config_writable) s.config0 = value; break;
        // Bit 1 of this byte also decides whether StartWindow may start a transfer.
        case kCONFIG1: if (config_writable) s.config1 = value; break;
        case kCONFIG3: if (config_writable) s.config3 = value; break;
        case kCONFIG4: if (config_writable) s.config4 = value; break;
        case kCONFIG5: if (config_writable) s.config5 = value; break;
        case 0x62: phy_select_ = static_cast<uint16_t>((phy_select_ & 0xFF00) | value); break;
        case 0x63: phy_select_ = static_cast<uint16_t>((phy_select_ & 0x00FF) | value << 8); break;
        case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
            // Only the addressed byte changes: offset 0x7E gives shift 16 and replaces bits 16 to
            // 23.
            const unsigned shift = 8 * (offset - kReg7C);
            s.register_7c = (s.register_7c & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
            break;
        }
        default: break;  // read-only or unimplemented
    }
    // clang-format on
}

// ---------------------------------------------------------------------------
// Configuration header.

uint8_t Controller::ConfigByte(uint8_t reg, uint64_t t_ns) {
    const ChipState& s = desc_.state;
    // clang-format off
    switch (reg) {
        case 0x00: case 0x01: return ByteOf(s.vendor_id, reg);
        case 0x02: case 0x03: return ByteOf(s.device_id, reg - 0x02u);
        case 0x04: case 0x05: return ByteOf(s.pci_command, reg - 0x04u);
        case 0x08: return desc_.revision;
        case 0x09: case 0x0A: case 0x0B: return ByteOf(desc_.class_code, reg - 0x09u);
        // Bit 0 set marks an I/O space address, so a base of 0xE000 reads as 0xE001.
        case 0x10: case 0x11: case 0x12: case 0x13: return ByteOf(desc_.io_base | 1u, reg - 0x10u);
        case 0x2C: case 0x2D: return ByteOf(s.subsystem_vendor_id, reg - 0x2Cu);
        case 0x2E: case 0x2F: return ByteOf(s.subsystem_id, reg - 0x2Eu);
        case 0x3C: return desc_.irq;
        case 0x3D: return 1;  // interrupt pin INTA#
        // Settling first lets a program that polls the flag see a transfer finish; no other event
        // would complete it.
        case 0x62: SettleWindow(t_ns); return ByteOf(window_address_, 0);
        case 0x63: SettleWindow(t_ns); return static_cast<uint8_t>(window_address_ >> 8 | (window_flag_ ? 0x80 : 0));
        case 0x64: case 0x65: case 0x66: case 0x67: SettleWindow(t_ns); return ByteOf(window_data_, reg - 0x64u);
        default: return 0;
    }
    // clang-format on
}

void Controller::ConfigWrite(uint8_t reg, int width, uint32_t value, uint64_t t_ns) {
    // A transfer already due must deliver its data and flag first, or it would later overwrite
    // what this write stores.
    SettleWindow(t_ns);
    // Starts from the current address and flag, so a write of one byte keeps the other half. After
    // a finished read the flag is set, and writing 0x62 alone then yields a command with bit 15
    // set, a write.
    uint16_t command = static_cast<uint16_t>(window_address_ | (window_flag_ ? 0x8000 : 0));
    bool window_command = false;
    for (int i = 0; i < width; ++i) {
        const uint8_t b = ByteOf(value, i);
        // clang-format off
        switch (reg + i) {
            case 0x04: desc_.state.pci_command = static_cast<uint16_t>((desc_.state.pci_command & 0xFF00) | b); break;
            case 0x05: desc_.state.pci_command = static_cast<uint16_t>((desc_.state.pci_command & 0x00FF) | b << 8); break;
            case 0x62: command = static_cast<uint16_t>((command & 0xFF00) | b); window_command = true; break;
            case 0x63: command = static_cast<uint16_t>((command & 0x00FF) | b << 8); window_command = true; break;
            case 0x64: case 0x65: case 0x66: case 0x67: {
                const unsigned shift = 8 * (reg + i - 0x64u);
                window_data_ = (window_data_ & ~(0xFFu << shift)) | static_cast<uint32_t>(b) << shift;
                break;
            }
            default: break;
        }
        // clang-format on
    }
    // Started once, after the loop, so a write covering 0x62 to 0x65 has its address complete and
    // its data bytes stored before the transfer uses them.
    if (window_command) StartWindow(command, t_ns);
}

// Completes, at t_ns, an operation of the window whose time has come.
void Controller::SettleWindow(uint64_t t_ns) {
    // A transfer that can never complete has the largest end time and always returns here.
    if (window_op_ == WindowOp::None || t_ns < window_end_ns_) return;
    if (window_op_ == WindowOp::Read) {
        // Data appears together with the flag, replacing anything written to 0x64 while the read
        // was under way.
        window_data_ = window_read_data_;
        window_flag_ = true;
    } else {
        window_flag_ = false;
    }
    window_op_ = WindowOp::None;
}

// A write of configuration register 0x62.  The controller moves a dword
// between register 0x64 and two consecutive EEPROM words; it does so only
// while CONFIG1 bit 1 enables the window.  A write goes word by word, each a
// self-timed cycle of the part, and clears the flag when the second ends.
// A dead window (vpd_working false) takes the command, flag and all, and never
// completes it: 0x62 keeps what the program wrote and 0x64 what it last wrote.
void Controller::StartWindow(uint16_t command, uint64_t t_ns) {
    window_address_ = command & 0x7FFF;
    if (!(desc_.state.config1 & 0x02)) return;  // nothing starts; the flag stays
    if (!desc_.vpd_working) {
        window_flag_ = command & 0x8000;
        return;
    }

    const bool write = command & 0x8000;
    window_flag_ = write;
    window_op_ = write ? WindowOp::Write : WindowOp::Read;
    // Without a part (no words) the part answers for word 0: the open DO line
    // on a read, a write that never completes.
    const uint16_t words = part_.Words();
    const uint16_t first = words ? static_cast<uint16_t>((window_address_ / 2) % words) : 0;
    const uint16_t second = words ? static_cast<uint16_t>((first + 1) % words) : 0;
    if (write) {
        uint64_t end = part_.InternalWrite(t_ns, first, static_cast<uint16_t>(window_data_));
        if (end != kNever) end = part_.InternalWrite(t_ns, second, static_cast<uint16_t>(window_data_ >> 16));
        window_end_ns_ = end;
    } else {
        window_read_data_ = part_.InternalRead(first) | static_cast<uint32_t>(part_.InternalRead(second)) << 16;
        window_end_ns_ = t_ns + kWindowReadNs;
    }
}

AdapterDesc Controller::Snapshot() const {
    // The description already carries the live state, except for 9346CR and the EEPROM contents,
    // which are kept in separate members and filled in below.
    AdapterDesc a = desc_;
    // A reload still under way completes: the machine stays powered after the
    // run, and the next run must not find the chip stuck in mode 0x40.
    a.state.cr9346 = reloading_ ? static_cast<uint8_t>(cr9346_ & 0x3F) : cr9346_;
    a.eeprom = part_.Config();
    return a;
}

void Controller::PowerReturns() {
    // Saved because the power-on state replaces the whole structure; Reload then adds one, so a
    // count of 3 becomes 4.
    const uint64_t reloads = desc_.state.reloads;
    desc_.state = PowerOnState();
    desc_.state.reloads = reloads;
    cr9346_ = desc_.state.cr9346;
    reloading_ = false;
    phy_select_ = 0;
    window_address_ = 0;
    window_flag_ = false;
    window_data_ = 0;
    // Drops a transfer under way, so a later SettleWindow cannot deliver its data or change the
    // flag.
    window_op_ = WindowOp::None;
    // Must come last: the assignment of the power-on state would wipe the values loaded from the
    // EEPROM.
    Reload();
}

}  // namespace sim
