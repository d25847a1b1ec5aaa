// A fake sysfs tree in a temporary folder: PCI functions with their config,
// resource, enable, class, vendor and device files and, for a driver-held
// one, the driver link.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace fakesysfs {

namespace fs = std::filesystem;

constexpr unsigned long kIo = 0x40101;   // IORESOURCE_IO | sizealign bits
constexpr unsigned long kMem = 0x40200;  // IORESOURCE_MEM

inline std::string ResourceLine(unsigned long first, unsigned long last, unsigned long flags) {
    char line[80];
    std::snprintf(line, sizeof line, "0x%016lx 0x%016lx 0x%016lx\n", first, last, flags);
    return line;
}

// Resource file with the given lines, padded to the 13 lines of a real one.
inline std::string Resources(std::vector<std::string> lines) {
    while (lines.size() < 13) lines.push_back(ResourceLine(0, 0, 0));
    std::string text;
    for (const auto& l : lines) text += l;
    return text;
}

// A bridge's resource file: no BARs, an I/O window (line 7).
inline std::string BridgeResources(unsigned long first, unsigned long last) {
    std::vector<std::string> lines(7, ResourceLine(0, 0, 0));
    lines.push_back(ResourceLine(first, last, 0x101));
    return Resources(lines);
}

struct DeviceSetup {
    std::string name;  // DDDD:BB:DD.F
    uint32_t class_code = 0x020000;
    uint16_t command = 0x0001;  // I/O decoding on
    std::string resource = Resources({});
    std::string driver;        // bound kernel driver, if any
    uint32_t bar0 = 0;         // configuration register 0x10, when not 0
    uint16_t vendor = 0x1D4F;  // the family's IDs unless told
    uint16_t device = 0x5823;
};

inline std::string HexAttribute(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

class Tree {
public:
    // A kernel with an IOMMU (one group, of a device not in the tree) and
    // vfio-pci among its modules, not loaded; Modules() is its modules folder.
    Tree() {
        fs::create_directories(root / "bus/pci/devices");
        fs::create_directories(root / "bus/pci/drivers");
        fs::create_directories(root / "kernel/iommu_groups/0/devices");
        fs::create_directories(Modules());
        testsupport::WriteFile(Modules() / "modules.dep",
                               "kernel/drivers/vfio/pci/vfio-pci.ko.xz: "
                               "kernel/drivers/vfio/pci/vfio-pci-core.ko.xz\n");
    }

    fs::path Modules() const { return root / "lib-modules"; }
    // Without an IOMMU, or without vfio-pci anywhere.
    void NoIommu() const { fs::remove_all(root / "kernel/iommu_groups"); }
    void NoVfio() const { fs::remove(Modules() / "modules.dep"); }

    fs::path Dev(const std::string& name) const { return DevIn(root.path(), name); }
    static fs::path DevIn(const fs::path& sysfs, const std::string& name) { return sysfs / "bus/pci/devices" / name; }

    // Adds a device whose configuration bytes are a pattern (byte i = i ^ 0x5A)
    // under the header fields that matter here.
    void AddDevice(const DeviceSetup& setup) const {
        fs::path dir = Dev(setup.name);
        fs::create_directories(dir);
        std::array<uint8_t, 256> config{};
        for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i ^ 0x5A);
        config[0x00] = setup.vendor & 0xFF;
        config[0x01] = setup.vendor >> 8;
        config[0x02] = setup.device & 0xFF;
        config[0x03] = setup.device >> 8;
        config[0x04] = setup.command & 0xFF;
        config[0x05] = setup.command >> 8;
        config[0x09] = setup.class_code & 0xFF;
        config[0x0A] = (setup.class_code >> 8) & 0xFF;
        config[0x0B] = setup.class_code >> 16;
        if (setup.bar0)
            for (int i = 0; i < 4; ++i) config[0x10 + i] = static_cast<uint8_t>(setup.bar0 >> (8 * i));
        testsupport::WriteFile(dir / "config", std::string(config.begin(), config.end()));
        testsupport::WriteFile(dir / "resource", setup.resource);
        testsupport::WriteFile(dir / "enable", "0\n");
        testsupport::WriteFile(dir / "class", HexAttribute(setup.class_code, 6));
        testsupport::WriteFile(dir / "vendor", HexAttribute(setup.vendor, 4));
        testsupport::WriteFile(dir / "device", HexAttribute(setup.device, 4));
        if (!setup.driver.empty()) {
            fs::create_directories(root / "bus/pci/drivers" / setup.driver);
            fs::create_symlink("../../../bus/pci/drivers/" + setup.driver, dir / "driver");
        }
    }

    // The PC's own devices as sysfs shows them: a disk whose device lies
    // below the function, a network interface on it and its state.
    void AddDisk(const std::string& disk, const std::string& function) const {
        const fs::path below = Dev(function) / "ata1/host0/target0:0:0/0:0:0:0";
        fs::create_directories(below);
        fs::create_directories(root / "class/block" / disk);
        fs::create_symlink(below, root / "class/block" / disk / "device");
    }
    void AddInterface(const std::string& interface, const std::string& function, const std::string& state) const {
        fs::create_directories(root / "class/net" / interface);
        fs::create_symlink(Dev(function), root / "class/net" / interface / "device");
        testsupport::WriteFile(root / "class/net" / interface / "operstate", state + "\n");
    }

    uint8_t ConfigByte(const std::string& name, size_t offset) const {
        return static_cast<uint8_t>(testsupport::ReadFile(Dev(name) / "config").at(offset));
    }
    uint16_t ConfigWordOnDisk(const std::string& name, size_t offset) const {
        return static_cast<uint16_t>(ConfigByte(name, offset) | ConfigByte(name, offset + 1) << 8);
    }

    testsupport::TempDir root{"linux-sysfs-"};
};

// The note for a network card a kernel driver holds, with both ways to take
// it from the driver and to give it back (loading vfio-pci first where the
// tree has no such driver yet).
inline std::string HeldNote(const std::string& name, const std::string& driver, const std::string& sysfs) {
    const std::string modprobe = fs::exists(sysfs + "/bus/pci/drivers/vfio-pci") ? "" : "sudo modprobe vfio-pci; ";
    return "vornak: " + name + " (network controller) is held by the kernel driver " + driver +
           " and is left alone; to program it, take it from the driver, which takes the card off the network, in "
           "one of two ways: for I/O ports, echo " +
           name + " | sudo tee " + sysfs + "/bus/pci/drivers/" + driver + "/unbind (to give it back: echo " + name +
           " | sudo tee " + sysfs +
           "/bus/pci/drivers_probe); for "
           "vfio-pci, " +
           modprobe + "echo vfio-pci | sudo tee " + sysfs + "/bus/pci/devices/" + name + "/driver_override; echo " +
           name + " | sudo tee " + sysfs + "/bus/pci/drivers/" + driver + "/unbind; echo " + name + " | sudo tee " +
           sysfs +
           "/bus/pci/drivers_probe (to give it back: echo | "
           "sudo tee " +
           sysfs + "/bus/pci/devices/" + name + "/driver_override; echo " + name + " | sudo tee " + sysfs +
           "/bus/pci/drivers/vfio-pci/unbind; echo " + name + " | sudo tee " + sysfs + "/bus/pci/drivers_probe)\n";
}

}  // namespace fakesysfs
