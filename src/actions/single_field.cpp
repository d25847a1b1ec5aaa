// Changing one field of the part in place: a byte at a byte offset, the node
// ID, an identifier word; and the repair of the checksum word afterwards.
//
// The part alone supplies the rest of each word; the image in memory and the
// configuration file are not used.  Each writer reads its words back and
// tells the caller whether the part now holds them; the caller decides what
// that means for the run.
#include <cstdlib>

#include "actions/actions.h"
#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/host_services.h"

namespace {

constexpr USHORT kNodeIdWord = 7;

}  // namespace

int16_t CheckByteWrite(int16_t nByteOffset, int16_t nByteValue) {
    if (nByteOffset < 0 || nByteOffset >= static_cast<int32_t>(table_9346_size)) {
        plat::ConsolePrintf("\n Error: Offset to write should fall in 0 ~ %X.\n", table_9346_size - 1);
        return 0;
    }
    if (nByteValue < 0 || nByteValue > 0xFF) {
        plat::ConsolePrintf("\n Error: Value to write should fall in 0 ~ ff.\n");
        return 0;
    }
    return 1;
}

int16_t WriteByteEEPROM_SC(int16_t nByteOffset, int16_t nByteValue) {
    if (CheckByteWrite(nByteOffset, nByteValue) == 0) return 0;
    const PUCHAR cr = SerialEepromRegister();
    const BYTE wordAddress = static_cast<BYTE>(nByteOffset / 2);

    USHORT word = ReadEEpromSC(cr, wordAddress, usAddressSize);
    if (nByteOffset % 2 == 0)
        word = static_cast<USHORT>((word & 0xFF00) | nByteValue);
    else
        word = static_cast<USHORT>((word & 0x00FF) | (nByteValue << 8));
    // Written even when the part already holds it.
    WriteEEpromSC(cr, wordAddress, word, usAddressSize);

    const USHORT readBack = ReadEEpromSC(cr, wordAddress, usAddressSize);
    if (readBack != word) {
        plat::ConsolePrintf("\n Failed to write 0x%02X to offset 0x%X. (0x%02x)", nByteValue, nByteOffset, readBack);
        return 0;
    }
    return 1;
}

// Brings word 25 up to date with words 0 to 24 as the part now holds them;
// writes only when it differs.
void ReCalcEEPROMChecksum() {
    const PUCHAR cr = SerialEepromRegister();
    const USHORT checksum = GetChecksumFromEEPROM(cr, kImageChecksumWord, usAddressSize);
    const USHORT stored = ReadEEpromSC(cr, kImageChecksumWord, usAddressSize);
    if (stored != checksum) WriteEEpromSC(cr, kImageChecksumWord, checksum, usAddressSize);
}

// Node-ID byte 2k is the low half of word 7 + k, byte 2k + 1 its high half.
int16_t WriteNodeId2EEPROM(const uint8_t* brgNodeId) {
    const PUCHAR cr = SerialEepromRegister();
    USHORT words[3];
    for (int k = 0; k < 3; ++k) {
        words[k] = static_cast<USHORT>(brgNodeId[2 * k] | brgNodeId[2 * k + 1] << 8);
        WriteEEpromSC(cr, static_cast<USHORT>(kNodeIdWord + k), words[k], usAddressSize);
    }
    for (int k = 0; k < 3; ++k) {
        if (ReadEEpromSC(cr, static_cast<USHORT>(kNodeIdWord + k), usAddressSize) != words[k]) {
            plat::ConsolePrintf("\n Failed to write NODEID.\n");
            return 0;
        }
    }
    return 1;
}

// The text is read as base-16 digits the way strtol reads them; the word is
// the low 16 bits of the number.  Reports nothing.
int16_t WriteSzWord2EEPROM(int16_t nOffset, const char* szWord) {
    if (szWord == nullptr) return 0;
    const PUCHAR cr = SerialEepromRegister();
    const USHORT word = static_cast<USHORT>(std::strtol(szWord, nullptr, 16) & 0xFFFF);
    const USHORT address = static_cast<USHORT>(nOffset);
    WriteEEpromSC(cr, address, word, usAddressSize);
    return ReadEEpromSC(cr, address, usAddressSize) == word ? 1 : 0;
}
