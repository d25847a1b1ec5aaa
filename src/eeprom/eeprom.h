// The serial EEPROM driver: the Microwire bit engine over 9346CR and the
// 93C46/93C56 word instructions.
#pragma once

#include "hw/hw.h"

void RaiseClock(PUSHORT x, PUCHAR CSRBaseIoAddress);
void LowerClock(PUSHORT x, PUCHAR CSRBaseIoAddress);
void ShiftOutBits(USHORT data, USHORT count, PUCHAR CSRBaseIoAddress);
USHORT ShiftInBits(PUCHAR CSRBaseIoAddress);
void StandBy(PUCHAR CSRBaseIoAddress);
void EEpromCleanup(PUCHAR CSRBaseIoAddress);
USHORT WaitEEPROMCmdDone(PUCHAR CSRBaseIoAddress);

USHORT ReadEEpromSC(PUCHAR CSRBaseIoAddress, USHORT Reg, USHORT AddressSize);
void WriteEEpromSC(PUCHAR CSRBaseIoAddress, USHORT reg, USHORT data, USHORT AddressSize);
USHORT GetChecksumFromEEPROM(PUCHAR CSRBaseIoAddress, USHORT CheckSumAddr, USHORT AddressSize);

// The ready waits of WriteEEpromSC that gave up since a caller last cleared
// the count, and the word the first of them was writing.  A word write goes
// on past a wait that gave up, and its read-back shows only a mismatch: this
// is how a caller learns that the part never finished.  It belongs to the
// board being written (a gang keeps one for each board).
struct ReadyWaitGiveUps {
    uint32_t count = 0;
    USHORT first_word = 0;
};
extern ReadyWaitGiveUps g_ReadyWaitGiveUps;
