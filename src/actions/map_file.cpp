// The map file: the whole EEPROM as hexadecimal text, one value per byte in
// address order (each word's low byte first), 16 values to a line.
//
// The dump goes to a replacement of the map file that is put in place only
// once every byte has been written, so a failed dump never leaves a truncated
// map behind (an earlier map of the same name stays as it was).
#include "actions/actions.h"
#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/host_services.h"

namespace {

constexpr uint8_t kSignatureLow = 0x10;
constexpr uint8_t kSignatureHigh = 0x58;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One hexadecimal number as "%X" reads it: white space, an optional sign, an
// optional 0x or 0X, then one or more hexadecimal digits.  The value is taken
// as written, however many digits it has: anything beyond 0x100 in size is
// kept as 0x100 (or -0x100), which no range test mistakes for a byte.  false
// when the file ends before a value or no digit follows.  The character after
// the number is left unread.
bool ScanHex(plat::FileHandle file, int* value) {
    constexpr int kBeyondByte = 0x100;
    int c = plat::FileGetc(file);
    while (c != -1 && IsSpace(c)) c = plat::FileGetc(file);
    if (c == -1) return false;

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = plat::FileGetc(file);
    }
    int v = 0;
    int digits = 0;
    if (c == '0') {
        c = plat::FileGetc(file);
        if (c == 'x' || c == 'X')
            c = plat::FileGetc(file);
        else
            digits = 1;  // the 0 itself
    }
    for (int d; (d = HexDigit(c)) >= 0; c = plat::FileGetc(file)) {
        v = v * 16 + d;
        if (v > kBeyondByte) v = kBeyondByte;
        ++digits;
    }
    if (c != -1) plat::FileUngetc(file, c);
    if (digits == 0) return false;
    *value = negative ? -v : v;
    return true;
}

}  // namespace

void DumpEEPROM_SC(const char* szFileToDump) {
    plat::FileHandle file = plat::FileOpenReplacement(szFileToDump, "w");
    if (file == plat::kNoFile) {
        plat::ConsolePrintf("\n Error: Failed to open the file, %s.\n", szFileToDump);
        Result = 1;
        return;
    }
    const PUCHAR cr = SerialEepromRegister();
    const uint16_t words = static_cast<uint16_t>(table_9346_size / 2);
    bool written = true;
    for (uint16_t i = 0; i < words && written; ++i) {
        const USHORT w = ReadEEpromSC(cr, i, usAddressSize);
        if (i > 0 && i % 8 == 0) written = plat::FileWrite(file, "\n");
        if (written) written = plat::FilePrintf(file, "%2.2X %2.2X ", w & 0xFF, w >> 8);
    }
    if (written) {
        written = plat::FileCommitReplacement(file);
    } else {
        plat::FileAbandonReplacement(file);
    }
    if (!written) {
        plat::ConsolePrintf("\n Error: Failed to write the file, %s.\n", szFileToDump);
        Result = 1;
    }
}

// Reads exactly table_9346_size values; whatever follows is not looked at.
// Nothing is programmed unless all of them are good.  The signature word and
// the checksum word are the program's own, whatever the file says.
int16_t ReadMapFile(const char* szFileToLoad) {
    plat::FileHandle file = plat::FileOpen(szFileToLoad, "r");
    if (file == plat::kNoFile) {
        plat::ConsolePrintf("\n Error: Failed to open the file, %s.\n", szFileToLoad);
        Result = 1;
        return 0;
    }
    for (uint16_t i = 0; i < table_9346_size; ++i) {
        int value = 0;
        if (!ScanHex(file, &value) || value < 0 || value > 0xFF) {
            plat::ConsolePrintf("\n Error: Error file format.\n");
            plat::FileClose(file);
            Result = 1;
            return 0;
        }
        if (table_9346[0] != kSignatureLow || table_9346[1] != kSignatureHigh) {
            table_9346[0] = kSignatureLow;
            table_9346[1] = kSignatureHigh;
        }
        table_9346[i] = static_cast<uint8_t>(value);
    }
    plat::FileClose(file);
    StoreImageChecksum();
    return 1;
}

int16_t LoadEEPROM_SC(const char* szFileToLoad) {
    if (ReadMapFile(szFileToLoad) == 0) return 0;
    outp(ChipPort(kReg9346CR), 0x80);
    WritetoEEPROM_SC();
    if (Verify_EEPROM_SC()) {
        plat::ConsolePrintf("\n NodeID =");
        for (uint8_t b : ImageNodeId().bytes) plat::ConsolePrintf(" %2.2X", b);
        Auto_Load_EEPROM();
        plat::ConsolePrintf("\n");
        return 1;
    }
    Result = 1;
    plat::ConsolePrintf("\n");
    return 0;
}
