// --gang: every board the scan finds programmed at once (gang.cpp), with the
// pieces of the one-board flow it shares with the scan (vornak.cpp).
#pragma once

#include <vector>

#include "hw/hw.h"
#include "station/station.h"

// The scan's first look at a position: a network controller with an I/O BAR
// (its BAR 0 in `bar0`).
bool IsCandidate(BYTE bus, BYTE dev, BYTE fun, WORD& bar0);
// The rest of the identification and the liveness tests, into the adapter
// record: true for a controller of the family.
bool IdentifyChip(BYTE bus, BYTE dev, BYTE fun, WORD bar0);
// The lines of a board found, and its EEPROM's size.
void ReportBoard(BYTE bus, BYTE dev, BYTE fun);
// The looks before a board's production write: false when the board is not
// programmed (ScanStopped() then tells whether no board after it is either).
// The first one checks that the journal has room for `boards` lines.  Ends
// the run at the end ID.
bool BoardMayBeTaken(int boards);
bool ScanStopped();
const ImagePath& WholeImagePath();

// --expect-boards=N, the boards identified being `found` (bus << 8 |
// device): false, with the refusal printed, when they are not N.
bool ExpectedBoardsFound(const std::vector<WORD>& found);

// Scans, then programs every board found at once; what a user sees is what
// the scan without --gang shows.  false when --expect-boards refused the
// boards found (nothing was programmed).
bool ServeGang();
