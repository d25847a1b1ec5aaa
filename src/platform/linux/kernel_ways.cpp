// Which ways to a card this kernel has, told from what it shows without
// privilege: ioperm compiled in (turning a port's permission off answers
// ENOSYS when it is not, and needs no privilege), vfio-pci loaded or among the
// kernel's modules, and an IOMMU with groups; and the advice after a refusal,
// which offers only a way that is there, in commands that work typed as they
// stand (each write to sysfs through `sudo tee`).
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

// Whether the folder holds anything but . and ..
bool HasEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

constexpr const char* kTurnOnIommu =
    "turn on VT-d or AMD-Vi in the firmware (and intel_iommu=on on the kernel command line)";

}  // namespace

bool Backend::IopermCompiledIn(uint32_t port) {
    if (ioperm_known_) return ioperm_compiled_in_;
    ioperm_known_ = true;
    ioperm_compiled_in_ = !(options_.ports.ioperm(port, 1, 0) != 0 && errno == ENOSYS);
    return ioperm_compiled_in_;
}

bool Backend::VfioLoaded() {
    return ::access((options_.sysfs_root + "/bus/pci/drivers/" + kVfioDriver).c_str(), F_OK) == 0;
}

// vfio-pci among the modules of the running kernel, or built into it.
bool Backend::VfioLoadable() {
    if (options_.modules_dir.empty()) return false;
    for (const char* list : {"/modules.dep", "/modules.builtin"}) {
        const std::string text = ReadText(options_.modules_dir + list).value_or("");
        if (text.find("/vfio-pci.ko") != std::string::npos) return true;
    }
    return false;
}

// Empty when vfio-pci can serve the card; else why not, with what would help.
std::string Backend::VfioMissing(const std::string& name) {
    const std::string dir = options_.sysfs_root + "/bus/pci/devices/" + name;
    const bool override_vfio = Trim(ReadText(dir + "/driver_override").value_or("")) == kVfioDriver;
    if (override_vfio && ::access((dir + "/driver").c_str(), F_OK) != 0 &&
        ::access((dir + "/iommu_group").c_str(), F_OK) != 0)
        return std::string("vfio-pci refused to bind it, as it does a card without an IOMMU group: ") + kTurnOnIommu;
    if (!VfioLoaded() && !VfioLoadable()) return "this kernel has no vfio-pci driver, loaded or among its modules";
    if (!HasEntries(options_.sysfs_root + "/kernel/iommu_groups"))
        return std::string("this kernel runs without an IOMMU, which vfio-pci needs: ") + kTurnOnIommu;
    return {};
}

std::string Backend::BindCommands(const std::string& name, const std::string& driver) {
    const std::string& sysfs = options_.sysfs_root;
    std::string c = VfioLoaded() ? "" : "sudo modprobe vfio-pci; ";
    c += "echo vfio-pci | sudo tee " + sysfs + "/bus/pci/devices/" + name + "/driver_override; ";
    if (!driver.empty()) c += "echo " + name + " | sudo tee " + sysfs + "/bus/pci/drivers/" + driver + "/unbind; ";
    return c + "echo " + name + " | sudo tee " + sysfs + "/bus/pci/drivers_probe";
}

std::string Backend::ReleaseCommands(const std::string& name) {
    const std::string& sysfs = options_.sysfs_root;
    return "echo | sudo tee " + sysfs + "/bus/pci/devices/" + name + "/driver_override; echo " + name + " | sudo tee " +
           sysfs + "/bus/pci/drivers/vfio-pci/unbind; echo " + name + " | sudo tee " + sysfs + "/bus/pci/drivers_probe";
}

// "bind NAME to vfio-pci<how>: <commands>", or why there is no such way.
std::string Backend::OrVfio(const Device& d, const char* how) {
    const std::string missing = VfioMissing(d.name);
    if (!missing.empty()) return "there is no vfio-pci way either: " + missing;
    return "bind " + d.name + " to vfio-pci" + how + ": " + BindCommands(d.name, "");
}

}  // namespace linuxplat::detail
