// The whole EEPROM image over the serial clock: program it word by word, read
// it back and compare, print the part's contents.
#include "actions/actions.h"
#include "actions/read_report.h"
#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/image_listing.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t kNoSignature = 0xFFFF;

}  // namespace

// Word 0, the signature, is erased first and written last: a board whose
// write stops anywhere (a power cut, a crash) carries no valid signature, and
// the chip loads no station address from a half-written image.
void WritetoEEPROM_SC() {
    const PUCHAR cr = SerialEepromRegister();
    PrintImageListing("\n Programming the following data to EEPROM by Serial Clock:");
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    WriteEEpromSC(cr, 0, kNoSignature, usAddressSize);
    for (uint16_t n = 1; n < words; ++n) WriteEEpromSC(cr, n, ImageWord(n), usAddressSize);
    WriteEEpromSC(cr, 0, ImageWord(0), usAddressSize);
}

// Stops at the first word that differs.
bool Verify_EEPROM_SC() {
    const PUCHAR cr = SerialEepromRegister();
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    for (uint16_t n = 0; n < words; ++n) {
        const USHORT got = ReadEEpromSC(cr, n, usAddressSize);
        const uint16_t want = ImageWord(n);
        if (got != want) {
            plat::ConsolePrintf("\n VERIFY EEPROM by Serial Clock FAILED ! (reg %d: %x should be %x)", n, got, want);
            return false;
        }
    }
    plat::ConsolePrintf("\n VERIFY EEPROM by Serial Clock SUCCESSED !");
    return true;
}

bool EraseSignature_SC() {
    const PUCHAR cr = SerialEepromRegister();
    WriteEEpromSC(cr, 0, kNoSignature, usAddressSize);
    return ReadEEpromSC(cr, 0, usAddressSize) == kNoSignature;
}

void ReadEEPROM_SC() {
    const PUCHAR cr = SerialEepromRegister();
    plat::ConsolePrintf("\n EEPROM Content by Serial Clock:");
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    g_nReadBackSize = table_9346_size;
    for (uint16_t n = 0; n < words; ++n) {
        const USHORT w = ReadEEpromSC(cr, n, usAddressSize);
        g_rgbReadBack[2 * n] = static_cast<uint8_t>(w & 0xFF);
        g_rgbReadBack[2 * n + 1] = static_cast<uint8_t>(w >> 8);
        if (n % 8 == 0) plat::ConsolePrintf("\n");
        plat::ConsolePrintf(" %2.2X %2.2X", w & 0xFF, w >> 8);
    }
}
