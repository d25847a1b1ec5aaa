// The pool: node IDs for a line whose stations run on several PCs, drawn from
// an address range in a PostgreSQL database (the tables of pool.sql).
//
// A station folder that holds the pool file (5823.pool; 5823cb.pool with
// /cb) takes its node IDs from the pool, never from the configuration file's
// counter.  The file holds keyword lines as the configuration file does:
//     CONNECT = <libpq connection string, URI or service name>
//     RANGE = <the range's name in vornak_range>
// For every board, the range's next ID is taken in one transaction that
// locks the range's row, inserts the board's row IN FLIGHT and advances the
// range; only after that commit is the board programmed with it.  Its result
// (PASS or FAIL) is written when the board is done; a record of a board left
// by a stopped run turns its row INTERRUPTED.
//
// Every failure prints one line (never the connection string) and returns
// false; the caller ends the run or the scan with status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hw/node_id.h"
#include "platform/host_services.h"

// What the board's row tells about the board and its station.
struct PoolBoard {
    std::string pci;   // "BB:DD.F", hexadecimal
    std::string part;  // "93C46" or "93C56"
};

// How long a lost connection to the server is tried again, in milliseconds,
// before the station gives up: 30 s.  Reset by InitPool.
extern int32_t g_lPoolRetryMs;
// How long a statement's answer is waited for, in milliseconds: 10 s.  One
// that has not answered by then closes the connection and counts as lost;
// a row lock held by another session is waited for 250 ms less, and ends
// the take or the write.  Reset by InitPool.
extern int32_t g_lPoolAnswerMs;

// Resets the pool's state (no connection).  At the start of every run.
void InitPool();
// Where the station lock's file is asked for, whose owner and permission
// bits the station's key file takes (station.cpp names StationLockFile once
// a run), so that the pool uses nothing of the station's itself.  Without it
// the key file is the process's own.
void PoolKeyFileLike(plat::FileHandle (*lock_file)());
// The pool file's name for this run's options.
const char* PoolFileName();
// true when the current folder holds the pool file (readable or not: a pool
// file that cannot be read is an error, never a fall-back to the counter).
bool PoolSelected();
// Reads the pool file, connects, checks the schema, the role's rights and
// the range (known, not at its end).  false when any of that fails.
bool OpenPool();
// The range's next ID for a board, committed with the board's row IN FLIGHT.
// false when no ID was committed to it (the range is used up, the server
// refused, the connection could not be restored within g_lPoolRetryMs).
bool PoolTakeId(const PoolBoard& board, NodeId& id);

enum class PoolWrite {
    kWritten,      // the row holds the result
    kNotInFlight,  // the row was no longer IN FLIGHT (someone changed it): not written
    kFailed,       // not written (the server refused, or the connection stayed lost)
};
// The board's result on its row: PASS or FAIL, the finish time, the SHA-256
// of the `size` bytes of `image` that were programmed and this program's
// version; only while the row is IN FLIGHT.
PoolWrite PoolSettle(const NodeId& id, bool pass, const uint8_t* image, size_t size);

enum class PoolRecovery {
    kInterrupted,     // the row was IN FLIGHT and is INTERRUPTED now
    kAlreadyWritten,  // the row holds its result: the run stopped after writing it
    kFailed,          // the row could not be found or written (printed): the record stays
};
// A record of a board in flight left by a stopped run names its row.
PoolRecovery PoolRecover(const NodeId& id);

// A dry run's look at the pool, which takes no ID and changes no row.  The
// node ID the next board would receive: the range's next ID as read at the
// first board, moved on by PoolLookPast for each board since; false (the
// message printed) when the range has reached its end or cannot be read.
bool PoolLookNextId(NodeId& id);
void PoolLookPast(const NodeId& id);
// What PoolRecover would find for the row of `id`, read only: kInterrupted
// for a row IN FLIGHT (it would be marked INTERRUPTED), kAlreadyWritten for a
// row that holds its result, kFailed (printed) as PoolRecover fails.
PoolRecovery PoolLookAtRecord(const NodeId& id);

// The node ID of this station's newest row IN FLIGHT, for a record that
// cannot be read.  false when there is none (or the pool cannot be asked):
// the message is printed.
bool PoolNewestInFlight(NodeId& id);

// After the recovery of a write (under the station lock): this station's
// rows still IN FLIGHT, which no record names, are of runs that stopped
// before they recorded their board; they turn UNUSED (said when there are
// any).  `look`: a dry run's, which only says how many it would turn.
// false (printed) when the pool cannot be asked.
bool PoolSettleUnused(bool look);

// Closes the connection.  At the end of the run.
void ClosePool();
