// The main flow: start-up, the scan of PCI configuration space for controllers
// of the family, the action applied to each one found, and the exit status.
#include "driver/vornak.h"

#include <memory>
#include <new>

#include "actions/actions.h"
#include "cli/cli.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMapFile = "5823x.map";

// Hardware-version codes (TCR AND 0x7C800000) of the chips this tool serves.
constexpr DWORD kTcrVersionMask = 0x7C800000;
constexpr DWORD kVersionCodes[] = {0x00000000, 0x10000000, 0x04000000, 0x00800000, 0x18000000};
constexpr DWORD kProductionCode = 0x18000000;

// State that lives across the scan.
int16_t SkipAction = 0;
int16_t CardFound = 0;
// 1 once a board's node ID could not be recorded: the scan ends there.
int16_t StopScan = 0;

bool IsServedVersion(DWORD code) {
    for (DWORD v : kVersionCodes)
        if (v == code) return true;
    return false;
}

// Window access needs the configuration registers writable and CONFIG1 bit 1.
void PreparePciWindow() {
    outp(ChipPort(kReg9346CR), 0xC0);
    Conf1 = inp(ChipPort(kRegCONFIG1));
    outp(ChipPort(kRegCONFIG1), static_cast<BYTE>(Conf1 | 0x02));
}

// A programmed board and the node ID recorded for it belong together: an
// interruption that arrives in between takes effect only afterwards.
void EndRunIfInterrupted() {
    int sig = plat::ReleaseInterrupts();
    if (sig != 0) plat::EndRun(128 + sig);
}

// The board's node ID is on record in the lock file from before its first
// EEPROM write until the advance is in the configuration file.  A board whose
// node ID could not be recorded there ends the scan: the next board would
// receive the next node ID, which the next run hands out again.
void WriteWholeImage() {
    if ((g_ulOptions & OptionCardBus) && table_9346_size == 128) {
        plat::ConsoleWrite("\n Warnning: Cardbus should not use 93C46. Skip this device.\n");
        // The board that was asked for has not been written.
        Result = 1;
        return;
    }
    // The node ID has reached the end ID, by an advance in this run: the end
    // ID is never programmed.
    if (NodeIdAtEndId() == 1) {
        ShowNodeIdAtEndId();
        plat::EndRun(1);
    }
    plat::HoldInterrupts();
    if (RecordBoardInFlight() == 1) {
        if (g_ulOptions & OptionPciWindow) {
            PreparePciWindow();
            WritetoEEPROM();
            Verify_EEPROM();
        } else {
            outp(ChipPort(kReg9346CR), 0x80);
            WritetoEEPROM_SC();
            Verify_EEPROM_SC(1);
        }
    }
    if (g_nBoardInFlight == 1) {
        Result = 1;
        StopScan = 1;
    }
    EndRunIfInterrupted();
}

void FinishFieldWrite() {
    ReCalcEEPROMChecksum();
    Auto_Load_EEPROM();
}

void WriteIdWords(int16_t first_word, const char* first, const char* second, const char* success_format,
                  const char* failure_text) {
    if (WriteSzWord2EEPROM(first_word, first) == 1 && WriteSzWord2EEPROM(static_cast<int16_t>(first_word + 1), second) == 1) {
        plat::ConsolePrintf(success_format, first, second);
        FinishFieldWrite();
    } else {
        plat::ConsoleWrite(failure_text);
        Result = 1;
    }
}

void ApplyAction() {
    switch (g_eAction) {
        case ActionReadEEPROM:
            if (g_ulOptions & OptionPciWindow) {
                PreparePciWindow();
                ReadEEPROM();
            } else {
                ReadEEPROM_SC();
            }
            break;
        case ActionWriteEEPROM:
            WriteWholeImage();
            break;
        case ActionWriteEEPROMByte:
            SkipAction = 1;
            if (WriteByteEEPROM_SC(g_nOffsetToWrite, g_nValueToWrite) == 1) {
                plat::ConsolePrintf("\n Write 0x%02X to offset 0x%X successfully.",
                                    static_cast<unsigned>(static_cast<uint16_t>(g_nValueToWrite)),
                                    static_cast<unsigned>(static_cast<uint16_t>(g_nOffsetToWrite)));
                FinishFieldWrite();
            } else {
                Result = 1;
            }
            break;
        case ActionLoadEEPROM:
            SkipAction = 1;
            plat::ConsolePrintf("\n Load EEPROM content from %s.", kMapFile);
            LoadEEPROM_SC(kMapFile);
            Update_MAC_NODEID();
            break;
        case ActionDumpEEPROM:
            SkipAction = 1;
            plat::ConsolePrintf("\n Dump EEPROM content to %s.", kMapFile);
            DumpEEPROM_SC(kMapFile);
            break;
        case ActionWriteNODEID:
            SkipAction = 1;
            if (WriteNodeId2EEPROM(g_NodeID.data()) == 1) {
                plat::ConsoleWrite("\n Write NodeID = ");
                for (uint8_t b : g_NodeID) plat::ConsolePrintf(" %2.2X", b);
                plat::ConsoleWrite(" successfully.");
                FinishFieldWrite();
            } else {
                Result = 1;
            }
            break;
        case ActionWriteVIDDID:
            WriteIdWords(1, g_szVID.data(), g_szDID.data(), "\n Write VID: %s, DID: %s successfully.",
                         "\n Failed to write VID or DID.\n");
            break;
        case ActionWriteSVIDSMID:
            WriteIdWords(3, g_szSVID.data(), g_szSMID.data(), "\n Write SVID: %s, SMID: %s successfully.",
                         "\n Failed to write SVID or SMID.\n");
            break;
        case ActionAutoLoadEEPROM:
            plat::ConsoleWrite("\n EEPROM autoload.");
            Auto_Load_EEPROM();
            break;
        case ActionUnknown:
        case ActionShowHelp:
            break;
    }
}

// One device of the scan: the identification and liveness tests, the report
// and the action.
void ExamineDevice(BYTE bus, BYTE dev, BYTE fun) {
    DWORD classCode = ReadPCIDword(bus, dev, fun, 0x08);
    if (((classCode & 0xFFFFFF00) >> 8) != 0x020000) return;

    // Only an I/O BAR gives chip registers; the low bits of a memory BAR are
    // somebody else's I/O ports.
    WORD bar0 = ReadPCIWord(bus, dev, fun, 0x10);
    if ((bar0 & 0x0001) == 0) return;

    Adapter->bus = bus;
    Adapter->dev = dev;
    Adapter->fun = fun;
    Adapter->ioaddr = static_cast<WORD>(bar0 & 0xFFFE);
    Adapter->irq = ReadPCIByte(bus, dev, fun, 0x3C);

    vTCR1 = inpdw(ChipPort(kRegTCR)) & kTcrVersionMask;
    if (!IsServedVersion(vTCR1)) return;

    if (vTCR1 == kProductionCode) ProducFlag = 1;
    if (ProducFlag == 1) {
        WORD command = ReadPCIWord(bus, dev, fun, 0x04);
        WritePCIWord(bus, dev, fun, 0x04, static_cast<WORD>(command & 0xFFEF));
    }

    PCITimer1 = inpdw(ChipPort(kRegTimerCount));
    PCITimer2 = inpdw(ChipPort(kRegTimerCount));
    outpw(ChipPort(kRegPHYARHigh), 0x0000);
    plat::DelayMs(20);
    WORD PHY_Reg0 = inpw(ChipPort(kRegPHYARLow));
    outpw(ChipPort(kRegPHYARHigh), 0x0001);
    plat::DelayMs(20);
    WORD PHY_Reg1 = inpw(ChipPort(kRegPHYARLow));
    outp(ChipPort(kReg9346CR), 0x00);

    if (PCITimer1 == PCITimer2) return;
    if (PHY_Reg0 == PHY_Reg1) return;
    if (SkipAction == 1) return;

    plat::ConsolePrintf("\n BUS=%2.2X,DEV=%2.2X,FUN=%2.2X", bus, dev, fun);
    CardFound = 1;

    WORD dwRCR = static_cast<WORD>(inpdw(ChipPort(kRegRCR)) & 0xFFFF);
    if (dwRCR & 0x40) {
        plat::ConsolePrintf("\n RCR=%04x, 93C56 is selected.", dwRCR);
        table_9346_size = 256;
        usAddressSize = 7;
    } else {
        plat::ConsolePrintf("\n RCR=%04x, 93C46 is selected.", dwRCR);
        table_9346_size = 128;
        usAddressSize = 6;
    }

    ApplyAction();
}

int Run(int argc, char** argv) {
    CardFound = 0;
    SkipAction = 0;
    StopScan = 0;

    ShowVersionMsg();
    const int16_t parsed = ParseArg(argc, argv, &g_eAction, &g_ulOptions);
    if (parsed == 0) {
        ShowErrorMsg();
        return 1;
    }
    if (parsed < 0) return 1;  // a long option's value, refused in its own line
    if (g_eAction == ActionShowHelp) {
        ShowHelpMsg();
        return 0;
    }
    plat::ChooseDevices({g_NamedIds, g_NamedDevices, (g_ulOptions & OptionPciWindow) != 0});

    std::unique_ptr<AdapterDefine> record;
    try {
        record = std::make_unique<AdapterDefine>();  // value-initialised: all zero
    } catch (const std::bad_alloc&) {
        return 1;
    }
    Adapter = record.get();

    settable();
    // A production write holds the station lock from here to the end of the
    // run, and deals with a board an earlier run left in flight.
    if (g_eAction == ActionWriteEEPROM) TakeStationLock();
    if (readtxt() == 1) return 1;
    // Every board would receive the same address 00 00 00 00 00 00.
    if (g_eAction == ActionWriteEEPROM && NodeIdEmpty() == 1) {
        ShowNodeIdEmpty();
        return 1;
    }

    // From here on the image carries its checksum, for every action.
    StoreImageChecksum();

    for (WORD bus = 0; bus <= 255 && StopScan == 0; ++bus) {
        for (BYTE dev = 0; dev <= 31 && StopScan == 0; ++dev) {
            ExamineDevice(static_cast<BYTE>(bus), dev, 0);
        }
    }

    record.reset();
    Adapter = nullptr;
    if (CardFound == 0) {
        Result = 1;
        plat::ConsoleWrite("\n\t  No VQE5823/VQE5827 Family Network Adapter Found....\n\n");
    }
    return Result;
}

}  // namespace

int VornakMain(int argc, char** argv) {
    InitOptions();
    InitHwState();
    InitImage();
    InitStation();
    SkipAction = 0;
    CardFound = 0;
    StopScan = 0;
    int status;
    try {
        status = Run(argc, argv);
    } catch (const plat::RunEnd& end) {
        status = end.status;
    }
    ReleaseStationLock();
    Adapter = nullptr;
    return status;
}
