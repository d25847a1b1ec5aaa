// What a read (/r, /hr) shows beyond its hex dump: the part's bytes by the
// keyword table's field names (--decode), or every board's bytes and fields
// as one JSON document on standard output (--json).
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The bytes the last read printed, and how many (128 or 256).
extern std::array<uint8_t, 256> g_rgbReadBack;
extern uint16_t g_nReadBackSize;

// Sets the variables of this file to their start values.
void InitReadReport();
// After a board's read: its fields, after the dump.
void PrintReadFields();
// After a board's read: the board's entry in the document.
void AddReadToDocument(uint8_t bus, uint8_t dev, uint8_t fun);
// The document of the run: {"version": ..., "adapters": [...]}, one line
// feed at the end.  Each adapter carries "node_id" as the journal writes it
// (02:A0:B1:C2:D3:E4).  For a `failed` run (status 1) that listed no
// adapter: {"version": ..., "error": "<the console's last line>",
// "adapters": []}.
std::string ReadDocument(bool failed);
