// The safety net of a field write (/c, /nodeid, /vid, /svid, /l) on the
// adapter in hand: --keep-copy saves the part's bytes first, --dry-run shows
// what the write would change and writes nothing.
#include "driver/field_guard.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "actions/actions.h"
#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"

namespace {

// What a field write would leave of the part's `before` bytes, in `after`;
// false when the write would be refused (the reason is printed).
bool FieldWriteResult(const uint8_t* before, uint8_t* after, const char* map_file) {
    std::copy(before, before + table_9346_size, after);
    switch (g_eAction) {
        case ActionWriteEEPROMByte:
            if (CheckByteWrite(g_nOffsetToWrite, g_nValueToWrite) == 0) return false;
            after[g_nOffsetToWrite] = static_cast<uint8_t>(g_nValueToWrite);
            break;
        case ActionWriteNODEID: std::copy(g_NodeID.begin(), g_NodeID.end(), after + 14); break;
        case ActionWriteVIDDID:
        case ActionWriteSVIDSMID: {
            const bool vid = g_eAction == ActionWriteVIDDID;
            const char* words[2] = {vid ? g_szVID.data() : g_szSVID.data(), vid ? g_szDID.data() : g_szSMID.data()};
            for (int k = 0; k < 2; ++k) {
                const long word = std::strtol(words[k], nullptr, 16) & 0xFFFF;
                after[2 * ((vid ? 1 : 3) + k)] = static_cast<uint8_t>(word & 0xFF);
                after[2 * ((vid ? 1 : 3) + k) + 1] = static_cast<uint8_t>(word >> 8);
            }
            break;
        }
        case ActionLoadEEPROM:
            if (ReadMapFile(map_file) == 0) return false;
            std::copy(table_9346.begin(), table_9346.begin() + table_9346_size, after);
            return true;
        default: return true;
    }
    WithChecksum(after);
    return true;
}

}  // namespace

FieldWriteNet GuardFieldWrite(const char* map_file) {
    if (!g_bKeepCopy && !g_bDryRun) return FieldWriteNet::kGoAhead;
    std::array<uint8_t, 256> before{};
    ReadWholePart(before.data());
    if (g_bKeepCopy) {
        if (KeepCopy(before.data())) return FieldWriteNet::kGoAhead;
        Result = 1;
        return FieldWriteNet::kStopScan;
    }
    std::array<uint8_t, 256> after{};
    if (FieldWriteResult(before.data(), after.data(), map_file))
        ShowWouldChange(before.data(), after.data());
    else
        Result = 1;
    return FieldWriteNet::kDone;
}
