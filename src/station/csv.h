// CSV text (RFC 4180) as the station journal holds it.  Nothing here knows
// the program's state, so that other readers of a journal (vornak-report)
// parse it as the station does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// `field` as a CSV field: quoted (its quotes doubled) when it holds a comma,
// a quote, CR or LF.
std::string CsvField(std::string_view field);
// The records of CSV text `text` (whole records only), last first, at most
// `limit` of them.  `whole`: `text` is the entire file, so its first record
// is whole too; else `text` is the file's end and a record reaching its
// start may be cut.  A piece that does not parse is skipped.  A record does
// not hold its line break.
std::vector<std::vector<std::string>> LastCsvRecords(std::string_view text, bool whole, size_t limit);
// Whether the piece of `text` after its last record leaves a quoted field
// open, so that a CSV reader would take every later line into that field: an
// odd number of quotes in it, as a whole record's quotes come in pairs.
bool CsvLeavesAQuoteOpen(std::string_view text, bool whole);
