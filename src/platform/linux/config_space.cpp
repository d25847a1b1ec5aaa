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
    if (open_device_ == &d) return open_fd_;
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
    int fd = d.vfio ? OpenVfio(d) : OpenConfigFile(d);
    if (fd < 0) {
        d.unreachable = true;
        return -1;
    }
    open_device_ = &d;
    open_fd_ = fd;
    return fd;
}

int Backend::OpenConfigFile(Device& d) {
    int fd = ::open(d.config.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(d.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Note("cannot open %s: %s; %s is left out", d.config.c_str(), Errno(errno).c_str(), d.name.c_str());
    return fd;
}

void Backend::CloseDevice() {
    const VfioOps& v = options_.vfio;
    if (open_device_ && open_device_->vfio) {
        // Closing the device file gives the card back to vfio-pci, which puts
        // its state back.
        if (open_fd_ >= 0) v.close(open_fd_);
        if (vfio_group_ >= 0) v.close(vfio_group_);
        if (vfio_container_ >= 0) v.close(vfio_container_);
    } else if (open_fd_ >= 0) {
        ::close(open_fd_);
    }
    open_fd_ = vfio_group_ = vfio_container_ = -1;
    open_device_ = nullptr;
}

uint32_t Backend::ConfigRead(Device& d, uint16_t reg, int width) {
    const uint32_t absent = width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    int fd = DeviceFd(d);
    if (fd < 0) return absent;
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t n;
    if (d.vfio) {
        n = options_.vfio.pread(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
        if (n != width) FailVfioAccess(d, "reading configuration register", reg, width, n, errno);
    } else {
        do {
            n = options_.config_file.pread(fd, bytes, static_cast<size_t>(width), reg);
        } while (n < 0 && errno == EINTR);
        if (n != width) return absent;
    }
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value) {
    int fd = DeviceFd(d);
    if (fd < 0) return;
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ssize_t n;
    if (d.vfio) {
        n = options_.vfio.pwrite(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
        if (n != width) FailVfioAccess(d, "writing configuration register", reg, width, n, errno);
        return;
    }
    do {
        n = options_.config_file.pwrite(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n == width) return;
    int e = n < 0 ? errno : EIO;
    if (e == EPERM) {
        std::string mode = Lockdown();
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses writes to PCI configuration space through sysfs; "
                 "%s",
                 mode.c_str(), OrVfio(d, ", which lockdown allows").c_str());
    }
    Fail("writing PCI configuration register 0x%02X of %s failed: %s", reg, d.name.c_str(), Errno(e).c_str());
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
