// The EEPROM actions: whole image over the serial clock, single fields, the
// map file, and whole image through the PCI configuration window.
#pragma once

#include <cstdint>

// The whole image is written with the signature word erased first and
// written last.  A verification prints its verdict line ("\n VERIFY ...")
// and returns whether the EEPROM holds the image; what follows is the
// caller's.  EraseSignature writes word 0 as FFFF the way the whole-image
// write does and reads it back: true when it reads FFFF.

// Serial clock.
void WritetoEEPROM_SC();
bool Verify_EEPROM_SC();
bool EraseSignature_SC();
void ReadEEPROM_SC();

int16_t WriteByteEEPROM_SC(int16_t nByteOffset, int16_t nByteValue);
void ReCalcEEPROMChecksum();
int16_t WriteNodeId2EEPROM(const uint8_t* brgNodeId);
int16_t WriteSzWord2EEPROM(int16_t nOffset, const char* szWord);

void DumpEEPROM_SC(const char* szFileToDump);
// 1 when the map was loaded and verified.
int16_t LoadEEPROM_SC(const char* szFileToLoad);

// PCI configuration window.
void WritetoEEPROM();
bool Verify_EEPROM();
bool EraseSignature();
void ReadEEPROM();
