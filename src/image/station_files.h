// The files of a station folder, each named in one place: 5823.cfg and its
// kin, or 5823cb.cfg and its kin with /cb, so that a CardBus line and a PCI
// line can share a folder and keep apart.  (The map file of /dump and /load is
// 5823x.map either way.)
#pragma once

#include <string>

struct StationFiles {
    const char* stem;  // what the station's files are named after: the safety net's copies too
    const char* cfg;   // the configuration file
    const char* bak;   // the configuration file as it was before the last advance
    const char* lck;   // the station lock and its record of a board in flight
    const char* log;   // the journal
    const char* pool;  // the pool's station file, which selects a pool of node IDs
    const char* key;   // the station's key for the pool
};

// The names for this run, as /cb on the command line chose them.
const StationFiles& StationFileNames();

// The names of one kind of station: a PCI line's, or with cardbus a CardBus
// line's (for a reader of station folders, which has no /cb of its own).
const StationFiles& StationFileNamesOf(bool cardbus);

// The console's texts for a file that could not be opened or written:
// "open file 5823.cfg fail\n", "write file 5823.lck fail\n".
std::string OpenFileFailText(const char* name);
std::string WriteFileFailText(const char* name);
