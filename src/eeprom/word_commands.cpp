// The 93C46/93C56 instructions in the parts' 16-bit organisation: READ, the
// write of one word (EWEN, ERASE, WRITE, EWDS) and the checksum over the first
// words.
//
// Each operation is one complete transaction: it begins with the instruction
// start and ends with EEpromCleanup.
#include "eeprom/cr9346.h"
#include "eeprom/eeprom.h"

namespace {

using cr9346::kCS;
using cr9346::kDI;
using cr9346::kDO;
using cr9346::kProgramMode;
using cr9346::kSK;

constexpr USHORT kOpRead = 6;     // 1 1 0
constexpr USHORT kOpErase = 7;    // 1 1 1
constexpr USHORT kOpWrite = 5;    // 1 0 1
constexpr USHORT kOpEwen = 0x13;  // 1 0 0 1 1
constexpr USHORT kOpEwds = 0x10;  // 1 0 0 0 0
constexpr USHORT kOpBits = 3;
constexpr USHORT kOpExtBits = 5;  // EWEN and EWDS carry two address bits
constexpr USHORT kWordBits = 16;

// The 93C56 has 128 words but takes 8 address bits.
USHORT AddressBits(USHORT AddressSize) { return AddressSize == 7 ? 8 : AddressSize; }
USHORT DontCareBits(USHORT AddressSize) { return AddressSize == 7 ? 6 : 4; }

WORD Port(PUCHAR CSRBaseIoAddress) { return static_cast<WORD>(CSRBaseIoAddress & 0xFFFF); }

// SK, DI and DO low, then programming mode (bit 7) and CS in one write; bits
// 6..4 keep their value.  The following ShiftOutBits gives the set-up time.
void InstructionStart(PUCHAR CSRBaseIoAddress) {
    USHORT x = inp(Port(CSRBaseIoAddress));
    x = static_cast<USHORT>((x & ~(kSK | kDI | kDO)) | kProgramMode | kCS);
    outp(Port(CSRBaseIoAddress), static_cast<BYTE>(x & 0xFF));
}

// The wait of an erase or write of word `reg`, counted when it gives up.
void WaitCycleOfWord(PUCHAR CSRBaseIoAddress, USHORT reg) {
    if (WaitEEPROMCmdDone(CSRBaseIoAddress) != 0) return;
    if (g_ReadyWaitGiveUps.count++ == 0) g_ReadyWaitGiveUps.first_word = reg;
}

}  // namespace

ReadyWaitGiveUps g_ReadyWaitGiveUps;

USHORT ReadEEpromSC(PUCHAR CSRBaseIoAddress, USHORT Reg, USHORT AddressSize) {
    const USHORT addressBits = AddressBits(AddressSize);
    InstructionStart(CSRBaseIoAddress);
    ShiftOutBits(kOpRead, kOpBits, CSRBaseIoAddress);
    ShiftOutBits(Reg, addressBits, CSRBaseIoAddress);
    USHORT data = ShiftInBits(CSRBaseIoAddress);
    EEpromCleanup(CSRBaseIoAddress);
    return data;
}

// Every word gets its own erase before the write, and the part is
// write-disabled again afterwards.  A ready wait that times out does not stop
// the sequence; callers find a failed write by reading the word back, and
// why it failed in g_ReadyWaitGiveUps.
void WriteEEpromSC(PUCHAR CSRBaseIoAddress, USHORT reg, USHORT data, USHORT AddressSize) {
    const USHORT addressBits = AddressBits(AddressSize);
    const USHORT dontCareBits = DontCareBits(AddressSize);
    InstructionStart(CSRBaseIoAddress);

    ShiftOutBits(kOpEwen, kOpExtBits, CSRBaseIoAddress);
    ShiftOutBits(reg, dontCareBits, CSRBaseIoAddress);
    StandBy(CSRBaseIoAddress);

    ShiftOutBits(kOpErase, kOpBits, CSRBaseIoAddress);
    ShiftOutBits(reg, addressBits, CSRBaseIoAddress);
    WaitCycleOfWord(CSRBaseIoAddress, reg);
    StandBy(CSRBaseIoAddress);

    ShiftOutBits(kOpWrite, kOpBits, CSRBaseIoAddress);
    ShiftOutBits(reg, addressBits, CSRBaseIoAddress);
    ShiftOutBits(data, kWordBits, CSRBaseIoAddress);
    WaitCycleOfWord(CSRBaseIoAddress, reg);
    StandBy(CSRBaseIoAddress);

    ShiftOutBits(kOpEwds, kOpExtBits, CSRBaseIoAddress);
    ShiftOutBits(reg, dontCareBits, CSRBaseIoAddress);
    EEpromCleanup(CSRBaseIoAddress);
}

// The value that makes the 16-bit sum of words 0 to CheckSumAddr zero.
USHORT GetChecksumFromEEPROM(PUCHAR CSRBaseIoAddress, USHORT CheckSumAddr, USHORT AddressSize) {
    USHORT Checksum = 0;
    for (USHORT Iter = 0; Iter < CheckSumAddr; ++Iter)
        Checksum = static_cast<USHORT>(Checksum + ReadEEpromSC(CSRBaseIoAddress, Iter, AddressSize));
    return static_cast<USHORT>(~Checksum + 1);
}
