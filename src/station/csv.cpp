// CSV text (RFC 4180) as the station journal holds it: a field quoted when
// it must be, and the records of a file read from its end, which is where
// the station looks (the last lines of a journal) and where a cut write
// leaves its piece.
#include "station/csv.h"

#include <algorithm>

namespace {

// One record of `text` that ends at `end` (just after its line break),
// parsed from its end towards its start: the fields in `fields`, and `end`
// moved to the record's start.  false when it does not parse, or reaches
// the start of `text` when that is not the start of the file.
//
// Read backwards, a quoted field is unambiguous: inside it quotes come in
// pairs, and the one quote left over at the left of a run is the opening one.
bool RecordBefore(std::string_view text, bool whole, size_t& end, std::vector<std::string>& fields) {
    fields.clear();
    size_t pos = end;
    if (pos == 0 || text[pos - 1] != '\n') return false;
    --pos;
    if (pos > 0 && text[pos - 1] == '\r') --pos;
    for (;;) {
        std::string field;
        if (pos > 0 && text[pos - 1] == '"') {
            size_t j = pos - 1;  // the closing quote
            for (;;) {
                if (j == 0) return false;
                --j;
                if (text[j] != '"') continue;
                if (j > 0 && text[j - 1] == '"') {
                    --j;
                    continue;
                }
                break;  // the opening quote
            }
            for (size_t k = j + 1; k + 1 < pos; ++k) {
                field += text[k];
                if (text[k] == '"') ++k;  // the second of a pair
            }
            pos = j;
        } else {
            size_t j = pos;
            while (j > 0 && text[j - 1] != ',' && text[j - 1] != '\n') --j;
            field.assign(text.substr(j, pos - j));
            if (field.find('"') != std::string::npos) return false;
            pos = j;
        }
        fields.push_back(std::move(field));
        if (pos == 0) {
            if (!whole) return false;
            break;
        }
        if (text[pos - 1] == '\n') break;
        if (text[pos - 1] != ',') return false;
        --pos;
    }
    std::reverse(fields.begin(), fields.end());
    end = pos;
    return true;
}

// The last record of `text` that ends at or before `end` and parses (see
// above): `end` moved to just after its line break, `start` to its start;
// false when none does.
bool LastRecord(std::string_view text, bool whole, size_t& end, size_t& start, std::vector<std::string>& fields) {
    size_t at = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    while (at != std::string_view::npos) {
        end = start = at + 1;
        if (RecordBefore(text, whole, start, fields)) return true;
        at = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    }
    return false;
}

}  // namespace

bool CsvLeavesAQuoteOpen(std::string_view text, bool whole) {
    size_t end = text.size(), start = 0;
    std::vector<std::string> fields;
    const size_t from = LastRecord(text, whole, end, start, fields) ? end : 0;
    return std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '"') % 2 != 0;
}

std::string CsvField(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::vector<std::vector<std::string>> LastCsvRecords(std::string_view text, bool whole, size_t limit) {
    std::vector<std::vector<std::string>> records;
    // A last piece without a line break is a write cut short, and a piece
    // that does not parse is skipped: no record.
    size_t end = text.size(), start = 0;
    std::vector<std::string> fields;
    while (records.size() < limit && LastRecord(text, whole, end, start, fields)) {
        records.push_back(fields);
        end = start;
    }
    return records;
}
