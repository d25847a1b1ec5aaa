// The station lock and the record of the board in flight.
//
// Every board must receive its own node ID, also when several runs share one
// configuration file (two terminals, or stations on one network share) and
// when a run stops anywhere: killed, cut off from power, or unable to record
// an advance.  So a production write
//   - holds an exclusive lock on 5823.lck from before it reads 5823.cfg until
//     it ends: one run at a time hands out node IDs from one file;
//   - writes the node ID a board is about to receive into the lock file, on
//     disk, before the board's first EEPROM write, and empties it once the
//     advance is on disk (or the verification failed);
//   - finds, once the configuration file is read, a record left by a run that
//     stopped in between, and when the file still holds that node ID,
//     advances the file past it before any board is programmed.
// The lock file is never removed: a lock on a file that another run has just
// replaced would lock nothing.
#include <algorithm>
#include <array>
#include <cstring>

#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/platform.h"

int16_t g_nBoardInFlight = 0;

namespace {

constexpr int kLineLimit = 160;  // as the reader and the rewrite read lines

using NodeId = std::array<uint8_t, 6>;

plat::FileHandle g_lock = plat::kNoFile;

struct Names {
    const char* lock;
    const char* cfg;
    const char* lock_open_fail;
    const char* lock_write_fail;
};

Names FileNames() {
    if (g_ulOptions & OptionCardBus)
        return {"5823cb.lck", "5823cb.cfg", "open file 5823cb.lck fail\n", "write file 5823cb.lck fail\n"};
    return {"5823.lck", "5823.cfg", "open file 5823.lck fail\n", "write file 5823.lck fail\n"};
}

[[noreturn]] void Stop() {
    Result = 1;
    plat::EndRun(1);
}

bool EmptyRecord() { return plat::FileEmpty(g_lock) && plat::FileSync(g_lock); }

// A record left in the lock file: the board that run was programming may
// hold that node ID.  If the configuration file still holds it (the node ID
// the reader took from it), the file and the image are advanced past it as
// after a board; if the file has moved on, the run stopped after the advance
// and the record only goes.  A record that cannot be read counts as the
// file's node ID: one address wasted, none given twice.
void Recover(const Names& names) {
    std::array<char, kLineLimit> line{};
    if (!plat::FileGets(g_lock, line.data(), kLineLimit)) return;  // no record

    NodeId current{};
    std::copy(table_9346.begin() + 14, table_9346.begin() + 20, current.begin());
    NodeId recorded{};
    if (!NodeIdInLine(line.data(), recorded.data())) recorded = current;

    if (recorded == current) {
        plat::ConsoleWrite("\n The last run stopped while NodeID =");
        for (uint8_t b : recorded) plat::ConsolePrintf(" %2.2X", b);
        plat::ConsoleWrite(" was being programmed; it will not be given out again.\n");
        if (Advance_5823CFG() != 1) Stop();  // the record stays: the line stops until the file is mended
    }
    if (!EmptyRecord()) {
        plat::ConsoleWrite(names.lock_write_fail);
        Stop();
    }
}

}  // namespace

void InitStation() {
    g_lock = plat::kNoFile;
    g_nBoardInFlight = 0;
}

void TakeStationLock() {
    const Names names = FileNames();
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

void RecoverBoardInFlight() { Recover(FileNames()); }

int16_t RecordBoardInFlight() {
    // In flight from here on: a record that failed half way may be on disk.
    g_nBoardInFlight = 1;
    bool ok = g_lock != plat::kNoFile;
    if (ok) {
        const uint8_t* id = &table_9346[14];
        ok = plat::FilePrintf(g_lock, "NODEID = %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X\n", id[0], id[1], id[2], id[3],
                              id[4], id[5]) &&
             plat::FileSync(g_lock);
    }
    if (!ok) {
        plat::ConsoleWrite(FileNames().lock_write_fail);
        Result = 1;
        return 0;
    }
    return 1;
}

void ClearBoardInFlight() {
    if (g_nBoardInFlight != 1) return;
    if (!EmptyRecord()) {
        plat::ConsoleWrite(FileNames().lock_write_fail);
        Result = 1;
        return;
    }
    g_nBoardInFlight = 0;
}

void ReleaseStationLock() {
    if (g_lock != plat::kNoFile) plat::FileClose(g_lock);
    g_lock = plat::kNoFile;
}

int16_t CheckStationLocksReach() {
    const char* option = nullptr;
    switch (plat::FolderLockReach(&option)) {
        case plat::LockReach::kEveryPc:
            return 0;
        case plat::LockReach::kUnchecked:
            plat::ConsoleError("vornak: cannot read /proc/self/mountinfo: locks on other PCs unchecked\n");
            return 0;
        case plat::LockReach::kThisPcOnly:
            break;
    }
    plat::ConsolePrintf(
        "\n Error: Locks on the file system of %s stay on this PC (%s); stations on other PCs would not be kept "
        "out.\n",
        FileNames().lock, option);
    return 1;
}
