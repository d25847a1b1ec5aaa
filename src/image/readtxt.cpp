// The configuration file reader: keyword lines with two-digit hexadecimal
// values fill the EEPROM image.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "image/run_options.h"
#include "image/image.h"
#include "image/station_files.h"
#include "platform/host_services.h"
#include "platform/run_end.h"

namespace {

constexpr int kLineLimit = 160;  // a read takes at most 159 characters and the NUL

enum Keyword : int16_t {
    kNodeId = 0,
    kVid = 1,
    kDid = 2,
    kSvid = 3,
    kSmid = 4,
    kPmc = 13,
    kEndId = 15,
    kCisPointer = 16,
    kCisData = 17,
};

// Splits tokens off a NUL-terminated string in place, the way strtok does:
// leading delimiters are passed over, the delimiter behind a token becomes
// its NUL, and the next search starts behind it.  Never reads beyond the
// string's NUL.
class Tokens {
public:
    explicit Tokens(char* text) : next_(text) {}
    void Restart(char* text) { next_ = text; }
    char* Next(const char* delimiters) {
        if (!next_) return nullptr;
        char* p = next_;
        while (*p && std::strchr(delimiters, *p)) ++p;
        if (!*p) {
            next_ = nullptr;
            return nullptr;
        }
        char* start = p;
        while (*p && !std::strchr(delimiters, *p)) ++p;
        if (*p) {
            *p = '\0';
            next_ = p + 1;
        } else {
            next_ = nullptr;
        }
        return start;
    }

private:
    char* next_;
};

constexpr const char* kValueDelimiters = " \t";

void UpperCase(char* s) {
    for (; *s; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// A ";" at position p: CR, LF and NUL in its place cut the comment off.
void CutComment(int p) {
    txtbuf[p] = '\r';
    txtbuf[p + 1] = '\n';
    txtbuf[p + 2] = '\0';
}

[[noreturn]] void EndReading(plat::FileHandle fp) {
    plat::FileClose(fp);
    plat::EndRun(1);
}

// The next value of a keyword line, upper-cased and read; a missing or
// invalid value ends the run.
uint8_t NeedValue(plat::FileHandle fp, Tokens& tokens, int16_t keyword) {
    char* token = tokens.Next(kValueDelimiters);
    int16_t value = -1;
    if (token) {
        UpperCase(token);
        value = atoii(token);
    }
    if (value < 0) {
        plat::ConsolePrintf("\n Error: Invalid value for %s.\n", table_5830[keyword].key_word_token);
        EndReading(fp);
    }
    return static_cast<uint8_t>(value);
}

// The values are kept: a run that advances the node ID up to them programs
// no further board.
void ReadEndId(plat::FileHandle fp, Tokens& tokens) {
    if (NodeIdEmpty() == 1) {
        ShowNodeIdEmpty();
        EndReading(fp);
    }
    std::array<uint8_t, 6> end{};
    for (uint8_t& b : end) b = NeedValue(fp, tokens, kEndId);
    g_EndID = end;
    g_nEndIdRead = 1;
    if (NodeIdAtEndId() == 1) {
        ShowNodeIdAtEndId();
        EndReading(fp);
    }
}

// Up to 128 values, continued on the next line behind a backslash.  false
// when the file ended while a continuation line was wanted.
bool ReadCisData(plat::FileHandle fp, Tokens& tokens, bool store) {
    int n = 0;
    while (n < KeywordValues(kCisData)) {
        char* token = tokens.Next(kValueDelimiters);
        if (!token) break;
        if (token[0] == '\\') {
            if (!plat::FileGets(fp, txtbuf.data(), kLineLimit)) return false;
            // No skip rules on a continuation line; a comment is still cut.
            for (int p = 0; p < kLineLimit && txtbuf[p]; ++p) {
                if (txtbuf[p] == ';') {
                    CutComment(p);
                    break;
                }
            }
            tokens.Restart(txtbuf.data());
            continue;
        }
        UpperCase(token);
        const int16_t value = atoii(token);
        if (value < 0) break;
        if (store) table_9346[128 + n] = static_cast<uint8_t>(value);
        ++n;
    }
    return true;
}

// What the reader saw of the node ID in this reading: how many lines it took
// as NODEID and as ENDID, the number of the NODEID line (0 for the first),
// and the first line as it was read, before the reader cut it up.
int g_node_id_lines = 0;
int g_end_id_lines = 0;
int g_node_id_line_number = -1;
std::array<char, kLineLimit> g_first_line{};

const char* ConfigFileName() { return StationFileNames().cfg; }

}  // namespace

std::array<uint8_t, 6> g_EndID{};
int16_t g_nEndIdRead = 0;
int16_t g_nNodeIdFromPool = 0;

int16_t NodeIdEmpty() {
    for (int n = 0; n < 6; ++n)
        if (table_9346[14 + n] != 0) return 0;
    return 1;
}

int16_t NodeIdAtEndId() {
    if (g_nEndIdRead != 1) return 0;
    for (int n = 0; n < 6; ++n)
        if (g_EndID[n] != table_9346[14 + n]) return 0;
    return 1;
}

void ShowNodeIdEmpty() { plat::ConsoleWrite("The NODEID is empty !!\n"); }

void ShowNodeIdAtEndId() {
    plat::ConsoleWrite("\nFail: Current NODEID wrap the \n");
    plat::ConsoleWrite("ENDID's boundary\nPlease check the ENDID\n");
}

char* eat_white(char* keyword) {
    for (int i = 0; i < 20; ++i)
        if (keyword[i] != ' ') return keyword + i;
    return keyword;
}

int16_t hit_keyword(char* keyword) {
    char* p = eat_white(keyword);
    UpperCase(p);
    for (size_t i = 0; i < table_5830.size(); ++i) {
        key_table& k = table_5830[i];
        if (k.key_word_length <= 0) continue;
        if (std::strncmp(p, k.key_word_token, static_cast<size_t>(k.key_word_length)) == 0) {
            k.item_used = 1;
            return static_cast<int16_t>(i);
        }
    }
    return 255;
}

int16_t atoii(const char* ptr) {
    int16_t value = 0;
    for (int i = 0; i < 2; ++i) {
        const signed char c = static_cast<signed char>(ptr[i]);
        int16_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<int16_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<int16_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<int16_t>(c - 'a' + 10);
        else
            return -1;
        value = static_cast<int16_t>(value * 16 + digit);
    }
    return value;
}

// One piece: one loop over the file's lines whose cases share the open
// file, the line's tokens and the running counts of NODEID and ENDID lines;
// what each case does at length (the comment cut, the tokens, the CIS data)
// is already a function of its own.
int16_t readtxt() {
    std::array<char, 256> szCfgFileName{};
    std::strncpy(szCfgFileName.data(), ConfigFileName(), szCfgFileName.size() - 1);

    // What the reader reads is the file an advance may rewrite: a file saved
    // anew while this run goes on is never overwritten with the old values.
    NoteConfigFileAsRead();
    const plat::FileHandle fp = plat::FileOpen(szCfgFileName.data(), "r+t");
    if (fp == plat::kNoFile) {
        plat::ConsolePrintf("\n\n\t Can't open %s !!", szCfgFileName.data());
        return 1;
    }
    const bool cardbus = (g_ulOptions & OptionCardBus) != 0;
    g_node_id_lines = 0;
    g_end_id_lines = 0;
    g_node_id_line_number = -1;
    g_first_line.fill('\0');

    for (int line_number = 0; plat::FileGets(fp, txtbuf.data(), kLineLimit); ++line_number) {
        if (line_number == 0) std::memcpy(g_first_line.data(), txtbuf.data(), g_first_line.size());
        // The first line feed or ";" within 160 positions decides; behind a
        // short line without a line feed, what longer lines left counts.
        bool skip = false;
        for (int p = 0; p < kLineLimit; ++p) {
            if (txtbuf[p] == '\n') {
                skip = p < 5;
                break;
            }
            if (txtbuf[p] == ';') {
                if (p <= 5)
                    skip = true;
                else
                    CutComment(p);
                break;
            }
        }
        if (skip) continue;

        Tokens tokens(txtbuf.data());
        char* keyword_part = tokens.Next("=");
        char empty[1] = {'\0'};
        if (!keyword_part) keyword_part = empty;  // nothing but "=" signs
        const int16_t keyword = hit_keyword(keyword_part);
        if (keyword == 255) {
            plat::ConsolePrintf("\n Unknow keyword %s\n", keyword_part);
            EndReading(fp);
        }
        if (g_nNodeIdFromPool == 1 && (keyword == kNodeId || keyword == kEndId)) {
            plat::ConsolePrintf("\n Error: %s must not hold NODEID or ENDID lines when %s selects a pool.\n",
                                szCfgFileName.data(), StationFileNames().pool);
            EndReading(fp);
        }
        const int16_t loc = table_5830[keyword].loc_keyword;
        if (keyword == kNodeId) {
            ++g_node_id_lines;
            g_node_id_line_number = line_number;
        }
        if (keyword == kEndId) ++g_end_id_lines;

        switch (keyword) {
            case kNodeId:
                for (int n = 0; n < KeywordValues(kNodeId); ++n) table_9346[loc + n] = NeedValue(fp, tokens, keyword);
                break;
            case kVid:
            case kDid:
            case kSvid:
            case kSmid:
                // Written high byte first, stored little-endian.
                table_9346[loc + 1] = NeedValue(fp, tokens, keyword);
                table_9346[loc] = NeedValue(fp, tokens, keyword);
                break;
            case kPmc:
                table_9346[loc] = NeedValue(fp, tokens, keyword);
                table_9346[loc + 1] = NeedValue(fp, tokens, keyword);
                break;
            case kCisPointer:
                if (cardbus) {
                    table_9346[loc] = NeedValue(fp, tokens, keyword);
                    table_9346[loc + 1] = NeedValue(fp, tokens, keyword);
                }
                break;
            case kEndId: ReadEndId(fp, tokens); break;
            case kCisData:
                if (!ReadCisData(fp, tokens, cardbus)) {
                    plat::FileClose(fp);
                    return 0;
                }
                break;
            default:  // the one-value keywords
                table_9346[loc] = NeedValue(fp, tokens, keyword);
                break;
        }
    }
    // A read that failed half way is no end of the file: the lines not read
    // (an ENDID, say) would silently not count.
    if (!plat::FileClose(fp)) {
        plat::ConsolePrintf("\n\n\t Can't open %s !!", szCfgFileName.data());
        return 1;
    }
    return 0;
}

int16_t NodeIdAtBlockEnd() {
    return table_9346[17] == 0xFF && table_9346[18] == 0xFF && table_9346[19] == 0xFF ? 1 : 0;
}

// The advance renames the file, and a lock guards one file of one name: a
// second name (a hard link in another station's folder) would be locked and
// advanced apart, and a symbolic link would be read through and then
// refused at the advance, after a board got the node ID.  A file mounted
// over its name (one file bind-mounted into several station folders, as a
// container's volume of one file) has one name in each folder and a lock in
// each: the configuration file, its backup and the lock file are each
// refused so.  A file that is not there passes.
int16_t CheckConfigFileName() {
    const StationFiles& files = StationFileNames();
    const char* const names[] = {files.cfg, files.bak, files.lck};
    for (const char* name : names) {
        const plat::FileNameKind kind = plat::FileNameKindOf(name);
        const bool linked = name == names[0] && kind == plat::FileNameKind::kLinked;
        if (!linked && kind != plat::FileNameKind::kMountPoint) continue;
        plat::ConsolePrintf(
            "\n Error: %s must be a plain file with one name (no symbolic or hard link); stations share a folder, "
            "not a file.\n",
            name);
        return 1;
    }
    return 0;
}

// The reader ends lines at LF only: a file whose lines end in CR alone reads
// as one line, and what its other lines set would silently not be set.  What
// follows a Ctrl-Z is not read.
int16_t CheckConfigLineEnds() {
    const plat::FileHandle fp = plat::FileOpen(ConfigFileName(), "rb");
    if (fp == plat::kNoFile) return 0;  // the reader says so
    bool carriage_returns = false;      // behind a run of CRs
    bool cr_alone = false;
    for (int c; (c = plat::FileGetc(fp)) >= 0 && c != 0x1A && !cr_alone;) {
        if (c == '\r')
            carriage_returns = true;
        else if (c == '\n')
            carriage_returns = false;
        else
            cr_alone = carriage_returns;
    }
    plat::FileClose(fp);
    if (!cr_alone && !carriage_returns) return 0;
    plat::ConsolePrintf("\n Error: %s has lines ended by CR alone; save it with CR LF or LF line ends.\n",
                        ConfigFileName());
    return 1;
}

// The reader takes the last NODEID line it meets and checks the last ENDID;
// the advance rewrites the six groups at fixed columns of the first line.
// Both must read the same node ID from one line, or every run would hand out
// the same node ID, or a run would go past its end.
int16_t CheckNodeIdReading() {
    if (g_node_id_lines == 0) return 0;  // no node ID: refused as such
    if (g_node_id_lines > 1) {
        plat::ConsolePrintf("\n Error: More than one NODEID line in %s.\n", ConfigFileName());
        return 1;
    }
    if (g_end_id_lines > 1) {
        plat::ConsolePrintf("\n Error: More than one ENDID line in %s.\n", ConfigFileName());
        return 1;
    }
    const NodeId taken = ImageNodeId();
    NodeId at_columns;
    if (g_node_id_line_number == 0 && ReadNodeIdLine(g_first_line.data(), at_columns) == NodeIdLine::kOk &&
        at_columns == taken && NodeIdLineKept(g_first_line.data()))
        return 0;
    plat::ConsolePrintf("\n Error: Write the first line of %s as NODEID = %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X.\n",
                        ConfigFileName(), taken[0], taken[1], taken[2], taken[3], taken[4], taken[5]);
    return 1;
}

// A group (multicast) address, the group bit being bit 0 of the first byte,
// or no address at all: a board that carried one would take other stations'
// frames or none of its own.
int16_t CheckBoardAddress(const NodeId& id) {
    const bool group = (id[0] & 0x01) != 0;
    const bool zero = id == NodeId{};
    if (!group && !zero) return 0;
    plat::ConsolePrintf(
        "\n Error: %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %s.\n", id[0], id[1], id[2], id[3], id[4], id[5],
        group ? "is a group (multicast) address, not one for a board" : "is not an address for a board");
    return 1;
}

// The run stops when the node ID reaches the ENDID.  An ENDID behind the node
// ID, or in another block (the counter never leaves its first three bytes),
// is never reached: the run would go on to the end of the block.
int16_t CheckEndIdPlace() {
    if (g_nEndIdRead != 1) return 0;
    const NodeId node = ImageNodeId();
    const bool same_block = std::equal(g_EndID.begin(), g_EndID.begin() + 3, node.bytes.begin());
    if (same_block && !(g_EndID < node.bytes)) return 0;
    plat::ConsolePrintf("\n Error: ENDID lies before NODEID or outside its block in %s.\n", ConfigFileName());
    return 1;
}
