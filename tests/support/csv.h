// CSV files (RFC 4180) read for tests by a CSV library, strictly: a stray
// quote, an unterminated quoted field, a bare CR or LF as a line end are all
// found.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct CsvFile {
    bool parsed = false;  // strictly well formed
    bool crlf = true;     // every line end outside quotes is CR LF
    bool ends_with_line_break = true;
    std::vector<std::vector<std::string>> records;
};

CsvFile ParseCsv(const std::string& text);

// A station journal with what differs from run to run (the time and run
// columns) left empty, one record a line, for comparing the journals of two
// runs; the text itself when it does not parse.
std::string JournalWithoutTimeAndRun(const std::string& text);

}  // namespace testsupport
