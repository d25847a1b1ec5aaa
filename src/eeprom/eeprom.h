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
