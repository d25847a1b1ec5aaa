// A station's promise: every board its own node ID, also when several runs
// share one configuration file (two terminals, or stations on one network
// share), when a run stops anywhere (killed, cut off from power, unable to
// record an advance) and when a board fails its verification.
//
// Three parts:
//   - the station lock and the record of the board in flight (station.cpp):
//     a production write holds an exclusive lock on 5823.lck (5823cb.lck
//     with /cb) from before it reads 5823.cfg until it ends, and keeps in it
//     the line "NODEID = 02 A0 B1 C2 D3 E4" of the node ID the board being
//     programmed receives, on disk before the board's first EEPROM write,
//     emptied once the node ID is settled;
//   - where node IDs come from, behind one small interface (AddressSource);
//   - one board's life (board.cpp), the same for the serial clock and the
//     configuration window.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "eeprom/eeprom.h"
#include "hw/node_id.h"
#include "platform/host_services.h"

// ---------------------------------------------------------------------------
// Where node IDs come from.
//
// The board's life asks its source three things, and nothing else:
//   take     the node ID for the board about to be programmed, before the
//            record is written: from here on it is never given out again;
//   settle   once the board is verified (kPass: its node ID is in use) or
//            has failed (kFail: its signature is erased, and the node ID is
//            spent all the same): the source records the result;
//   recover  at the start of a run, under the lock, once the configuration
//            file is read and checked, when the record shows that an earlier
//            run stopped with a board in flight: the node ID in the record
//            may be on that board, so the source never gives it out again
//            either.
// Each returns false after printing why (Result is then 1); the record then
// stays in the lock file, so the next run recovers it.  The configuration
// file (ConfigFileSource) is the one source built in; another one (a pool in
// a database, say) is a second AddressSource of the same three functions,
// chosen in StationSource.
enum class Verdict { kPass, kFail };

struct AddressSource {
    // The node ID for the next board.  The board's life puts it in the image.
    bool (*take)(NodeId& id);
    // `id` is done with, as `verdict` says.
    bool (*settle)(const NodeId& id, Verdict verdict);
    // `recorded` is the node ID a stopped run left in the record, or nullptr
    // when the record cannot be read as one.
    // `spent` receives the node ID the record stands for, which is never
    // given out again.
    bool (*recover)(const NodeId* recorded, NodeId& spent);
    // After the record (if any) is recovered, before the first board: what
    // else the source settles of the station's stopped runs.
    bool (*after_recovery)();
};

// The configuration file 5823.cfg (5823cb.cfg with /cb): its first line holds
// the next node ID, and taking a node ID moves that line past it (with the
// backup first).
const AddressSource& ConfigFileSource();
// The pool (station/pool.h) that the station file 5823.pool (5823cb.pool
// with /cb) names: every node ID is committed to its board's row in the
// database before the board is programmed.
const AddressSource& PoolSource();
// The pool for a dry run: its range read and never advanced, no row written.
const AddressSource& PoolDryRunSource();
// Chooses the source for this production write: the pool when the station
// folder holds the pool file (which is then read, and the pool's database
// checked), else the configuration file.  false when the pool cannot be used
// (the message is printed).
bool SelectAddressSource();
// The source of this station.
const AddressSource& StationSource();
// The same source for a dry run (--dry-run), changing nothing: take gives
// the node ID a run would give the next board, settle only moves on past it
// in this run's memory, and recover prints that a record's node ID would be
// spent and moves on past it the same way.
const AddressSource& DryRunSource();

// ---------------------------------------------------------------------------
// The lock and the record.

// How many lines this run's record has in the lock file (written, not yet
// taken out): 1 at most, but with --gang one for each board in flight.
extern int16_t g_nBoardInFlight;
void InitStation();
// 1 (the message printed) when the station folder is on a network file
// system mounted so that its locks stay on this PC: the station lock would
// not keep out stations on other PCs.  Before the lock is taken.
int16_t CheckStationLocksReach();
// Chooses the source (SelectAddressSource), then takes the lock, waiting for
// another run that holds it.  Ends the run when the pool cannot be used,
// when the lock file cannot be opened, and on Ctrl-C while waiting.
void TakeStationLock();
// Has the source recover a record left by an earlier run, adds the journal
// line of that board when the journal's last lines have none, then empties
// the record; once the reader has filled the image and its node ID passed the
// checks.  Ends the run when the recovery or its journal line cannot be
// recorded (the record stays).
void RecoverBoardInFlight();
// A dry run's look at the lock: chooses the source (SelectAddressSource),
// then opens the lock file only where it exists, and takes the lock only
// when free, never waiting for it.  Ends the run when the pool cannot be
// used, when another run holds the lock, and when a lock file that exists
// cannot be opened or locked.
void LookAtStationLock();
// A dry run's look at a record left by an earlier run: the dry-run source
// says what a run would spend for it; the record stays.
void ReportBoardInFlight();
// Writes the record of `id` (a line after those of the boards in flight) and
// puts it on disk: 1, or 0 when that failed (the message is printed).
// Before the board's first EEPROM write.
int16_t RecordBoardInFlight(const NodeId& id);
// 1 when the locked lock file is still the file named 5823.lck, right before
// a board's first EEPROM write: a lock file removed or replaced meanwhile
// locks out no other run.  0 (the message printed, Result 1) otherwise: the
// board is not programmed, and its node ID stays spent.
int16_t LockStillHeldByName();
// Takes the line of `id` out of the record: the lines of the other boards in
// flight are rewritten in place and put on disk; the last line goes as a
// board's alone does, emptied and not flushed.  true once the line is out
// (or none was written); when that fails (the message is printed, Result 1)
// the line stays in flight.
bool ClearBoardInFlight(const NodeId& id);
// The open station lock file (plat::kNoFile when none is open): files the
// station makes under the lock take its owner and permission bits.
plat::FileHandle StationLockFile();
// Releases the lock, if taken.  At the end of the run.
void ReleaseStationLock();

// ---------------------------------------------------------------------------
// One board's life.

// How the whole image reaches the board and is read back: over the serial
// clock or through the configuration window.  The write puts the signature
// word last; the verification prints its verdict line and returns it; the
// erase writes the signature word as FFFF and returns whether it reads back
// so.  None of them decides anything.
struct ImagePath {
    void (*write)();
    bool (*verify)();
    bool (*erase_signature)();
};

// Takes the board through its production write, with Ctrl-C, hang-up and
// termination held throughout:
//   take the node ID (spent from here on: the file advanced, or the pool's
//   row committed) -> record it -> the lock file still the one named ->
//   write (signature last) -> verify ->
//   PASS: station address, reload, settle kPass
//   FAIL: erase the signature, settle kFail
//   -> journal line (PASS or FAIL) -> empty the record.
// A failed board makes the exit status 1 and the scan goes on.  false when
// the record could not be written or emptied, or the node ID not settled:
// the scan must stop there, for the next board would receive a node ID that
// the next run gives out again.
bool ProgramBoard(const ImagePath& path);
// A failed board whose part never finished a write (a ready wait gave up
// while it was written): its read-back shows only a mismatch, so standard
// error gets one line that names the first word the part gave up on.
// Nothing when no wait gave up.
void ShowReadyWaitGaveUp(const ReadyWaitGiveUps& gave_up);
// The boards ProgramBoard was given in this run, in order, each with its
// position (bus << 8 | device << 3 | function) and how it came out: PASS or
// FAIL once written, not programmed when no write began (no node ID to
// give, the record not written).  Recorded before an interruption ends the
// run.  ForgetServedBoards empties the list.
enum class BoardOutcome { kPass, kFail, kNotProgrammed };
struct ServedBoard {
    uint16_t position;
    BoardOutcome outcome;
};
const std::vector<ServedBoard>& ServedBoards();
void ForgetServedBoards();
// Adds the board of the adapter record to ServedBoards.
void NoteServedBoard(BoardOutcome outcome);
// The two halves of it, for a gang, whose takes all come before the first
// write: TakeBoard takes the node ID, puts it in the image and records it
// (false: this board is not programmed, and no board after it is taken),
// the image as the take left it (the next board's take starts from it) in
// `image_after_take` when given;
// ProgramTakenBoard writes, verifies and settles the board, calling
// `before_settle` just before the node ID is settled, and writes its
// journal line and takes its line out of the record (false when one of
// those failed), with how the board came out in `outcome`.  Interruptions
// are the caller's to hold; NoteServedBoard is the caller's too.
bool TakeBoard(NodeId& id, std::array<uint8_t, 1024>* image_after_take);
bool ProgramTakenBoard(const ImagePath& path, const NodeId& id, void (*before_settle)(), BoardOutcome* outcome);

// A dry run's board: the image it would be programmed with and its node ID
// are printed, from the dry-run source; nothing is written.  false (Result
// then 1) when the source has no node ID for it: the scan stops there.
bool PreviewBoard();
