// The machine VORNAK runs on, as the program sees it: the PCI BIOS service
// call with its register set, x86 port I/O and a millisecond delay, kept close
// to what a DOS program on a PC with a PCI BIOS had.  Every backend
// (src/platform/sim, src/platform/linux) implements these functions its own
// way; the executable picks one at link time.  The console, files, locks and
// signals are host_services.h's.
#pragma once

#include <cstdint>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------
// PCI BIOS services, software interrupt 1Ah, function group B1h.
//
// AH = 0xB1, AL = function: 0x08 read configuration byte, 0x09 read
// configuration word, 0x0B write configuration byte, 0x0C write configuration
// word.  BH = bus, BL = device << 3 | function, DI = register offset, CX (CL
// for bytes) = the value written or, on return, the value read.  On return AH
// holds the status (0 = successful) and carry is set on failure.
struct PciBiosRegs {
    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t cx = 0;
    uint16_t di = 0;
    bool carry = false;
};
void PciBiosCall(PciBiosRegs& regs);

// ---------------------------------------------------------------------------
// Which devices the hardware may offer.
//
// A real PC offers the program only the functions that can be the family's
// chip, by their vendor and device IDs among other things; the user names
// more on the command line: vendor and device ID pairs (--ids) and positions
// (--device), as BX for the PCI BIOS, function 0.  The backend also learns
// whether the run reaches the EEPROM through the configuration window (/hr,
// /hw), which not every access method passes through, and whether it serves
// several boards at once.  Given once, after the
// command line is read and before the first hardware access.  The simulated
// PC shows every device it holds and takes no notice.
struct PciIds {
    uint16_t vendor = 0;
    uint16_t device = 0;
    bool operator==(const PciIds&) const = default;
};
struct DeviceChoice {
    std::vector<PciIds> ids;
    std::vector<uint16_t> positions;
    bool config_window = false;
    // Several boards are served at once (--gang).
    bool all_at_once = false;
};
void ChooseDevices(const DeviceChoice& choice);

// ---------------------------------------------------------------------------
// x86 port I/O.
uint8_t PortIn8(uint16_t port);
uint16_t PortIn16(uint16_t port);
uint32_t PortIn32(uint16_t port);
void PortOut8(uint16_t port, uint8_t value);
void PortOut16(uint16_t port, uint16_t value);
void PortOut32(uint16_t port, uint32_t value);

// A delay of whole milliseconds.
void DelayMs(uint16_t ms);

// The machine's monotonic clock, in nanoseconds from an instant of the
// backend's choosing: what waits that overlap (several boards waiting at
// once) are measured against.  Reading it is no access: nothing crosses the
// bus, and the simulated PC neither advances its time for it nor traces it.
uint64_t MonotonicNs();

}  // namespace plat
