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
//   - finds at its start a record left by a run that stopped in between, and
//     when the configuration file still holds that node ID, advances the file
//     past it before any board is programmed.
// The lock file is never removed: a lock on a file that another run has just
// replaced would lock nothing.
#include <algorithm>
#include <array>
#include <cstring>

#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/platform.h"
#include "station/journal.h"

int16_t g_nBoardInFlight = 0;

namespace {

// The board in flight: its node ID and the image written to it, as they were
// when it was recorded (the advance moves the image on).
std::array<uint8_t, 6> g_board_id{};
std::array<uint8_t, 1024> g_board_image{};

constexpr int kLineLimit = 160;  // as the reader and the rewrite read lines

using NodeId = std::array<uint8_t, 6>;

plat::FileHandle g_lock = plat::kNoFile;

struct Names {
    const char* lock;
    const char* cfg;
    const char* lock_open_fail;
    const char* lock_write_fail;
    const char* cfg_open_fail;
};

Names FileNames() {
    if (g_ulOptions & OptionCardBus)
        return {"5823cb.lck", "5823cb.cfg", "open file 5823cb.lck fail\n", "write file 5823cb.lck fail\n",
                "open file 5823cb.cfg fail\n"};
    return {"5823.lck", "5823.cfg", "open file 5823.lck fail\n", "write file 5823.lck fail\n",
            "open file 5823.cfg fail\n"};
}

[[noreturn]] void Stop() {
    Result = 1;
    plat::EndRun(1);
}

enum class LineRead { kOk, kNotNodeIdLine, kNoEquals, kBadValue };

// The six values of a NODEID line where the rewrite puts them: two-digit
// groups three characters apart, each read as the reader reads a value.
LineRead NodeIdValues(const char* line, NodeId& id) {
    const int length = static_cast<int>(strnlen(line, kLineLimit - 1));
    if (!IsNodeIdLine(line)) return LineRead::kNotNodeIdLine;
    const int i = NodeIdColumn(line, length);
    if (i < 0) return LineRead::kNoEquals;
    for (int k = 0; k < 6; ++k) {
        const int p = i + 3 * k;
        if (p + 2 > length) return LineRead::kBadValue;
        const int16_t value = atoii(line + p);
        if (value < 0) return LineRead::kBadValue;
        id[k] = static_cast<uint8_t>(value);
    }
    return LineRead::kOk;
}

// The node ID in the configuration file's first line.  false when there is
// none to compare with (the message is printed): the run cannot tell whether
// a recorded node ID was given out.
bool FirstLineNodeId(const Names& names, NodeId& id) {
    const plat::FileHandle cfg = plat::FileOpen(names.cfg, "r+t");
    if (cfg == plat::kNoFile) {
        plat::ConsoleWrite(names.cfg_open_fail);
        return false;
    }
    std::array<char, kLineLimit> line{};
    const bool got = plat::FileGets(cfg, line.data(), kLineLimit);
    plat::FileClose(cfg);
    switch (got ? NodeIdValues(line.data(), id) : LineRead::kNotNodeIdLine) {
        case LineRead::kOk:
            return true;
        case LineRead::kNotNodeIdLine:
            plat::ConsoleWrite("The first line should be the NODEID line\n");
            return false;
        case LineRead::kNoEquals:
            plat::ConsoleWrite("This character should be '='\n");
            return false;
        case LineRead::kBadValue:
            plat::ConsolePrintf("\n Error: Invalid value for %s.\n", "NODEID");
            return false;
    }
    return false;
}

bool EmptyRecord() { return plat::FileEmpty(g_lock) && plat::FileSync(g_lock); }

// A record left in the lock file: the board that run was programming may
// hold that node ID.  If the configuration file still holds it, the file is
// advanced past it as after a board; if the file has moved on, the run
// stopped after the advance and the record only goes.  A record that cannot
// be read counts as the file's node ID: one address wasted, none given twice.
void Recover(const Names& names) {
    std::array<char, kLineLimit> line{};
    if (!plat::FileGets(g_lock, line.data(), kLineLimit)) return;  // no record

    NodeId current{};
    if (!FirstLineNodeId(names, current)) Stop();  // the record stays
    NodeId recorded{};
    if (NodeIdValues(line.data(), recorded) != LineRead::kOk) recorded = current;

    if (recorded == current) {
        plat::ConsoleWrite("\n The last run stopped while NodeID =");
        for (uint8_t b : recorded) plat::ConsolePrintf(" %2.2X", b);
        plat::ConsoleWrite(" was being programmed; it will not be given out again.\n");
        // The advance works on the image, which the reader fills afterwards.
        const std::array<uint8_t, 1024> image = table_9346;
        std::copy(current.begin(), current.end(), table_9346.begin() + 14);
        const int16_t advanced = Advance_5823CFG();
        table_9346 = image;
        if (advanced != 1) Stop();  // the record stays: the line stops until the file is mended
    }
    // Whether the stopped run wrote the board's journal line before it
    // stopped: a board whose line is not among the last ones gets its line
    // now, so every node ID given out has one, and only one.
    const int16_t has_line = JournalHasBoardLine(recorded);
    if (has_line < 0) Stop();
    if (has_line == 0 && AppendJournalLine(JournalResult::kInterrupted, recorded, JournalBoard::kIdOnly) != 1) Stop();
    if (!EmptyRecord()) {
        plat::ConsoleWrite(names.lock_write_fail);
        Stop();
    }
}

}  // namespace

void InitStation() {
    g_lock = plat::kNoFile;
    g_board_id = {};
    g_board_image = {};
    g_nBoardInFlight = 0;
}

void LockStation() {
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

void TakeStationLock() {
    LockStation();
    Recover(FileNames());
}

int16_t RecordBoardInFlight() {
    // In flight from here on: a record that failed half way may be on disk.
    g_nBoardInFlight = 1;
    g_board_id = ImageNodeId();
    g_board_image = table_9346;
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

void ClearBoardInFlight(int16_t verified) {
    if (g_nBoardInFlight != 1) return;
    // Without its journal line the record stays: the next run writes it.
    if (AppendJournalLine(verified == 1 ? JournalResult::kPass : JournalResult::kFail, g_board_id,
                          JournalBoard::kPositionAndImage, g_board_image.data()) != 1)
        return;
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
