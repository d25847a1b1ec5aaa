// One board's production write, from its node ID to the emptied record.
#include <array>
#include <vector>

#include <cstdio>

#include "eeprom/eeprom.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/image_listing.h"
#include "image/run_status.h"
#include "platform/host_services.h"
#include "platform/run_end.h"
#include "station/journal.h"
#include "station/station.h"

namespace {

std::vector<ServedBoard> g_ServedBoards;

}  // namespace

void NoteServedBoard(BoardOutcome outcome) {
    const uint16_t position =
        Adapter == nullptr ? 0 : static_cast<uint16_t>(Adapter->bus << 8 | Adapter->dev << 3 | (Adapter->fun & 7));
    g_ServedBoards.push_back({position, outcome});
}

void ShowReadyWaitGaveUp(const ReadyWaitGiveUps& gave_up) {
    if (gave_up.count == 0) return;
    char line[96];
    std::snprintf(line, sizeof line, "vornak: the EEPROM never finished writing word 0x%02X (the ready wait gave up)\n",
                  static_cast<unsigned>(gave_up.first_word));
    plat::ConsoleError(line);
}

namespace {

void ShowNodeId(const NodeId& id) {
    for (uint8_t b : id.bytes) plat::ConsolePrintf(" %2.2X", b);
}

// A failed board: its signature goes, so that the chip loads no address from
// it, and its node ID is spent.  The operator is told which node ID that was,
// and to take the board off the line when the signature stayed; and, at the
// board's turn, why the part failed when its ready wait gave up (`gave_up`,
// as the write and the verification left it).
bool FailBoard(const ImagePath& path, const AddressSource& source, const NodeId& id, void (*before_settle)(),
               const ReadyWaitGiveUps& gave_up) {
    Result = 1;
    const bool erased = path.erase_signature();
    if (erased) {
        plat::ConsoleWrite("\n This board failed: its EEPROM signature is erased and NodeID =");
        ShowNodeId(id);
        plat::ConsoleWrite(" will not be given out again.");
    } else {
        plat::ConsoleWrite("\n This board failed and its EEPROM signature could not be erased: NodeID =");
        ShowNodeId(id);
        plat::ConsoleWrite(" will not be given out again; take it off the line.");
    }
    before_settle();
    ShowReadyWaitGaveUp(gave_up);
    return source.settle(id, Verdict::kFail);
}

bool PassBoard(const AddressSource& source, const NodeId& id, void (*before_settle)()) {
    plat::ConsolePrintf("\n NodeID =");
    ShowNodeId(id);
    Auto_Load_EEPROM();
    Update_MAC_NODEID(id);
    before_settle();
    return source.settle(id, Verdict::kPass);
}

}  // namespace

bool TakeBoard(NodeId& id, std::array<uint8_t, 1024>* image_after_take) {
    if (!StationSource().take(id)) return false;
    if (image_after_take) *image_after_take = table_9346;
    SetImageNodeId(id);
    return RecordBoardInFlight(id) == 1 && LockStillHeldByName() == 1;
}

bool ProgramTakenBoard(const ImagePath& path, const NodeId& id, void (*before_settle)(), BoardOutcome* outcome) {
    const AddressSource& source = StationSource();
    // The image as it is written: settling moves the image's node ID on.
    const std::array<uint8_t, 1024> written = table_9346;
    g_ReadyWaitGiveUps = {};
    path.write();
    const bool verified = path.verify();
    const ReadyWaitGiveUps gave_up = g_ReadyWaitGiveUps;  // the erase of the signature adds its own
    *outcome = verified ? BoardOutcome::kPass : BoardOutcome::kFail;
    const bool settled =
        verified ? PassBoard(source, id, before_settle) : FailBoard(path, source, id, before_settle, gave_up);
    // The board's journal line, after its node ID is settled and before
    // the record goes: without it the record stays, and the next run writes
    // the line.
    const bool cleared = settled &&
                         AppendJournalLine(verified ? JournalResult::kPass : JournalResult::kFail, id,
                                           JournalBoard::kPositionAndImage, written.data()) == 1 &&
                         ClearBoardInFlight(id);
    plat::ConsolePrintf("\n");
    return cleared;
}

bool ProgramBoard(const ImagePath& path) {
    // A programmed board and its settled node ID belong together: an
    // interruption that arrives in between takes effect only afterwards.
    plat::HoldInterrupts();
    NodeId id;
    bool go_on = false;
    BoardOutcome outcome = BoardOutcome::kNotProgrammed;
    if (TakeBoard(id, nullptr))
        go_on = ProgramTakenBoard(
            path, id, [] {}, &outcome);
    NoteServedBoard(outcome);
    if (!go_on) Result = 1;
    if (const int sig = plat::ReleaseInterrupts(); sig != 0) plat::EndRun(128 + sig);
    return go_on;
}

const std::vector<ServedBoard>& ServedBoards() { return g_ServedBoards; }

void ForgetServedBoards() { g_ServedBoards.clear(); }

bool PreviewBoard() {
    const AddressSource& source = DryRunSource();
    NodeId id;
    if (!source.take(id)) {
        Result = 1;
        return false;
    }
    SetImageNodeId(id);
    PrintImageListing("\n Dry run: this board would be programmed with:");
    plat::ConsoleWrite("\n Dry run: NodeID =");
    ShowNodeId(id);
    plat::ConsoleWrite(" would be given to this board.\n");
    if (source.settle(id, Verdict::kPass)) return true;
    Result = 1;
    return false;
}
