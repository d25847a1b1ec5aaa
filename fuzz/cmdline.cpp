// The command line through ParseArg: the input is the argument vector, one
// argument per line (a NUL byte ends its argument early, as it would in a
// real argument vector).
//
// What must hold, besides no access outside the argument strings: the result,
// the action, the option word, the values of /c, /nodeid, /vid and /svid and
// those of the long options are those of a reading of the command-line rules
// of its own, below.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "support.h"

namespace {

using fuzzsupport::Finding;
using fuzzsupport::Shown;

// The program's name counts too, so at most 63 lines of the input become arguments and the rest is
// ignored.
constexpr size_t kMaxArgs = 64;

std::string Lower(std::string_view s) {
    std::string l(s);
    // tolower is defined only for EOF and the values of unsigned char; without the cast, an input
    // byte from 0x80 on could be passed as a negative number.
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length must match exactly and no prefix is allowed: "0x1D" has four characters but fails on
// the x.
bool AllHex(std::string_view s, size_t n) {
    if (s.size() != n) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return Digit(c) >= 0; });
}

// A value of /c: an optional 0x or 0X, then hexadecimal digits up to 16 bits.
bool Hex16(std::string_view s, int16_t* out) {
    // The prefix is dropped once, so "0x" alone leaves nothing and is refused just below.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    unsigned v = 0;
    for (char c : s) {
        if (Digit(c) < 0) return false;
        v = v * 16 + static_cast<unsigned>(Digit(c));
        // Testing after each digit keeps `v` from overflowing however long the text is, while any
        // number of leading zeros is still accepted.
        if (v > 0xFFFF) return false;
    }
    *out = static_cast<int16_t>(static_cast<uint16_t>(v));
    return true;
}

struct Expected {
    int result = 1;
    Action action = ActionUnknown;
    uint32_t options = 0;
    int16_t offset = -1, value = -1;
    std::array<uint8_t, 6> node{};
    std::string vid, did, svid, smid;
    // The long options.
    std::vector<plat::PciIds> ids;
    std::vector<uint16_t> devices;
    bool help = false, version = false, decode = false, json = false, dry_run = false, keep_copy = false, gang = false;
    int expect_boards = -1;
};

// Empty items are kept: "a,,b" gives three items and an empty value gives one empty item. The
// length checks in LongOption then refuse them.
std::vector<std::string_view> Items(std::string_view value) {
    std::vector<std::string_view> items;
    while (true) {
        const size_t comma = value.find(',');
        items.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        value.remove_prefix(comma + 1);
    }
}

// Callers check the text with AllHex first, as Digit's -1 would spoil the sum. They pass four
// digits at most, so nothing overflows.
unsigned HexOf(std::string_view s) {
    unsigned v = 0;
    for (char c : s) v = v * 16 + static_cast<unsigned>(Digit(c));
    return v;
}

// One "--" word: true when taken into `e`, false when its value is refused;
// `known` false for a name that is no long option.
bool LongOption(const std::string& word, Expected& e, bool* known) {
    const std::string_view w = std::string_view(word).substr(2);
    const size_t eq = w.find('=');
    const std::string_view name = w.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? w.substr(eq + 1) : std::string_view();
    *known = true;
    const bool takes_value = name == "ids" || name == "device" || name == "expect-boards";
    if (!takes_value && name != "help" && name != "version" && name != "decode" && name != "json" &&
        name != "dry-run" && name != "keep-copy" && name != "gang") {
        *known = false;
        return false;
    }
    if (takes_value != has_value) return false;
    if (name == "ids") {
        for (std::string_view item : Items(value)) {
            if (item.size() != 9 || item[4] != ':' || !AllHex(item.substr(0, 4), 4) || !AllHex(item.substr(5), 4))
                return false;
            e.ids.push_back(
                {static_cast<uint16_t>(HexOf(item.substr(0, 4))), static_cast<uint16_t>(HexOf(item.substr(5)))});
        }
    } else if (name == "device") {
        for (std::string_view item : Items(value)) {
            if (item.size() == 12) {
                if (item[4] != ':' || !AllHex(item.substr(0, 4), 4) || HexOf(item.substr(0, 4)) != 0) return false;
                item.remove_prefix(5);
            }
            if (item.size() != 7 || item[2] != ':' || item[5] != '.' || !AllHex(item.substr(0, 2), 2) ||
                !AllHex(item.substr(3, 2), 2) || item[6] != '0')
                return false;
            const unsigned dev = HexOf(item.substr(3, 2));
            if (dev > 0x1F) return false;
            e.devices.push_back(static_cast<uint16_t>(HexOf(item.substr(0, 2)) << 8 | dev << 3));
        }
    } else if (name == "expect-boards") {
        if (e.expect_boards >= 0 || value.empty() || value.size() > 4) return false;
        int n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n < 1 || n > 8192) return false;
        e.expect_boards = n;
    } else {
        (name == "help"        ? e.help
         : name == "version"   ? e.version
         : name == "decode"    ? e.decode
         : name == "json"      ? e.json
         : name == "keep-copy" ? e.keep_copy
         : name == "gang"      ? e.gang
                               : e.dry_run) = true;
    }
    return true;
}

Expected Oracle(const std::vector<std::string>& args) {
    Expected e;
    auto error = [&e] {
        Expected s = e;  // values filled so far are not looked at
        s.result = 0;
        s.action = ActionUnknown;
        s.options = 0;
        return s;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string w = Lower(args[i]);
        if (w == "/h" || w == "/?") {
            e.action = ActionShowHelp;
            e.options = 0;
            return e;
        }
        if (w == "/cb") {
            e.options |= 2;
            continue;
        }
        if (args[i].size() >= 2 && args[i][0] == '-' && args[i][1] == '-') {
            bool known = false;
            if (LongOption(args[i], e, &known)) continue;
            Expected s = error();
            if (known) s.result = -1;
            return s;
        }
        struct Word {
            const char* w;
            Action a;
            size_t values;
            uint32_t options;
        };
        // clang-format off
        static const Word kWords[] = {
            {"/r", ActionReadEEPROM, 0, 0},        {"/hr", ActionReadEEPROM, 0, 1},
            {"/w", ActionWriteEEPROM, 0, 0},       {"/hw", ActionWriteEEPROM, 0, 1},
            {"/c", ActionWriteEEPROMByte, 2, 0},   {"/d", ActionDumpEEPROM, 0, 0},
            {"/l", ActionLoadEEPROM, 0, 0},        {"/nodeid", ActionWriteNODEID, 1, 0},
            {"/vid", ActionWriteVIDDID, 2, 0},     {"/svid", ActionWriteSVIDSMID, 2, 0},
            {"/a", ActionAutoLoadEEPROM, 0, 0},
        };
        // clang-format on
        const Word* found = nullptr;
        for (const Word& k : kWords)
            if (w == k.w) found = &k;
        if (!found || e.action != ActionUnknown || i + found->values >= args.size()) return error();
        const std::string_view a = found->values >= 1 ? std::string_view(args[i + 1]) : "";
        const std::string_view b = found->values >= 2 ? std::string_view(args[i + 2]) : "";
        switch (found->a) {
            case ActionWriteEEPROMByte: {
                int16_t off, val;
                if (!Hex16(a, &off) || !Hex16(b, &val)) return error();
                e.offset = off;
                e.value = val;
                break;
            }
            case ActionWriteNODEID:
                if (!AllHex(a, 12)) return error();
                for (int k = 0; k < 6; ++k)
                    e.node[k] = static_cast<uint8_t>(Digit(a[2 * k]) << 4 | Digit(a[2 * k + 1]));
                break;
            case ActionWriteVIDDID:
                if (!AllHex(a, 4) || !AllHex(b, 4)) return error();
                e.vid = a;
                e.did = b;
                break;
            case ActionWriteSVIDSMID:
                if (!AllHex(a, 4) || !AllHex(b, 4)) return error();
                e.svid = a;
                e.smid = b;
                break;
            default: break;
        }
        e.options |= found->options;
        e.action = found->a;
        i += found->values;
    }
    if (e.action == ActionUnknown) e.action = ActionWriteEEPROM;
    // The read report with a read only (one of its two forms), the board
    // count and the gang with a production write only, the dry run with a
    // production write or a field write, the kept copy with a field write,
    // and never the dry run with the kept copy or the gang (the gang takes
    // the board count).
    const bool write = e.action == ActionWriteEEPROM;
    const bool field = e.action == ActionWriteEEPROMByte || e.action == ActionWriteNODEID ||
                       e.action == ActionWriteVIDDID || e.action == ActionWriteSVIDSMID || e.action == ActionLoadEEPROM;
    if ((e.decode || e.json) && (e.action != ActionReadEEPROM || (e.decode && e.json))) return error();
    if ((e.expect_boards >= 0 || e.gang) && !write) return error();
    if (e.dry_run && !write && !field) return error();
    if (e.keep_copy && (!field || e.dry_run)) return error();
    if (e.gang && e.dry_run) return error();
    return e;
}

// The length is bounded by the array, so a text without its terminating NUL shows up as five
// characters instead of causing a read past the end.
std::string Text(const std::array<char, 5>& s) { return std::string(s.data(), strnlen(s.data(), s.size())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Argument 0 is the program's name; the lines of the input follow it.
    std::vector<std::string> args{"vornak"};
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < in.size() && args.size() < kMaxArgs;) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        const std::string_view line = in.substr(start, end - start);
        args.emplace_back(line.substr(0, line.find('\0')));
        start = end + 1;
    }
    // Each argument in its own allocation of exactly its size, so that a read
    // beyond one is seen.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        storage.emplace_back(new char[a.size() + 1]);
        std::memcpy(storage.back().get(), a.c_str(), a.size() + 1);
        argv.push_back(storage.back().get());
    }
    argv.push_back(nullptr);

    InitOptions();
    Action action = static_cast<Action>(0x5A5A);
    uint32_t options = 0xA5A5A5A5;
    const int result = ParseArg(static_cast<int>(args.size()), argv.data(), &action, &options);
    const Expected e = Oracle(args);

    std::string line;
    for (size_t i = 1; i < args.size(); ++i) line += " [" + Shown(args[i], 40) + "]";
    if (result != e.result || action != e.action || options != e.options)
        Finding("%s: result %d, action %d, options %u; expected %d, %d, %u", line.c_str(), result, action, options,
                e.result, e.action, e.options);
    if (result == 1 && action != ActionShowHelp) {
        if (g_nOffsetToWrite != e.offset || g_nValueToWrite != e.value)
            Finding("%s: /c values %d %d, expected %d %d", line.c_str(), g_nOffsetToWrite, g_nValueToWrite, e.offset,
                    e.value);
        if (g_NodeID != e.node) Finding("%s: node ID differs", line.c_str());
        if (Text(g_szVID) != e.vid || Text(g_szDID) != e.did || Text(g_szSVID) != e.svid || Text(g_szSMID) != e.smid)
            Finding("%s: ID texts %s %s %s %s", line.c_str(), Text(g_szVID).c_str(), Text(g_szDID).c_str(),
                    Text(g_szSVID).c_str(), Text(g_szSMID).c_str());
    }
    if (result == 1) {
        if (g_NamedIds != e.ids || g_NamedDevices != e.devices)
            Finding("%s: --ids or --device values differ (%zu, %zu; expected %zu, %zu)", line.c_str(),
                    g_NamedIds.size(), g_NamedDevices.size(), e.ids.size(), e.devices.size());
        if (g_bHelpOnePage != e.help || g_bShowVersion != e.version || g_bDecode != e.decode || g_bJson != e.json ||
            g_nExpectBoards != e.expect_boards || g_bDryRun != e.dry_run || g_bKeepCopy != e.keep_copy ||
            g_bGang != e.gang)
            Finding("%s: long option flags %d %d %d %d %d %d; expected %d %d %d %d %d %d", line.c_str(), g_bHelpOnePage,
                    g_bShowVersion, g_bDecode, g_bJson, g_nExpectBoards, g_bDryRun, e.help, e.version, e.decode, e.json,
                    e.expect_boards, e.dry_run);
    }
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] != argv[i]) Finding("%s: argument %zu was changed", line.c_str(), i);
    return 0;
}
