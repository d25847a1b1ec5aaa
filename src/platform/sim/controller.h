// The functions on the simulated PCI bus: the VQE5823/5827 controller with its
// registers, its configuration header and its EEPROM window, and the plain
// header of any other device.
#pragma once

#include <cstdint>

#include "platform/sim/eeprom_part.h"
#include "platform/sim/machine_file.h"

namespace sim {

// One function's 256-byte configuration space.  Reads and writes take effect
// at virtual time t_ns.
class PciFunction {
public:
    virtual ~PciFunction() = default;
    virtual uint8_t ConfigByte(uint8_t reg, uint64_t t_ns) = 0;
    // `width` bytes from `reg` (no more than fit below 0x100), low byte first.
    virtual void ConfigWrite(uint8_t reg, int width, uint32_t value, uint64_t t_ns) = 0;
};

// A foreign device: its header and zeros; writes are ignored.
class OtherDevice : public PciFunction {
public:
    explicit OtherDevice(const DeviceDesc& desc) : desc_(desc) {}
    uint8_t ConfigByte(uint8_t reg, uint64_t t_ns) override;
    void ConfigWrite(uint8_t, int, uint32_t, uint64_t) override {}
    const DeviceDesc& Desc() const { return desc_; }

private:
    DeviceDesc desc_;
};

class Controller : public PciFunction {
public:
    // Register offsets from the I/O base.
    static constexpr uint8_t kTCR = 0x40;
    static constexpr uint8_t kRCR = 0x44;
    static constexpr uint8_t kTimerCount = 0x48;
    static constexpr uint8_t k9346CR = 0x50;
    static constexpr uint8_t kCONFIG0 = 0x51;
    static constexpr uint8_t kCONFIG1 = 0x52;
    static constexpr uint8_t kCONFIG2 = 0x53;
    static constexpr uint8_t kCONFIG3 = 0x54;
    static constexpr uint8_t kCONFIG4 = 0x55;
    static constexpr uint8_t kCONFIG5 = 0x56;
    static constexpr uint8_t kPHYAR = 0x60;
    static constexpr uint8_t kReg7C = 0x7C;

    // A reload from the EEPROM (9346CR mode 0x40) keeps the mode bits at 0x40
    // for this long; then they read 00 again.
    static constexpr uint64_t kReloadNs = 100'000;
    // A window read sets its flag this long after it was started.
    static constexpr uint64_t kWindowReadNs = 25'000;

    explicit Controller(const AdapterDesc& desc);

    // TimerCount counts per microsecond at PCI clock code `pci_clock`.
    static constexpr uint64_t TimerRate(uint8_t pci_clock) { return (pci_clock + 1u) * 33u; }

    uint16_t IoBase() const { return desc_.io_base; }

    // Port accesses at `offset` from the I/O base, taking effect at t_ns.
    // The registers a driver polls are answered inline: TimerCount (read in
    // 16-bit halves, restarted by a 32-bit write), 9346CR and CONFIG2.
    // The count is (ns since the restart) x rate / 1000, rounded down: one
    // multiplication by a 64-bit fraction of the rate, exact for intervals
    // below 2^64 / 1000 ns (213 days).
    uint32_t TimerCount(uint64_t t_ns) const {
        return static_cast<uint32_t>((static_cast<unsigned __int128>(t_ns - timer_start_ns_) * timer_step_) >> 64);
    }
    void RestartTimer(uint64_t t_ns) { timer_start_ns_ = t_ns; }
    // Bit 0 reads DO in programming mode (0x80) and 0 in every other mode.
    // A reload leaves the mode bits at 0x40, so programming mode is never
    // the mode of a reload.
    uint8_t Read9346CR(uint64_t t_ns) const {
        const uint8_t value = cr9346_;
        if ((value & 0xC0) == 0x80) return static_cast<uint8_t>((value & 0xFE) | (part_.ReadDO(t_ns) ? 1 : 0));
        return static_cast<uint8_t>((reloading_ ? Cr9346At(t_ns) : value) & 0xFE);
    }
    uint8_t Config2() const { return config2_; }
    // A write of 9346CR: its mode, and in programming mode the EEPROM's pins.
    [[gnu::noinline]] void Write9346CR(uint8_t value, uint64_t t_ns);
    // Any access of `width` bytes (1, 2 or 4) that lies within the
    // controller's 256 ports.  A read is taken from the whole dword registers
    // it lies in; a write goes to the registers byte by byte, in address
    // order, as the chip takes it.
    [[gnu::noinline]] uint32_t In(uint8_t offset, int width, uint64_t t_ns) const;
    [[gnu::noinline]] void Out(uint8_t offset, int width, uint32_t value, uint64_t t_ns);

    uint8_t ConfigByte(uint8_t reg, uint64_t t_ns) override;
    void ConfigWrite(uint8_t reg, int width, uint32_t value, uint64_t t_ns) override;

    // The adapter as the machine file describes it, with the chip state and
    // the EEPROM contents as they are now (a reload under way counted as done).
    AdapterDesc Snapshot() const;
    const EepromPart& Part() const { return part_; }

    // The power has failed and come back: the chip is in its power-on state
    // and has loaded the EEPROM, as at every power-on (one reload more).  The
    // part keeps what it holds.
    void PowerReturns();

private:
    uint8_t Cr9346At(uint64_t t_ns) const {
        return reloading_ && t_ns >= reload_end_ns_ ? static_cast<uint8_t>(cr9346_ & 0x3F) : cr9346_;
    }
    // The dword register at `offset` (a multiple of 4), as the chip shows it
    // at t_ns; reading it changes nothing.
    uint32_t RegisterDword(uint8_t offset, uint64_t t_ns) const;
    void WriteRegisterByte(uint8_t offset, uint8_t value, uint64_t t_ns);
    [[gnu::noinline]] void Reload();

    // The configuration window.
    void SettleWindow(uint64_t t_ns);
    void StartWindow(uint16_t command, uint64_t t_ns);

    AdapterDesc desc_;  // fixed properties; desc_.state is the live chip state
    EepromPart part_;
    // What the polled registers read, first.
    uint64_t timer_step_;  // counts per ns x 2^64, rounded up; 0 when the timer is stopped
    uint64_t timer_start_ns_ = 0;
    uint8_t cr9346_;
    bool reloading_ = false;
    uint8_t config2_;  // CONFIG2: the PCI clock code
    uint64_t reload_end_ns_ = 0;
    uint16_t phy_select_ = 0;

    enum class WindowOp { None, Read, Write };
    uint16_t window_address_ = 0;  // bits 14..0 of configuration register 0x62
    bool window_flag_ = false;     // bit 15
    uint32_t window_data_ = 0;     // configuration register 0x64
    WindowOp window_op_ = WindowOp::None;
    uint64_t window_end_ns_ = 0;  // when the operation under way completes
    uint32_t window_read_data_ = 0;
};

}  // namespace sim
