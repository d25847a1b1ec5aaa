// The EEPROM image, its checksum word and the keyword table.
#include "image/image.h"

#include <cstring>
#include <string_view>

std::array<uint8_t, 1024> table_9346 = {0x10, 0x58};  // signature word 0x5810
uint16_t table_9346_size = 128;
uint16_t usAddressSize = 6;
std::array<key_table, 18> table_5830{};
std::array<char, 256> txtbuf{};

namespace {

struct KeywordRow {
    std::string_view token;
    int16_t location;
};

// The order is the order in which lines are matched, and the index is the
// number the reader dispatches on.
constexpr std::array<KeywordRow, 18> kKeywords = {{
    {"NODEID", 14},
    {"VID", 2},
    {"DID", 4},
    {"SVID", 6},
    {"SMID", 8},
    {"MNGNT", 10},
    {"MXLAT", 11},
    {"CONFIGX", 12},
    {"CONFIG3", 13},
    {"CONFIG0", 20},
    {"CONFIG1", 21},
    {"CONFIG4", 25},
    {"CONFIG5", 31},
    {"PMC", 22},
    {"ROMCONF", 63},
    {"ENDID", 0},  // compared with the node ID, never stored
    {"CISPOINTER", 48},
    {"CISDATA", 128},
}};

}  // namespace

void InitImage() {
    table_9346.fill(0);
    table_9346[0] = 0x10;  // signature word 0x5810
    table_9346[1] = 0x58;
    table_9346_size = 128;
    usAddressSize = 6;
    table_5830 = {};
    txtbuf.fill(0);
    g_EndID = {};
    g_nEndIdRead = 0;
    g_nNodeIdFromPool = 0;
}

void settable() {
    for (size_t i = 0; i < kKeywords.size(); ++i) {
        key_table& k = table_5830[i];
        const KeywordRow& row = kKeywords[i];
        std::memset(k.key_word_token, 0, sizeof k.key_word_token);
        std::memcpy(k.key_word_token, row.token.data(), row.token.size());
        k.key_word_length = static_cast<int16_t>(row.token.size());
        k.loc_keyword = row.location;
    }
}

uint16_t GetChecksumFromTable(const uint8_t* rgwTable, uint16_t wCheckSumReg) {
    uint16_t sum = 0;
    for (uint16_t k = 0; k < wCheckSumReg; ++k)
        sum = static_cast<uint16_t>(sum + (rgwTable[2 * k] | rgwTable[2 * k + 1] << 8));
    return static_cast<uint16_t>(~sum + 1);
}

// Words beyond the 1024-byte image read as 0 and are not written.
uint16_t ImageWord(uint16_t k) {
    if (k >= table_9346.size() / 2) return 0;
    return static_cast<uint16_t>(table_9346[2 * k] | table_9346[2 * k + 1] << 8);
}

void StoreImageChecksum() {
    SetImageWord(kImageChecksumWord, GetChecksumFromTable(table_9346.data(), kImageChecksumWord));
}

void SetImageWord(uint16_t k, uint16_t value) {
    if (k >= table_9346.size() / 2) return;
    table_9346[2 * k] = static_cast<uint8_t>(value & 0xFF);
    table_9346[2 * k + 1] = static_cast<uint8_t>(value >> 8);
}
