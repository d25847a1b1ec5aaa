// A station folder as the report reads it: the journals of its boards and
// the configuration files whose NODEID and ENDID lines tell what is left of
// its range.  Nothing in the folder is changed, and no lock is taken: a line
// a station is appending meanwhile is a piece without its line break, which
// the journal's reader skips as the station's own does.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/station_files.h"
#include "report/report.h"
#include "station/csv.h"

namespace report {

namespace {

// The columns of a journal line (station/journal.h).
constexpr size_t kColumns = 9;
enum Column { kTime = 0, kStation = 1, kPci = 3, kNodeId = 5, kResult = 6 };

enum class Read { kOk, kMissing, kFailed };

Read ReadFile(const std::filesystem::path& path, std::string& text, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Read::kMissing;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "cannot read " + path.string() + ": it is not a file";
        return Read::kFailed;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path.string() + ": " + std::strerror(errno);
        return Read::kFailed;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path.string();
        return Read::kFailed;
    }
    text = bytes.str();
    return Read::kOk;
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") + 1 - a);
}

// The six bytes of a NODEID or ENDID line's value: two hexadecimal digits
// each, separated by blanks.
bool SixBytes(const std::string& value, std::array<unsigned, 6>& bytes) {
    std::istringstream in(value);
    std::string token;
    size_t n = 0;
    while (in >> token) {
        if (n == 6 || token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
            !std::isxdigit(static_cast<unsigned char>(token[1])))
            return false;
        bytes[n++] = static_cast<unsigned>(std::stoul(token, nullptr, 16));
    }
    return n == 6;
}

int64_t Counter(const std::array<unsigned, 6>& b) { return (b[3] << 16) | (b[4] << 8) | b[5]; }

}  // namespace

std::vector<std::pair<std::string, std::string>> KeywordLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(text.substr(0, text.find('\x1a')));
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string l = Trim(raw);
        const size_t eq = l.find('=');
        if (l.empty() || l[0] == ';' || eq == std::string::npos) continue;
        std::string keyword = Trim(l.substr(0, eq));
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        lines.emplace_back(keyword, Trim(l.substr(eq + 1)));
    }
    return lines;
}

void ReadJournal(const std::string& text, const std::string& range, Line& line) {
    const auto records = LastCsvRecords(text, true, text.size());
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        const auto& fields = *r;
        if (fields.size() == kColumns && fields[kTime] == "time") continue;  // the header
        Board b;
        if (fields.size() != kColumns || !ParseJournalTime(fields[kTime], b.time)) {
            ++line.skipped;
            continue;
        }
        b.result = fields[kResult];
        if (b.result == "SET") continue;  // /nodeid and /l: a node ID set by hand, no board of the line
        if (b.result != "PASS" && b.result != "FAIL" && b.result != "INTERRUPTED") {
            ++line.skipped;
            continue;
        }
        b.station = fields[kStation];
        b.pci = fields[kPci];
        b.node_id = fields[kNodeId];
        b.range = range;
        line.boards.push_back(std::move(b));
    }
}

// The program reads the NODEID line as the node ID the next board receives
// and refuses to go on once it reaches ENDID; ENDID and NODEID share their
// block (the first three bytes), so what is left is the difference of their
// last three.  A file the program would refuse (two NODEID lines, an ENDID
// behind NODEID) is a range whose end cannot be told.
bool ReadConfigRange(const std::string& text, const std::string& name, Range& range) {
    range = Range{name, false, 0, ""};
    std::array<unsigned, 6> node{}, end{};
    int node_lines = 0, end_lines = 0;
    bool node_ok = false, end_ok = false;
    for (const auto& [keyword, value] : KeywordLines(text)) {
        if (keyword == "NODEID") {
            ++node_lines;
            node_ok = SixBytes(value, node);
        } else if (keyword == "ENDID") {
            ++end_lines;
            end_ok = SixBytes(value, end);
        }
    }
    if (node_lines == 0) return false;
    if (node_lines > 1 || end_lines > 1) {
        range.note = "more than one NODEID or ENDID line";
    } else if (!node_ok || (end_lines == 1 && !end_ok)) {
        range.note = "a NODEID or ENDID line that is not six bytes";
    } else if (end_lines == 0) {
        range.note = "no ENDID line";
    } else if (!std::equal(node.begin(), node.begin() + 3, end.begin()) || Counter(end) < Counter(node)) {
        range.note = "ENDID lies before NODEID or outside its block";
    } else {
        range.known = true;
        range.left = Counter(end) - Counter(node);
    }
    return true;
}

bool ReadStationFolder(const std::string& folder, Line& line, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        error = folder + " is not a station folder (no such folder)";
        return false;
    }
    bool found = false;
    // The journal of each kind of board with the configuration file it draws from.
    for (const bool cardbus : {false, true}) {
        const char* journal = StationFileNamesOf(cardbus).log;
        const char* config = StationFileNamesOf(cardbus).cfg;
        const std::filesystem::path dir(folder);
        const std::string range_name = (dir / config).string();
        std::string text;
        Read read = ReadFile(dir / journal, text, error);
        if (read == Read::kFailed) return false;
        if (read == Read::kOk) {
            found = true;
            ReadJournal(text, range_name, line);
        }
        read = ReadFile(dir / config, text, error);
        if (read == Read::kFailed) return false;
        if (read == Read::kOk) {
            found = true;
            Range range;
            if (ReadConfigRange(text, range_name, range)) line.ranges.push_back(range);
        }
    }
    if (!found) {
        const StationFiles& pci = StationFileNamesOf(false);
        const StationFiles& cardbus = StationFileNamesOf(true);
        error = folder + " holds no " + pci.log + ", " + cardbus.log + ", " + pci.cfg + " or " + cardbus.cfg;
    }
    return found;
}

}  // namespace report
