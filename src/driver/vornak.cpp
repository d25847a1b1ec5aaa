// The main flow: start-up, the scan of PCI configuration space for controllers
// of the family, the action applied to each one found, and the exit status.
// One piece: the scan, the actions and the end of the run share the scan's
// state (a card found, the scan stopped, the look before the first board),
// which --gang (gang.cpp) reaches only through the few functions of gang.h.
#include "driver/vornak.h"

#include "driver/gang.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/read_report.h"
#include "cli/cli.h"
#include "driver/field_guard.h"
#include "eeprom/eeprom.h"
#include "hw/gang.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/host_services.h"
#include "platform/machine.h"
#include "platform/run_end.h"
#include "station/journal.h"
#include "station/station.h"

#ifndef VORNAK_VERSION
#define VORNAK_VERSION "unknown"
#endif

namespace {

constexpr const char* kMapFile = "5823x.map";

// Hardware-version codes (TCR AND 0x7C800000) of the chips this tool serves.
constexpr DWORD kTcrVersionMask = 0x7C800000;
constexpr DWORD kVersionCodes[] = {0x00000000, 0x10000000, 0x04000000, 0x00800000, 0x18000000};
constexpr DWORD kProductionCode = 0x18000000;

// State that lives across the scan.
int16_t SkipAction = 0;
int16_t CardFound = 0;
// Once a board's node ID could not be recorded or settled: the scan ends
// there.
bool StopScan = false;
// Once the files the advance writes have been looked at, before the first
// board of a production write.
bool AdvanceRoomChecked = false;
// When the run's standard output is the --json document.
bool WritesDocument = false;
// The boards --expect-boards found, as bus << 8 | device << 3 (function 0).
std::vector<WORD> FoundBoards;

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

void SerialWrite() {
    outp(ChipPort(kReg9346CR), 0x80);
    WritetoEEPROM_SC();
}

void WindowWrite() {
    PreparePciWindow();
    WritetoEEPROM();
}

constexpr ImagePath kSerialPath{SerialWrite, Verify_EEPROM_SC, EraseSignature_SC};
constexpr ImagePath kWindowPath{WindowWrite, Verify_EEPROM, EraseSignature};

}  // namespace

const ImagePath& WholeImagePath() { return g_ulOptions & OptionPciWindow ? kWindowPath : kSerialPath; }

bool ScanStopped() { return StopScan; }

// `boards`: how many the journal must have room for, from the first board.
bool BoardMayBeTaken(int boards) {
    if ((g_ulOptions & OptionCardBus) && table_9346_size == 128) {
        plat::ConsoleWrite("\n Warnning: Cardbus should not use 93C46. Skip this device.\n");
        // The board that was asked for has not been written.
        Result = 1;
        return false;
    }
    // The node ID has reached the end ID, by an advance in this run: the end
    // ID is never programmed.  (A pool says so when it takes the next one.)
    if (g_nNodeIdFromPool == 0 && (NodeIdAtEndId() == 1 || NodeIdAtBlockEnd() == 1)) {
        ShowNodeIdAtEndId();
        plat::EndRun(1);
    }
    // A board is programmed only when its advance and its journal line can
    // be recorded: a disk or folder that cannot take them is found before
    // the first board is written, not after it.  (A pool's station never
    // rewrites the configuration file.)  A dry run looks only at what it can
    // without making a file (the journal's look makes none).
    if (!AdvanceRoomChecked) {
        AdvanceRoomChecked = true;
        if ((g_nNodeIdFromPool == 0 && (g_bDryRun ? LookAtAdvanceRoom() : CheckAdvanceRoom()) != 1) ||
            CheckJournalRoom(boards) != 1) {
            StopScan = true;
            return false;
        }
    }
    return true;
}

namespace {

void WriteWholeImage() {
    if (!BoardMayBeTaken(1)) return;
    if (g_bDryRun) {
        if (!PreviewBoard()) StopScan = true;
        return;
    }
    if (!ProgramBoard(WholeImagePath())) StopScan = true;
}

void FinishFieldWrite() {
    ReCalcEEPROMChecksum();
    Auto_Load_EEPROM();
}

void WriteIdWords(int16_t first_word, const char* first, const char* second, const char* success_format,
                  const char* failure_text) {
    if (WriteSzWord2EEPROM(first_word, first) == 1 &&
        WriteSzWord2EEPROM(static_cast<int16_t>(first_word + 1), second) == 1) {
        plat::ConsolePrintf(success_format, first, second);
        FinishFieldWrite();
    } else {
        plat::ConsoleWrite(failure_text);
        ShowReadyWaitGaveUp(g_ReadyWaitGiveUps);
        Result = 1;
    }
}

// The line of a board given its address by hand (/l, /nodeid), written
// holding the station lock (taken as a production write takes it, waiting
// for another run) only around the append.
void AppendSetLine(const NodeId& id, JournalBoard board, const uint8_t* image = nullptr) {
    TakeStationLock();
    AppendJournalLine(JournalResult::kSet, id, board, image);
    ReleaseStationLock();
}

void ApplyAction() {
    if (IsFieldWrite(g_eAction)) {
        // These serve the first adapter only, but /vid and /svid.
        if (g_eAction != ActionWriteVIDDID && g_eAction != ActionWriteSVIDSMID) SkipAction = 1;
        const FieldWriteNet net = GuardFieldWrite(kMapFile);
        if (net == FieldWriteNet::kStopScan) StopScan = true;
        if (net != FieldWriteNet::kGoAhead) return;
        g_ReadyWaitGiveUps = {};
    }
    switch (g_eAction) {
        case ActionReadEEPROM:
            if (g_ulOptions & OptionPciWindow) {
                PreparePciWindow();
                ReadEEPROM();
            } else {
                ReadEEPROM_SC();
            }
            if (g_bDecode) PrintReadFields();
            if (g_bJson) AddReadToDocument(Adapter->bus, Adapter->dev, Adapter->fun);
            break;
        case ActionWriteEEPROM: WriteWholeImage(); break;
        case ActionWriteEEPROMByte:
            SkipAction = 1;
            if (WriteByteEEPROM_SC(g_nOffsetToWrite, g_nValueToWrite) == 1) {
                plat::ConsolePrintf("\n Write 0x%02X to offset 0x%X successfully.",
                                    static_cast<unsigned>(static_cast<uint16_t>(g_nValueToWrite)),
                                    static_cast<unsigned>(static_cast<uint16_t>(g_nOffsetToWrite)));
                FinishFieldWrite();
            } else {
                ShowReadyWaitGaveUp(g_ReadyWaitGiveUps);
                Result = 1;
            }
            break;
        case ActionLoadEEPROM: {
            SkipAction = 1;
            plat::ConsolePrintf("\n Load EEPROM content from %s.", kMapFile);
            const bool loaded = LoadEEPROM_SC(kMapFile) == 1;
            Update_MAC_NODEID(ImageNodeId());
            // A board given an address by hand has its line too.
            if (loaded) AppendSetLine(ImageNodeId(), JournalBoard::kPositionAndImage, table_9346.data());
            break;
        }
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
                AppendSetLine(NodeId{g_NodeID}, JournalBoard::kPosition);
            } else {
                ShowReadyWaitGaveUp(g_ReadyWaitGiveUps);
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
        case ActionShowHelp: break;
    }
}

}  // namespace

bool IsCandidate(BYTE bus, BYTE dev, BYTE fun, WORD& bar0) {
    DWORD classCode = ReadPCIDword(bus, dev, fun, 0x08);
    if (((classCode & 0xFFFFFF00) >> 8) != 0x020000) return false;

    // Only an I/O BAR gives chip registers; the low bits of a memory BAR are
    // somebody else's I/O ports.
    bar0 = ReadPCIWord(bus, dev, fun, 0x10);
    return (bar0 & 0x0001) != 0;
}

bool IdentifyChip(BYTE bus, BYTE dev, BYTE fun, WORD bar0) {
    Adapter->bus = bus;
    Adapter->dev = dev;
    Adapter->fun = fun;
    Adapter->ioaddr = static_cast<WORD>(bar0 & 0xFFFE);
    Adapter->irq = ReadPCIByte(bus, dev, fun, 0x3C);

    vTCR1 = inpdw(ChipPort(kRegTCR)) & kTcrVersionMask;
    if (!IsServedVersion(vTCR1)) return false;

    if (vTCR1 == kProductionCode) ProducFlag = 1;
    if (ProducFlag == 1) {
        WORD command = ReadPCIWord(bus, dev, fun, 0x04);
        WritePCIWord(bus, dev, fun, 0x04, static_cast<WORD>(command & 0xFFEF));
    }

    PCITimer1 = inpdw(ChipPort(kRegTimerCount));
    PCITimer2 = inpdw(ChipPort(kRegTimerCount));
    outpw(ChipPort(kRegPHYARHigh), 0x0000);
    WaitMs(20);
    WORD PHY_Reg0 = inpw(ChipPort(kRegPHYARLow));
    outpw(ChipPort(kRegPHYARHigh), 0x0001);
    WaitMs(20);
    WORD PHY_Reg1 = inpw(ChipPort(kRegPHYARLow));
    outp(ChipPort(kReg9346CR), 0x00);

    if (PCITimer1 == PCITimer2) return false;
    return PHY_Reg0 != PHY_Reg1;
}

void ReportBoard(BYTE bus, BYTE dev, BYTE fun) {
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
}

// --expect-boards=N, the boards identified being `found` (bus << 8 |
// device): the end-of-run line names each of them, or the run is refused
// when they are not N.
bool ExpectedBoardsFound(const std::vector<WORD>& found) {
    FoundBoards.clear();
    if (found.size() != static_cast<size_t>(g_nExpectBoards)) {
        plat::ConsolePrintf("\n Error: Found %u %s, expected %d; nothing was programmed.\n",
                            static_cast<unsigned>(found.size()), found.size() == 1 ? "board" : "boards",
                            g_nExpectBoards);
        return false;
    }
    for (WORD board : found) FoundBoards.push_back(static_cast<WORD>((board & 0xFF00) | (board & 0xFF) << 3));
    return true;
}

namespace {

// The identification and liveness tests of one device: true for a controller
// of the family, which is then the adapter record's.
bool IdentifyDevice(BYTE bus, BYTE dev, BYTE fun) {
    WORD bar0 = 0;
    return IsCandidate(bus, dev, fun, bar0) && IdentifyChip(bus, dev, fun, bar0);
}

// One device of the scan: the identification and liveness tests, the report
// and the action.
void ExamineDevice(BYTE bus, BYTE dev, BYTE fun) {
    if (!IdentifyDevice(bus, dev, fun)) return;
    if (SkipAction == 1) return;
    ReportBoard(bus, dev, fun);
    ApplyAction();
}

// --expect-boards=N (with /w, /hw): the identification runs over every device
// first; when it finds another number of boards than N the run stops there,
// before any EEPROM write.  Otherwise the boards found are served in the same
// order, each identified again as in a plain scan (which starts with no
// production chip met).
bool ServeExpectedBoards() {
    std::vector<WORD> found;  // bus << 8 | device
    for (WORD bus = 0; bus <= 255; ++bus)
        for (BYTE dev = 0; dev <= 31; ++dev)
            if (IdentifyDevice(static_cast<BYTE>(bus), dev, 0)) found.push_back(static_cast<WORD>(bus << 8 | dev));
    if (!ExpectedBoardsFound(found)) return false;
    ProducFlag = 0;
    for (size_t i = 0; i < found.size() && !StopScan; ++i)
        ExamineDevice(static_cast<BYTE>(found[i] >> 8), static_cast<BYTE>(found[i] & 0xFF), 0);
    return true;
}

std::string PositionText(WORD position) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X:%02X.%u", position >> 8, (position >> 3) & 0x1F, position & 7u);
    return text;
}

// The end of a production write that served a board, whatever ended it:
// one line on standard error that tells a script how each board came out,
//   "vornak: 3 boards: 1 PASS, 1 FAIL (02:00.0), 1 not programmed (03:00.0)"
// (a count only when it is not 0; the boards the scan never reached are
// known only when --expect-boards listed them first).
void ShowBoardsSummary() {
    const std::vector<ServedBoard>& served = ServedBoards();
    if (served.empty()) return;
    int pass = 0;
    std::vector<WORD> failed, not_programmed;
    for (const ServedBoard& board : served) {
        if (board.outcome == BoardOutcome::kPass) ++pass;
        if (board.outcome == BoardOutcome::kFail) failed.push_back(board.position);
        if (board.outcome == BoardOutcome::kNotProgrammed) not_programmed.push_back(board.position);
    }
    for (WORD position : FoundBoards) {
        bool reached = false;
        for (const ServedBoard& board : served) reached = reached || board.position == position;
        if (!reached) not_programmed.push_back(position);
    }
    auto count = [](size_t n, const char* what, const std::vector<WORD>& where) {
        std::string text = std::to_string(n) + " " + what;
        for (size_t i = 0; i < where.size(); ++i) text += (i == 0 ? " (" : " ") + PositionText(where[i]);
        return where.empty() ? text : text + ")";
    };
    const size_t total = static_cast<size_t>(pass) + failed.size() + not_programmed.size();
    std::string line = "vornak: " + std::to_string(total) + (total == 1 ? " board:" : " boards:");
    const char* comma = " ";
    if (pass > 0) line += comma + count(static_cast<size_t>(pass), "PASS", {}), comma = ", ";
    if (!failed.empty()) line += comma + count(failed.size(), "FAIL", failed), comma = ", ";
    if (!not_programmed.empty()) line += comma + count(not_programmed.size(), "not programmed", not_programmed);
    plat::ConsoleError(line + "\n");
}

// The state of the scan, as at the start of every run.
void ResetScan() {
    FoundBoards.clear();
    WritesDocument = false;
    SkipAction = 0;
    CardFound = 0;
    StopScan = false;
    AdvanceRoomChecked = false;
}

// The command line, the banner and what ends the run before any adapter is
// looked for (--version, the help pages, a refused line): its exit status
// then, or nothing when the run goes on.  The command line is read before
// the banner, which --version leaves out and --json sends to standard error;
// what is printed comes in the same order as ever.
std::optional<int> ReadCommandLine(int argc, char** argv) {
    const int16_t parsed = ParseArg(argc, argv, &g_eAction, &g_ulOptions);
    if (parsed == 1 && g_bShowVersion) {
        plat::ConsoleWrite("vornak " VORNAK_VERSION "\n");
        return 0;
    }
    if (parsed == 1 && g_bJson) {
        plat::ConsoleToStandardError(true);
        WritesDocument = true;
    }
    ShowVersionMsg();
    if (parsed == 0) {
        ShowErrorMsg();
        ShowUsageReason();
        return 1;
    }
    if (parsed < 0) {
        ShowLongOptionRefusal();  // a long option's value, refused in its own line
        ShowUsageReason();
        return 1;
    }
    if (g_bHelpOnePage) {
        ShowHelpMsgWithoutPause();
        return 0;
    }
    if (g_eAction == ActionShowHelp) {
        ShowHelpMsg();
        return 0;
    }
    return std::nullopt;
}

// The configuration file and the station, before any adapter is looked for:
// false when the run ends there (status 1).  A production write holds the
// station lock from here to the end of the run.  Its refusals come in a
// fixed order: the mount, the files' names and line ends, the reader, the
// node ID read one way only, an address a board may carry and an ENDID the
// counter can reach, the end of the counter; then a board an earlier run
// left in flight.  A dry run makes the same checks, but looks at the lock
// without creating its file or waiting for it, and only reports a board left
// in flight.
bool PrepareStation() {
    const bool production = g_eAction == ActionWriteEEPROM;
    if (production && g_bDryRun) plat::ConsoleWrite("\n Dry run: nothing is written to an EEPROM or a file.\n");
    if (production) {
        if (CheckStationLocksReach() == 1) return false;
        if (g_bDryRun)
            LookAtStationLock();
        else
            TakeStationLock();
        if (CheckConfigFileName() == 1 || CheckConfigLineEnds() == 1) return false;
    }
    if (readtxt() == 1) return false;
    // Every board would receive the same address 00 00 00 00 00 00.  (A
    // pool gives each board its own.)
    if (production && g_nNodeIdFromPool == 0 && NodeIdEmpty() == 1) {
        ShowNodeIdEmpty();
        return false;
    }
    if (production) {
        // The configuration file's node ID, when it gives the node IDs.
        if (g_nNodeIdFromPool == 0) {
            if (CheckNodeIdReading() == 1) return false;
            if (CheckBoardAddress(ImageNodeId()) == 1 || CheckEndIdPlace() == 1) return false;
            // The end of the node ID's block is never programmed.
            if (NodeIdAtBlockEnd() == 1) {
                ShowNodeIdAtEndId();
                return false;
            }
        }
        // A board an earlier run left in flight, against the node ID read.
        if (g_bDryRun)
            ReportBoardInFlight();
        else
            RecoverBoardInFlight();
    }
    return !(g_eAction == ActionWriteNODEID && CheckBoardAddress(NodeId{g_NodeID}) == 1);
}

// The scan and the action on every board it finds: false when
// --expect-boards found another number of boards.
bool ServeBoards() {
    if (g_bGang) {
        return ServeGang();
    } else if (g_nExpectBoards >= 0) {
        return ServeExpectedBoards();
    } else {
        for (WORD bus = 0; bus <= 255 && !StopScan; ++bus) {
            for (BYTE dev = 0; dev <= 31 && !StopScan; ++dev) {
                ExamineDevice(static_cast<BYTE>(bus), dev, 0);
            }
        }
    }
    return true;
}

int Run(int argc, char** argv) {
    if (const std::optional<int> ended = ReadCommandLine(argc, argv)) return *ended;
    plat::ChooseDevices({g_NamedIds, g_NamedDevices, (g_ulOptions & OptionPciWindow) != 0, g_bGang});

    std::unique_ptr<AdapterDefine> record;
    try {
        record = std::make_unique<AdapterDefine>();  // value-initialised: all zero
    } catch (const std::bad_alloc&) {
        return 1;
    }
    Adapter = record.get();

    settable();
    if (!PrepareStation()) return 1;
    // From here on the image carries its checksum, for every action.
    StoreImageChecksum();
    if (!ServeBoards()) return 1;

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
    InitResult();
    InitImage();
    InitStation();
    InitReadReport();
    plat::ConsoleToStandardError(false);
    plat::ConsoleForgetLines();
    ForgetServedBoards();
    ResetScan();
    int status;
    try {
        status = Run(argc, argv);
    } catch (const plat::RunEnd& end) {
        status = end.status;
    }
    ShowBoardsSummary();
    ReleaseStationLock();
    Adapter = nullptr;
    // --json: the document, whatever ended the run.
    if (WritesDocument) {
        plat::DocumentWrite(ReadDocument(status != 0));
        plat::ConsoleToStandardError(false);
    }
    return status;
}
