// An IOMMU group as vfio sees it: its members with their drivers, and which
// of them are the PC's own devices, never to be taken from their drivers (the
// controller of a disk, a network interface that is up, a display).  A group
// that is not viable is told in these terms; --bind refuses one.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

// The names in a folder, sorted, without . and ..
std::vector<std::string> Entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether `path` (every link followed) is the function's folder or below it.
bool Below(const std::string& path, const std::string& function) {
    return !path.empty() && (path == function || path.rfind(function + "/", 0) == 0);
}

}  // namespace

std::string DriverOf(const std::string& device_dir) {
    char target[4096];
    const ssize_t n = ::readlink((device_dir + "/driver").c_str(), target, sizeof target - 1);
    if (n < 0) return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// Why the function at `device_dir` is one of the PC's own devices, or empty.
std::string Backend::OwnDevice(const std::string& device_dir) {
    const std::string function = RealPath(device_dir);
    if (function.empty()) return {};
    const std::string block = options_.sysfs_root + "/class/block";
    for (const std::string& disk : Entries(block)) {
        if (Below(RealPath(block + "/" + disk + "/device"), function)) return "it holds the disk " + disk;
    }
    if (const std::string up = InterfaceUp(device_dir); !up.empty()) return "its network interface " + up + " is up";
    const std::string class_text = ReadText(device_dir + "/class").value_or("");
    if (class_text.rfind("0x03", 0) == 0 || Trim(ReadText(device_dir + "/boot_vga").value_or("")) == "1")
        return "it is a display";
    return {};
}

std::vector<GroupMember> Backend::GroupMembers(const std::string& group) {
    std::vector<GroupMember> members;
    const std::string devices = options_.sysfs_root + "/kernel/iommu_groups/" + group + "/devices";
    for (const std::string& name : Entries(devices)) {
        GroupMember m;
        m.name = name;
        const std::string dir = devices + "/" + name;
        m.driver = DriverOf(dir);
        m.own = OwnDevice(dir);
        members.push_back(std::move(m));
    }
    return members;
}

// Drivers vfio lets a group be viable with: they leave the device's memory
// accesses to whoever owns the group.
bool GroupMember::Harmless() const {
    return driver.empty() || driver == kVfioDriver || driver == "pcieport" || driver == "pci-stub";
}

// "0000:00:1e.0 (pcieport, which may stay), 0000:03:00.1 (ahci: the PC's own,
// it holds the disk sda: never unbind it), ..."; `own` tells whether any is.
std::string DescribeMembers(const std::vector<GroupMember>& members, bool* own) {
    std::string text;
    *own = false;
    for (const GroupMember& m : members) {
        if (!text.empty()) text += ", ";
        text += m.name + " (";
        if (!m.own.empty()) {
            *own = true;
            text += (m.driver.empty() ? std::string("no driver") : m.driver) + ": the PC's own, " + m.own +
                    ": never unbind it";
        } else if (m.driver.empty()) {
            text += "no driver";
        } else if (m.driver == kVfioDriver) {
            text += m.driver;
        } else if (m.Harmless()) {
            text += m.driver + ", which may stay";
        } else {
            text += m.driver + ", to be unbound";
        }
        text += ")";
    }
    return text;
}

}  // namespace linuxplat::detail
