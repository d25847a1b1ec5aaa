// The EEPROM image, the keyword table, the configuration file reader and the
// node-ID advance.
#pragma once

#include <array>
#include <cstdint>

// The image: EEPROM word k is bytes 2k (low) and 2k + 1 (high).
extern std::array<uint8_t, 1024> table_9346;
extern uint16_t table_9346_size;  // bytes in use: 128 (93C46) or 256 (93C56)
extern uint16_t usAddressSize;    // 6 (93C46) or 7 (93C56)

struct key_table {
    char key_word_token[15];
    int16_t key_word_length;
    int16_t loc_keyword;
    int16_t item_used;
};
extern std::array<key_table, 18> table_5830;

// A line of the configuration file, as last read.
extern std::array<char, 256> txtbuf;

// Sets every variable above to its value at program start.
void InitImage();

void settable();
// Two's complement of the 16-bit sum of words 0 to wCheckSumReg - 1.
uint16_t GetChecksumFromTable(const uint8_t* rgwTable, uint16_t wCheckSumReg);
// Word k of the image, little-endian.
uint16_t ImageWord(uint16_t k);
void SetImageWord(uint16_t k, uint16_t value);
// Word 25 holds the checksum of words 0 to 24.
constexpr uint16_t kImageChecksumWord = 25;
// Stores the checksum of the image's words 0 to 24 in word 25.
void StoreImageChecksum();

// 1: the configuration file cannot be opened; 0: read to its end.  Content
// errors end the run (plat::EndRun).
int16_t readtxt();
int16_t hit_keyword(char* keyword);
char* eat_white(char* keyword);
int16_t atoii(const char* ptr);

// After a verified write: station address, node-ID advance in the image and in
// the configuration file (with its backup).
void Update_5823CFG();
int16_t inc_node(char* textbuf, const uint8_t* newid);
int32_t flength(const char* file);
