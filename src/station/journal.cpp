// The station journal (see the header): the line of a board, formatted and
// appended in one write, and the look at the journal's last lines that the
// recovery makes.
#include "station/journal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "image/station_files.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"

#ifndef VORNAK_VERSION
#error "VORNAK_VERSION is set by the build"
#endif

namespace {

// The journal's last lines that the recovery reads: the line of the board a
// stopped run was programming is the last line a production write added, and
// after it only /nodeid and /l may have added theirs.  An append reads them
// too, for the quotes of a torn piece after the last of them.
constexpr int32_t kTailBytes = 64 * 1024;
constexpr size_t kTailRecords = 256;

// The columns of a line.
constexpr size_t kColumns = 9;
constexpr size_t kNodeIdColumn = 5;
constexpr size_t kResultColumn = 6;

const char* JournalName() { return StationFileNames().log; }

void JournalFailed() {
    plat::ConsoleWrite(WriteFileFailText(JournalName()));
    Result = 1;
}

std::string Hex2(unsigned v) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

std::string Line(JournalResult result, const NodeId& id, JournalBoard board, const uint8_t* image_bytes) {
    std::string pci, part, image;
    if (board != JournalBoard::kIdOnly && Adapter != nullptr) {
        pci = Hex2(Adapter->bus) + ":" + Hex2(Adapter->dev) + "." + std::to_string(Adapter->fun & 0x7);
        part = table_9346_size == 256 ? "93C56" : "93C46";
    }
    if (board == JournalBoard::kPositionAndImage && image_bytes != nullptr)
        image = Sha256Hex(image_bytes, table_9346_size);
    const std::string fields[kColumns] = {IsoLocalTime(plat::LocalTimeNow()),
                                          JournalStation(),
                                          JournalRun(),
                                          pci,
                                          part,
                                          JournalNodeId(id),
                                          JournalResultText(result),
                                          image,
                                          VORNAK_VERSION};
    std::string line;
    for (size_t i = 0; i < kColumns; ++i) {
        if (i > 0) line += ',';
        line += CsvField(fields[i]);
    }
    return line + "\r\n";
}

// The journal's last kTailBytes through `journal` (the whole file when it is
// shorter: `whole`); false when they cannot be read.
bool ReadTail(plat::FileHandle journal, std::string& tail, bool& whole) {
    tail.assign(kTailBytes, '\0');
    const int32_t n = journal == plat::kNoFile ? -1 : plat::FileReadEnd(journal, tail.data(), kTailBytes);
    if (n < 0) return false;
    tail.resize(static_cast<size_t>(n));
    whole = n < kTailBytes;
    return true;
}

}  // namespace

std::string IsoLocalTime(const plat::LocalTime& t) {
    const int32_t offset_minutes = std::abs(t.utc_offset_seconds) / 60;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+', static_cast<int>(offset_minutes / 60),
                  static_cast<int>(offset_minutes % 60));
    return text;
}

std::string JournalNodeId(const NodeId& id) {
    std::string text;
    for (size_t i = 0; i < id.bytes.size(); ++i) {
        if (i > 0) text += ':';
        text += Hex2(id.bytes[i]);
    }
    return text;
}

namespace {
// Whether this run has said that its VORNAK_RUN cannot be used.
bool g_RunRefusalShown = false;

bool IsRunValue(std::string_view value) {
    if (value.empty() || value.size() > 64) return false;
    for (char c : value)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != ':') return false;
    return true;
}
}  // namespace

void InitJournal() { g_RunRefusalShown = false; }

std::string JournalRun() {
    const char* value = plat::EnvironmentValue("VORNAK_RUN");
    if (value != nullptr && IsRunValue(value)) return value;
    const std::string pid = std::to_string(plat::RunId());
    if (value != nullptr && !g_RunRefusalShown) {
        g_RunRefusalShown = true;
        plat::ConsoleError(
            "vornak: VORNAK_RUN is not 1 to 64 characters of A-Z a-z 0-9 . _ - :, the journal's run is " + pid + "\n");
    }
    return pid;
}

const char* JournalResultText(JournalResult result) {
    switch (result) {
        case JournalResult::kPass: return "PASS";
        case JournalResult::kFail: return "FAIL";
        case JournalResult::kInterrupted: return "INTERRUPTED";
        case JournalResult::kSet: return "SET";
    }
    return "";
}

std::string JournalAppendText(std::string_view end, bool whole, std::string_view line) {
    if (end.empty()) return std::string(kJournalHeader) + std::string(line);
    if (end.back() != '\n') return (CsvLeavesAQuoteOpen(end, whole) ? "\"\r\n" : "\r\n") + std::string(line);
    return std::string(line);
}

int16_t AppendJournalLine(JournalResult result, const NodeId& id, JournalBoard board, const uint8_t* image) {
    const std::string line = Line(result, id, board, image);
    const plat::FileHandle journal = plat::FileOpenJournal(JournalName());
    bool ok = journal != plat::kNoFile;
    if (ok) {
        std::string tail;
        bool whole = false;
        ok = ReadTail(journal, tail, whole) && plat::FileAppend(journal, JournalAppendText(tail, whole, line));
        ok = plat::FileClose(journal) && ok;
    }
    if (!ok) {
        JournalFailed();
        return 0;
    }
    return 1;
}

int16_t CheckJournalRoom(int lines) {
    // A line as this run writes them (the time, the run and the position
    // vary by a few characters), the header of a new journal and the quote
    // and line break a torn one receives first.
    constexpr size_t kVarying = 32;
    const std::string line =
        Line(JournalResult::kInterrupted, NodeId{}, JournalBoard::kPositionAndImage, table_9346.data());
    const size_t bytes = (line.size() + kVarying) * static_cast<size_t>(lines) + kJournalHeader.size() + 3;
    if (!plat::FileAppendable(JournalName(), static_cast<int64_t>(bytes))) {
        JournalFailed();
        return 0;
    }
    return 1;
}

int16_t JournalHasBoardLine(const NodeId& id) {
    const plat::FileHandle journal = plat::FileOpenJournal(JournalName());
    std::string tail;
    bool whole = false;
    const bool read = ReadTail(journal, tail, whole);
    if (journal != plat::kNoFile) plat::FileClose(journal);
    if (!read) {
        JournalFailed();
        return -1;
    }
    const std::string want = JournalNodeId(id);
    for (const auto& record : LastCsvRecords(tail, whole, kTailRecords)) {
        if (record.size() != kColumns || record[kNodeIdColumn] != want) continue;
        const std::string& result = record[kResultColumn];
        if (result == "PASS" || result == "FAIL" || result == "INTERRUPTED") return 1;
    }
    return 0;
}
