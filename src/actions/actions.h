// The EEPROM actions: whole image over the serial clock, single fields, the
// map file, and whole image through the PCI configuration window.
#pragma once

#include <cstdint>

// Serial clock.
void WritetoEEPROM_SC();
// 1 when the EEPROM holds the image.
int16_t Verify_EEPROM_SC(int16_t UpdateCfg);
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
void Verify_EEPROM();
void ReadEEPROM();
