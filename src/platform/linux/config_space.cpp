// PCI configuration space: the PCI BIOS calls the program makes, and the
// device files through which a device is reached (its sysfs config file, or
// its vfio device file): one open at a time, but for those a gang holds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

constexpr uint8_t kStatusSuccessful = 0x00;
constexpr uint8_t kStatusFuncNotSupported = 0x81;
constexpr uint8_t kStatusBadRegisterNumber = 0x87;

}  // namespace

// The file through which `d` is reached, opened when the program first turns
// to it; the one of the device before is closed then.  -1 (after a note) when
// it cannot be opened: the device is then absent for the rest of the run.
// A gang holds the device file of each card it reaches through vfio-pci for
// the whole run: closing one gives the card back to vfio-pci, which resets
// it, and boards served at once would be reset under each other's accesses.
int Backend::DeviceFd(Device& d) {
    if (d.held.Open()) return d.held.Get();
    if (open_device_ == &d) return open_file_.Get();
    if (d.unreachable) return -1;
    const bool hold = d.vfio && all_at_once_;
    if (!hold) CloseDevice();
    OwnedFd file = (this->*d.way->open)(d);
    if (!file.Open()) {
        d.unreachable = true;
        if (!all_at_once_) CloseVfio();  // nothing is left open
        return -1;
    }
    if (d.vfio && d.restore_command) SetSignalRestoreFile(d, file.Get(), options_.vfio.close);
    if (hold) {
        d.held = std::move(file);
        return d.held.Get();
    }
    open_device_ = &d;
    open_file_ = std::move(file);
    return open_file_.Get();
}

// The one device open at a time; outside a gang, the vfio group and
// container behind it too.
void Backend::CloseDevice() {
    open_file_.Reset();
    // Closed: the signal-time restore has no file to close first.
    if (open_device_ && open_device_->vfio && open_device_->restore_command)
        SetSignalRestoreFile(*open_device_, -1, nullptr);
    open_device_ = nullptr;
    if (!all_at_once_) CloseVfio();
}

// The groups and the container, once no device file is open through them.
void Backend::CloseVfio() {
    vfio_groups_.clear();
    vfio_container_.Reset();
}

uint32_t Backend::ConfigRead(Device& d, uint16_t reg, int width) {
    int fd = DeviceFd(d);
    if (fd < 0) return width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    return (this->*d.way->config_read)(d, fd, reg, width);
}

void Backend::ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value) {
    int fd = DeviceFd(d);
    if (fd >= 0) (this->*d.way->config_write)(d, fd, reg, width, value);
}

void Backend::BiosCall(plat::PciBiosRegs& regs) {
    const uint8_t group = regs.ax >> 8;
    const uint8_t function = regs.ax & 0xFF;
    auto status = [&](uint8_t s) {
        regs.ax = static_cast<uint16_t>(s << 8 | function);
        regs.carry = s != kStatusSuccessful;
    };
    int width;
    bool write;
    // clang-format off
    switch (group == 0xB1 ? function : 0x100) {
        case 0x08: width = 1; write = false; break;
        case 0x09: width = 2; write = false; break;
        case 0x0B: width = 1; write = true; break;
        case 0x0C: width = 2; write = true; break;
        default: status(kStatusFuncNotSupported); return;
    }
    // clang-format on
    if (regs.di > 0xFF || (width == 2 && (regs.di & 1))) {
        status(kStatusBadRegisterNumber);
        return;
    }
    Start();
    examined_ = regs.bx;
    examined_known_ = true;
    Device* d = DeviceAt(regs.bx);
    if (d && !Take(*d)) d = nullptr;
    if (write) {
        if (d) ConfigWrite(*d, regs.di, width, width == 1 ? (regs.cx & 0xFF) : regs.cx);
    } else {
        uint32_t value = d ? ConfigRead(*d, regs.di, width) : (width == 1 ? 0xFF : 0xFFFF);
        regs.cx = width == 1 ? static_cast<uint16_t>((regs.cx & 0xFF00) | value) : static_cast<uint16_t>(value);
    }
    status(kStatusSuccessful);
}

}  // namespace linuxplat::detail
