// Node IDs from the pool (station/pool.h): the second source behind the
// board's life, chosen for a production write when the station folder holds
// the pool file.  The configuration file then gives the rest of the image,
// holds no node ID and is neither rewritten nor backed up.
#include <cstdio>

#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/host_services.h"
#include "station/pool.h"
#include "station/station.h"

namespace {

// The row names the board as the scan found it.
PoolBoard ThisBoard() {
    PoolBoard board;
    char pci[16];
    std::snprintf(pci, sizeof pci, "%02X:%02X.%X", Adapter->bus, Adapter->dev, Adapter->fun);
    board.pci = pci;
    board.part = table_9346_size == 256 ? "93C56" : "93C46";
    return board;
}

bool Take(NodeId& id) {
    if (PoolTakeId(ThisBoard(), id)) return true;
    Result = 1;
    return false;
}

// The row gets the result and the digest of the image the board was
// programmed with (the node ID in it).  A row that is no longer in flight
// keeps what it holds: the node ID is spent either way, so the board's record
// may go, but the run ends with status 1.
bool Settle(const NodeId& id, Verdict verdict) {
    switch (PoolSettle(id, verdict == Verdict::kPass, table_9346.data(), table_9346_size)) {
        case PoolWrite::kWritten: return true;
        case PoolWrite::kNotInFlight: Result = 1; return true;
        case PoolWrite::kFailed: break;
    }
    Result = 1;
    return false;
}

// Every node ID the pool gave out has its row, and no row's node ID is given
// out again: a record only tells which row to mark INTERRUPTED.  A record
// that cannot be read stands for this station's newest row in flight, the
// last node ID it took.  `look` settles that node ID's row; a run it finds
// stopped is told between `before` and `after`.
bool RecoverBy(PoolRecovery (*look)(const NodeId&), const char* before, const char* after, const NodeId* recorded,
               NodeId& spent) {
    if (recorded) {
        spent = *recorded;
    } else if (!PoolNewestInFlight(spent)) {
        Result = 1;
        return false;
    }
    switch (look(spent)) {
        case PoolRecovery::kInterrupted:
            plat::ConsoleWrite(before);
            for (uint8_t b : spent.bytes) plat::ConsolePrintf(" %2.2X", b);
            plat::ConsoleWrite(after);
            return true;
        case PoolRecovery::kAlreadyWritten: return true;
        case PoolRecovery::kFailed: break;
    }
    Result = 1;
    return false;
}

bool Recover(const NodeId* recorded, NodeId& spent) {
    return RecoverBy(PoolRecover, "\n The last run stopped while NodeID =",
                     " was being programmed; it will not be given out again.\n", recorded, spent);
}

bool SettleUnused() {
    if (PoolSettleUnused(false)) return true;
    Result = 1;
    return false;
}

constexpr AddressSource kPool{Take, Settle, Recover, SettleUnused};

// A dry run: the range is read, never advanced, and no row is written.
bool LookTake(NodeId& id) {
    if (PoolLookNextId(id)) return true;
    Result = 1;
    return false;
}

bool LookSettle(const NodeId& id, Verdict) {
    PoolLookPast(id);
    return true;
}

bool LookRecover(const NodeId* recorded, NodeId& spent) {
    return RecoverBy(PoolLookAtRecord, "\n Dry run: the last run stopped while NodeID =",
                     " was being programmed; a write would not give it out again.\n", recorded, spent);
}

bool LookAtUnused() {
    if (PoolSettleUnused(true)) return true;
    Result = 1;
    return false;
}

constexpr AddressSource kPoolDryRun{LookTake, LookSettle, LookRecover, LookAtUnused};

}  // namespace

const AddressSource& PoolSource() { return kPool; }

const AddressSource& PoolDryRunSource() { return kPoolDryRun; }

bool SelectAddressSource() {
    g_nNodeIdFromPool = 0;
    if (!PoolSelected()) return true;
    g_nNodeIdFromPool = 1;
    return OpenPool();
}
