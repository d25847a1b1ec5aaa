// The fixed console texts: banner, help with its page break, syntax error.
#include "cli/cli.h"
#include "platform/host_services.h"

namespace {

// Prints the tool's fixed console texts through plat::ConsoleWrite. The usage block below serves
// both the help and the syntax error, while the longer option list is spelled out in
// ShowHelpPages, so a changed option may need an edit in both places. The two public help
// functions share that one body and differ only in whether it pauses halfway. Nothing here sets
// the exit status; the caller picks the text and the status to return.
constexpr const char* kUsage =
    "Usage:\n"
    "   VORNAK [/r] [/w] [/cb] [/h] [/?] [/c HexOffset HexValue] [/d] [/l]\n"
    "          [/nodeid HexNODEID] [/svid HexSVID HexSMID]\n";

}  // namespace

void ShowVersionMsg() {
    plat::ConsoleWrite(
        "\n"
        "************************************************************************\n"
        "* VORNAK - EEPROM Programming Utility for VQE5823/5827 Family.\t       *\n"
        "* Version: v1.17  2005/11/11\t\t\t\t               *\n"
        "* Writes board identities into EEPROMs; manual page vornak(8).         *\n"
        "************************************************************************\n");
}

namespace {

void ShowHelpPages(bool page_break) {
    plat::ConsoleWrite("\n");
    plat::ConsoleWrite(kUsage);
    plat::ConsoleWrite(
        "Option:\n"
        "      /? --- Display the help message.\n"
        "      /h --- Display the help message.\n"
        "      /r --- Read EEPROM content to standard output.\n"
        "      /w --- Write EEPROM according to configuration file.\n"
        "             This is the default action if no other action specified.\n"
        "      /cb --- Target device is on CardBus.\n"
        "      /c HexOffset HexValue\n"
        "         --- Write a byte value into the offset of EEPROM.\n"
        "             This action only takes effect on first adapter found.\n"
        "             Example: vornak /c 04 6A\n"
        "      /d --- Dump EEPROM content to 5823x.map.\n"
        "             This action only takes effect on first adapter found.\n");
    // The pause blocks on console input, so it is left out when page_break is false; the two
    // halves then join without a gap, as the first ends in a newline.
    if (page_break) ClickToNextPage();
    plat::ConsoleWrite(
        "      /l --- Load EEPROM content from 5823x.map.\n"
        "             This action only takes effect on first adapter found.\n"
        "      /nodeid HexNODEID\n"
        "         --- Program NODEID into EEPROM.\n"
        "             This action only takes effect on first adapter found.\n"
        "             Example: vornak /nodeid 02A0B1C2D3E4\n"
        "      /svid HexSVID HexSMID\n"
        "         --- Program SVID and SMID into EEPROM.\n"
        "             Example: vornak /svid 1D4F 5823\n");
}

}  // namespace

void ShowHelpMsg() { ShowHelpPages(true); }

void ShowHelpMsgWithoutPause() {
    ShowHelpPages(false);
    ShowLongOptionsHelp();
}

// Run calls this when ParseArg returns 0; a result of -1 gets the more exact line of
// ShowLongOptionRefusal instead.
void ShowErrorMsg() {
    plat::ConsoleWrite("\n");
    plat::ConsoleWrite("Argument syntax error!\n");
    plat::ConsoleWrite(kUsage);
}

void ClickToNextPage() {
    plat::ConsoleWrite("\nPress enter to continue...\n");
    plat::ConsoleReadChar();  // one character; the rest of a typed line stays unread
    // Clearing has to follow the read, or the first page would vanish before the user has seen it.
    plat::ConsoleClearScreen();
    plat::ConsoleWrite("\n\n");
}
