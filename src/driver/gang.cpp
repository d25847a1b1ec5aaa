// --gang: the scan finds the boards, every board is identified (their
// liveness waits overlapped), then taken in scan order (its node ID spent and
// recorded) before the first EEPROM write to any of them, and then all are
// programmed at once, each a task of its own (hw/gang.h).  Each board has its
// own copy of the program's state that a run serving it alone would have:
// the adapter record, ProducFlag as the scan had it, the EEPROM's size,
// CONFIG1, the timer readings and its image with its node ID.  Its console
// text is kept until the boards before it have printed theirs, and its node
// ID is settled (and its journal line written) after theirs: what a user
// sees is the scan's without --gang.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "actions/read_report.h"
#include "cli/options.h"
#include "driver/gang.h"
#include "eeprom/eeprom.h"
#include "hw/gang.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/host_services.h"
#include "platform/run_end.h"

namespace {

struct Board {
    BYTE bus = 0;
    BYTE dev = 0;
    WORD bar0 = 0;
    // The program's state as this board has it.
    AdapterDefine adapter{};
    bool saved = false;
    int16_t producflag = 0;
    BYTE conf1 = 0;
    DWORD timer1 = 0;
    DWORD timer2 = 0;
    DWORD tcr = 0;
    uint16_t size = 0;
    uint16_t address_bits = 0;
    std::array<uint8_t, 1024> image{};
    std::array<uint8_t, 256> read_back{};
    uint16_t read_back_size = 0;
    ReadyWaitGiveUps ready_give_ups;
    // Its console text, printed at its turn.
    std::string console;
    bool family = false;
    bool taken = false;
    bool reached = false;  // its take was tried: the board is among those served
    BoardOutcome outcome = BoardOutcome::kNotProgrammed;
    bool dropped = false;  // a stop came before its take: the scan would not have reached it
    NodeId id;
};

std::vector<Board> g_boards;    // in scan order; board k is task k + 1
int g_current = -1;             // the board running, -1 for the scan
int16_t g_scan_producflag = 0;  // ProducFlag as the scan leaves it
bool g_scan_done = false;
int g_identifying = 0;   // boards started and not yet identified
int g_family = 0;        // boards of the family among them
size_t g_take_turn = 0;  // the board whose take comes next
size_t g_turn = 0;       // the board that settles and prints next
bool g_takes_stopped = false;
bool g_refused = false;  // --expect-boards refused the boards found
bool g_interrupts_held = false;
std::optional<int> g_end_status;  // a stop during the takes that ends the run
std::array<uint8_t, 1024> g_image_for_take{};

Board& Current() { return g_boards[static_cast<size_t>(g_current)]; }

// Conditions a board's task waits for; board k is task k + 1.
bool AllIdentified(int) { return g_scan_done && g_identifying == 0; }
bool MyTakeTurn(int task) { return g_take_turn + 1 == static_cast<size_t>(task); }
bool AllTaken(int) { return g_take_turn == g_boards.size(); }
bool MyTurn(int task) { return g_turn + 1 == static_cast<size_t>(task); }
void WaitMyTurn() { GangWaitFor(MyTurn); }

// The program's state that is the board's, variable by variable: `keep`
// copies the variables into the board, else the board's copy into them.
template <typename T>
void Exchange(T& variable, T& kept, bool keep) {
    if (keep)
        kept = variable;
    else
        variable = kept;
}

void Exchange(Board& b, bool keep) {
    Exchange(ProducFlag, b.producflag, keep);
    Exchange(Conf1, b.conf1, keep);
    Exchange(PCITimer1, b.timer1, keep);
    Exchange(PCITimer2, b.timer2, keep);
    Exchange(vTCR1, b.tcr, keep);
    Exchange(table_9346_size, b.size, keep);
    Exchange(usAddressSize, b.address_bits, keep);
    Exchange(table_9346, b.image, keep);
    Exchange(g_rgbReadBack, b.read_back, keep);
    Exchange(g_nReadBackSize, b.read_back_size, keep);
    Exchange(g_ReadyWaitGiveUps, b.ready_give_ups, keep);
}

void Enter(int task) {
    g_current = task - 1;
    if (task == 0) {
        ProducFlag = g_scan_producflag;
        return;
    }
    Board& b = Current();
    Adapter = &b.adapter;
    if (b.saved)
        Exchange(b, false);
    else
        ProducFlag = g_scan_producflag;  // as the scan met the devices before it
    plat::ConsoleCapture(&b.console);
}

void Leave(int task) {
    plat::ConsoleCapture(nullptr);
    if (task == 0) {
        g_current = -1;
        return;
    }
    Board& b = Current();
    // ProducFlag stays once a production chip is met: the boards after this
    // one meet it as the scan would.
    if (ProducFlag == 1) g_scan_producflag = 1;
    Exchange(b, true);
    b.saved = true;
    g_current = -1;
}

// The board's take, at its turn: false when it is not programmed.
bool Take(Board& b) {
    if (g_takes_stopped) {
        b.dropped = true;
        return false;
    }
    // The image as the take before left it: its node ID is this board's.
    table_9346 = g_image_for_take;
    try {
        if (!BoardMayBeTaken(g_family)) {
            if (ScanStopped()) g_takes_stopped = true;
            return false;
        }
    } catch (const plat::RunEnd& end) {  // the end ID: the boards taken before go on
        g_end_status = end.status;
        g_takes_stopped = true;
        return false;
    }
    // From the first take until the last board's line has left the record.
    b.reached = true;
    if (!g_interrupts_held) {
        plat::HoldInterrupts();
        g_interrupts_held = true;
    }
    if (!TakeBoard(b.id, &g_image_for_take)) {
        Result = 1;
        g_takes_stopped = true;
        return false;
    }
    return true;
}

// --expect-boards=N, once every board is identified and before the first
// take: when they are not N, no board is taken and the refusal is all that
// is printed, as without --gang.
bool BoardsAsExpected() {
    if (g_nExpectBoards < 0) return true;
    std::vector<WORD> found;
    for (const Board& b : g_boards)
        if (b.family) found.push_back(static_cast<WORD>(b.bus << 8 | b.dev));
    plat::ConsoleCapture(nullptr);
    const bool expected = ExpectedBoardsFound(found);
    if (g_current >= 0) plat::ConsoleCapture(&Current().console);
    return expected;
}

void BoardTask(Board& b) {
    b.family = IdentifyChip(b.bus, b.dev, 0, b.bar0);
    if (b.family) {
        ReportBoard(b.bus, b.dev, 0);
        ++g_family;
    }
    --g_identifying;
    GangWaitFor(AllIdentified);
    GangWaitFor(MyTakeTurn);
    if (g_take_turn == 0 && !BoardsAsExpected()) {
        g_takes_stopped = true;
        g_refused = true;
    }
    if (b.family) b.taken = Take(b);
    ++g_take_turn;
    GangWaitFor(AllTaken);
    if (b.taken && !ProgramTakenBoard(WholeImagePath(), b.id, WaitMyTurn, &b.outcome)) Result = 1;
    WaitMyTurn();
    if (b.reached) NoteServedBoard(b.outcome);
    plat::ConsoleCapture(nullptr);
    if (!b.dropped) plat::ConsoleWrite(b.console);
    b.console.clear();
    plat::ConsoleCapture(&b.console);
    ++g_turn;
}

void ScanTask() {
    for (WORD bus = 0; bus <= 255; ++bus) {
        for (BYTE dev = 0; dev <= 31; ++dev) {
            WORD bar0 = 0;
            if (!IsCandidate(static_cast<BYTE>(bus), dev, 0, bar0)) continue;
            Board b;
            b.bus = static_cast<BYTE>(bus);
            b.dev = dev;
            b.bar0 = bar0;
            g_boards.push_back(std::move(b));
            ++g_identifying;
            StartGangTask();
        }
    }
    g_scan_done = true;
}

void Body(int task) {
    if (task == 0)
        ScanTask();
    else
        BoardTask(g_boards[static_cast<size_t>(task - 1)]);
}

constexpr GangHooks kHooks{Body, Enter, Leave};

}  // namespace

bool ServeGang() {
    g_boards.clear();
    g_boards.reserve(8192);  // every position of the scan: a board stays where it is
    g_current = -1;
    g_scan_producflag = ProducFlag;
    g_scan_done = false;
    g_identifying = 0;
    g_family = 0;
    g_take_turn = 0;
    g_turn = 0;
    g_takes_stopped = false;
    g_refused = false;
    g_interrupts_held = false;
    g_end_status.reset();
    g_image_for_take = table_9346;
    AdapterDefine* const record = Adapter;
    try {
        RunGang(kHooks);
    } catch (...) {
        Adapter = record;
        throw;
    }
    Adapter = record;
    // No device to serve: the count is looked at here.
    if (g_boards.empty() && !BoardsAsExpected()) g_refused = true;
    g_boards.clear();
    if (g_interrupts_held)
        if (const int sig = plat::ReleaseInterrupts(); sig != 0) plat::EndRun(128 + sig);
    if (g_end_status) plat::EndRun(*g_end_status);
    return !g_refused;
}
