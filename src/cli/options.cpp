// The command line: one action, the option bits, and the values that come
// with /c, /nodeid, /vid and /svid.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/cli.h"
#include "cli/options.h"

Action g_eAction = ActionUnknown;
uint32_t g_ulOptions = 0;
int16_t g_nOffsetToWrite = -1;
int16_t g_nValueToWrite = -1;
std::array<uint8_t, 6> g_NodeID{};
std::array<char, 5> g_szVID{};
std::array<char, 5> g_szDID{};
std::array<char, 5> g_szSVID{};
std::array<char, 5> g_szSMID{};

void InitOptions() {
    g_eAction = ActionUnknown;
    g_ulOptions = 0;
    g_nOffsetToWrite = -1;
    g_nValueToWrite = -1;
    g_NodeID.fill(0);
    g_szVID.fill(0);
    g_szDID.fill(0);
    g_szSVID.fill(0);
    g_szSMID.fill(0);
}

namespace {

bool SameWord(const char* arg, std::string_view word) {
    if (std::strlen(arg) != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(arg[i])) != word[i]) return false;
    return true;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly `count` hexadecimal digits and nothing else.
bool IsHexOfLength(const char* text, size_t count) {
    if (std::strlen(text) != count) return false;
    for (size_t i = 0; i < count; ++i)
        if (!IsHexDigit(text[i])) return false;
    return true;
}

// A whole hexadecimal number for /c: an optional 0x or 0X, then at least one
// hexadecimal digit and nothing else, of at most 16 bits (leading zeros are
// allowed).  The 16 bits are stored as they are, so FFFF arrives as -1 and is
// refused by the range checks of the byte write.
bool ParseHex16(const char* text, int16_t* out) {
    std::string_view s(text);
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    uint32_t value = 0;
    for (char c : s) {
        if (!IsHexDigit(c)) return false;
        const uint32_t digit = c <= '9' ? static_cast<uint32_t>(c - '0')
                                        : static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
        value = value * 16 + digit;
        if (value > 0xFFFF) return false;
    }
    *out = static_cast<int16_t>(static_cast<uint16_t>(value));
    return true;
}

// The action words, each with the number of values that follow it and the
// option bits it sets.
struct ActionWord {
    std::string_view word;
    Action action;
    int values;
    uint32_t options;
};
constexpr ActionWord kActionWords[] = {
    {"/r", ActionReadEEPROM, 0, 0},
    {"/hr", ActionReadEEPROM, 0, OptionPciWindow},
    {"/w", ActionWriteEEPROM, 0, 0},
    {"/hw", ActionWriteEEPROM, 0, OptionPciWindow},
    {"/c", ActionWriteEEPROMByte, 2, 0},
    {"/d", ActionDumpEEPROM, 0, 0},
    {"/l", ActionLoadEEPROM, 0, 0},
    {"/nodeid", ActionWriteNODEID, 1, 0},
    {"/vid", ActionWriteVIDDID, 2, 0},
    {"/svid", ActionWriteSVIDSMID, 2, 0},
    {"/a", ActionAutoLoadEEPROM, 0, 0},
};

void CopyId(std::array<char, 5>& dest, const char* text) {
    std::memcpy(dest.data(), text, 4);
    dest[4] = '\0';
}

}  // namespace

int16_t Str2NodeId(const char* szNodeId, uint8_t* brgNodeId) {
    if (std::strlen(szNodeId) != 12) return 0;
    for (int i = 0; i < 6; ++i) {
        const char pair[3] = {szNodeId[2 * i], szNodeId[2 * i + 1], '\0'};
        brgNodeId[i] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF);
    }
    return 1;
}

int16_t ParseArg(int argc, char** argv, Action* peAction, uint32_t* pulOptions) {
    *peAction = ActionUnknown;
    *pulOptions = 0;

    auto fail = [&]() -> int16_t {
        *peAction = ActionUnknown;
        *pulOptions = 0;
        return 0;
    };

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (SameWord(arg, "/h") || SameWord(arg, "/?")) {
            *peAction = ActionShowHelp;
            *pulOptions = 0;
            return 1;
        }
        if (SameWord(arg, "/cb")) {
            *pulOptions |= OptionCardBus;
            continue;
        }

        // Every other word is an action: only one per run.
        const ActionWord* found = nullptr;
        for (const ActionWord& w : kActionWords)
            if (SameWord(arg, w.word)) found = &w;
        if (!found) return fail();
        const Action action = found->action;
        const int values = found->values;
        if (*peAction != ActionUnknown) return fail();
        if (i + values >= argc) return fail();

        const char* first = values >= 1 ? argv[i + 1] : nullptr;
        const char* second = values >= 2 ? argv[i + 2] : nullptr;
        switch (action) {
            case ActionWriteEEPROMByte:
                if (!ParseHex16(first, &g_nOffsetToWrite)) return fail();
                if (!ParseHex16(second, &g_nValueToWrite)) return fail();
                break;
            case ActionWriteNODEID:
                if (!IsHexOfLength(first, 12) || !Str2NodeId(first, g_NodeID.data())) return fail();
                break;
            case ActionWriteVIDDID:
                if (!IsHexOfLength(first, 4) || !IsHexOfLength(second, 4)) return fail();
                CopyId(g_szVID, first);
                CopyId(g_szDID, second);
                break;
            case ActionWriteSVIDSMID:
                if (!IsHexOfLength(first, 4) || !IsHexOfLength(second, 4)) return fail();
                CopyId(g_szSVID, first);
                CopyId(g_szSMID, second);
                break;
            default:
                break;
        }
        *pulOptions |= found->options;
        *peAction = action;
        i += values;
    }
    if (*peAction == ActionUnknown) *peAction = ActionWriteEEPROM;
    return 1;
}
