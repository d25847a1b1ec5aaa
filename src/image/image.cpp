// The EEPROM image, its checksum word and the keyword table.
#include "image/image.h"

#include <algorithm>
#include <cstring>
#include <string_view>

// Bytes lie low half first: word k is byte 2k plus byte 2k + 1 shifted up by 8. Bytes without an
// initializer start as zero.
std::array<uint8_t, 1024> table_9346 = {0x10, 0x58};  // signature word 0x5810
uint16_t table_9346_size = 128;
uint16_t usAddressSize = 6;
// All zero until settable fills it, and zeroed again by InitImage.
std::array<key_table, 18> table_5830{};
std::array<char, 256> txtbuf{};

namespace {

struct KeywordRow {
    std::string_view token;
    int16_t location;
    int16_t values;  // bytes a line of the keyword stores (CISDATA: at most)
    ImageField::Order order;
};

// The order is the order in which lines are matched, and the index is the
// number the reader dispatches on.
using Order = ImageField::Order;
// A row added, removed or moved here also shifts kEndIdRow and kFirstCardBusRow, and the count 18
// is repeated in table_5830.
constexpr std::array<KeywordRow, 18> kKeywords = {{
    {"NODEID", 14, 6, Order::kBytes},
    {"VID", 2, 2, Order::kWordHighFirst},
    {"DID", 4, 2, Order::kWordHighFirst},
    {"SVID", 6, 2, Order::kWordHighFirst},
    {"SMID", 8, 2, Order::kWordHighFirst},
    {"MNGNT", 10, 1, Order::kBytes},
    {"MXLAT", 11, 1, Order::kBytes},
    {"CONFIGX", 12, 1, Order::kBytes},
    {"CONFIG3", 13, 1, Order::kBytes},
    {"CONFIG0", 20, 1, Order::kBytes},
    {"CONFIG1", 21, 1, Order::kBytes},
    {"CONFIG4", 25, 1, Order::kBytes},
    {"CONFIG5", 31, 1, Order::kBytes},
    {"PMC", 22, 2, Order::kWordLowFirst},
    {"ROMCONF", 63, 1, Order::kBytes},
    {"ENDID", 0, 6, Order::kBytes},  // compared with the node ID, never stored
    {"CISPOINTER", 48, 2, Order::kWordLowFirst},
    {"CISDATA", 128, 128, Order::kBytes},
}};
constexpr size_t kEndIdRow = 15;
// Rows from this index to the end, CISPOINTER and CISDATA, are the ones ImageFields flags.
constexpr size_t kFirstCardBusRow = 16;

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
    ForgetConfigFile();
    g_nEndIdRead = 0;
    g_nNodeIdFromPool = 0;
}

void settable() {
    for (size_t i = 0; i < kKeywords.size(); ++i) {
        key_table& k = table_5830[i];
        const KeywordRow& row = kKeywords[i];
        // The copy below brings no terminating NUL; this clearing leaves zeros behind the token. A
        // token must fit key_word_token; the longest now is CISPOINTER with 10 characters.
        std::memset(k.key_word_token, 0, sizeof k.key_word_token);
        std::memcpy(k.key_word_token, row.token.data(), row.token.size());
        k.key_word_length = static_cast<int16_t>(row.token.size());
        k.loc_keyword = row.location;
    }
}

// A number outside the table gives 0. For CISDATA the result is an upper limit of 128, not an
// exact count.
int16_t KeywordValues(int16_t keyword) {
    if (keyword < 0 || static_cast<size_t>(keyword) >= kKeywords.size()) return 0;
    return kKeywords[keyword].values;
}

std::vector<ImageField> ImageFields() {
    std::vector<ImageField> fields;
    fields.push_back({"SIGNATURE", 0, 2, Order::kWordHighFirst, false, true});
    for (size_t i = 0; i < kKeywords.size(); ++i) {
        if (i == kEndIdRow) continue;
        const KeywordRow& row = kKeywords[i];
        fields.push_back({row.token, static_cast<uint16_t>(row.location), static_cast<uint16_t>(row.values), row.order,
                          i >= kFirstCardBusRow, false});
    }
    fields.push_back({"CHECKSUM", 2 * kImageChecksumWord, 2, Order::kWordHighFirst, false, true});
    std::sort(fields.begin(), fields.end(), [](const ImageField& a, const ImageField& b) { return a.first < b.first; });
    return fields;
}

uint16_t GetChecksumFromTable(const uint8_t* rgwTable, uint16_t wCheckSumReg) {
    uint16_t sum = 0;
    for (uint16_t k = 0; k < wCheckSumReg; ++k)
        sum = static_cast<uint16_t>(sum + (rgwTable[2 * k] | rgwTable[2 * k + 1] << 8));
    // Two's complement of the sum, modulo 65536. With 0x5810 as the only nonzero word the result
    // is 0xA7F0, and 0x5810 + 0xA7F0 wraps to 0.
    return static_cast<uint16_t>(~sum + 1);
}

// Words beyond the 1024-byte image read as 0 and are not written.
uint16_t ImageWord(uint16_t k) {
    if (k >= table_9346.size() / 2) return 0;
    return static_cast<uint16_t>(table_9346[2 * k] | table_9346[2 * k + 1] << 8);
}

// The checksum word is outside its own sum, so a repeated call stores the same value.
void StoreImageChecksum() {
    SetImageWord(kImageChecksumWord, GetChecksumFromTable(table_9346.data(), kImageChecksumWord));
}

NodeId ImageNodeId() {
    NodeId id;
    std::copy_n(table_9346.begin() + kNodeIdOffset, id.bytes.size(), id.bytes.begin());
    return id;
}

void SetImageNodeId(const NodeId& id) {
    std::copy(id.bytes.begin(), id.bytes.end(), table_9346.begin() + kNodeIdOffset);
    StoreImageChecksum();
}

// Counts up the last three bytes as one big-endian number and keeps the first three: an ending of
// 33 44 FF becomes 33 45 00.
NodeId NextNodeId(const NodeId& id) {
    NodeId next = id;
    for (int k = 5; k >= 3; --k) {
        uint8_t& b = next.bytes[static_cast<size_t>(k)];
        if (b != 0xFF) {
            ++b;
            return next;
        }
        b = 0;
    }
    // Reached only when all three bytes were FF: they wrap to 00 00 00 with no carry into the
    // third byte.
    return next;
}

// Does not refresh the checksum; after changing a word it covers, call StoreImageChecksum.
void SetImageWord(uint16_t k, uint16_t value) {
    if (k >= table_9346.size() / 2) return;
    table_9346[2 * k] = static_cast<uint8_t>(value & 0xFF);
    table_9346[2 * k + 1] = static_cast<uint8_t>(value >> 8);
}
