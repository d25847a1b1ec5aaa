// Hardware access: PCI configuration space, the controller's ports, the chip
// timer, the EEPROM reload and the station address.
#pragma once

#include <cstdint>

#include "hw/node_id.h"

using BYTE = uint8_t;
using UCHAR = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
// A 32-bit "pointer" to an 8-bit register: its low 16 bits are a port number.
using PUCHAR = uint32_t;
using PUSHORT = uint16_t*;

// The adapter being examined or served.  One record per run, reached through
// Adapter.
struct AdapterDefine {
    BYTE bus;
    BYTE dev;
    BYTE fun;
    WORD ioaddr;  // Base Address Register 0, low 16 bits, bit 0 cleared
    BYTE irq;     // Interrupt Line
    BYTE MacAddress[6];
    int8_t IntVector;
    BYTE init;
    BYTE showCounter;
    BYTE iniAdapter;
};

extern AdapterDefine* Adapter;
extern int16_t ProducFlag;  // 1 once a device of hardware-version code 0x18000000 was met
extern BYTE Conf1;          // CONFIG1 as it was before window access
extern DWORD PCITimer1;
extern DWORD PCITimer2;
extern DWORD vTCR1;

// Sets every variable above to its value at program start (Adapter to null).
void InitHwState();

// Controller register offsets from ioaddr.
constexpr WORD kRegIDR0 = 0x00;
constexpr WORD kRegIDR4 = 0x04;
constexpr WORD kRegTCR = 0x40;
constexpr WORD kRegRCR = 0x44;
constexpr WORD kRegTimerCount = 0x48;
constexpr WORD kReg9346CR = 0x50;
constexpr WORD kRegCONFIG1 = 0x52;
constexpr WORD kRegCONFIG2 = 0x53;
constexpr WORD kRegPHYARLow = 0x60;
constexpr WORD kRegPHYARHigh = 0x62;
constexpr WORD kReg7C = 0x7C;

// The port of a chip register of the adapter the record describes.
inline WORD ChipPort(WORD offset) { return static_cast<WORD>(Adapter->ioaddr + offset); }
// 9346CR of that adapter as the serial EEPROM driver takes it: the port in
// the low 16 bits, the upper 16 bits 0.
inline PUCHAR SerialEepromRegister() { return ChipPort(kReg9346CR); }

// PCI configuration (through the PCI BIOS; 32-bit accesses are two 16-bit
// ones: reads high half first, writes low half first).
BYTE ReadPCIByte(BYTE bus, BYTE dev, BYTE fun, BYTE reg);
WORD ReadPCIWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg);
DWORD ReadPCIDword(BYTE bus, BYTE dev, BYTE fun, BYTE reg);
BYTE WritePCIWord(BYTE bus, BYTE dev, BYTE fun, BYTE reg, WORD value);
BYTE WritePCIDword(BYTE bus, BYTE dev, BYTE fun, BYTE reg, DWORD value);

// Ports.  inpdw reads ioaddr + 2 (high half) before ioaddr (low half);
// outpdw is one 32-bit write.
DWORD inpdw(WORD ioaddr);
void outpdw(WORD port, DWORD value);
BYTE inp(WORD port);
void outp(WORD port, BYTE value);
WORD inpw(WORD port);
void outpw(WORD port, WORD value);

// Busy wait of MicroSec microseconds on the chip's TimerCount.
void KeStallExecutionProcessor(WORD MicroSec);
// Has the chip reload its configuration from the EEPROM, then waits 500 ms.
void Auto_Load_EEPROM();
// Loads the station address: `id` into IDR0 to IDR5.
void Update_MAC_NODEID(const NodeId& id);
