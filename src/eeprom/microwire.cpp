// The Microwire bit engine: the serial EEPROM's CS, SK, DI and DO lines are
// bits 3..0 of the controller's 9346CR register.
//
// Every operation except the two clock halves starts from a fresh read of the
// register and writes back what it read with only the line bits changed, so
// the mode bits (7..6) and bits 5..4 leave every operation as they entered it.
// Waits are minimum times for the part: 3 us of DI set-up before a rising
// clock edge and after every edge, 3 us with CS low between instructions.
#include "eeprom/cr9346.h"
#include "eeprom/eeprom.h"
#include "hw/gang.h"
#include "platform/machine.h"

namespace {

using cr9346::kCS;
using cr9346::kDI;
using cr9346::kDO;
using cr9346::kSK;

constexpr WORD kEdgeUs = 3;
constexpr WORD kPollUs = 1;
constexpr WORD kReadySettleUs = 18;
constexpr int kReadyPolls = 50000;
// What one poll of the ready wait takes alone on the bus: the read of
// 9346CR, then the stall's read of CONFIG2, the timer's restart and its two
// reads, 500 ns each.
constexpr uint64_t kReadyPollNs = 2500;

// Only the low 16 bits of the register address are a port number.
WORD Port(PUCHAR CSRBaseIoAddress) { return static_cast<WORD>(CSRBaseIoAddress & 0xFFFF); }

USHORT Read(PUCHAR CSRBaseIoAddress) { return inp(Port(CSRBaseIoAddress)); }
void Write(PUCHAR CSRBaseIoAddress, USHORT x) { outp(Port(CSRBaseIoAddress), static_cast<BYTE>(x & 0xFF)); }

}  // namespace

void RaiseClock(PUSHORT x, PUCHAR CSRBaseIoAddress) {
    *x = static_cast<USHORT>(*x | kSK);
    Write(CSRBaseIoAddress, *x);
    KeStallExecutionProcessor(kEdgeUs);
}

void LowerClock(PUSHORT x, PUCHAR CSRBaseIoAddress) {
    *x = static_cast<USHORT>(*x & ~kSK);
    Write(CSRBaseIoAddress, *x);
    KeStallExecutionProcessor(kEdgeUs);
}

// Sends the low `count` bits of `data`, most significant first, one bit per
// clock pulse on DI; DI is left low.  Callers send 3 to 16 bits.  A count of
// 0 or above 16 sends no bit at all: the register is read and written back
// with DI low, and no clock pulse is given.
void ShiftOutBits(USHORT data, USHORT count, PUCHAR CSRBaseIoAddress) {
    USHORT mask = 0;
    if (count >= 1 && count <= 16) mask = static_cast<USHORT>(1u << (count - 1));

    USHORT x = Read(CSRBaseIoAddress);
    x = static_cast<USHORT>(x & ~(kDI | kDO));
    while (mask != 0) {
        x = static_cast<USHORT>(x & ~kDI);
        if (data & mask) x = static_cast<USHORT>(x | kDI);
        Write(CSRBaseIoAddress, x);
        KeStallExecutionProcessor(kEdgeUs);
        RaiseClock(&x, CSRBaseIoAddress);
        LowerClock(&x, CSRBaseIoAddress);
        mask = static_cast<USHORT>(mask >> 1);
    }
    x = static_cast<USHORT>(x & ~kDI);
    Write(CSRBaseIoAddress, x);
}

// Reads 16 bits from DO, the first one into bit 15.  Exactly 16 clock pulses;
// the part's dummy zero of a READ came with the last address bit.
USHORT ShiftInBits(PUCHAR CSRBaseIoAddress) {
    USHORT x = Read(CSRBaseIoAddress);
    x = static_cast<USHORT>(x & ~(kDI | kDO));
    USHORT d = 0;
    for (int i = 0; i < 16; ++i) {
        d = static_cast<USHORT>(d << 1);
        RaiseClock(&x, CSRBaseIoAddress);
        x = Read(CSRBaseIoAddress);
        x = static_cast<USHORT>(x & ~kDI);
        if (x & kDO) d = static_cast<USHORT>(d | 1);
        LowerClock(&x, CSRBaseIoAddress);
    }
    return d;
}

// A short drop of chip select between two instructions; CS is left high.
void StandBy(PUCHAR CSRBaseIoAddress) {
    UCHAR x = static_cast<UCHAR>(Read(CSRBaseIoAddress));
    x = static_cast<UCHAR>(x & ~(kCS | kSK));
    Write(CSRBaseIoAddress, x);
    KeStallExecutionProcessor(kEdgeUs);
    x = static_cast<UCHAR>(x | kCS);
    Write(CSRBaseIoAddress, x);
}

// Ends a transaction: CS and DI low, then one clock pulse.
void EEpromCleanup(PUCHAR CSRBaseIoAddress) {
    USHORT x = Read(CSRBaseIoAddress);
    x = static_cast<USHORT>(x & ~(kCS | kDI));
    Write(CSRBaseIoAddress, x);
    RaiseClock(&x, CSRBaseIoAddress);
    LowerClock(&x, CSRBaseIoAddress);
}

namespace {

// The ready wait of a board in a gang: the same polls, fewer of them, with
// the other boards' turns in between, and given up after the time the
// 50000 polls take alone.
USHORT WaitInGang(PUCHAR CSRBaseIoAddress) {
    const uint64_t give_up_ns = plat::MonotonicNs() + kReadyPolls * kReadyPollNs;
    for (;;) {
        UCHAR x = static_cast<UCHAR>(Read(CSRBaseIoAddress));
        if (x & kDO) {
            KeStallExecutionProcessor(kReadySettleUs);
            return 1;
        }
        KeStallExecutionProcessor(kPollUs);
        if (plat::MonotonicNs() >= give_up_ns) return 0;
        GangWaitUntil(plat::MonotonicNs() + GangPollGapNs());
    }
}

}  // namespace

// Waits for the end of a self-timed erase or write cycle: the part holds DO
// low while CS is high until the cycle is over.  1 when ready, 0 after 50000
// polls (at least 50 ms); CS is left high either way.
USHORT WaitEEPROMCmdDone(PUCHAR CSRBaseIoAddress) {
    StandBy(CSRBaseIoAddress);
    if (InGang()) return WaitInGang(CSRBaseIoAddress);
    for (int i = 0; i < kReadyPolls; ++i) {
        UCHAR x = static_cast<UCHAR>(Read(CSRBaseIoAddress));
        if (x & kDO) {
            KeStallExecutionProcessor(kReadySettleUs);
            return 1;
        }
        KeStallExecutionProcessor(kPollUs);
    }
    return 0;
}
