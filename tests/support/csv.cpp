// CSV through libcsv, in its strict mode, every line end reported.
#include "support/csv.h"

#include <csv.h>

namespace testsupport {

namespace {

struct State {
    CsvFile* file = nullptr;
    std::vector<std::string> row;
    bool in_row = false;    // a field was seen since the last line end
    bool after_cr = false;  // the last event was an unquoted CR
};

void Field(void* data, size_t n, void* context) {
    auto& s = *static_cast<State*>(context);
    // A field straight after a CR shows that the CR had no LF.
    if (s.after_cr) s.file->crlf = false;
    s.after_cr = false;
    s.row.emplace_back(data ? static_cast<const char*>(data) : "", n);
    s.in_row = true;
}

void RowEnd(int c, void* context) {
    auto& s = *static_cast<State*>(context);
    if (c == -1) {
        s.file->ends_with_line_break = false;  // the last row has no line end
    } else if (c == '\r') {
        if (s.after_cr) s.file->crlf = false;
        s.after_cr = true;
    } else if (c == '\n') {
        if (!s.after_cr) s.file->crlf = false;
        s.after_cr = false;
    }
    // CR LF arrives as two events: the CR stores the row, and the LF finds in_row false and adds
    // no empty record. A blank line adds none either.
    if (s.in_row) s.file->records.push_back(std::move(s.row));
    s.row.clear();
    s.in_row = false;
}

// libcsv strips blanks and tabs around unquoted fields by default; with no character counted as a
// space they are kept.
int NoSpace(unsigned char) { return 0; }

}  // namespace

CsvFile ParseCsv(const std::string& text) {
    CsvFile file;
    State state;
    state.file = &file;
    csv_parser p;
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0) return file;
    csv_set_space_func(&p, NoSpace);
    // A count below the text's size means that parsing stopped at a malformed byte. csv_fini then
    // finds an unterminated quoted field and delivers a last row without a line end.
    const bool whole = csv_parse(&p, text.data(), text.size(), Field, RowEnd, &state) == text.size();
    file.parsed = whole && csv_fini(&p, Field, RowEnd, &state) == 0;
    // A CR that ends the text has no later event to expose it.
    if (state.after_cr) file.crlf = false;
    csv_free(&p);
    return file;
}

std::string JournalWithoutTimeAndRun(const std::string& text) {
    const CsvFile csv = ParseCsv(text);
    if (!csv.parsed) return text;
    std::string out;
    for (size_t r = 0; r < csv.records.size(); ++r) {
        std::vector<std::string> fields = csv.records[r];
        // The first record stays whole; a later a,b,c,d becomes ,b,,d. Quotes are not put back, so
        // the result serves for comparison only.
        if (r > 0 && fields.size() > 2) fields[0] = fields[2] = "";
        for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
        out += "\n";
    }
    return out;
}

}  // namespace testsupport
