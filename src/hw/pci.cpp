// PCI configuration space through the PCI BIOS (INT 1Ah, AH = B1h), and the
// controller's I/O ports.
//
// The BIOS's 32-bit functions are never used: a configuration dword is two
// word accesses, read high half first and written low half first, because the
// controller's configuration window acts on the high half of its address
// register.  The BIOS status is not examined; a device that is not there
// reads all ones.
#include "hw/hw.h"
#include "platform/machine.h"

namespace {

constexpr uint16_t kReadConfigByte = 0xB108;
constexpr uint16_t kReadConfigWord = 0xB109;
constexpr uint16_t kWriteConfigWord = 0xB10C;

plat::PciBiosRegs Regs(uint16_t function, BYTE bus, BYTE dev, BYTE fun, BYTE reg) {
    plat::PciBiosRegs r;
    r.ax = function;
    r.bx = static_cast<uint16_t>(bus << 8 | ((dev & 0x1F) << 3) | (fun & 0x07));
    r.di = reg;
    return r;
}

WORD ConfigReadWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg) {
    plat::PciBiosRegs r = Regs(kReadConfigWord, bus, dev, fun, reg);
    plat::PciBiosCall(r);
    return r.cx;
}

void ConfigWriteWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg, WORD value) {
    plat::PciBiosRegs r = Regs(kWriteConfigWord, bus, dev, fun, reg);
    r.cx = value;
    plat::PciBiosCall(r);
}

}  // namespace

BYTE ReadPCIByte(BYTE bus, BYTE dev, BYTE fun, BYTE reg) {
    plat::PciBiosRegs r = Regs(kReadConfigByte, bus, dev, fun, reg);
    plat::PciBiosCall(r);
    return static_cast<BYTE>(r.cx & 0xFF);
}

WORD ReadPCIWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg) { return ConfigReadWord(bus, dev, fun, reg); }

DWORD ReadPCIDword(BYTE bus, BYTE dev, BYTE fun, BYTE reg) {
    DWORD high = ConfigReadWord(bus, dev, fun, static_cast<BYTE>(reg + 2));
    DWORD low = ConfigReadWord(bus, dev, fun, reg);
    return high << 16 | low;
}

BYTE WritePCIWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg, WORD value) {
    ConfigWriteWord(bus, dev, fun, reg, value);
    return 1;
}

BYTE WritePCIDword(BYTE bus, BYTE dev, BYTE fun, BYTE reg, DWORD value) {
    ConfigWriteWord(bus, dev, fun, reg, static_cast<WORD>(value & 0xFFFF));
    ConfigWriteWord(bus, dev, fun, static_cast<BYTE>(reg + 2), static_cast<WORD>(value >> 16));
    return 1;
}

DWORD inpdw(WORD ioaddr) {
    DWORD high = plat::PortIn16(static_cast<uint16_t>(ioaddr + 2));
    DWORD low = plat::PortIn16(ioaddr);
    return high << 16 | low;
}

void outpdw(WORD port, DWORD value) { plat::PortOut32(port, value); }
BYTE inp(WORD port) { return plat::PortIn8(port); }
void outp(WORD port, BYTE value) { plat::PortOut8(port, value); }
WORD inpw(WORD port) { return plat::PortIn16(port); }
void outpw(WORD port, WORD value) { plat::PortOut16(port, value); }
