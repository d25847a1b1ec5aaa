// The whole EEPROM image over the serial clock: program it word by word, read
// it back and compare, print the part's contents.
#include "actions/actions.h"
#include "actions/image_listing.h"
#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/platform.h"

void WritetoEEPROM_SC() {
    const PUCHAR cr = SerialEepromRegister();
    PrintImageListing("\n Programming the following data to EEPROM by Serial Clock:");
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    for (uint16_t n = 0; n < words; ++n) WriteEEpromSC(cr, n, ImageWord(n), usAddressSize);
}

// Stops at the first word that differs.  A failure makes the run end with
// status 1, so that a production script sees it as well as the technician.
// 1 when every word read back as written.
int16_t Verify_EEPROM_SC(int16_t UpdateCfg) {
    const PUCHAR cr = SerialEepromRegister();
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    for (uint16_t n = 0; n < words; ++n) {
        const USHORT got = ReadEEpromSC(cr, n, usAddressSize);
        const uint16_t want = ImageWord(n);
        if (got != want) {
            plat::ConsolePrintf("\n VERIFY EEPROM by Serial Clock FAILED ! (reg %d: %x should be %x)", n, got, want);
            plat::ConsolePrintf("\n");
            Result = 1;
            ClearBoardInFlight(0);  // the message tells the operator about this board
            return 0;
        }
    }
    plat::ConsolePrintf("\n VERIFY EEPROM by Serial Clock SUCCESSED !");
    plat::ConsolePrintf("\n NodeID =");
    for (int i = 14; i < 20; ++i) plat::ConsolePrintf(" %2.2X", table_9346[i]);
    Auto_Load_EEPROM();
    if (UpdateCfg == 1 && Update_5823CFG() == 1) ClearBoardInFlight(1);
    plat::ConsolePrintf("\n");
    return 1;
}

void ReadEEPROM_SC() {
    const PUCHAR cr = SerialEepromRegister();
    plat::ConsolePrintf("\n EEPROM Content by Serial Clock:");
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    for (uint16_t n = 0; n < words; ++n) {
        const USHORT w = ReadEEpromSC(cr, n, usAddressSize);
        if (n % 8 == 0) plat::ConsolePrintf("\n");
        plat::ConsolePrintf(" %2.2X %2.2X", w & 0xFF, w >> 8);
    }
}
