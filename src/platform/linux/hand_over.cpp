// Handing a card to vfio-pci and back (--bind=, --unbind=): the writes to
// sysfs a user would type, with the checks first that keep the PC's own
// devices with their drivers.  Root only; no hardware is touched, only the
// driver attributes of sysfs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_services.h"
#include "platform/linux/backend_internal.h"

extern char** environ;

namespace linuxplat::detail {
namespace {

constexpr const char* kTurnOnIommu =
    "turn on VT-d or AMD-Vi in the firmware (and intel_iommu=on on the kernel command line)";

}  // namespace

// modprobe MODULE, waited for: 0, or the errno or exit status of the failure.
int RunModprobe(const char* module) {
    char name[] = "modprobe";
    char* argv[] = {name, const_cast<char*>(module), nullptr};
    pid_t pid = 0;
    if (int e = ::posix_spawnp(&pid, "modprobe", nullptr, nullptr, argv, environ)) return e;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

void Backend::Say(const std::string& line) { plat::ConsoleWrite(" " + line + "\n"); }

// The function's folder, after the checks every hand-over needs.
std::string Backend::HandOverTarget(const char* option, const std::string& name) {
    if (!IsRoot())
        Fail("%s changes which driver holds a card, which only root may do: sudo vornak %s%s", option, option,
             name.c_str());
    const std::optional<Address> a = ParseAddress(name.c_str());
    if (!a)
        Fail("%s%s: a card is named by its position as 0000:BB:DD.F (domain, bus, device, function)", option,
             name.c_str());
    const std::string dir = options_.sysfs_root + "/bus/pci/devices/" + name;
    if (::access(dir.c_str(), F_OK) != 0) Fail("there is no PCI function %s (no %s)", name.c_str(), dir.c_str());
    return dir;
}

// Writes an attribute of the hand-over; a failure ends the run, saying where
// the card was left.
void Backend::HandOverWrite(const std::string& path, const std::string& text, const std::string& name) {
    if (int e = WriteAttribute(path, text))
        Fail("writing %s failed: %s; %s is left as that leaves it", path.c_str(), Errno(e).c_str(), name.c_str());
}

// Refuses a group that vfio-pci cannot use as it stands, or that holds a
// device of the PC's own (the card itself included).
void Backend::CheckGroupForBind(const std::string& name, const std::string& dir) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/iommu_group").c_str(), target, sizeof target - 1);
    if (n < 0)
        Fail("%s has no IOMMU group, and vfio-pci binds no card without one: %s; or use I/O ports (see man vornak)",
             name.c_str(), kTurnOnIommu);
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const std::string group = slash ? slash + 1 : target;
    const std::vector<GroupMember> members = GroupMembers(group);
    bool own = false;
    bool held = false;
    for (const GroupMember& m : members) {
        own = own || !m.own.empty();
        held = held || (m.name != name && !m.Harmless());
    }
    if (!own && !held) return;
    bool ignored = false;
    const std::string list = DescribeMembers(members, &ignored);
    if (own)
        Fail(
            "%s is not bound to vfio-pci: its IOMMU group %s holds the PC's own devices (%s); move the card to "
            "another slot, or use I/O ports (see man vornak)",
            name.c_str(), group.c_str(), list.c_str());
    Fail(
        "%s is not bound to vfio-pci: its IOMMU group %s would not be viable, as every device in it must be bound "
        "to vfio-pci or to no driver (%s)",
        name.c_str(), group.c_str(), list.c_str());
}

void Backend::Bind(const std::string& name) {
    const std::string dir = HandOverTarget("--bind=", name);
    const std::string driver = DriverOf(dir);
    if (driver == kVfioDriver) {
        Say(name + " is bound to vfio-pci already: nothing done");
        return;
    }
    CheckGroupForBind(name, dir);
    const std::string drivers = options_.sysfs_root + "/bus/pci/drivers/";
    if (!VfioLoaded()) {
        const int e = options_.load_module ? options_.load_module("vfio-pci") : RunModprobe("vfio-pci");
        if (e || !VfioLoaded())
            Fail("cannot load vfio-pci (modprobe vfio-pci: %s); %s is left as it was",
                 e ? Errno(e).c_str() : "no driver", name.c_str());
    }
    if (!driver.empty()) HandOverWrite(drivers + driver + "/unbind", name, name);
    HandOverWrite(dir + "/driver_override", kVfioDriver, name);
    HandOverWrite(options_.sysfs_root + "/bus/pci/drivers_probe", name, name);
    if (DriverOf(dir) != kVfioDriver)
        Fail(
            "vfio-pci refused to bind %s (the kernel's log says why); it has no driver now: sudo vornak --unbind=%s "
            "gives it back",
            name.c_str(), name.c_str());
    Say(name + " is bound to vfio-pci" + (driver.empty() ? " (it had no driver)" : " (taken from " + driver + ")"));
}

void Backend::Unbind(const std::string& name) {
    const std::string dir = HandOverTarget("--unbind=", name);
    const std::string driver = DriverOf(dir);
    const bool override_vfio = Trim(ReadText(dir + "/driver_override").value_or("")) == kVfioDriver;
    if (driver != kVfioDriver && !(driver.empty() && override_vfio))
        Fail("%s is not bound to vfio-pci (%s): nothing done", name.c_str(),
             driver.empty() ? "it has no driver" : ("its driver is " + driver).c_str());
    HandOverWrite(dir + "/driver_override", "\n", name);
    if (driver == kVfioDriver) HandOverWrite(options_.sysfs_root + "/bus/pci/drivers/vfio-pci/unbind", name, name);
    HandOverWrite(options_.sysfs_root + "/bus/pci/drivers_probe", name, name);
    const std::string now = DriverOf(dir);
    Say(name + " is given back to the kernel: " + (now.empty() ? "no driver took it" : "now held by " + now));
}

}  // namespace linuxplat::detail
