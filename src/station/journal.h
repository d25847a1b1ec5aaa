// The station journal: one line for every board the station gave a node ID,
// written by the program at the moment it knows how the board ended, in
// 5823.log (5823cb.log with /cb) in the station folder.
//
// The journal is CSV (RFC 4180): lines end in CR LF, a field that holds a
// comma, a quote or a line break is quoted (its quotes doubled), and the
// file starts with the header line
//   time,station,run,pci,part,node_id,result,image,version
// written when the file is created or found empty.  A line:
//   time     local time, ISO 8601 with its offset, to the second
//   station  $VORNAK_STATION when set and not empty, else the host name
//   run      $VORNAK_RUN when it is 1 to 64 characters of A-Z a-z 0-9 .
//            _ - : (a script's name for the run, kept through sudo), else
//            the process ID of the run (with one line on standard error
//            when VORNAK_RUN is set but cannot be used)
//   pci      bus:device.function in hexadecimal, "01:00.0"
//   part     93C46 or 93C56
//   node_id  02:A0:B1:C2:D3:E4
//   result   PASS, FAIL, INTERRUPTED or SET
//   image    SHA-256 of the image bytes written (table_9346_size of them)
//   version  the program's
// Lines are only ever added, each in one write put on disk before the run
// goes on.  A journal whose last byte is not a line break (a write cut
// short) gets one before the next line, after a quote when the cut piece
// left a quoted field open, so that the piece stays one record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hw/node_id.h"
#include "station/identity.h"
#include "platform/host_services.h"
#include "station/csv.h"

enum class JournalResult { kPass, kFail, kInterrupted, kSet };

// What a line tells of the board besides its node ID and result: nothing
// (a board a stopped run was programming), its position and EEPROM part
// (from Adapter and table_9346_size), or those and the image written (the
// table_9346_size bytes at `image`).
enum class JournalBoard { kIdOnly, kPosition, kPositionAndImage };

// Appends the line of one board and puts it on disk: 1; or 0 when the
// journal could not be opened, written or flushed ("write file 5823.log
// fail\n" is printed and Result is 1).
int16_t AppendJournalLine(JournalResult result, const NodeId& id, JournalBoard board, const uint8_t* image = nullptr);

// The journal's part of the look before the first board is written: 1 when
// `lines` lines can be added (one for each board of a gang; see
// plat::FileAppendable), else 0 ("write file 5823.log fail\n" printed,
// Result 1).
int16_t CheckJournalRoom(int lines = 1);

// Whether one of the journal's last lines tells how the board with node ID
// `id` ended (PASS, FAIL or INTERRUPTED; a SET line tells of another board):
// 1 yes, 0 no (or no journal yet), -1 when the journal cannot be read (the
// message is printed and Result is 1).
int16_t JournalHasBoardLine(const NodeId& id);

// The pieces of a line, for the above and for tests.
constexpr std::string_view kJournalHeader = "time,station,run,pci,part,node_id,result,image,version\r\n";
// "2026-12-24T09:10:01+01:00".
std::string IsoLocalTime(const plat::LocalTime& t);
// "02:A0:B1:C2:D3:E4".
std::string JournalNodeId(const NodeId& id);
// The run column's value (see above).
std::string JournalRun();
// Sets this file's variables to their start values.
void InitJournal();
const char* JournalResultText(JournalResult result);
// What is appended to a journal that ends in `end` (its last bytes, the
// whole file when `whole`; empty for an empty journal) to add `line`: the
// header first when it is empty, a line break first when its last byte is
// none, and a quote before that when the piece after its last record holds
// an odd number of them.
std::string JournalAppendText(std::string_view end, bool whole, std::string_view line);
