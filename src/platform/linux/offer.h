// Which PCI functions the Linux backend offers the program, decided from what
// sysfs says of each one before anything is written to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace linuxplat {

// The family's vendor and device IDs, as the chips leave the factory.
constexpr uint16_t kFamilyVendor = 0x1D4F;
constexpr uint16_t kFamilyDevices[] = {0x5823, 0x5827};

// The chip's registers the program uses lie within the first 0x80 ports of
// its I/O BAR (the chip decodes 256).
constexpr uint32_t kRegisterBlockPorts = 0x80;

enum class BarKind { kNone, kIo, kMemory };

// What sysfs says of one function: its class, vendor and device attributes,
// its driver link and the first line of its resource file.  An attribute
// that cannot be read is empty.
struct FunctionFacts {
    unsigned domain = 0, bus = 0, dev = 0, fun = 0;
    std::optional<uint32_t> class_code;
    std::optional<uint16_t> vendor, device;
    std::string driver;  // the bound kernel driver, empty when none
    BarKind bar0 = BarKind::kNone;
    uint32_t bar0_size = 0;  // bytes (ports, for an I/O BAR)
};

// The devices the user named beyond the family's own.
struct UserNamed {
    std::vector<plat::PciIds> ids;
    std::vector<uint16_t> positions;  // bus << 8 | dev << 3
};

enum class Verdict {
    kByPorts,       // offered; reached with ioperm and the sysfs config file
    kByVfio,        // offered; vfio-pci holds it
    kNotEthernet,   // class other than 02 00 00
    kOtherDomain,   // a PCI domain other than 0000
    kHeld,          // a kernel driver other than vfio-pci holds it
    kNoIoBar,       // BAR0 is no I/O range
    kTooFewPorts,   // BAR0 is an I/O range under kRegisterBlockPorts
    kNotFunction0,  // the program looks at function 0 only
    kOtherIds,      // neither the family's IDs, nor named by IDs or position
};

// The one rule: a function of class 02 00 00 in domain 0000 that no kernel
// driver holds (or that vfio-pci holds), whose BAR0 is an I/O range of at
// least kRegisterBlockPorts ports, function 0, and whose vendor and device
// IDs are the family's, or a pair the user named, or whose position the user
// named.  The first test a function fails is its verdict.
Verdict Offer(const FunctionFacts& f, const UserNamed& named);

constexpr const char* kVfioDriver = "vfio-pci";

}  // namespace linuxplat
