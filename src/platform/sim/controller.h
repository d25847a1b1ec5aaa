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

    uint16_t IoBase() const { return desc_.io_base; }

    // Port accesses at `offset` from the I/O base; the access lies within the
    // controller's 256 ports.
    uint8_t In8(uint8_t offset, uint64_t t_ns) {
        if (offset == k9346CR) return Read9346CR(t_ns);
        if (offset == kCONFIG2) return desc_.pci_clock & 0x07;  // read before every timed wait
        return RegisterByte(offset, t_ns);
    }
    uint16_t In16(uint8_t offset, uint64_t t_ns) {
        if (offset == kTimerCount) return static_cast<uint16_t>(TimerCount(t_ns));
        if (offset == kTimerCount + 2) return static_cast<uint16_t>(TimerCount(t_ns) >> 16);
        return static_cast<uint16_t>(InBytes(offset, 2, t_ns));
    }
    uint32_t In32(uint8_t offset, uint64_t t_ns) {
        if (offset == kTimerCount) return TimerCount(t_ns);
        return InBytes(offset, 4, t_ns);
    }
    void Out8(uint8_t offset, uint8_t value, uint64_t t_ns) {
        if (offset == k9346CR) {
            Write9346CR(value, t_ns);
            return;
        }
        WriteRegisterByte(offset, value, t_ns);
    }
    void Out16(uint8_t offset, uint16_t value, uint64_t t_ns) { OutBytes(offset, 2, value, t_ns); }
    void Out32(uint8_t offset, uint32_t value, uint64_t t_ns) {
        if (offset == kTimerCount) {
            timer_start_ns_ = t_ns;
            return;
        }
        OutBytes(offset, 4, value, t_ns);
    }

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
    uint32_t TimerCount(uint64_t t_ns) const {
        if (!desc_.timer_running) return 0;
        return static_cast<uint32_t>((t_ns - timer_start_ns_) * timer_rate_ / 1000);
    }
    uint8_t Cr9346At(uint64_t t_ns) const {
        return reloading_ && t_ns >= reload_end_ns_ ? static_cast<uint8_t>(cr9346_ & 0x3F) : cr9346_;
    }
    uint8_t Read9346CR(uint64_t t_ns);
    void Write9346CR(uint8_t value, uint64_t t_ns);
    uint8_t RegisterByte(uint8_t offset, uint64_t t_ns);
    void WriteRegisterByte(uint8_t offset, uint8_t value, uint64_t t_ns);
    uint32_t InBytes(uint8_t offset, int width, uint64_t t_ns);
    void OutBytes(uint8_t offset, int width, uint32_t value, uint64_t t_ns);
    void Reload();

    // The configuration window.
    void SettleWindow(uint64_t t_ns);
    void StartWindow(uint16_t command, uint64_t t_ns);

    AdapterDesc desc_;  // fixed properties; desc_.state is the live chip state
    EepromPart part_;
    uint64_t timer_rate_;  // counts per microsecond
    uint64_t timer_start_ns_ = 0;
    uint8_t cr9346_;
    bool reloading_ = false;
    uint64_t reload_end_ns_ = 0;
    uint16_t phy_select_ = 0;

    enum class WindowOp { None, Read, Write };
    uint16_t window_address_ = 0;  // bits 14..0 of configuration register 0x62
    bool window_flag_ = false;     // bit 15
    uint32_t window_data_ = 0;     // configuration register 0x64
    WindowOp window_op_ = WindowOp::None;
    uint64_t window_end_ns_ = 0;   // when the operation under way completes
    uint32_t window_read_data_ = 0;
};

}  // namespace sim
