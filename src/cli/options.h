// The action and option bits chosen on the command line, and the values that
// came with them.  Filled by ParseArg; read by the driver and the actions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/run_options.h"  // the option bits and g_ulOptions
#include "platform/machine.h"

enum Action : uint16_t {
    ActionUnknown = 0,
    ActionShowHelp = 1,
    ActionReadEEPROM = 2,
    ActionWriteEEPROM = 3,
    ActionWriteEEPROMByte = 4,
    ActionLoadEEPROM = 5,
    ActionDumpEEPROM = 6,
    ActionWriteNODEID = 7,
    ActionWriteVIDDID = 8,
    ActionWriteSVIDSMID = 9,
    ActionAutoLoadEEPROM = 10,
};

extern Action g_eAction;
extern int16_t g_nOffsetToWrite;         // /c HexOffset
extern int16_t g_nValueToWrite;          // /c HexValue
extern std::array<uint8_t, 6> g_NodeID;  // /nodeid, first byte first
extern std::array<char, 5> g_szVID;      // /vid: 4 characters and a NUL
extern std::array<char, 5> g_szDID;
extern std::array<char, 5> g_szSVID;  // /svid
extern std::array<char, 5> g_szSMID;
// The devices named with --ids and --device, in the order given: vendor and
// device ID pairs, and positions as bus << 8 | device << 3 (function 0).
extern std::vector<plat::PciIds> g_NamedIds;
extern std::vector<uint16_t> g_NamedDevices;

// The long options of the run:
extern bool g_bShowVersion;      // --version: the version line alone
extern bool g_bHelpOnePage;      // --help: the help without its page break
extern bool g_bDecode;           // --decode (/r, /hr): each board's fields after its dump
extern bool g_bJson;             // --json (/r, /hr): one JSON document on standard output
extern int16_t g_nExpectBoards;  // --expect-boards=N (/w, /hw): N, or -1
extern bool g_bDryRun;           // --dry-run (/w, /hw, and the field writes): every look, no EEPROM or file write
extern bool g_bKeepCopy;         // --keep-copy (the field writes): the part's bytes saved before the write
extern bool g_bGang;             // --gang (/w, /hw): every board found programmed at once

// Sets every variable above to its value at program start.
void InitOptions();
// The actions that change fields of the part in place: /c, /nodeid, /vid,
// /svid and /l (which --keep-copy and --dry-run guard).
bool IsFieldWrite(Action action);
