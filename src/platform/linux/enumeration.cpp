// What sysfs shows: the PCI functions under bus/pci/devices, the facts the
// offer policy (offer.h) judges each by, a note for each network controller
// passed over, and the devices offered.  Only attributes are read here.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

// Builds the run's list of usable devices. Enumerate collects the directory names that parse as
// PCI addresses, sorts them, has Facts gather what sysfs says of each, and acts on the verdict
// Offer returns. An offered function becomes a Device, owned by devices_ and found through
// by_position_ under the BX value of a BIOS call; the others go to NotePassedOver. The parsers
// turn malformed text into nullopt or a BAR of kind kNone, so one bad attribute does not end the
// run, while an unreadable device directory does.
constexpr unsigned long kResourceIo = 0x00000100;
constexpr unsigned long kResourceMem = 0x00000200;
constexpr unsigned long kResourceUnset = 0x20000000;
constexpr unsigned long kResourceDisabled = 0x10000000;

// The first line of a resource file: BAR0.
Bar0 ParseBar0(const std::string& text) {
    // Starts as kNone with an empty range, which is what each early return for unusable text hands
    // back.
    Bar0 bar;
    unsigned long long first = 0, last = 0, flags = 0;
    if (std::sscanf(text.c_str(), "%llx %llx %llx", &first, &last, &flags) != 3) return bar;
    if (flags & (kResourceUnset | kResourceDisabled) || first == 0 || last < first) return bar;
    if (flags & kResourceMem) {
        // Only the kind is passed on; the range stays zero, since a memory address may not fit its
        // 32-bit fields.
        bar.kind = BarKind::kMemory;
        return bar;
    }
    // x86 port numbers have 16 bits, so a range ending above 0xFFFF cannot be reached and stays
    // kNone. The check also makes the narrowing casts below lossless.
    if (!(flags & kResourceIo) || last > 0xFFFF) return bar;
    bar.kind = BarKind::kIo;
    bar.range = {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
    return bar;
}

// A number in a sysfs attribute ("0x020000\n"); nullopt when unreadable.
std::optional<uint32_t> HexAttribute(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failure here.
    errno = 0;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    // An end pointer that has not moved means no digits were found. Where unsigned long has 64
    // bits, a value above 32 bits converts without an error, hence the explicit limit.
    if (end == text->c_str() || errno != 0 || value > 0xFFFFFFFFul) return std::nullopt;
    while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

// "DDDD:BB:DD.F", exactly.
std::optional<Address> ParseAddress(const char* name) {
    Address a{};
    int used = -1;
    // sscanf's widths are upper limits, so "0:3:0.0" would match too; the full form has
    // 4+1+2+1+2+1+1 = 12 characters.
    if (std::strlen(name) != 12) return std::nullopt;
    if (std::sscanf(name, "%4x:%2x:%2x.%1x%n", &a.domain, &a.bus, &a.dev, &a.fun, &used) != 4 || used != 12)
        return std::nullopt;
    // Two hex digits can give a device up to 255 and one a function up to 15. These limits keep
    // bus << 8 | dev << 3 | fun within 16 bits, with no field spilling into the next.
    if (a.dev > 31 || a.fun > 7) return std::nullopt;
    return a;
}

// The name of a network interface that is up on this PCI function (its
// device link leads to the function or to a device below it, as a virtio
// network device's does), or empty.
std::string Backend::InterfaceUp(const std::string& device_dir) {
    const std::string function = RealPath(device_dir);
    if (function.empty()) return {};
    const std::string net = options_.sysfs_root + "/class/net";
    DIR* dir = ::opendir(net.c_str());
    if (!dir) return {};
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir has no fixed order; sorting makes the answer the same each time when several
    // interfaces are up.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string device = RealPath(net + "/" + name + "/device");
        // The added slash makes the prefix end at a whole path component, so function/virtio0
        // counts as below the function, but a sibling whose name merely begins with the same
        // characters does not.
        if (device.empty() || (device != function && device.rfind(function + "/", 0) != 0)) continue;
        if (Trim(ReadText(net + "/" + name + "/operstate").value_or("")) == "up") return name;
    }
    return {};
}

// What sysfs says of the function at `path`; only attributes are read.
FunctionFacts Backend::Facts(const Address& a, const std::string& path, Bar0& bar) {
    FunctionFacts f;
    f.domain = a.domain;
    f.bus = a.bus;
    f.dev = a.dev;
    f.fun = a.fun;
    f.class_code = HexAttribute(ReadText(path + "/class"));
    if (!f.class_code || *f.class_code != 0x020000) return f;  // nothing more is needed
    auto id = [](std::optional<uint32_t> v) -> std::optional<uint16_t> {
        if (!v || *v > 0xFFFF) return std::nullopt;
        return static_cast<uint16_t>(*v);
    };
    f.vendor = id(HexAttribute(ReadText(path + "/vendor")));
    f.device = id(HexAttribute(ReadText(path + "/device")));
    f.driver = DriverOf(path);
    bar = ParseBar0(ReadText(path + "/resource").value_or(""));
    f.bar0 = bar.kind;
    f.bar0_size = bar.kind == BarKind::kIo ? bar.Ports() : 0;
    return f;
}

// A card a kernel driver holds that is not the PC's own: the ways to take it
// from the driver that this kernel has, each with the way back.
void Backend::NoteHeld(const std::string& name, const std::string& driver, const Bar0& bar) {
    const std::string& sysfs = options_.sysfs_root;
    const char* n = name.c_str();
    // A kernel in lockdown refuses I/O ports even to root: that way is not offered.
    const std::string lockdown = Lockdown();
    const bool ports = lockdown.empty() && (bar.kind != BarKind::kIo || IopermCompiledIn(bar.range.first));
    const std::string missing = VfioMissing(name);
    const std::string by_ports = "for I/O ports, echo " + name + " | sudo tee " + sysfs + "/bus/pci/drivers/" + driver +
                                 "/unbind (to give it back: echo " + name + " | sudo tee " + sysfs +
                                 "/bus/pci/drivers_probe)";
    const std::string by_vfio =
        "for vfio-pci, " + BindCommands(name, driver) + " (to give it back: " + ReleaseCommands(name) + ")";
    const char* lead = "(network controller) is held by the kernel driver";
    if (ports && missing.empty())
        Note(
            "%s %s %s and is left alone; to program it, take it from the driver, which takes the card off the "
            "network, in one of two ways: %s; %s",
            n, lead, driver.c_str(), by_ports.c_str(), by_vfio.c_str());
    else if (ports || missing.empty())
        Note(
            "%s %s %s and is left alone; to program it, take it from the driver, which takes the card off the "
            "network: %s",
            n, lead, driver.c_str(), (ports ? by_ports : by_vfio).c_str());
    else if (lockdown.empty())
        Note(
            "%s %s %s and is left alone; this kernel has no way to program it: it gives programs no I/O port "
            "access, and %s",
            n, lead, driver.c_str(), missing.c_str());
    else
        Note(
            "%s %s %s and is left alone; this kernel has no way to program it: its lockdown (%s) refuses I/O "
            "port access, and %s",
            n, lead, driver.c_str(), lockdown.c_str(), missing.c_str());
}

void Backend::NotePassedOver(Verdict v, const FunctionFacts& f, const std::string& name, const std::string& path,
                             const Bar0& bar) {
    const bool vfio = f.driver == kVfioDriver;
    switch (v) {
        case Verdict::kOtherDomain:
            Note("%s (network controller) is in PCI domain %04x, which vornak cannot reach", name.c_str(), f.domain);
            break;
        case Verdict::kHeld: {
            const char* driver = f.driver.c_str();
            std::string up = InterfaceUp(path);
            if (!up.empty())
                Note(
                    "%s (network controller) is held by the kernel driver %s and is left alone; %s is up: "
                    "this is likely this PC's own network card",
                    name.c_str(), driver, up.c_str());
            else
                NoteHeld(name, f.driver, bar);
            break;
        }
        case Verdict::kNoIoBar:
            if (vfio)
                Note(
                    "%s (network controller) is bound to vfio-pci but left out: its BAR0 is %s, not the I/O range "
                    "of a VQE5823/VQE5827's registers",
                    name.c_str(), f.bar0 == BarKind::kMemory ? "a memory range" : "not assigned");
            break;
        case Verdict::kTooFewPorts:
            Note(
                "%s (network controller) is left alone: its I/O range 0x%04X-0x%04X (BAR0) has %u ports, "
                "too few for a VQE5823/VQE5827, whose registers take %u",
                name.c_str(), bar.range.first, bar.range.last, bar.Ports(), kRegisterBlockPorts);
            break;
        case Verdict::kOtherIds:
            if (f.vendor && f.device)
                Note(
                    "%s (network controller, IDs %04X:%04X) is passed over: those are not a VQE5823/VQE5827's "
                    "(%04X:%04X, %04X:%04X); if it is one whose EEPROM carries other IDs, name it with "
                    "--device=%s, or its IDs with --ids=%04X:%04X",
                    name.c_str(), *f.vendor, *f.device, kFamilyVendor, kFamilyDevices[0], kFamilyVendor,
                    kFamilyDevices[1], name.c_str(), *f.vendor, *f.device);
            else
                Note(
                    "%s (network controller) is passed over: its vendor and device IDs cannot be read; if it is "
                    "a VQE5823/VQE5827, name it with --device=%s",
                    name.c_str(), name.c_str());
            break;
        default: break;
    }
}

// Why a function the user named with --device is not served, where the
// notes of NotePassedOver say nothing; empty when they do, or when it is.
static std::string NamedNotServed(Verdict v, const FunctionFacts& f) {
    char text[160];
    switch (v) {
        case Verdict::kNotEthernet:
            if (!f.class_code) return "its class cannot be read";
            std::snprintf(text, sizeof text,
                          "it is not an Ethernet controller (class %06X; a VQE5823/VQE5827's is 020000)",
                          *f.class_code);
            return text;
        case Verdict::kNoIoBar:
            if (f.driver == kVfioDriver) return {};
            return std::string("its BAR0 is ") + (f.bar0 == BarKind::kMemory ? "a memory range" : "not assigned") +
                   ", not the I/O range of a VQE5823/VQE5827's registers";
        default: return {};
    }
}

// A position named with --device where sysfs shows no function, or one whose
// function is not served for a reason no other note gives: one line each.
void Backend::NoteNamedNotServed(const std::vector<std::string>& names) {
    for (uint16_t position : named_.positions) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.0", position >> 8, (position >> 3) & 0x1F);
        if (std::find(names.begin(), names.end(), name) == names.end())
            Note("%s, named with --device, is not served: there is no PCI function at that position", name);
    }
}

// Whether --access lets the offered card be reached the way it would be;
// a note when not.
bool Backend::WayAllowed(Verdict v, const std::string& name) {
    const char* n = name.c_str();
    if (v == Verdict::kByVfio && options_.access == Access::kPorts) {
        Note(
            "%s is bound to vfio-pci, and --access=ports reaches only a card that no driver holds: give it back "
            "first with sudo vornak --unbind=%s, or leave --access out",
            n, n);
        return false;
    }
    if (v == Verdict::kByPorts && options_.access == Access::kVfio) {
        Note(
            "%s has no driver, and --access=vfio reaches only a card bound to vfio-pci: bind it first with sudo "
            "vornak --bind=%s, or leave --access out",
            n, n);
        return false;
    }
    return true;
}

void Backend::Enumerate() {
    std::string base = options_.sysfs_root + "/bus/pci/devices";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) Fail("cannot read %s: %s; sysfs must be mounted on /sys", base.c_str(), Errno(errno).c_str());
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (ParseAddress(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    by_position_.assign(0x10000, nullptr);
    outside_noted_.assign(0x10000, false);
    for (const std::string& name : names) {
        Address a = *ParseAddress(name.c_str());
        std::string path = base + "/" + name;
        Bar0 bar;
        const FunctionFacts facts = Facts(a, path, bar);
        const Verdict verdict = Offer(facts, named_);
        if (verdict != Verdict::kByPorts && verdict != Verdict::kByVfio) {
            NotePassedOver(verdict, facts, name, path, bar);
            const uint16_t position = static_cast<uint16_t>(a.bus << 8 | a.dev << 3);
            const std::string why = NamedNotServed(verdict, facts);
            if (a.fun == 0 && !why.empty() &&
                std::find(named_.positions.begin(), named_.positions.end(), position) != named_.positions.end())
                Note("%s, named with --device, is not served: %s", name.c_str(), why.c_str());
            continue;
        }
        if (!WayAllowed(verdict, name)) continue;
        auto device = std::make_unique<Device>();
        device->name = name;
        device->dir = path;
        device->config = path + "/config";
        device->io = bar.range;
        device->vfio = verdict == Verdict::kByVfio;
        device->way = device->vfio ? &kVfioWay : &kPortsWay;
        by_position_[a.bus << 8 | a.dev << 3 | a.fun] = device.get();
        devices_.push_back(std::move(device));
    }
    NoteNamedNotServed(names);
    // The signal handler's entries, made now: nothing is allocated later.
    MakeSignalRestores(devices_.size());
}

}  // namespace linuxplat::detail
