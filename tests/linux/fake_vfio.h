// A fake vfio layer for the Linux backend's vfio access method: the calls of
// linuxplat::VfioOps (open, ioctl, pread, pwrite, close) answered the way the
// kernel's vfio and vfio-pci answer them, with the real <linux/vfio.h>
// structures and request numbers, for one device behind one group, and
// further devices each behind a group of its own (a fixture of several cards)
// in the same container.  Paths
// lie under a fake /dev root; descriptors are numbers no real file has.  The
// device's configuration space and BAR0 are a Device the test provides.
//
// The sysfs side (the driver link to vfio-pci and the iommu_group link) is
// made on a fakesysfs::Tree by AddVfioDevice.
#pragma once

#include <linux/vfio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "linux/fake_sysfs.h"
#include "platform/linux/backend.h"
#include "support/files.h"

namespace fakevfio {

// What is behind the device file.
struct Device {
    virtual ~Device() = default;
    virtual uint32_t BarIn(uint32_t offset, int width) = 0;
    virtual void BarOut(uint32_t offset, int width, uint32_t value) = 0;
    virtual uint8_t ConfigByte(uint32_t reg) = 0;
    virtual void ConfigWrite(uint32_t reg, int width, uint32_t value) = 0;
    // The kernel enables the device when its file is opened and puts its
    // state back when the file is closed.
    virtual void Opened() {}
    virtual void Closed() {}
};

constexpr int kContainerFd = 9001;
constexpr int kGroupFd = 9002;
constexpr int kDeviceFd = 9003;

// The kernel's place of region `index` in a vfio-pci device file.
constexpr uint64_t RegionOffset(uint32_t index) { return static_cast<uint64_t>(index) << 40; }

struct Layer {
    std::string dev_root;  // a temporary folder of the test: never the real /dev
    std::string group = "7";
    std::string device_name = "0000:03:00.0";
    Device* device = nullptr;

    // What the kernel would say.
    bool vfio_loaded = true;  // else there is no <dev>/vfio/vfio
    bool viable = true;
    bool type1 = true;
    int group_open_errno = 0;  // EBUSY: another process has the group; EACCES
    int get_device_errno = 0;  // EBUSY: the device is open elsewhere
    // Where vfio-pci places them: each region at its index << 40.
    vfio_region_info config{sizeof(vfio_region_info),
                            VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE,
                            VFIO_PCI_CONFIG_REGION_INDEX,
                            0,
                            0x100,
                            RegionOffset(VFIO_PCI_CONFIG_REGION_INDEX)};
    vfio_region_info bar0{sizeof(vfio_region_info),
                          VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE,
                          VFIO_PCI_BAR0_REGION_INDEX,
                          0,
                          0x100,
                          RegionOffset(VFIO_PCI_BAR0_REGION_INDEX)};
    // After this many BAR0 accesses, each one fails: -1 with fail_errno, or,
    // when fail_errno is 0, moves one byte fewer than asked.
    long bar_accesses_before_failure = -1;
    int fail_errno = ENODEV;
    // Instead, from then on the card is gone from the bus: every read of
    // BAR0 or configuration space answers all ones, writes are dropped, but
    // for the vendor and device IDs, which vfio-pci emulates; the card's
    // sysfs config file (removed_config, when set) reads all ones in its
    // vendor ID from the first access that fails.
    bool fail_as_removed = false;
    std::string removed_config;

    // Further devices, each in its group, with the regions of the first.
    struct Second {
        std::string name, group;
        Device* device = nullptr;
        bool group_open = false, device_open = false;
    };
    std::vector<Second> seconds;

    // What happened.
    bool container_open = false, group_open = false, device_open = false;
    bool container_set = false, iommu_set = false;
    long bar_calls = 0;     // pread and pwrite calls on BAR0
    long config_calls = 0;  // on the configuration region
    long opens = 0, closes = 0;
};

inline Layer* g_layer = nullptr;

// The descriptors of further device i.
constexpr int SecondGroupFd(size_t i) { return kGroupFd + 100 * static_cast<int>(i + 1); }
constexpr int SecondDeviceFd(size_t i) { return kDeviceFd + 100 * static_cast<int>(i + 1); }

inline bool AnyGroupOpen(const Layer& l) {
    bool any = l.group_open;
    for (const auto& s : l.seconds) any = any || s.group_open;
    return any;
}

inline int Open(const char* path, int) {
    Layer& l = *g_layer;
    ++l.opens;
    const std::string p = path;
    if (p == l.dev_root + "/vfio/vfio" && l.vfio_loaded) {
        l.container_open = true;
        return kContainerFd;
    }
    if (p == l.dev_root + "/vfio/" + l.group) {
        if (l.group_open_errno || l.group_open) {
            errno = l.group_open_errno ? l.group_open_errno : EBUSY;
            return -1;
        }
        l.group_open = true;
        return kGroupFd;
    }
    for (size_t i = 0; i < l.seconds.size(); ++i) {
        if (p != l.dev_root + "/vfio/" + l.seconds[i].group) continue;
        if (l.seconds[i].group_open) {
            errno = EBUSY;
            return -1;
        }
        l.seconds[i].group_open = true;
        return SecondGroupFd(i);
    }
    errno = ENOENT;
    return -1;
}

inline int Fail(int e) {
    errno = e;
    return -1;
}

inline int Ioctl(int fd, unsigned long request, void* arg) {
    Layer& l = *g_layer;
    const auto value = reinterpret_cast<uintptr_t>(arg);
    if (fd == kContainerFd && l.container_open) {
        switch (request) {
            case VFIO_GET_API_VERSION: return VFIO_API_VERSION;
            case VFIO_CHECK_EXTENSION: return value == VFIO_TYPE1_IOMMU && l.type1 ? 1 : 0;
            case VFIO_SET_IOMMU:
                if (!l.container_set) return Fail(EINVAL);  // no group in the container yet
                if (l.iommu_set) return Fail(EBUSY);        // once for the container
                if (value != VFIO_TYPE1_IOMMU || !l.type1) return Fail(ENODEV);
                l.iommu_set = true;
                return 0;
            default: return Fail(ENOTTY);
        }
    }
    if (fd == kGroupFd && l.group_open) {
        switch (request) {
            case VFIO_GROUP_GET_STATUS: {
                auto* status = static_cast<vfio_group_status*>(arg);
                if (status->argsz < sizeof *status) return Fail(EINVAL);
                status->flags =
                    (l.viable ? VFIO_GROUP_FLAGS_VIABLE : 0) | (l.container_set ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
                return 0;
            }
            case VFIO_GROUP_SET_CONTAINER:
                if (!l.viable) return Fail(EPERM);
                if (*static_cast<int*>(arg) != kContainerFd) return Fail(EBADF);
                l.container_set = true;
                return 0;
            case VFIO_GROUP_GET_DEVICE_FD:
                if (!l.container_set || !l.iommu_set) return Fail(EINVAL);
                if (static_cast<const char*>(arg) != l.device_name) return Fail(ENODEV);
                if (l.get_device_errno || l.device_open) return Fail(l.get_device_errno ? l.get_device_errno : EBUSY);
                l.device_open = true;
                if (l.device) l.device->Opened();
                return kDeviceFd;
            default: return Fail(ENOTTY);
        }
    }
    for (size_t i = 0; i < l.seconds.size(); ++i) {
        Layer::Second& second = l.seconds[i];
        if (fd != SecondGroupFd(i) || !second.group_open) continue;
        switch (request) {
            case VFIO_GROUP_GET_STATUS: {
                auto* status = static_cast<vfio_group_status*>(arg);
                status->flags = VFIO_GROUP_FLAGS_VIABLE | (l.container_set ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
                return 0;
            }
            case VFIO_GROUP_SET_CONTAINER:
                if (*static_cast<int*>(arg) != kContainerFd || !l.container_open) return Fail(EBADF);
                l.container_set = true;
                return 0;
            case VFIO_GROUP_GET_DEVICE_FD:
                if (!l.container_set || !l.iommu_set) return Fail(EINVAL);
                if (static_cast<const char*>(arg) != second.name) return Fail(ENODEV);
                if (second.device_open) return Fail(EBUSY);
                second.device_open = true;
                if (second.device) second.device->Opened();
                return SecondDeviceFd(i);
            default: return Fail(ENOTTY);
        }
    }
    bool second_device = false;
    for (size_t i = 0; i < l.seconds.size(); ++i) second_device |= fd == SecondDeviceFd(i) && l.seconds[i].device_open;
    if ((fd == kDeviceFd && l.device_open) || second_device) {
        if (request != VFIO_DEVICE_GET_REGION_INFO) return Fail(ENOTTY);
        auto* info = static_cast<vfio_region_info*>(arg);
        if (info->argsz < sizeof *info) return Fail(EINVAL);
        const uint32_t index = info->index;
        if (index == VFIO_PCI_CONFIG_REGION_INDEX)
            *info = l.config;
        else if (index == VFIO_PCI_BAR0_REGION_INDEX)
            *info = l.bar0;
        else
            return Fail(EINVAL);
        info->argsz = sizeof *info;
        info->index = index;
        return 0;
    }
    return Fail(EBADF);
}

inline bool Within(const vfio_region_info& r, off_t offset, size_t count) {
    return static_cast<uint64_t>(offset) >= r.offset && static_cast<uint64_t>(offset) + count <= r.offset + r.size;
}

// The device behind an open device file, or null.
inline Device* DeviceOf(int fd) {
    Layer& l = *g_layer;
    if (fd == kDeviceFd && l.device_open) return l.device;
    for (size_t i = 0; i < l.seconds.size(); ++i)
        if (fd == SecondDeviceFd(i) && l.seconds[i].device_open) return l.seconds[i].device;
    return nullptr;
}

inline ssize_t Access(int fd, uint8_t* read_into, const uint8_t* write_from, size_t count, off_t offset) {
    Layer& l = *g_layer;
    Device* device = DeviceOf(fd);
    if (!device) return Fail(EBADF);
    const bool removed =
        l.fail_as_removed && l.bar_accesses_before_failure >= 0 && l.bar_calls >= l.bar_accesses_before_failure;
    if (removed && (Within(l.bar0, offset, count) || Within(l.config, offset, count))) {
        const bool config = Within(l.config, offset, count);
        ++(config ? l.config_calls : l.bar_calls);
        if (!l.removed_config.empty()) testsupport::PatchFile(l.removed_config, 0, std::string(2, '\xFF'));
        if (read_into) {
            std::memset(read_into, 0xFF, count);
            const uint64_t at = static_cast<uint64_t>(offset) - l.config.offset;
            for (size_t i = 0; config && i < count && at + i < 4; ++i)
                read_into[i] = device->ConfigByte(static_cast<uint32_t>(at + i));
        }
        return static_cast<ssize_t>(count);
    }
    if (Within(l.bar0, offset, count)) {
        if (count != 1 && count != 2 && count != 4) return Fail(EINVAL);
        if (l.bar_accesses_before_failure >= 0 && l.bar_calls >= l.bar_accesses_before_failure) {
            ++l.bar_calls;
            if (l.fail_errno) return Fail(l.fail_errno);
            return static_cast<ssize_t>(count) - 1;
        }
        ++l.bar_calls;
        const auto at = static_cast<uint32_t>(static_cast<uint64_t>(offset) - l.bar0.offset);
        const int width = static_cast<int>(count);
        if (read_into) {
            const uint32_t v = device->BarIn(at, width);
            for (size_t i = 0; i < count; ++i) read_into[i] = static_cast<uint8_t>(v >> (8 * i));
        } else {
            uint32_t v = 0;
            for (size_t i = 0; i < count; ++i) v |= static_cast<uint32_t>(write_from[i]) << (8 * i);
            device->BarOut(at, width, v);
        }
        return static_cast<ssize_t>(count);
    }
    if (Within(l.config, offset, count)) {
        ++l.config_calls;
        const auto at = static_cast<uint32_t>(static_cast<uint64_t>(offset) - l.config.offset);
        if (read_into) {
            for (size_t i = 0; i < count; ++i) read_into[i] = device->ConfigByte(at + static_cast<uint32_t>(i));
        } else {
            uint32_t v = 0;
            for (size_t i = 0; i < count && i < 4; ++i) v |= static_cast<uint32_t>(write_from[i]) << (8 * i);
            device->ConfigWrite(at, static_cast<int>(count), v);
        }
        return static_cast<ssize_t>(count);
    }
    return Fail(EINVAL);
}

inline ssize_t Pread(int fd, void* buf, size_t count, off_t offset) {
    return Access(fd, static_cast<uint8_t*>(buf), nullptr, count, offset);
}
inline ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return Access(fd, nullptr, static_cast<const uint8_t*>(buf), count, offset);
}

inline int Close(int fd) {
    Layer& l = *g_layer;
    ++l.closes;
    if (fd == kDeviceFd && l.device_open) {
        l.device_open = false;
        if (l.device) l.device->Closed();
        return 0;
    }
    if (fd == kGroupFd && l.group_open) {
        l.group_open = false;
        l.container_set = AnyGroupOpen(l);
        return 0;
    }
    for (size_t i = 0; i < l.seconds.size(); ++i) {
        Layer::Second& second = l.seconds[i];
        if (fd == SecondDeviceFd(i) && second.device_open) {
            second.device_open = false;
            if (second.device) second.device->Closed();
            return 0;
        }
        if (fd == SecondGroupFd(i) && second.group_open) {
            second.group_open = false;
            l.container_set = AnyGroupOpen(l);
            return 0;
        }
    }
    if (fd == kContainerFd && l.container_open) {
        l.container_open = false;
        l.iommu_set = false;
        return 0;
    }
    return Fail(EBADF);
}

inline linuxplat::VfioOps Ops() { return {Open, Ioctl, Pread, Pwrite, Close}; }

// Nothing left open.
inline bool AllClosed(const Layer& l) {
    bool any = l.container_open || l.group_open || l.device_open;
    for (const auto& s : l.seconds) any = any || s.group_open || s.device_open;
    return !any;
}

// The sysfs side of a device bound to vfio-pci in IOMMU group `group`; a
// no-IOMMU group carries the name vfio gives it.
inline void AddVfioDevice(const fakesysfs::Tree& tree, fakesysfs::DeviceSetup setup, const std::string& group,
                          bool noiommu = false) {
    namespace fs = std::filesystem;
    setup.driver = "vfio-pci";
    tree.AddDevice(setup);
    const fs::path dir = tree.root / "kernel/iommu_groups" / group;
    fs::create_directories(dir / "devices");
    if (noiommu) testsupport::WriteFile(dir / "name", "vfio-noiommu\n");
    fs::create_symlink("../../../../kernel/iommu_groups/" + group, tree.Dev(setup.name) / "iommu_group");
    fs::create_symlink("../../../../bus/pci/devices/" + setup.name, dir / "devices" / setup.name);
}

// Another device of IOMMU group `group`, with its driver if any.
inline void AddToGroup(const fakesysfs::Tree& tree, const fakesysfs::DeviceSetup& setup, const std::string& group) {
    namespace fs = std::filesystem;
    tree.AddDevice(setup);
    const fs::path dir = tree.root / "kernel/iommu_groups" / group;
    fs::create_directories(dir / "devices");
    fs::create_symlink("../../../../kernel/iommu_groups/" + group, tree.Dev(setup.name) / "iommu_group");
    fs::create_symlink("../../../../bus/pci/devices/" + setup.name, dir / "devices" / setup.name);
}

}  // namespace fakevfio
