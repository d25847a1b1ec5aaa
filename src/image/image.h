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
// 1 when bytes 3 to 5 of the image's node ID are FF FF FF: the end of its
// block of addresses, never given to a board (the counter would wrap into
// addresses given long ago).
int16_t NodeIdAtBlockEnd();

// The refusals of a production write, each 1 with its message printed, 0
// when the file passes.  Before the reader: the configuration file is a
// symbolic link or has more than one name; its lines end in CR alone.  After
// the reader: more than one NODEID or ENDID line, or the node ID the reader
// took is not the one the advance finds in the first line.
int16_t CheckConfigFileName();
int16_t CheckConfigLineEnds();
int16_t CheckNodeIdReading();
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
// Whether the advance can be made, looked at before a board is written:
// 5823.cfg is a plain file with one name, so is 5823.bak where there is one,
// a temporary file can be made beside them, and the file system and the
// file-size limit leave room for both files as the advance writes them.  1,
// or 0 with the message of the file at fault printed and Result 1.
int16_t CheckAdvanceRoom();
// The first line of the configuration file holds the node ID only when its
// keyword, behind any blanks, is NODEID (in any case).
bool IsNodeIdLine(const char* line);
// Where the six groups of the node ID start in that line as the rewrite finds
// them (behind blanks, six characters of keyword, blanks, "=" and blanks,
// within the first 80 columns), or -1 when the "=" is not there.  `length`
// characters of `line` are looked at.
int NodeIdColumn(const char* line, int length);
int32_t flength(const char* file);
// The six values of a NODEID line where the rewrite writes them: two-digit
// groups three characters apart from NodeIdColumn, each read as the reader
// reads a value.  false when the line is no NODEID line, has no "=" where it
// belongs, or a group is not a value.
bool NodeIdInLine(const char* line, uint8_t* id);


// The station: the lock on 5823.lck (5823cb.lck with /cb) that a production
// write holds from before the configuration file is read to the end of the
// run, and in it the record of the board in flight, the line
// "NODEID = 02 A0 B1 C2 D3 E4" of the node ID that the board being programmed
// receives.  A record found at the start means the last run stopped between
// its first EEPROM write and its advance: that node ID is not given again.
//
// 1 while this run's record is in the lock file (written, not yet emptied).
extern int16_t g_nBoardInFlight;
// 1 (the message printed) when the station folder is on a network file
// system mounted so that its locks stay on this PC: the station lock would
// not keep out stations on other PCs.  Before the lock is taken.
int16_t CheckStationLocksReach();
void InitStation();
// Takes the lock, waiting for another run that holds it.  Ends the run when
// the lock file cannot be opened, and on Ctrl-C while waiting.
void TakeStationLock();
// Deals with a record left by an earlier run, once the reader has filled the
// image and its node ID passed the checks: when the record is that node ID,
// the image and the configuration file are advanced past it.  Ends the run
// when that advance, or emptying the record, cannot be recorded.
void RecoverBoardInFlight();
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
