// The node-ID advance after a board (Advance_5823CFG) on an arbitrary
// configuration file.
//
// What must hold: the backup is the old file byte for byte; the new file is
// the old one as text (up to a Ctrl-Z, carriage returns dropped) with CR LF
// line ends, in which only the node-ID characters of the first line are
// replaced, by a reading of the rewrite rules of its own, below; or, when the
// first line is no node-ID line the rewrite can use, the message, both files
// as they were (no backup made).  From a Ctrl-Z on, the old bytes follow as
// they stand.  No temporary file is left behind.
#include <dirent.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/run_end.h"
#include "platform/sim/simulator.h"
#include "support.h"

namespace {

using fuzzsupport::Finding;
using fuzzsupport::Shown;

constexpr size_t kPiece = 159;  // characters of a line read at a time
constexpr size_t kColumns = 80;

std::string WithCrLf(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

struct Rewrite {
    std::string text;     // the new file's text, before the line ends become CR LF
    std::string message;  // what the program says when it cannot rewrite the first line
};

// The old file from its first Ctrl-Z on, kept byte for byte behind the text.
std::string_view FromCtrlZ(std::string_view old) {
    const size_t at = old.find('\x1A');
    return at == std::string_view::npos ? std::string_view() : old.substr(at);
}

// Whether the blank behind the sixth group stays a blank: when what follows
// it on the line is only blanks and tabs up to a ';', a NUL or the line's end,
// and would not be skipped by the reader as a line of its own (a ';' among
// its first six characters, or its line feed among the first five), so that
// as a line of its own the next run would refuse it.
bool KeepsBlanks(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i < rest.size() && rest[i] != ';' && rest[i] != '\n' && rest[i] != '\0') return false;
    for (size_t p = 0; p < 6 && p < rest.size(); ++p) {
        if (rest[p] == ';') return false;
        if (rest[p] == '\n') return p >= 5;
    }
    return true;
}

// The old file as the rewrite reads it, and what it must make of it with the
// node ID `id`.
Rewrite Expected(std::string_view old, const std::array<uint8_t, 6>& id) {
    std::string text;
    for (char c : old) {
        if (c == 0x1A) break;
        if (c != '\r') text += c;
    }
    if (text.empty()) return {"", "The first line should be the NODEID line\n"};
    size_t end = text.find('\n');
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string piece = text.substr(0, std::min(end, kPiece));
    const std::string rest = text.substr(piece.size());
    auto at = [&piece](size_t i) { return i < piece.size() ? piece[i] : '\0'; };

    size_t i = 0;
    while (i < kColumns && at(i) == ' ') ++i;
    for (size_t k = 0; k < 6; ++k)
        if (std::toupper(static_cast<unsigned char>(at(i + k))) != "NODEID"[k])
            return {text, "The first line should be the NODEID line\n"};
    i += 6;
    while (i < kColumns && at(i) == ' ') ++i;
    if (at(i) != '=') return {text, "This character should be '='\n"};
    ++i;
    while (i < kColumns && at(i) == ' ') ++i;

    std::string digits;
    char buf[4];
    for (int k = 0; k < 6; ++k) {
        std::snprintf(buf, sizeof buf, k ? " %02X" : "%02X", id[k]);
        digits += buf;
    }
    std::string line = piece.substr(0, i) + digits;  // 17 characters replaced
    const size_t after = i + 17;
    if (after >= piece.size()) {
        line += '\n';  // the line ended within them: it ends behind them
    } else if ((piece[after] == ' ' || piece[after] == '\t') && !KeepsBlanks(piece.substr(after + 1))) {
        line += '\n';  // the blank behind the sixth group becomes the line break
        line += piece.substr(after + 1);
    } else {
        line += piece.substr(after);  // anything else stays where it is
    }
    return {line + rest, ""};
}

std::set<std::string> Entries() {
    std::set<std::string> names;
    DIR* d = ::opendir(".");
    if (!d) Finding("cannot list the scratch folder");
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
    return names;
}

constexpr std::array<std::array<uint8_t, 6>, 4> kNodeIds = {{
    {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4},
    {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF},
    {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF},
    {0x00, 0xE0, 0x4C, 0x00, 0x00, 0x9F},
}};

std::array<uint8_t, 6> Advanced(std::array<uint8_t, 6> id) {
    for (int k = 5; k >= 3; --k) {
        if (id[k] != 0xFF) {
            ++id[k];
            break;
        }
        id[k] = 0;
    }
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::EnterScratchFolder();
    static const std::unique_ptr<sim::Session> session = std::make_unique<sim::Session>(sim::DefaultMachineJson());
    const std::string_view old(reinterpret_cast<const char*>(data), size);
    // The file name and the node ID in the image vary with the input's size.
    const bool cardbus = size % 2 == 1;
    const char* cfg = cardbus ? "5823cb.cfg" : "5823.cfg";
    const char* bak = cardbus ? "5823cb.bak" : "5823.bak";
    const std::array<uint8_t, 6> id = kNodeIds[(size / 2) % kNodeIds.size()];

    fuzzsupport::WriteWhole(cfg, old);
    fuzzsupport::Remove(bak);
    InitOptions();
    InitImage();
    InitHwState();
    InitResult();
    if (cardbus) g_ulOptions = OptionCardBus;
    std::copy(id.begin(), id.end(), table_9346.begin() + 14);
    AdapterDefine record{};
    record.bus = 1;
    record.ioaddr = 0xE000;
    Adapter = &record;

    std::string console;
    {
        fuzzsupport::Console catcher;
        try {
            NoteConfigFileAsRead();  // the file as the reader read it
            Advance_5823CFG(ImageNodeId());
        } catch (const plat::RunEnd& end) {
            Finding("the rewrite ended the run from inside (status %d)", end.status);
        }
        console = catcher.Text();
    }
    host::CloseAllFiles();
    Adapter = nullptr;

    const Rewrite want = Expected(old, Advanced(id));
    bool exists = false;
    const std::string backup = fuzzsupport::ReadWhole(bak, &exists);
    const bool advanced = want.message.empty();
    if (advanced && (!exists || backup != old)) Finding("the backup is not the old file: %s", Shown(backup).c_str());
    if (!advanced && exists) Finding("a backup made for a file that was not advanced: %s", Shown(backup).c_str());
    const std::string now = fuzzsupport::ReadWhole(cfg);
    if (console != want.message)
        Finding("the rewrite said %s, expected %s; new file %s", Shown(console).c_str(), Shown(want.message).c_str(),
                Shown(now).c_str());
    const std::string want_file = advanced ? WithCrLf(want.text) + std::string(FromCtrlZ(old)) : std::string(old);
    if (now != want_file)
        Finding("the new file is\n  %s\nexpected\n  %s", Shown(now).c_str(), Shown(want_file).c_str());
    if (Result != (want.message.empty() ? 0 : 1)) Finding("status %d after the rewrite", Result);
    const std::set<std::string> left = advanced ? std::set<std::string>{cfg, bak} : std::set<std::string>{cfg};
    if (Entries() != left) Finding("files other than %s and %s are left behind", cfg, bak);
    fuzzsupport::Remove(cfg);
    fuzzsupport::Remove(bak);
    return 0;
}
