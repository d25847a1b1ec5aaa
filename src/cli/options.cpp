// The command line: one action, the option bits, the values that come with
// /c, /nodeid, /vid and /svid, and the long options.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/options.h"
#include "platform/host_services.h"
#include "platform/machine.h"

Action g_eAction = ActionUnknown;
int16_t g_nOffsetToWrite = -1;
int16_t g_nValueToWrite = -1;
std::array<uint8_t, 6> g_NodeID{};
std::array<char, 5> g_szVID{};
std::array<char, 5> g_szDID{};
std::array<char, 5> g_szSVID{};
std::array<char, 5> g_szSMID{};
std::vector<plat::PciIds> g_NamedIds;
std::vector<uint16_t> g_NamedDevices;
bool g_bShowVersion = false;
bool g_bHelpOnePage = false;
bool g_bDecode = false;
bool g_bJson = false;
int16_t g_nExpectBoards = -1;
bool g_bDryRun = false;
bool g_bGang = false;
bool g_bKeepCopy = false;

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
    g_NamedIds.clear();
    g_NamedDevices.clear();
    g_bShowVersion = false;
    g_bHelpOnePage = false;
    g_bDecode = false;
    g_bJson = false;
    g_nExpectBoards = -1;
    g_bDryRun = false;
    g_bGang = false;
    g_bKeepCopy = false;
}

namespace {

// Only arg is lowered, so word must be in lower case already: /CB matches "/cb", but a table entry
// with a capital would never match.
bool SameWord(const char* arg, std::string_view word) {
    if (std::strlen(arg) != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(arg[i])) != word[i]) return false;
    return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly `count` hexadecimal digits and nothing else.
bool IsHexOfLength(const char* text, size_t count) {
    // Prefixes and signs need no test of their own: 0x1D has the right length for a count of 4 but
    // fails at the x.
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
    // A bare 0x becomes empty here and is refused by the next test, while a single 0 is too short
    // to lose anything and stays a valid zero.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    uint32_t value = 0;
    for (char c : s) {
        if (!IsHexDigit(c)) return false;
        // IsHexDigit has passed, so whatever sorts above '9' is a letter. 6A gives 6, then 6 * 16
        // + 10 = 106.
        const uint32_t digit = c <= '9' ? static_cast<uint32_t>(c - '0')
                                        : static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
        value = value * 16 + digit;
        // Testing after each digit keeps value small enough that the next multiplication cannot
        // overflow: 10000 is refused at its fifth digit, while 00006A passes.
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
    // Added to the bits already gathered, so /cb may stand before or after /hw.
    uint32_t options;
};
// clang-format off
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
// clang-format on

void CopyId(std::array<char, 5>& dest, const char* text) {
    std::memcpy(dest.data(), text, 4);
    dest[4] = '\0';
}

// ---------------------------------------------------------------------------
// Long options (see cli.h).

uint16_t HexValue(std::string_view digits) {
    uint16_t value = 0;
    for (char c : digits)
        value = static_cast<uint16_t>(value * 16 +
                                      (c <= '9' ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10));
    return value;
}

// Works on a piece cut from a longer word, which has no NUL of its own for IsHexOfLength to
// measure.
bool IsHex(std::string_view text, size_t count) {
    if (text.size() != count) return false;
    for (char c : text)
        if (!IsHexDigit(c)) return false;
    return true;
}

// Calls `take` for each comma-separated item of `value`; the first refusal.
template <class Take>
const char* EachItem(const char* value, Take take) {
    std::string_view rest(value);
    // An empty value or a trailing comma still hands over an empty item, which both handlers
    // refuse by its length. Items accepted before a refusal stay in their list.
    while (true) {
        const size_t comma = rest.find(',');
        if (const char* refused = take(rest.substr(0, comma))) return refused;
        if (comma == std::string_view::npos) return nullptr;
        rest.remove_prefix(comma + 1);
    }
}

// --ids=VVVV:DDDD
const char* TakeIds(const char* value) {
    return EachItem(value, [](std::string_view item) -> const char* {
        // The length test comes first because the index and the substr calls after it rely on nine
        // characters being there.
        if (item.size() != 9 || item[4] != ':' || !IsHex(item.substr(0, 4), 4) || !IsHex(item.substr(5), 4))
            return "a vendor and a device ID are given as VVVV:DDDD, four hexadecimal digits each";
        g_NamedIds.push_back({HexValue(item.substr(0, 4)), HexValue(item.substr(5))});
        return nullptr;
    });
}

// --device=0000:BB:DD.0, or BB:DD.0
const char* TakeDevice(const char* value) {
    return EachItem(value, [](std::string_view item) -> const char* {
        constexpr const char* kForm =
            "a device is given by its position as 0000:BB:DD.0 (domain, bus, device, function)";
        std::string_view domain = "0000";
        if (item.size() == 12) {
            if (item[4] != ':') return kForm;
            domain = item.substr(0, 4);
            item.remove_prefix(5);
        }
        if (item.size() != 7 || item[2] != ':' || item[5] != '.' || !IsHex(domain, 4) || !IsHex(item.substr(0, 2), 2) ||
            !IsHex(item.substr(3, 2), 2) || !IsHex(item.substr(6), 1))
            return kForm;
        const uint16_t bus = HexValue(item.substr(0, 2));
        const uint16_t dev = HexValue(item.substr(3, 2));
        if (dev > 0x1F) return "a PCI device number is at most 1f";
        if (HexValue(domain) != 0) return "vornak reaches PCI domain 0000 only";
        if (HexValue(item.substr(6)) != 0) return "the scan looks at function 0 of each device only";
        g_NamedDevices.push_back(static_cast<uint16_t>(bus << 8 | dev << 3));
        return nullptr;
    });
}

// --help, --version, --decode, --json, --dry-run, --gang: no value, the switch set.
template <bool& kSwitch>
const char* TakeSwitch(const char*) {
    // The global is the template argument, so each switch gets a plain function pointer for the
    // table. Giving a switch twice changes nothing.
    kSwitch = true;
    return nullptr;
}

// --expect-boards=N: the number of boards the PC must hold, at most one per
// device the scan looks at.
const char* TakeExpectBoards(const char* value) {
    constexpr const char* kForm = "the number of boards is a whole number from 1 to 8192";
    if (g_nExpectBoards >= 0) return "it may be given once";
    const std::string_view digits(value);
    // Four digits keep n at 9999 or less, which fits the int16_t it is stored in.
    if (digits.empty() || digits.size() > 4) return kForm;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kForm;
        n = n * 10 + (c - '0');
    }
    // The upper limit is 256 buses times 32 devices, with one function looked at on each.
    if (n < 1 || n > 8192) return kForm;
    g_nExpectBoards = static_cast<int16_t>(n);
    return nullptr;
}

struct LongOption {
    std::string_view name;  // without the leading "--"
    bool takes_value;
    // Takes the value (nullptr for an option without one): nullptr, or the
    // reason it is refused.
    const char* (*take)(const char* value);
    // Its line in the help of --help.
    std::string_view help;
};
// clang-format off
constexpr LongOption kLongOptions[] = {
    {"ids", true, TakeIds,
     "      --ids=VVVV:DDDD[,VVVV:DDDD...] --- Also serve functions with these vendor and device IDs.\n"},
    {"device", true, TakeDevice,
     "      --device=0000:BB:DD.0[,...] --- Also serve the function at this position, whatever its IDs.\n"},
    {"help", false, TakeSwitch<g_bHelpOnePage>, "      --help --- Display the help message in one piece.\n"},
    {"version", false, TakeSwitch<g_bShowVersion>, "      --version --- Display the line \"vornak VERSION\" alone.\n"},
    {"decode", false, TakeSwitch<g_bDecode>, "      --decode --- With /r or /hr: each board's fields after its dump.\n"},
    {"json", false, TakeSwitch<g_bJson>,
     "      --json --- With /r or /hr: one JSON document on standard output, the rest on standard error.\n"},
    {"expect-boards", true, TakeExpectBoards,
     "      --expect-boards=N --- With /w or /hw: program nothing unless N boards are found.\n"},
    {"dry-run", false, TakeSwitch<g_bDryRun>,
     "      --dry-run --- With /w or /hw: every check, then each board's image; with /c, /nodeid, /vid, /svid or /l:\n"
     "                    the bytes that would change on standard error; nothing is written.\n"},
    {"keep-copy", false, TakeSwitch<g_bKeepCopy>,
     "      --keep-copy --- With /c, /nodeid, /vid, /svid or /l: the EEPROM's bytes kept in a map file first.\n"},
    {"gang", false, TakeSwitch<g_bGang>,
     "      --gang --- With /w or /hw: every board found programmed at once (a fixture of several boards).\n"},
};
// clang-format on

// The line that refuses a long option's value, shown after the banner.
std::string g_LongOptionRefusal;
// Why the last ParseArg refused its command line, for standard error.
std::string g_UsageReason;

// ParseArg turns kUnknown into 0, the general syntax error, and kRefused into -1, which has a
// reason to show.
enum class LongResult { kTaken, kUnknown, kRefused };

// One "--..." word.
LongResult TakeLongOption(const char* arg) {
    const std::string_view word(arg + 2);
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    for (const LongOption& option : kLongOptions) {
        if (option.name != name) continue;
        const char* refused = nullptr;
        if (option.takes_value != (eq != std::string_view::npos))
            refused = option.takes_value ? "it needs a value after =" : "it takes no value";
        else
            refused = option.take(option.takes_value ? arg + 2 + eq + 1 : nullptr);
        if (!refused) return LongResult::kTaken;
        g_LongOptionRefusal = std::string("\n Error: ") + arg + ": " + refused + ".\n";
        g_UsageReason = std::string(arg) + ": " + refused;
        return LongResult::kRefused;
    }
    return LongResult::kUnknown;
}

}  // namespace

// Checks the length only; strtol would turn a pair of other letters into 0, so ParseArg tests the
// digits beforehand. 02A0B1C2D3E4 fills the six bytes with 02 A0 B1 C2 D3 E4.
int16_t Str2NodeId(const char* szNodeId, uint8_t* brgNodeId) {
    if (std::strlen(szNodeId) != 12) return 0;
    for (int i = 0; i < 6; ++i) {
        const char pair[3] = {szNodeId[2 * i], szNodeId[2 * i + 1], '\0'};
        brgNodeId[i] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF);
    }
    return 1;
}

void ShowLongOptionRefusal() { plat::ConsoleWrite(g_LongOptionRefusal); }

void ShowUsageReason() {
    if (!g_UsageReason.empty()) plat::ConsoleError("vornak: " + g_UsageReason + "\n");
}

void ShowLongOptionsHelp() {
    plat::ConsoleWrite("Long options (each one word, anywhere but between an action word and its values):\n");
    for (const LongOption& option : kLongOptions) plat::ConsoleWrite(option.help);
}

bool IsFieldWrite(Action action) {
    return action == ActionWriteEEPROMByte || action == ActionWriteNODEID || action == ActionWriteVIDDID ||
           action == ActionWriteSVIDSMID || action == ActionLoadEEPROM;
}

// One piece: one pass over the words, whose cases share the action's word
// and the refusal; the long options are read by a function of their own, and
// each action word's values take a line or two of the table's checks.
int16_t ParseArg(int argc, char** argv, Action* peAction, uint32_t* pulOptions) {
    *peAction = ActionUnknown;
    *pulOptions = 0;
    g_LongOptionRefusal.clear();
    g_UsageReason.clear();

    // A refusal, and the word and reason that standard error gets.
    auto fail = [&](std::string_view word, std::string_view why) -> int16_t {
        *peAction = ActionUnknown;
        *pulOptions = 0;
        g_UsageReason = std::string(word) + ": " + std::string(why);
        return 0;
    };

    const char* action_word = nullptr;  // the action's word as given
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
        if (arg[0] == '-' && arg[1] == '-') {
            const LongResult taken = TakeLongOption(arg);
            if (taken == LongResult::kTaken) continue;
            if (taken == LongResult::kRefused) {
                *peAction = ActionUnknown;
                *pulOptions = 0;
                return -1;
            }
            return fail(arg, "no such long option (vornak --help lists them)");
        }

        // Every other word is an action: only one per run.
        const ActionWord* found = nullptr;
        for (const ActionWord& w : kActionWords)
            if (SameWord(arg, w.word)) found = &w;
        if (!found) return fail(arg, "not a word vornak knows (vornak /h lists them)");
        const Action action = found->action;
        const int values = found->values;
        if (*peAction != ActionUnknown)
            return fail(arg, std::string("one action per run, and ") + action_word + " came first");
        if (i + values >= argc)
            return fail(arg, values == 1 ? "it needs a value after it" : "it needs two values after it");

        const char* first = values >= 1 ? argv[i + 1] : nullptr;
        const char* second = values >= 2 ? argv[i + 2] : nullptr;
        constexpr const char* kOffsetValue = "/c takes an offset and a value in hexadecimal, 16 bits at most";
        constexpr const char* kIds = "an ID is 4 hexadecimal digits";
        switch (action) {
            case ActionWriteEEPROMByte:
                if (!ParseHex16(first, &g_nOffsetToWrite)) return fail(first, kOffsetValue);
                if (!ParseHex16(second, &g_nValueToWrite)) return fail(second, kOffsetValue);
                break;
            case ActionWriteNODEID:
                if (!IsHexOfLength(first, 12) || !Str2NodeId(first, g_NodeID.data()))
                    return fail(first, "/nodeid takes 12 hexadecimal digits");
                break;
            case ActionWriteVIDDID:
            case ActionWriteSVIDSMID:
                if (!IsHexOfLength(first, 4)) return fail(first, kIds);
                if (!IsHexOfLength(second, 4)) return fail(second, kIds);
                CopyId(action == ActionWriteVIDDID ? g_szVID : g_szSVID, first);
                CopyId(action == ActionWriteVIDDID ? g_szDID : g_szSMID, second);
                break;
            default: break;
        }
        *pulOptions |= found->options;
        *peAction = action;
        action_word = arg;
        i += values;
    }
    if (*peAction == ActionUnknown) *peAction = ActionWriteEEPROM;
    // The long options that belong to one action: --decode or --json with a
    // read, --expect-boards and --dry-run with a production write.
    const bool read = *peAction == ActionReadEEPROM;
    const bool write = *peAction == ActionWriteEEPROM;
    const bool field = IsFieldWrite(*peAction);
    if (g_bDecode && g_bJson) return fail("--decode", "not with --json");
    if (g_bDecode && !read) return fail("--decode", "only with /r or /hr");
    if (g_bJson && !read) return fail("--json", "only with /r or /hr");
    if (g_nExpectBoards >= 0 && !write) return fail("--expect-boards", "only with /w or /hw");
    if (g_bDryRun && !write && !field) return fail("--dry-run", "only with /w, /hw, /c, /nodeid, /vid, /svid or /l");
    if (g_bKeepCopy && !field) return fail("--keep-copy", "only with /c, /nodeid, /vid, /svid or /l");
    if (g_bKeepCopy && g_bDryRun) return fail("--keep-copy", "not with --dry-run, which writes nothing");
    if (g_bGang && !write) return fail("--gang", "only with /w or /hw");
    if (g_bGang && g_bDryRun) return fail("--gang", "not with --dry-run");
    return 1;
}
