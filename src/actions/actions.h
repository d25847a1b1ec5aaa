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

// The safety net of the single-field writes (safety_net.cpp).
// The part's table_9346_size bytes, read over the serial clock.
void ReadWholePart(uint8_t* bytes);
// Saves `bytes` as a map file in the /d format, named
// 5823-BB.DD.F-YYYYMMDDTHHMMSS.map (5823cb-... with /cb) after the board's
// position and the time, "-2", "-3" ... before ".map" when that name is
// taken; the name on standard error.  false (said on standard error) when it
// could not be written whole.
bool KeepCopy(const uint8_t* bytes);
// Each byte that differs, old and new, then how many, on standard error.
void ShowWouldChange(const uint8_t* before, const uint8_t* after);
// Words 0 to 24 of `bytes` summed into word 25, as a field write leaves it.
void WithChecksum(uint8_t* bytes);
// The range checks of /c: 1, or 0 after printing why.
int16_t CheckByteWrite(int16_t nByteOffset, int16_t nByteValue);
// The map file read into the image (table_9346, signature and checksum
// words the program's own), as /l programs it: 1, or 0 after printing why
// (Result is then 1).
int16_t ReadMapFile(const char* szFileToLoad);
