// The station lock and the record of the board in flight.
//
// The lock file is never removed: a lock on a file that another run has just
// replaced would lock nothing.  The record is written into it before a
// board's first EEPROM write and emptied once the board's node ID is
// settled; a record found once the configuration file is read and checked
// means the last run stopped in between, and the source makes sure that node
// ID is not given out again.
#include "station/station.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "image/station_files.h"
#include "platform/host_services.h"
#include "platform/run_end.h"
#include "station/journal.h"
#include "station/pool.h"

int16_t g_nBoardInFlight = 0;

namespace {

constexpr int kLineLimit = 160;  // as the reader and the rewrite read lines

plat::FileHandle g_lock = plat::kNoFile;
// The node IDs of the record, one line each, in the order written.
std::vector<NodeId> g_records;

struct Names {
    const char* lock;
    const char* cfg;
    std::string lock_open_fail;
    std::string lock_write_fail;
};

Names FileNames() {
    const StationFiles& files = StationFileNames();
    return {files.lck, files.cfg, OpenFileFailText(files.lck), WriteFileFailText(files.lck)};
}

[[noreturn]] void Stop() {
    Result = 1;
    plat::EndRun(1);
}

bool WriteRecordLine(const NodeId& id) {
    return plat::FilePrintf(g_lock, "NODEID = %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X\n", id[0], id[1], id[2], id[3], id[4],
                            id[5]);
}

// The record is emptied, not flushed: the emptied record reaches the disk
// with the next board's record, which is flushed.  A power failure that
// comes before that brings back a record of a node ID that the
// configuration file has already moved past, and the next run only empties
// it again.
bool EmptyRecord() { return plat::FileEmpty(g_lock); }

// One line of a record left in the lock file: the board that run was
// programming may hold that node ID.
void RecoverLine(const char* line) {
    NodeId recorded;
    const bool readable = ReadNodeIdLine(line, recorded) == NodeIdLine::kOk;
    NodeId spent;
    if (!StationSource().recover(readable ? &recorded : nullptr, spent)) Stop();  // the record stays
    // Whether the stopped run wrote the board's journal line before it
    // stopped: a board whose line is not among the last ones gets its line
    // now, so every node ID given out has one, and only one.
    const int16_t has_line = JournalHasBoardLine(spent);
    if (has_line < 0) Stop();
    if (has_line == 0 && AppendJournalLine(JournalResult::kInterrupted, spent, JournalBoard::kIdOnly) != 1) Stop();
}

// A record left in the lock file: a line for each board that run had in
// flight (several with --gang), each recovered as the one of a board alone.
void Recover(const Names& names) {
    std::array<char, kLineLimit> line{};
    if (!plat::FileGets(g_lock, line.data(), kLineLimit)) return;  // no record
    do RecoverLine(line.data());
    while (plat::FileGets(g_lock, line.data(), kLineLimit));
    if (!EmptyRecord()) {
        plat::ConsoleWrite(names.lock_write_fail);
        Stop();
    }
}

// The locked descriptor and the name 5823.lck are one file: a lock on a file
// that has been removed, or replaced under its name, keeps out no run that
// opens the name.
bool LockIsTheNamedFile(const Names& names) {
    plat::FileIdentity locked, named;
    return plat::FileIdentityOf(g_lock, locked) && plat::NamedFileIdentity(names.lock, named) && locked == named;
}

// Opens and locks the lock file, waiting for another run that holds it.
void OpenAndLock(const Names& names) {
    g_lock = plat::FileOpenLock(names.lock);
    if (g_lock == plat::kNoFile) {
        plat::ConsoleWrite(names.lock_open_fail);
        Stop();
    }
    int taken = plat::FileTryLock(g_lock);
    if (taken == plat::kLockHeld) {
        plat::ConsolePrintf("\n Waiting for another run to finish with %s ...\n", names.cfg);
        taken = plat::FileWaitLock(g_lock);
        if (taken > 0) plat::EndRun(128 + taken);  // Ctrl-C while waiting: nothing touched
    }
    if (taken != plat::kLockTaken) {
        plat::ConsoleWrite(names.lock_open_fail);
        Stop();
    }
}

// How often the lock is taken again when the file locked has lost its name
// by the time the lock is had (another run removed or replaced it).
constexpr int kLockAttempts = 8;

}  // namespace

void InitStation() {
    g_lock = plat::kNoFile;
    g_nBoardInFlight = 0;
    g_records.clear();
    InitPool();
    PoolKeyFileLike(StationLockFile);
    InitJournal();
}

void TakeStationLock() {
    const Names names = FileNames();
    if (!SelectAddressSource()) Stop();  // nothing touched yet
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        OpenAndLock(names);
        if (LockIsTheNamedFile(names)) return;
        plat::FileClose(g_lock);
        g_lock = plat::kNoFile;
    }
    plat::ConsoleWrite(names.lock_open_fail);
    Stop();
}

int16_t LockStillHeldByName() {
    const Names names = FileNames();
    if (LockIsTheNamedFile(names)) return 1;
    plat::ConsolePrintf("\n Error: %s was removed or replaced during this run; this board is not programmed.\n",
                        names.lock);
    Result = 1;
    return 0;
}

void RecoverBoardInFlight() {
    Recover(FileNames());
    if (!StationSource().after_recovery()) Stop();
}

plat::FileHandle StationLockFile() { return g_lock; }

void LookAtStationLock() {
    const Names names = FileNames();
    if (!SelectAddressSource()) Stop();  // nothing touched yet
    bool missing = false;
    g_lock = plat::FileOpenExistingLock(names.lock, &missing);
    if (g_lock == plat::kNoFile) {
        if (missing) return;  // no run has left a record
        plat::ConsoleWrite(names.lock_open_fail);
        Stop();
    }
    const int taken = plat::FileTryLock(g_lock);
    if (taken == plat::kLockHeld) {
        plat::ConsolePrintf("\n Error: Another run holds %s; a dry run does not wait for it.\n", names.lock);
        Stop();
    }
    if (taken != plat::kLockTaken) {
        plat::ConsoleWrite(names.lock_open_fail);
        Stop();
    }
}

void ReportBoardInFlight() {
    std::array<char, kLineLimit> line{};
    if (g_lock != plat::kNoFile && plat::FileGets(g_lock, line.data(), kLineLimit)) {  // a record
        NodeId recorded;
        const bool readable = ReadNodeIdLine(line.data(), recorded) == NodeIdLine::kOk;
        NodeId spent;
        if (!DryRunSource().recover(readable ? &recorded : nullptr, spent)) Stop();
    }
    if (!DryRunSource().after_recovery()) Stop();
}

int16_t RecordBoardInFlight(const NodeId& id) {
    // In flight from here on: a record that failed half way may be on disk.
    g_records.push_back(id);
    g_nBoardInFlight = static_cast<int16_t>(g_records.size());
    bool ok = g_lock != plat::kNoFile;
    if (ok) ok = WriteRecordLine(id) && plat::FileSync(g_lock);
    if (!ok) {
        plat::ConsoleWrite(FileNames().lock_write_fail);
        Result = 1;
        return 0;
    }
    return 1;
}

// The lines of the boards still in flight, rewritten in place (the lock file
// is never replaced) and put on disk.  They are written over the old lines
// before the file is cut to them, so that whatever reaches the disk holds
// every line still in flight (and perhaps a line of a board done with,
// whose journal line is written).
bool RewriteRecord() {
    if (!plat::FileRewriteFromStart(g_lock)) return false;
    for (const NodeId& id : g_records)
        if (!WriteRecordLine(id)) return false;
    return plat::FileCutHere(g_lock) && plat::FileSync(g_lock);
}

bool ClearBoardInFlight(const NodeId& id) {
    const auto line = std::find(g_records.begin(), g_records.end(), id);
    if (line == g_records.end()) return g_records.empty();
    g_records.erase(line);
    // The last line goes as a board's alone does: emptied, not flushed.
    if (!(g_records.empty() ? EmptyRecord() : RewriteRecord())) {
        plat::ConsoleWrite(FileNames().lock_write_fail);
        Result = 1;
        return false;
    }
    g_nBoardInFlight = static_cast<int16_t>(g_records.size());
    return true;
}

void ReleaseStationLock() {
    ClosePool();
    if (g_lock != plat::kNoFile) plat::FileClose(g_lock);
    g_lock = plat::kNoFile;
}

int16_t CheckStationLocksReach() {
    const char* option = nullptr;
    switch (plat::FolderLockReach(&option)) {
        case plat::LockReach::kEveryPc: return 0;
        case plat::LockReach::kUnchecked:
            plat::ConsoleError("vornak: cannot read /proc/self/mountinfo: locks on other PCs unchecked\n");
            return 0;
        case plat::LockReach::kThisPcOnly: break;
    }
    plat::ConsolePrintf(
        "\n Error: Locks on the file system of %s stay on this PC (%s); stations on other PCs would not be kept "
        "out.\n",
        FileNames().lock, option);
    return 1;
}
