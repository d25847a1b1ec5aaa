// The node-ID advance past a board's node ID: the next node ID in the image,
// and the configuration file's first line rewritten with it after a
// byte-for-byte backup.
//
// Neither file is ever left half written: the backup and the new
// configuration file are each written to a temporary file and renamed into
// place once complete and on disk, the backup first.  The configuration file
// is replaced only when its backup is safely written.
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "image/run_options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "image/station_files.h"
#include "platform/host_services.h"

namespace {

constexpr int kLineLimit = 160;  // a read takes at most 159 characters and the NUL
constexpr int kColumnLimit = 80;
constexpr int kNodeGroups = 17;  // six groups "XX" with single blanks between

struct Names {
    const char* cfg;
    const char* bak;
    std::string cfg_fail;
    std::string bak_fail;
};

Names FileNames() {
    const StationFiles& files = StationFileNames();
    return {files.cfg, files.bak, OpenFileFailText(files.cfg), OpenFileFailText(files.bak)};
}

void Fail(std::string_view message) {
    plat::ConsoleWrite(message);
    Result = 1;
}

constexpr int kCtrlZ = 0x1A;

// Text as a stream opened in text mode reads it: every CR dropped, and a
// Ctrl-Z is the end.  What follows the Ctrl-Z stays to be copied as it
// stands.
struct TextReader {
    std::string_view bytes;
    size_t at = 0;
    bool at_ctrl_z = false;  // the Ctrl-Z has been read: bytes[at - 1]
    int Get() {
        while (!at_ctrl_z && at < bytes.size()) {
            const int c = static_cast<unsigned char>(bytes[at++]);
            if (c == kCtrlZ) at_ctrl_z = true;
            if (c != '\r' && c != kCtrlZ) return c;
        }
        return -1;
    }
    // The Ctrl-Z and every byte behind it.
    std::string_view Rest() const { return at_ctrl_z ? bytes.substr(at - 1) : std::string_view(); }
};

// Text as a stream opened in text mode writes it: a line feed becomes CR LF.
void AppendText(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
}

// Up to 159 characters of a line, its line feed included; the count read (a
// NUL in the file is kept as a character).  0 at the end of the text.
int GetPiece(TextReader& in, std::array<char, kLineLimit>& buf) {
    int n = 0;
    while (n < kLineLimit - 1) {
        const int c = in.Get();
        if (c < 0) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Behind the six groups, from `from` on: only blanks and tabs up to a ";"
// comment or the line's end (a line feed, a NUL, or the end of the `length`
// characters).  The reader takes nothing more from such a line.
bool NothingBehindTheGroups(const char* line, int from, int length) {
    while (from < length && IsBlankOrTab(line[from])) ++from;
    return from >= length || line[from] == ';' || line[from] == '\n' || line[from] == '\0';
}

// Whether the reader skips the line `line` (its first `length` characters)
// whole: its first ";" or line feed is a ";" among the first six characters
// or a line feed among the first five.  A shorter piece without either is
// not skipped: the reader looks on into what its buffer holds of the line
// before, the NODEID line, which has neither among its first six.
bool ReaderSkipsLine(const char* line, int length) {
    for (int p = 0; p < 6 && p < length; ++p) {
        if (line[p] == ';') return true;
        if (line[p] == '\n') return p < 5;
    }
    return false;
}

// The node-ID line rewritten in place: the first `length` characters of
// `textbuf` (NUL bytes are characters like any other).  Returns the new
// length, or -1 when the "=" is not where it belongs (line unchanged).
//
// The six groups are written where the old value starts.  The character
// right after them becomes the line break when it is a blank, a tab or the
// line's end; anything else there (a comment put right behind the value) is
// kept, and so is the rest of the line.  A line that ended before the new
// groups now ends behind them.  Blanks and tabs before a comment or the
// line's end stay on the line, though, when the reader would not skip them
// as a line of their own (six or more before a ";", five or more before the
// line feed, a NUL with more behind it): every later run would refuse that
// line as an unknown keyword.
int RewriteNodeId(char* textbuf, int length, const uint8_t* newid) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int i = NodeIdColumn(textbuf, length);
    if (i < 0) {
        plat::ConsoleWrite("This character should be '='\n");
        return -1;
    }
    // At most 80 + 18 characters: well within the line buffer.
    for (int k = 0; k < 6; ++k) {
        textbuf[i + 3 * k] = kHex[newid[k] >> 4];
        textbuf[i + 3 * k + 1] = kHex[newid[k] & 0x0F];
        if (k < 5) textbuf[i + 3 * k + 2] = ' ';
    }
    const int after = i + kNodeGroups;
    if (after >= length) {
        textbuf[after] = '\n';
        length = after + 1;
    } else if (IsBlankOrTab(textbuf[after])) {
        const char* rest = textbuf + after + 1;
        const int rest_length = length - after - 1;
        if (!NothingBehindTheGroups(rest, 0, rest_length) || ReaderSkipsLine(rest, rest_length)) textbuf[after] = '\n';
    }
    return length;
}

// The configuration file `old` as the rewrite makes it, its first line
// carrying `next`, into `out`: the text up to a Ctrl-Z as text streams read
// and write it (CR LF line ends), the Ctrl-Z and every byte behind it as they
// stand.  false, with the message printed, when the first line cannot carry
// the node ID.
bool RewrittenText(std::string_view old, const NodeId& next, std::string& out) {
    std::array<char, kLineLimit> buf{};
    TextReader text{old};
    int n = GetPiece(text, buf);
    if (n == 0 || !IsNodeIdLine(buf.data())) {
        Fail("The first line should be the NODEID line\n");
        return false;
    }
    n = RewriteNodeId(buf.data(), n, next.bytes.data());
    if (n < 0) {
        Result = 1;
        return false;
    }
    out.clear();
    do {
        AppendText(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    } while ((n = GetPiece(text, buf)) > 0);
    out.append(text.Rest());
    return true;
}

// The configuration file as this run read it at the start, or as it last
// wrote it: the advance rewrites that file and no other.
struct ConfigFileSeen {
    bool known = false;
    plat::FileIdentity id;
    std::string bytes;
};
ConfigFileSeen g_config_file;

// The configuration file as it is now, read whole through `cfg` (opened
// from its name), is the one this run saw.
bool IsTheFileSeen(plat::FileHandle cfg, const std::string& bytes) {
    plat::FileIdentity id;
    return g_config_file.known && plat::FileIdentityOf(cfg, id) && id == g_config_file.id &&
           bytes == g_config_file.bytes;
}

void ShowConfigFileChanged(const Names& names) {
    plat::ConsolePrintf(
        "\n Error: %s was changed during this run; this board is not programmed. Start the run again.\n", names.cfg);
    Result = 1;
}

// Reads the configuration file whole for its advance: `cfg` stays open (the
// backup takes its owner and mode), or kNoFile with the message printed.
plat::FileHandle ReadForAdvance(const Names& names, std::string& bytes) {
    // A length that cannot be taken (the file is missing, or too long to be
    // counted) is a configuration file that cannot be opened: the backup
    // would not be the whole file.
    if (!plat::FileExists(names.cfg)) {
        ShowConfigFileChanged(names);
        return plat::kNoFile;
    }
    if (flength(names.cfg) < 0) {
        Fail(names.cfg_fail);
        return plat::kNoFile;
    }
    const plat::FileHandle cfg = plat::FileOpen(names.cfg, "r+b");
    if (cfg == plat::kNoFile) {
        Fail(names.cfg_fail);
        return plat::kNoFile;
    }
    bytes.clear();
    if (!plat::FileReadRest(cfg, bytes)) {
        plat::FileClose(cfg);
        Fail(names.bak_fail);
        return plat::kNoFile;
    }
    if (!IsTheFileSeen(cfg, bytes)) {
        plat::FileClose(cfg);
        ShowConfigFileChanged(names);
        return plat::kNoFile;
    }
    return cfg;
}

// A replacement of `name` holding `bytes`, on disk whole but not yet in
// place (its file's identity into `id` when given), or kNoFile (nothing left
// behind) with `message` printed.
plat::FileHandle PrepareCopy(const char* name, const std::string& bytes, plat::FileHandle owner_and_mode_of,
                             std::string_view message, plat::FileIdentity* id = nullptr) {
    const plat::FileHandle f = plat::FileOpenReplacement(name, "w+b", owner_and_mode_of);
    if (f == plat::kNoFile) {
        Fail(message);
        return plat::kNoFile;
    }
    if (!plat::FileWrite(f, bytes) || !plat::FilePrepareReplacement(f) || (id && !plat::FileIdentityOf(f, *id))) {
        plat::FileAbandonReplacement(f);
        Fail(message);
        return plat::kNoFile;
    }
    return f;
}

// The backup (the configuration file byte for byte, with its owner and
// permission bits) and the new configuration file are both written whole
// and put on disk before either takes its name: a read, write or flush that
// fails before that leaves both files as they were.  Then the backup takes
// its name, then the configuration file, and the folder is flushed once.
bool WriteAdvance(const Names& names, const NodeId& next) {
    std::string old;
    const plat::FileHandle cfg = ReadForAdvance(names, old);
    if (cfg == plat::kNoFile) return false;
    const plat::FileHandle bak = PrepareCopy(names.bak, old, cfg, names.bak_fail);
    plat::FileClose(cfg);
    if (bak == plat::kNoFile) return false;
    std::string rewritten;
    if (!RewrittenText(old, next, rewritten)) {
        plat::FileAbandonReplacement(bak);
        return false;
    }
    plat::FileIdentity fresh_id;
    const plat::FileHandle fresh = PrepareCopy(names.cfg, rewritten, plat::kNoFile, names.cfg_fail, &fresh_id);
    if (fresh == plat::kNoFile) {
        plat::FileAbandonReplacement(bak);
        return false;
    }
    // The backup's new name reaches the disk with the configuration file's
    // folder flush, which follows in the same folder: a power failure before
    // that leaves the older backup (or none) beside the configuration file
    // as it was, and nothing depends on more.
    if (!plat::FileCommitReplacement(bak, plat::FolderFlush::kWithTheNext)) {
        plat::FileAbandonReplacement(fresh);
        Fail(names.bak_fail);
        return false;
    }
    const bool committed = plat::FileCommitReplacement(fresh);
    // From here on the file under the name is the new one, even when only
    // the folder's flush failed.
    g_config_file = {true, fresh_id, std::move(rewritten)};
    if (!committed) Fail(names.cfg_fail);
    return committed;
}

}  // namespace

bool IsNodeIdLine(const char* line) {
    int i = 0;
    while (i < kColumnLimit && line[i] == ' ') ++i;
    static constexpr char kWord[] = "NODEID";
    for (int k = 0; k < 6; ++k)
        if (std::toupper(static_cast<unsigned char>(line[i + k])) != kWord[k]) return false;
    return true;
}

int NodeIdColumn(const char* line, int length) {
    int i = 0;
    while (i < kColumnLimit && i < length && line[i] == ' ') ++i;
    i += 6;  // the keyword, whatever its six characters are
    while (i < kColumnLimit && i < length && line[i] == ' ') ++i;
    if (i >= length || line[i] != '=') return -1;
    ++i;
    while (i < kColumnLimit && i < length && line[i] == ' ') ++i;
    return i;
}

NodeIdLine ReadNodeIdLine(const char* line, NodeId& id) {
    const int length = static_cast<int>(strnlen(line, kLineLimit - 1));
    if (!IsNodeIdLine(line)) return NodeIdLine::kNotNodeIdLine;
    const int i = NodeIdColumn(line, length);
    if (i < 0) return NodeIdLine::kNoEquals;
    for (size_t k = 0; k < id.bytes.size(); ++k) {
        const int p = i + 3 * static_cast<int>(k);
        if (p + 2 > length) return NodeIdLine::kBadValue;
        const int16_t value = atoii(line + p);
        if (value < 0) return NodeIdLine::kBadValue;
        id.bytes[k] = static_cast<uint8_t>(value);
    }
    return NodeIdLine::kOk;
}

bool NodeIdLineKept(const char* line) {
    const int length = static_cast<int>(strnlen(line, kLineLimit - 1));
    if (!IsNodeIdLine(line)) return false;
    const int i = NodeIdColumn(line, length);
    if (i < 0) return false;
    for (int k = 0; k < 6; ++k) {
        const int p = i + 3 * k;
        if (p + 2 > length) return false;
        const auto digit = [&](int q) { return std::isxdigit(static_cast<unsigned char>(line[q])) != 0; };
        if (!digit(p) || !digit(p + 1)) return false;
        if (k < 5 && !IsBlankOrTab(line[p + 2])) return false;
    }
    return NothingBehindTheGroups(line, i + kNodeGroups, length);
}

// The configuration file's length as the rewrite writes it: up to a Ctrl-Z
// every CR dropped and every LF written as CR LF, the rest as it stands, and
// room for the node-ID groups to lengthen the first line.  -1 when the file
// cannot be read.
int64_t RewrittenLength(const char* name) {
    const plat::FileHandle fp = plat::FileOpen(name, "rb");
    if (fp == plat::kNoFile) return -1;
    int64_t n = kNodeGroups + 2;
    bool text = true;
    for (int c; (c = plat::FileGetc(fp)) >= 0;) {
        if (text && c == kCtrlZ) text = false;
        if (text && c == '\r') continue;
        n += text && c == '\n' ? 2 : 1;
    }
    plat::FileClose(fp);
    return n;
}

namespace {

// `room` is the look at the file system for the rewritten configuration file
// and its backup: plat::FileReplaceable, or plat::FileRoomFor in a look that
// must change nothing.
int16_t LookAtAdvance(bool (*room)(const char* name, int64_t size, int copies)) {
    const Names names = FileNames();
    if (plat::FileNameKindOf(names.cfg) != plat::FileNameKind::kPlainOneName) {
        Fail(names.cfg_fail);
        return 0;
    }
    const plat::FileNameKind bak = plat::FileNameKindOf(names.bak);
    if (bak != plat::FileNameKind::kMissing && bak != plat::FileNameKind::kPlainOneName) {
        Fail(names.bak_fail);
        return 0;
    }
    const int64_t length = RewrittenLength(names.cfg);
    if (length < 0 || !room(names.cfg, length, 2)) {
        Fail(names.cfg_fail);
        return 0;
    }
    return 1;
}

}  // namespace

int16_t CheckAdvanceRoom() { return LookAtAdvance(plat::FileReplaceable); }

int16_t LookAtAdvanceRoom() { return LookAtAdvance(plat::FileRoomFor); }

int32_t flength(const char* file) { return plat::FileLength(file); }

int16_t Advance_5823CFG(const NodeId& id) {
    // The node ID is part of the checksummed words: the checksum goes with
    // it, so that a further adapter gets a valid image.
    const NodeId next = NextNodeId(id);
    SetImageNodeId(next);
    return WriteAdvance(FileNames(), next) ? 1 : 0;
}

void NoteConfigFileAsRead() {
    const Names names = FileNames();
    g_config_file = {};
    // A file too long to be counted is never advanced (the advance refuses
    // it before reading): it is not read into memory here either, where its
    // gigabytes could end the run.
    if (plat::FileLength(names.cfg) < 0) return;
    const plat::FileHandle cfg = plat::FileOpen(names.cfg, "rb");
    if (cfg == plat::kNoFile) return;
    g_config_file.known = plat::FileReadRest(cfg, g_config_file.bytes) && plat::FileIdentityOf(cfg, g_config_file.id);
    plat::FileClose(cfg);
}

void ForgetConfigFile() { g_config_file = {}; }
