// The vfio way: a card bound to vfio-pci is reached through its group, the
// container with the type 1 IOMMU, and its device file, with one pread or
// pwrite at the places of its configuration and BAR0 regions for each
// access.
#include <linux/vfio.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {

bool Backend::TakeByVfio(Device& d) {
    if (config_window_)
        Fail(
            "the configuration window (registers 0x62/0x64) of %s is not reachable through vfio-pci, which "
            "passes it through the kernel's own VPD code: use the serial actions (/r, /w, /c, /d, /l, /nodeid, "
            "/vid, /svid, /a), or give the card to no driver and use I/O ports (see man vornak)",
            d.name.c_str());
    // Opening the device file enables the card, and vfio-pci leaves it
    // decoding when the file closes: a card that decoded no I/O before gets
    // its command register back at the end, from a crash too.
    if (const std::optional<uint16_t> command = SysfsConfigWord(d, kCommandRegister);
        command && !(*command & kCommandIoSpace)) {
        d.saved_command = *command;
        d.restore_command = true;
        AddSignalRestore(d);
    }
    if (DeviceFd(d) < 0) return false;
    FailIfRemoved(d);
    return true;
}

// The group, the container with the type 1 IOMMU, and the device file of `d`,
// with the places of its regions.  Not open after one note naming the device
// when any of it fails: the device is then absent, and nothing is left open.
OwnedFd Backend::OpenVfio(Device& d) {
    const std::optional<std::string> number = VfioGroupOf(d);
    if (!number) return {};
    const OwnedFd* group = VfioGroup(d, *number);
    if (!group) return {};
    OwnedFd file = OpenVfioDeviceFile(d, *number, *group);
    if (!file.Open() || !FindVfioRegions(d, file)) return {};
    return file;
}

// The group, open in the container (both opened when not yet: a gang's
// cards in groups of their own share the container, whose IOMMU is set once).
const OwnedFd* Backend::VfioGroup(const Device& d, const std::string& number) {
    for (const auto& [open_number, fd] : vfio_groups_)
        if (open_number == number) return &fd;
    if (!vfio_container_.Open()) {
        vfio_container_ = OpenVfioContainer(d);
        if (!vfio_container_.Open()) return nullptr;
    }
    OwnedFd group = OpenVfioGroup(d, number, vfio_container_, vfio_groups_.empty());
    if (!group.Open()) return nullptr;
    vfio_groups_.emplace_back(number, std::move(group));
    return &vfio_groups_.back().second;
}

// The number of the card's IOMMU group, when it has one that keeps the card
// to its own memory.
std::optional<std::string> Backend::VfioGroupOf(const Device& d) {
    const char* name = d.name.c_str();
    char target[4096];
    const ssize_t n = ::readlink((d.dir + "/iommu_group").c_str(), target, sizeof target - 1);
    if (n < 0) {
        Note(
            "%s is bound to vfio-pci but has no IOMMU group: the kernel runs without an IOMMU; turn on VT-d or "
            "AMD-Vi in the firmware (and intel_iommu=on on the kernel command line), or use I/O ports "
            "(see man vornak); %s is left out",
            name, name);
        return std::nullopt;
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const std::string number = slash ? slash + 1 : target;
    if (Trim(ReadText(d.dir + "/iommu_group/name").value_or("")) == "vfio-noiommu") {
        Note(
            "%s is in a no-IOMMU vfio group (noiommu-%s): vornak uses vfio-pci only with an IOMMU that keeps the "
            "card to its own memory; turn the IOMMU on, or use I/O ports (see man vornak); %s is left out",
            name, number.c_str(), name);
        return std::nullopt;
    }
    return number;
}

// The container, which must offer the type 1 IOMMU.
OwnedFd Backend::OpenVfioContainer(const Device& d) {
    const VfioOps& v = options_.vfio;
    const std::string path = options_.dev_root + "/vfio/vfio";
    OwnedFd container(v.open(path.c_str(), O_RDWR | O_CLOEXEC), v.close);
    if (!container.Open()) {
        Note("cannot open %s: %s; the vfio driver is not loaded (sudo modprobe vfio-pci); %s is left out", path.c_str(),
             Errno(errno).c_str(), d.name.c_str());
        return {};
    }
    if (v.ioctl(container.Get(), VFIO_GET_API_VERSION, nullptr) != VFIO_API_VERSION ||
        v.ioctl(container.Get(), VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(uintptr_t{VFIO_TYPE1_IOMMU})) <= 0) {
        Note("the kernel's vfio offers no type 1 IOMMU, which vornak needs; %s is left out", d.name.c_str());
        return {};
    }
    return container;
}

// The group, viable, in the container, with the IOMMU set when it is the
// container's first.
OwnedFd Backend::OpenVfioGroup(const Device& d, const std::string& number, const OwnedFd& container, bool set_iommu) {
    const VfioOps& v = options_.vfio;
    const char* name = d.name.c_str();
    const std::string path = options_.dev_root + "/vfio/" + number;
    OwnedFd group(v.open(path.c_str(), O_RDWR | O_CLOEXEC), v.close);
    if (!group.Open()) {
        const int e = errno;
        if (e == EBUSY)
            Note("%s is busy: another program has its vfio group %s open (%s); %s is left out", name, number.c_str(),
                 path.c_str(), name);
        else if (e == EACCES || e == EPERM)
            Note(
                "cannot open %s: %s; run vornak as root, or give this user the group of %s (a udev rule, see "
                "man vornak); %s is left out",
                path.c_str(), Errno(e).c_str(), path.c_str(), name);
        else
            Note("cannot open %s (the vfio group of %s): %s; %s is left out", path.c_str(), name, Errno(e).c_str(),
                 name);
        return {};
    }
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (v.ioctl(group.Get(), VFIO_GROUP_GET_STATUS, &status) != 0) {
        Note("cannot read the status of vfio group %s of %s: %s; %s is left out", number.c_str(), name,
             Errno(errno).c_str(), name);
        return {};
    }
    if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        NoteVfioGroupNotViable(d, number);
        return {};
    }
    int container_fd = container.Get();
    if (v.ioctl(group.Get(), VFIO_GROUP_SET_CONTAINER, &container_fd) != 0 ||
        (set_iommu &&
         v.ioctl(container_fd, VFIO_SET_IOMMU, reinterpret_cast<void*>(uintptr_t{VFIO_TYPE1_IOMMU})) != 0)) {
        Note("cannot set up the IOMMU for vfio group %s of %s: %s; %s is left out", number.c_str(), name,
             Errno(errno).c_str(), name);
        return {};
    }
    return group;
}

// Its members with their drivers, the PC's own flagged.
void Backend::NoteVfioGroupNotViable(const Device& d, const std::string& number) {
    const char* name = d.name.c_str();
    bool own = false;
    const std::string members = DescribeMembers(GroupMembers(number), &own);
    Note(
        "vfio group %s of %s is not viable: every device in it must be bound to vfio-pci or to no driver; its "
        "devices: %s; %s%s is left out",
        number.c_str(), name, members.c_str(),
        own ? "the card cannot have this group: move it to another slot, or give it to no driver and use I/O "
              "ports (see man vornak); "
            : "",
        name);
}

OwnedFd Backend::OpenVfioDeviceFile(const Device& d, const std::string& number, const OwnedFd& group) {
    const VfioOps& v = options_.vfio;
    const char* name = d.name.c_str();
    OwnedFd file(v.ioctl(group.Get(), VFIO_GROUP_GET_DEVICE_FD, const_cast<char*>(name)), v.close);
    if (!file.Open()) {
        const int e = errno;
        if (e == EBUSY)
            Note("%s is busy: another program has it open through vfio-pci; %s is left out", name, name);
        else
            Note("cannot open %s through vfio group %s: %s; %s is left out", name, number.c_str(), Errno(e).c_str(),
                 name);
    }
    return file;
}

// Where its configuration and BAR0 regions lie in the device file, when they
// are what the chip's registers need.
bool Backend::FindVfioRegions(Device& d, const OwnedFd& file) {
    const VfioOps& v = options_.vfio;
    const int fd = file.Get();
    auto region = [&](uint32_t index, vfio_region_info& info) {
        info = {};
        info.argsz = sizeof info;
        info.index = index;
        return v.ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, &info) == 0;
    };
    // The reason, a fixed text or a format with its values.
    auto refuse = [&](const char* format, auto... args) {
        std::string text;
        if constexpr (sizeof...(args) == 0) {
            text = format;
        } else {
            text.assign(std::snprintf(nullptr, 0, format, args...) + 1, '\0');
            std::snprintf(text.data(), text.size(), format, args...);
            text.pop_back();
        }
        Note("%s is left out: %s", d.name.c_str(), text.c_str());
        return false;
    };
    constexpr uint32_t kReadWrite = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
    vfio_region_info config{}, bar0{};
    if (!region(VFIO_PCI_CONFIG_REGION_INDEX, config))
        return refuse("vfio-pci gives no configuration region (%s)", Errno(errno).c_str());
    if ((config.flags & kReadWrite) != kReadWrite || config.size < 0x100)
        return refuse("its configuration region through vfio-pci cannot be read and written whole");
    if (!region(VFIO_PCI_BAR0_REGION_INDEX, bar0))
        return refuse("vfio-pci gives no BAR0 region (%s)", Errno(errno).c_str());
    uint8_t bar_register[4] = {};
    if (v.pread(fd, bar_register, 4, static_cast<off_t>(config.offset + 0x10)) != 4)
        return refuse("its BAR0 register cannot be read through vfio-pci");
    if (!(bar_register[0] & 0x01) || (bar0.flags & VFIO_REGION_INFO_FLAG_MMAP))
        return refuse("its BAR0 is a memory region, not the I/O range of a VQE5823/VQE5827's registers");
    if ((bar0.flags & kReadWrite) != kReadWrite)
        return refuse("its BAR0 region cannot be read and written through vfio-pci");
    if (bar0.size < kRegisterBlockPorts)
        return refuse("its BAR0 region has 0x%llX bytes, too few for a VQE5823/VQE5827, whose registers take 0x%X",
                      static_cast<unsigned long long>(bar0.size), kRegisterBlockPorts);
    d.config_offset = config.offset;
    d.config_size = config.size;
    d.bar0_offset = bar0.offset;
    d.bar0_size = bar0.size;
    return true;
}

uint32_t Backend::VfioConfigRead(Device& d, int fd, uint16_t reg, int width) {
    uint8_t bytes[2] = {0xFF, 0xFF};
    const ssize_t n =
        options_.vfio.pread(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
    if (n != width) FailVfioAccess(d, "reading configuration register", reg, width, n, errno);
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::VfioConfigWrite(Device& d, int fd, uint16_t reg, int width, uint32_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    const ssize_t n =
        options_.vfio.pwrite(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
    if (n != width) FailVfioAccess(d, "writing configuration register", reg, width, n, errno);
}

// The BAR0 region through vfio may be shorter than the range sysfs shows.
bool Backend::InVfioRegion(const Device& d, uint16_t port, int width) {
    return port - d.io.first + static_cast<uint64_t>(width) <= d.bar0_size;
}

void Backend::FailVfioAccess(const Device& d, const char* what, unsigned where, int width, ssize_t n, int e) {
    if (n >= 0)
        Fail("%s stopped answering: %s 0x%02X through vfio-pci moved %zd of %d bytes", d.name.c_str(), what, where, n,
             width);
    Fail("%s stopped answering: %s 0x%02X through vfio-pci failed: %s", d.name.c_str(), what, where, Errno(e).c_str());
}

uint32_t Backend::VfioPortIn(Device& d, uint16_t port, int width) {
    int fd = DeviceFd(d);
    if (fd < 0) return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    uint8_t bytes[4] = {};
    const ssize_t n = options_.vfio.pread(fd, bytes, static_cast<size_t>(width),
                                          static_cast<off_t>(d.bar0_offset + port - d.io.first));
    if (n != width) FailVfioAccess(d, "reading I/O port", port, width, n, errno);
    const uint32_t value =
        static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    // vfio-pci passes the reads of a card pulled out as all ones, without an
    // error; the vendor ID tells that from a register that reads so.
    if (value == AllOnes(width)) FailIfRemoved(d);
    return value;
}

// The counterpart of VfioPortIn, with the same offset. The value is laid out lowest byte first, so
// a narrow write sends just its low bytes: 0x1234 with width 2 goes out as 0x34, 0x12. Without a
// descriptor the write is dropped.
void Backend::VfioPortOut(Device& d, uint16_t port, int width, uint32_t value) {
    int fd = DeviceFd(d);
    if (fd < 0) return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const ssize_t n = options_.vfio.pwrite(fd, bytes, static_cast<size_t>(width),
                                           static_cast<off_t>(d.bar0_offset + port - d.io.first));
    if (n != width) FailVfioAccess(d, "writing I/O port", port, width, n, errno);
}

// clang-format off
const Way Backend::kVfioWay = {&Backend::TakeByVfio,      &Backend::OpenVfio,   &Backend::VfioConfigRead,
                               &Backend::VfioConfigWrite, InVfioRegion,         &Backend::VfioPortIn,
                               &Backend::VfioPortOut};
// clang-format on

namespace {

// The C library declares open and ioctl with variable arguments; these wrappers give them the
// fixed parameters that the calls above use.
int SystemOpen(const char* path, int flags) { return ::open(path, flags); }
int SystemIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

}  // namespace
}  // namespace linuxplat::detail

namespace linuxplat {

// Only open and ioctl are filled in here; the other operations keep what a new VfioOps holds.
VfioOps SystemVfioOps() {
    VfioOps ops;
    ops.open = detail::SystemOpen;
    ops.ioctl = detail::SystemIoctl;
    return ops;
}

}  // namespace linuxplat
