// The program's port accesses: the offered device whose register block holds
// a port, ports outside every block, and the way through x86 port
// instructions after ioperm, with I/O decoding turned on for it.  The vfio
// way is in vfio.cpp.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

std::string PositionName(uint16_t bx) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bx >> 8, (bx >> 3) & 0x1F, bx & 0x07);
    return name;
}

// Whether CAP_SYS_RAWIO is in the process's effective set.
bool HasRawIoCapability() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

}  // namespace

// The offered device whose register block holds every byte of the access, or
// null.
Device* Backend::DeviceForPort(uint16_t port, int width) {
    const uint32_t first = port;
    const uint32_t last = first + static_cast<uint32_t>(width) - 1;
    auto holds = [&](const Device* d) { return d && !d->unreachable && d->io.first <= first && last <= d->io.last; };
    if (holds(last_port_device_)) return last_port_device_;
    for (auto& d : devices_) {
        if (holds(d.get())) {
            last_port_device_ = d.get();
            return d.get();
        }
    }
    return nullptr;
}

// Once for each device the program examines (the position it last asked
// about), the first port outside every offered register block.
void Backend::NoteOutsidePort(uint16_t port) {
    if (examined_known_ ? outside_noted_[examined_] : outside_noted_before_scan_) return;
    if (examined_known_)
        outside_noted_[examined_] = true;
    else
        outside_noted_before_scan_ = true;
    if (examined_known_)
        Note(
            "I/O port 0x%04X, used while examining %s, lies outside the I/O ranges vornak may use; such ports "
            "read all ones and writes to them are dropped",
            port, PositionName(examined_).c_str());
    else
        Note(
            "I/O port 0x%04X lies outside the I/O ranges vornak may use; such ports read all ones and writes to "
            "them are dropped",
            port);
}

// ioperm refused: why, and the way that works instead, when there is one.
void Backend::FailPorts(const Device& d, int e) {
    const char* name = d.name.c_str();
    if (e == ENOSYS)
        Fail(
            "this kernel gives programs no I/O port access (ioperm: %s), so %s cannot be reached through its ports; "
            "%s",
            Errno(e).c_str(), name, OrVfio(d, " instead").c_str());
    const bool capable = options_.has_raw_io ? options_.has_raw_io() : HasRawIoCapability();
    if (e == EPERM && capable) {
        bool readable = false;
        const std::string mode = Lockdown(&readable);
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses I/O port access even to root; %s", mode.c_str(),
                 OrVfio(d, ", which lockdown allows").c_str());
        if (readable)
            Fail(
                "the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability and the kernel "
                "is not locked down (a container or a security module may forbid it); %s",
                OrVfio(d, " instead").c_str());
        // Lockdown comes from Secure Boot, the command line or the kernel's
        // own configuration; without securityfs nothing tells which.
        Fail(
            "the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability: it is probably "
            "locked down (securityfs, which would tell, is not mounted: sudo mount -t securityfs securityfs "
            "/sys/kernel/security); %s",
            OrVfio(d, ", which lockdown allows").c_str());
    }
    const std::string missing = VfioMissing(d.name);
    Fail(
        "the kernel refused access to I/O ports 0x%04X-0x%04X of %s: %s; vornak needs root with the "
        "CAP_SYS_RAWIO capability%s (see man vornak)",
        d.io.first, d.io.last, name, Errno(e).c_str(), missing.empty() ? ", or the card bound to vfio-pci" : "");
}

void Backend::PreparePorts(Device& d) {
    const IoRange& r = d.io;
    if (options_.ports.ioperm(r.first, r.last - r.first + 1, 1) != 0) FailPorts(d, errno);
    d.granted = true;
    // The card must decode I/O before its registers answer.  The kernel's
    // enable brings it to D0 and turns decoding on; the end of the run puts
    // the decode bits back.
    uint16_t command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
    if (!(command & kCommandIoSpace)) {
        d.saved_command = command;
        d.restore_command = true;
        d.enable = d.dir + "/enable";
        // The restore is in place before the write: a signal right after it
        // finds the entry (one before it writes a 0 the kernel refuses, and
        // the command register is as saved).
        AddSignalRestore(d);
        if (int e = WriteAttribute(d.enable, "1"))
            Fail("cannot turn on I/O decoding of %s (writing %s: %s)", d.name.c_str(), d.enable.c_str(),
                 Errno(e).c_str());
        d.enabled_by_us = true;
        command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
        if (!(command & kCommandIoSpace)) ConfigWrite(d, kCommandRegister, 2, command | kCommandIoSpace);
    }
    d.ports_ready = true;
}

// The port access of the program: the offered device whose register block
// holds it, through its way; any other port is nobody's.
uint32_t Backend::In(uint16_t port, int width) {
    Start();
    Device* d = DeviceForPort(port, width);
    if (d && (!Take(*d) || !d->way->in_region(*d, port, width))) d = nullptr;
    if (!d) {
        NoteOutsidePort(port);
        return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    }
    return (this->*d->way->in)(*d, port, width);
}

void Backend::Out(uint16_t port, int width, uint32_t value) {
    Start();
    Device* d = DeviceForPort(port, width);
    if (d && (!Take(*d) || !d->way->in_region(*d, port, width))) d = nullptr;
    if (!d) {
        NoteOutsidePort(port);
        return;
    }
    (this->*d->way->out)(*d, port, width, value);
}

// ---------------------------------------------------------------------------
// The ports way: the sysfs config file and the port instructions after
// ioperm.

bool Backend::TakeByPorts(Device& d) {
    if (!IsRoot()) {
        // Root gets no further on a kernel without ioperm: say that instead.
        if (!IopermCompiledIn(d.io.first)) FailPorts(d, ENOSYS);
        const std::string missing = VfioMissing(d.name);
        if (!missing.empty())
            Fail(
                "%s is reached through I/O ports, which only root may use: run vornak as root; there is no "
                "vfio-pci way: %s",
                d.name.c_str(), missing.c_str());
        Fail(
            "%s is reached through I/O ports, which only root may use: run vornak as root, or bind the card to "
            "vfio-pci and give this user the group of its /dev/vfio file (%s; see man vornak)",
            d.name.c_str(), BindCommands(d.name, "").c_str());
    }
    if (DeviceFd(d) < 0) return false;
    FailIfRemoved(d);
    return true;
}

OwnedFd Backend::OpenConfigFile(Device& d) {
    int fd = ::open(d.config.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(d.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Note("cannot open %s: %s; %s is left out", d.config.c_str(), Errno(errno).c_str(), d.name.c_str());
    return OwnedFd(fd, ::close);
}

uint32_t Backend::ConfigFileRead(Device&, int fd, uint16_t reg, int width) {
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t n;
    do {
        n = options_.config_file.pread(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n != width) return width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::ConfigFileWrite(Device& d, int fd, uint16_t reg, int width, uint32_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ssize_t n;
    do {
        n = options_.config_file.pwrite(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n == width) return;
    int e = n < 0 ? errno : EIO;
    if (e == EPERM) {
        std::string mode = Lockdown();
        if (!mode.empty())
            Fail(
                "the kernel is in lockdown mode (%s) and refuses writes to PCI configuration space through sysfs; "
                "%s",
                mode.c_str(), OrVfio(d, ", which lockdown allows").c_str());
    }
    Fail("writing PCI configuration register 0x%02X of %s failed: %s", reg, d.name.c_str(), Errno(e).c_str());
}

namespace {

bool AnywhereInBar0(const Device&, uint16_t, int) { return true; }

}  // namespace

uint32_t Backend::PortsIn(Device& d, uint16_t port, int width) {
    if (!d.ports_ready) PreparePorts(d);
    uint32_t value;
    switch (width) {
        case 1: value = options_.ports.in8(port); break;
        case 2: value = options_.ports.in16(port); break;
        default: value = options_.ports.in32(port); break;
    }
    // A card pulled out reads all ones; the vendor ID tells that from a
    // register that reads so.
    if (value == AllOnes(width)) FailIfRemoved(d);
    return value;
}

void Backend::PortsOut(Device& d, uint16_t port, int width, uint32_t value) {
    if (!d.ports_ready) PreparePorts(d);
    switch (width) {
        case 1: options_.ports.out8(port, static_cast<uint8_t>(value)); break;
        case 2: options_.ports.out16(port, static_cast<uint16_t>(value)); break;
        default: options_.ports.out32(port, value); break;
    }
}

// clang-format off
const Way Backend::kPortsWay = {&Backend::TakeByPorts,     &Backend::OpenConfigFile, &Backend::ConfigFileRead,
                                &Backend::ConfigFileWrite, AnywhereInBar0,           &Backend::PortsIn,
                                &Backend::PortsOut};
// clang-format on

}  // namespace linuxplat::detail
