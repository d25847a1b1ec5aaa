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

// The values of the last "ENDID" line the reader compared, when
// g_nEndIdRead is 1.
extern std::array<uint8_t, 6> g_EndID;
extern int16_t g_nEndIdRead;

// 1 when the node IDs come from a pool (the station file 5823.pool selects
// one): the configuration file then gives the rest of the image and must hold
// no NODEID and no ENDID line, which the reader refuses.
extern int16_t g_nNodeIdFromPool;

// 1: the configuration file cannot be opened; 0: read to its end.  Content
// errors end the run (plat::EndRun).
int16_t readtxt();
// 1 when the image's node ID (bytes 14 to 19) is all zero: no node ID set.
int16_t NodeIdEmpty();
// 1 when an "ENDID" line was read and the image's node ID has reached it.
int16_t NodeIdAtEndId();
// The reader's messages for those two cases.
void ShowNodeIdEmpty();
void ShowNodeIdAtEndId();
int16_t hit_keyword(char* keyword);
char* eat_white(char* keyword);
int16_t atoii(const char* ptr);

// After a verified write: station address, node-ID advance in the image and in
// the configuration file (with its backup).  1 when the configuration file
// holds the advanced node ID; 0 when the advance could not be recorded there
// (an open failed, the "=" test, the first line is not the NODEID line): the
// message is printed and Result is 1.
int16_t Update_5823CFG();
// The same advance without the station address.
int16_t Advance_5823CFG();
// The first line of the configuration file holds the node ID only when its
// keyword, behind any blanks, is NODEID (in any case).
bool IsNodeIdLine(const char* line);
// Where the six groups of the node ID start in that line as the rewrite finds
// them (behind blanks, six characters of keyword, blanks, "=" and blanks,
// within the first 80 columns), or -1 when the "=" is not there.  `length`
// characters of `line` are looked at.
int NodeIdColumn(const char* line, int length);
int32_t flength(const char* file);

// The station: the lock on 5823.lck (5823cb.lck with /cb) that a production
// write holds from before the configuration file is read to the end of the
// run, and in it the record of the board in flight, the line
// "NODEID = 02 A0 B1 C2 D3 E4" of the node ID that the board being programmed
// receives.  A record found at the start means the last run stopped between
// its first EEPROM write and its advance: that node ID is not given again.
//
// 1 while this run's record is in the lock file (written, not yet emptied).
extern int16_t g_nBoardInFlight;
void InitStation();
// Takes the lock, waiting for another run that holds it, and recovers from a
// record left by an earlier run.  Ends the run when the lock file cannot be
// opened, on Ctrl-C while waiting, and when an advance for a recovered record
// cannot be recorded.
void TakeStationLock();
// Writes the record of the image's node ID and puts it on disk: 1, or 0 when
// that failed (the message is printed).  Right before the first EEPROM write.
int16_t RecordBoardInFlight();
// Empties the record and puts that on disk, once the board's node ID has been
// recorded in the configuration file or its verification failed.  Nothing
// when no record was written; when it fails (the message is printed) the
// record stays in flight.
void ClearBoardInFlight();
// Releases the lock, if taken.  At the end of the run.
void ReleaseStationLock();
