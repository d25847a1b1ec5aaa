// PCI configuration space: the PCI BIOS calls the program makes, and the one
// device file open at a time through which a device is reached (its sysfs
// config file, or its vfio device file).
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
int Backend::DeviceFd(Device& d) {
    if (open_device_ == &d) return open_file_.Get();
    if (d.unreachable) return -1;
    // The device file of one card is open at a time, and closing it gives the
    // card back to vfio-pci, which resets it: boards served at once would be
    // reset under each other's accesses.
    if (d.vfio && all_at_once_ && first_vfio_ && first_vfio_ != &d)
        Fail("--gang serves one card at a time through vfio-pci, and %s is a second one: program the fixture "
             "without --gang, or give its cards to no driver and use I/O ports (see man vornak)",
             d.name.c_str());
    if (d.vfio) first_vfio_ = &d;
    CloseDevice();
    OwnedFd file = (this->*d.way->open)(d);
    if (!file.Open()) {
        d.unreachable = true;
        return -1;
    }
    open_device_ = &d;
    open_file_ = std::move(file);
    return open_file_.Get();
}

// The device file first: closing it gives a card back to vfio-pci, which
// puts its state back, before its group and container go.
void Backend::CloseDevice() {
    open_file_.Reset();
    vfio_group_.Reset();
    vfio_container_.Reset();
    open_device_ = nullptr;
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
    switch (group == 0xB1 ? function : 0x100) {
        case 0x08: width = 1; write = false; break;
        case 0x09: width = 2; write = false; break;
        case 0x0B: width = 1; write = true; break;
        case 0x0C: width = 2; write = true; break;
        default: status(kStatusFuncNotSupported); return;
    }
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
