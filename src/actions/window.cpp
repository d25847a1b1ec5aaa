// The whole EEPROM image through the controller's window in its PCI
// configuration space: register 0x62 holds a dword's byte address and the
// flag (bit 15), register 0x64 the dword.  A write starts with the flag set
// and ends when the controller clears it; a read starts with the flag clear
// and ends when the controller sets it.
#include "actions/actions.h"
#include "actions/read_report.h"
#include "hw/gang.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/image_listing.h"
#include "platform/host_services.h"
#include "platform/machine.h"

namespace {

constexpr BYTE kWindowAddress = 0x62;
constexpr BYTE kWindowData = 0x64;
constexpr WORD kFlag = 0x8000;
// About 101 ms at 33 x PCI_Clock ticks per microsecond.
constexpr DWORD kTicksPerClockCode = 3333333;

// The clock code of CONFIG2, read with the configuration registers unlocked.
int16_t ReadPciClock() {
    outp(ChipPort(kReg9346CR), 0xC0);
    const int16_t PCI_Clock = static_cast<int16_t>((inp(ChipPort(kRegCONFIG2)) & 0x07) + 1);
    outp(ChipPort(kReg9346CR), 0x00);
    return PCI_Clock;
}

DWORD TimeLimit(int16_t PCI_Clock) { return static_cast<DWORD>(PCI_Clock) * kTicksPerClockCode; }

// Polls the flag until it reaches `flagSet`, or silently gives up once the
// chip timer has passed the limit.  The timer is sampled before the register
// is read, so a flag that has changed ends the wait whatever the timer says.
void WaitForFlag(bool flagSet, DWORD limit) {
    outpdw(ChipPort(kRegTimerCount), 1);
    for (;;) {
        PCITimer1 = inpdw(ChipPort(kRegTimerCount));
        const WORD VPDCmd = ReadPCIWord(Adapter->bus, Adapter->dev, Adapter->fun, kWindowAddress);
        if (((VPDCmd & kFlag) != 0) == flagSet) return;
        if (!(limit > PCITimer1)) return;
        GangWaitUntil(plat::MonotonicNs() + GangPollGapNs());
    }
}

DWORD ImageDword(uint16_t k) {
    const size_t i = static_cast<size_t>(k) * 4;
    return static_cast<DWORD>(table_9346[i]) | static_cast<DWORD>(table_9346[i + 1]) << 8 |
           static_cast<DWORD>(table_9346[i + 2]) << 16 | static_cast<DWORD>(table_9346[i + 3]) << 24;
}

// A dword through the window: the dword to register 0x64, its byte address
// with the flag to 0x62, and the wait for the flag to clear.  A dword that
// does not complete in time is not retried; the verification shows it.
void WriteDword(uint16_t k, DWORD value, DWORD limit) {
    WritePCIDword(Adapter->bus, Adapter->dev, Adapter->fun, kWindowData, value);
    WritePCIWord(Adapter->bus, Adapter->dev, Adapter->fun, kWindowAddress, static_cast<WORD>(4 * k + kFlag));
    WaitForFlag(false, limit);
}

DWORD ReadDword(uint16_t k) {
    WritePCIWord(Adapter->bus, Adapter->dev, Adapter->fun, kWindowAddress, static_cast<WORD>(4 * k));
    WaitMs(50);
    return ReadPCIDword(Adapter->bus, Adapter->dev, Adapter->fun, kWindowData);
}

// Dword 0 with its first word, the signature, erased.
DWORD WithoutSignature(DWORD dword0) { return dword0 | 0x0000FFFF; }

}  // namespace

// Dword 0 goes first without the signature and last as the image holds it:
// a board whose write stops anywhere carries no valid signature.
void WritetoEEPROM() {
    PrintImageListing("\n Programming the following data to EEPROM :");
    const DWORD limit = TimeLimit(ReadPciClock());
    const uint16_t dwords = static_cast<uint16_t>(table_9346_size / 4);
    WriteDword(0, WithoutSignature(ImageDword(0)), limit);
    for (uint16_t k = 1; k < dwords; ++k) WriteDword(k, ImageDword(k), limit);
    WriteDword(0, ImageDword(0), limit);
}

// Every dword is compared, also after a difference.
bool Verify_EEPROM() {
    bool failed = false;
    const uint16_t dwords = static_cast<uint16_t>(table_9346_size / 4);
    for (uint16_t k = 0; k < dwords; ++k)
        if (ReadDword(k) != ImageDword(k)) failed = true;
    plat::ConsolePrintf(failed ? "\n VERIFY EEPROM FAILED !" : "\n VERIFY EEPROM SUCCESSED !");
    return !failed;
}

// The read back counts only when the controller has set the flag: a window
// that never completes a cycle shows in register 0x64 what was written there.
bool EraseSignature() {
    const DWORD limit = TimeLimit(ReadPciClock());
    WriteDword(0, WithoutSignature(ImageDword(0)), limit);
    const DWORD dword0 = ReadDword(0);
    const bool read = (ReadPCIWord(Adapter->bus, Adapter->dev, Adapter->fun, kWindowAddress) & kFlag) != 0;
    return read && (dword0 & 0xFFFF) == 0xFFFF;
}

// A dword that does not become ready in time is printed as register 0x64
// then holds.  CONFIG1 gets its value from before the window access back.
void ReadEEPROM() {
    plat::ConsolePrintf("\n EEPROM Content:");
    const DWORD limit = TimeLimit(ReadPciClock());
    const uint16_t dwords = static_cast<uint16_t>(table_9346_size / 4);
    g_nReadBackSize = table_9346_size;
    for (uint16_t k = 0; k < dwords; ++k) {
        WritePCIWord(Adapter->bus, Adapter->dev, Adapter->fun, kWindowAddress, static_cast<WORD>(4 * k));
        WaitForFlag(true, limit);
        const DWORD data = ReadPCIDword(Adapter->bus, Adapter->dev, Adapter->fun, kWindowData);
        const BYTE VPDData[4] = {static_cast<BYTE>(data), static_cast<BYTE>(data >> 8), static_cast<BYTE>(data >> 16),
                                 static_cast<BYTE>(data >> 24)};
        if (k % 4 == 0) plat::ConsolePrintf("\n");
        for (int i = 0; i < 4; ++i) g_rgbReadBack[4 * k + i] = VPDData[i];
        for (BYTE b : VPDData) plat::ConsolePrintf(" %2.2X", b);
    }
    outp(ChipPort(kReg9346CR), 0xC0);
    outp(ChipPort(kRegCONFIG1), Conf1);
    outp(ChipPort(kReg9346CR), 0x00);
}
