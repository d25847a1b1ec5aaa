// The safety net of the field writes, --keep-copy and --dry-run (see
// field_guard.cpp).
#pragma once

enum class FieldWriteNet {
    kGoAhead,   // write: no net asked for, or the copy is kept
    kDone,      // a dry run's report is out; nothing is written
    kStopScan,  // the copy could not be kept: nothing is written, status 1, no other board
};

// Before the field write of g_eAction on the adapter in hand; `map_file` is
// the map /l loads.
FieldWriteNet GuardFieldWrite(const char* map_file);
