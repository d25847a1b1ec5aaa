// One PCI BIOS call through the platform, as the program makes them.  Header
// only: it needs a platform backend, which each test executable links.
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace testsupport {

// The call `ax` with BX = `bx` (bus, device, function), DI = `di` (register)
// and CX = `cx`; returns the registers as the call left them.
inline plat::PciBiosRegs Bios(uint16_t ax, uint16_t bx, uint16_t di, uint16_t cx = 0) {
    plat::PciBiosRegs r;
    r.ax = ax;
    r.bx = bx;
    r.di = di;
    r.cx = cx;
    plat::PciBiosCall(r);
    return r;
}

}  // namespace testsupport
