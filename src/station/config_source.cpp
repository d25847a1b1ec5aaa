// Node IDs from the configuration file: its first line holds the node ID the
// next board receives, and a node ID is settled by rewriting that line with
// the next one (after a byte-for-byte backup).  A verified board and a failed
// one settle alike: the failed board may be reworked and shipped, so its node
// ID is never given out again.
#include <array>

#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "platform/platform.h"
#include "station/station.h"

namespace {

constexpr int kLineLimit = 160;  // as the reader and the rewrite read lines

const char* ConfigName() { return g_ulOptions & OptionCardBus ? "5823cb.cfg" : "5823.cfg"; }
const char* ConfigOpenFail() {
    return g_ulOptions & OptionCardBus ? "open file 5823cb.cfg fail\n" : "open file 5823.cfg fail\n";
}

// The node ID in the configuration file's first line.  false when there is
// none to compare with (the message is printed).
bool FirstLineNodeId(NodeId& id) {
    const plat::FileHandle cfg = plat::FileOpen(ConfigName(), "r+t");
    if (cfg == plat::kNoFile) {
        plat::ConsoleWrite(ConfigOpenFail());
        return false;
    }
    std::array<char, kLineLimit> line{};
    const bool got = plat::FileGets(cfg, line.data(), kLineLimit);
    plat::FileClose(cfg);
    switch (got ? ReadNodeIdLine(line.data(), id) : NodeIdLine::kNotNodeIdLine) {
        case NodeIdLine::kOk:
            return true;
        case NodeIdLine::kNotNodeIdLine:
            plat::ConsoleWrite("The first line should be the NODEID line\n");
            return false;
        case NodeIdLine::kNoEquals:
            plat::ConsoleWrite("This character should be '='\n");
            return false;
        case NodeIdLine::kBadValue:
            plat::ConsolePrintf("\n Error: Invalid value for %s.\n", "NODEID");
            return false;
    }
    return false;
}

// The reader has put the file's node ID in the image, and every settled node
// ID moves it on there as in the file.
bool Take(NodeId& id) {
    id = ImageNodeId();
    return true;
}

bool Settle(const NodeId& id, Verdict) { return Advance_5823CFG(id) == 1; }

// If the file still holds the recorded node ID, it is advanced past it as
// after a board; if the file has moved on, the run stopped after the advance
// and nothing is left to do.  A record that cannot be read counts as the
// file's node ID: one address wasted, none given twice.
bool Recover(const NodeId* recorded) {
    NodeId current;
    if (!FirstLineNodeId(current)) {
        Result = 1;
        return false;
    }
    const NodeId id = recorded ? *recorded : current;
    if (id != current) return true;
    plat::ConsoleWrite("\n The last run stopped while NodeID =");
    for (uint8_t b : id.bytes) plat::ConsolePrintf(" %2.2X", b);
    plat::ConsoleWrite(" was being programmed; it will not be given out again.\n");
    // The advance works on the image, which the reader fills afterwards.
    const std::array<uint8_t, 1024> image = table_9346;
    const int16_t advanced = Advance_5823CFG(id);
    table_9346 = image;
    return advanced == 1;  // else the line stops until the file is mended
}

constexpr AddressSource kConfigFile{Take, Settle, Recover};

}  // namespace

const AddressSource& ConfigFileSource() { return kConfigFile; }

const AddressSource& StationSource() { return g_nNodeIdFromPool == 1 ? PoolSource() : ConfigFileSource(); }
