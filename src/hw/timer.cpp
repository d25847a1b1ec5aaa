// The chip's free-running timer, the EEPROM reload and the station address.
#include "hw/gang.h"
#include "hw/hw.h"
#include "platform/machine.h"

// TimerCount counts (CONFIG2 code + 1) x 33 per microsecond from its last
// restart.  The wait count is a 16-bit quantity, as on the chip's original
// driver: callers keep the product below 65536 (at most 18 us here).
void KeStallExecutionProcessor(WORD MicroSec) {
    WORD PCI_Clock = static_cast<WORD>((inp(ChipPort(kRegCONFIG2)) & 0x07) + 1);
    WORD WaitClock = static_cast<WORD>(PCI_Clock * MicroSec * 33);
    const uint64_t restart_ns = plat::MonotonicNs();
    outpdw(ChipPort(kRegTimerCount), 1);
    // In a gang the other boards have the bus until the count is due.
    GangWaitUntil(restart_ns + MicroSec * 1000u);
    do {
        PCITimer1 = inpdw(ChipPort(kRegTimerCount));
    } while (PCITimer1 < static_cast<DWORD>(WaitClock));
}

void Auto_Load_EEPROM() {
    if (ProducFlag == 1) {
        outpdw(ChipPort(kReg7C), 0x0007FF00);
    }
    outp(ChipPort(kReg9346CR), 0x40);
    WaitMs(500);
}

void Update_MAC_NODEID(const NodeId& id) {
    outp(ChipPort(kReg9346CR), 0xC0);
    DWORD low = static_cast<DWORD>(id[0]) | static_cast<DWORD>(id[1]) << 8 | static_cast<DWORD>(id[2]) << 16 |
                static_cast<DWORD>(id[3]) << 24;
    DWORD high = static_cast<DWORD>(id[4]) | static_cast<DWORD>(id[5]) << 8;
    outpdw(ChipPort(kRegIDR0), low);
    outpdw(ChipPort(kRegIDR4), high);
    outp(ChipPort(kReg9346CR), 0x00);
}
