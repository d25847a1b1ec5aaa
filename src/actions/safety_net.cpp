// A technician's safety net around the single-field writes (/c, /nodeid,
// /vid, /svid, /l): the whole part read before any write, kept as a map
// file (--keep-copy), or compared with what the write would leave
// (--dry-run).  Everything these say goes to standard error: the console
// keeps its texts.
#include <cstdio>
#include <string>

#include "actions/actions.h"
#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/station_files.h"
#include "platform/host_services.h"

namespace {

// "5823-01.00.0-20270103T065012" (5823cb-... with /cb), and "-2", "-3" ...
// after it for a second copy in the same second.
std::string CopyName(int copy) {
    const plat::LocalTime t = plat::LocalTimeNow();
    char name[96];
    std::snprintf(name, sizeof name, "%s-%02X.%02X.%u-%04d%02d%02dT%02d%02d%02d", StationFileNames().stem, Adapter->bus,
                  Adapter->dev, Adapter->fun & 7u, t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string text = name;
    if (copy > 1) text += "-" + std::to_string(copy);
    return text + ".map";
}

}  // namespace

void ReadWholePart(uint8_t* bytes) {
    const PUCHAR cr = SerialEepromRegister();
    for (uint16_t i = 0; i < table_9346_size / 2; ++i) {
        const USHORT w = ReadEEpromSC(cr, i, usAddressSize);
        bytes[2 * i] = static_cast<uint8_t>(w & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}

bool KeepCopy(const uint8_t* bytes) {
    std::string name = CopyName(1);
    for (int copy = 2; plat::FileExists(name.c_str()); ++copy) name = CopyName(copy);
    // The map file's text, as /d writes it: eight words a line.
    std::string text;
    char pair[8];
    for (uint16_t i = 0; i < table_9346_size / 2; ++i) {
        if (i > 0 && i % 8 == 0) text += "\n";
        std::snprintf(pair, sizeof pair, "%2.2X %2.2X ", bytes[2 * i], bytes[2 * i + 1]);
        text += pair;
    }
    const plat::FileHandle file = plat::FileOpenReplacement(name.c_str(), "w");
    bool kept = file != plat::kNoFile && plat::FileWrite(file, text);
    if (kept)
        kept = plat::FileCommitReplacement(file);
    else if (file != plat::kNoFile)
        plat::FileAbandonReplacement(file);
    if (!kept) {
        plat::ConsoleError("vornak: the EEPROM's bytes could not be kept in " + name +
                           ": nothing is written to the EEPROM\n");
        return false;
    }
    plat::ConsoleError("vornak: the EEPROM's bytes before this change are kept in " + name + "\n");
    return true;
}

void ShowWouldChange(const uint8_t* before, const uint8_t* after) {
    int changed = 0;
    char line[64];
    for (uint16_t i = 0; i < table_9346_size; ++i) {
        if (before[i] == after[i]) continue;
        ++changed;
        std::snprintf(line, sizeof line, "vornak: dry run: byte 0x%02X: %02X -> %02X\n", i, before[i], after[i]);
        plat::ConsoleError(line);
    }
    if (changed == 0)
        plat::ConsoleError("vornak: dry run: no byte would change; nothing is written\n");
    else
        plat::ConsoleError("vornak: dry run: " + std::to_string(changed) + (changed == 1 ? " byte" : " bytes") +
                           " would change; nothing is written\n");
}

void WithChecksum(uint8_t* bytes) {
    const uint16_t sum = GetChecksumFromTable(bytes, kImageChecksumWord);
    bytes[2 * kImageChecksumWord] = static_cast<uint8_t>(sum & 0xFF);
    bytes[2 * kImageChecksumWord + 1] = static_cast<uint8_t>(sum >> 8);
}
