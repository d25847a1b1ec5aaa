#include "platform/linux/offer.h"

#include <algorithm>

namespace linuxplat {

Verdict Offer(const FunctionFacts& f, const UserNamed& named) {
    if (f.class_code != 0x020000u) return Verdict::kNotEthernet;
    if (f.domain != 0) return Verdict::kOtherDomain;
    const bool vfio = f.driver == kVfioDriver;
    if (!f.driver.empty() && !vfio) return Verdict::kHeld;
    if (f.bar0 != BarKind::kIo) return Verdict::kNoIoBar;
    if (f.bar0_size < kRegisterBlockPorts) return Verdict::kTooFewPorts;
    if (f.fun != 0) return Verdict::kNotFunction0;
    const uint16_t position = static_cast<uint16_t>(f.bus << 8 | f.dev << 3);
    bool known = false;
    if (f.vendor && f.device) {
        known = *f.vendor == kFamilyVendor &&
                std::find(std::begin(kFamilyDevices), std::end(kFamilyDevices), *f.device) != std::end(kFamilyDevices);
        known = known ||
                std::find(named.ids.begin(), named.ids.end(), plat::PciIds{*f.vendor, *f.device}) != named.ids.end();
    }
    known = known || std::find(named.positions.begin(), named.positions.end(), position) != named.positions.end();
    if (!known) return Verdict::kOtherIds;
    return vfio ? Verdict::kByVfio : Verdict::kByPorts;
}

}  // namespace linuxplat
