// Node IDs from the configuration file: its first line holds the node ID the
// next board receives, and a node ID is taken by rewriting that line with the
// next one (after a byte-for-byte backup), on disk before the board's first
// EEPROM write.  A verified board and a failed one alike have spent it: the
// failed board may be reworked and shipped, so its node ID is never given out
// again.
#include <array>

#include "hw/hw.h"
#include "image/image.h"
#include "platform/host_services.h"
#include "station/station.h"

namespace {

// The reader has put the file's node ID in the image, and every board moves
// it on there as in the file.  The file moves past it first: a run stopped
// anywhere after this never gives it out again.  (The advance moves the
// image on too; the board's life puts the node ID taken back in for the
// write.)
bool Take(NodeId& id) {
    id = ImageNodeId();
    return Advance_5823CFG(id) == 1;
}

// The file is past the node ID since its take; the image follows.
bool Settle(const NodeId& id, Verdict) {
    SetImageNodeId(NextNodeId(id));
    return true;
}

// The record's node ID (the file's when there is none) into `spent`; true
// when it is still the file's, that is when the last run stopped on it, the
// stop then told between `before` and `after`.
bool StoppedOnFileId(const NodeId* recorded, NodeId& spent, const char* before, const char* after) {
    const NodeId current = ImageNodeId();
    spent = recorded ? *recorded : current;
    if (spent != current) return false;
    plat::ConsoleWrite(before);
    for (uint8_t b : spent.bytes) plat::ConsolePrintf(" %2.2X", b);
    plat::ConsoleWrite(after);
    return true;
}

// If the file still holds the recorded node ID (the node ID the reader took
// from it), the file and the image are advanced past it as after a board; if
// the file has moved on, the run stopped after the advance and nothing is
// left to do.  A record that cannot be read counts as the file's node ID: one
// address wasted, none given twice.
bool Recover(const NodeId* recorded, NodeId& spent) {
    if (!StoppedOnFileId(recorded, spent, "\n The last run stopped while NodeID =",
                         " was being programmed; it will not be given out again.\n"))
        return true;
    return Advance_5823CFG(spent) == 1;  // else the line stops until the file is mended
}

// The counter has moved past every node ID a stopped run took: nothing else
// to settle.
bool NothingLeft() { return true; }

constexpr AddressSource kConfigFile{Take, Settle, Recover, NothingLeft};

// A dry run: the image's node ID moves on as the file's would, and neither
// file is touched.
bool TakeInMemory(NodeId& id) {
    id = ImageNodeId();
    return true;
}

bool SettleInMemory(const NodeId& id, Verdict) {
    SetImageNodeId(NextNodeId(id));
    return true;
}

bool RecoverInMemory(const NodeId* recorded, NodeId& spent) {
    if (!StoppedOnFileId(recorded, spent, "\n Dry run: the last run stopped while NodeID =",
                         " was being programmed; a write would not give it out again.\n"))
        return true;
    return SettleInMemory(spent, Verdict::kFail);
}

constexpr AddressSource kConfigFileDryRun{TakeInMemory, SettleInMemory, RecoverInMemory, NothingLeft};

}  // namespace

const AddressSource& ConfigFileSource() { return kConfigFile; }

const AddressSource& StationSource() { return g_nNodeIdFromPool == 1 ? PoolSource() : ConfigFileSource(); }

const AddressSource& DryRunSource() { return g_nNodeIdFromPool == 1 ? PoolDryRunSource() : kConfigFileDryRun; }
