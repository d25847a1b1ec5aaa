// The EEPROM image, the keyword table, the configuration file reader and the
// node-ID advance.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "hw/node_id.h"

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

// The image's layout as the keyword table gives it: every field a keyword
// stores, in byte order, with the two the program fills itself: the
// signature (bytes 0 and 1) and the checksum word.  Bytes of no field are 0.
struct ImageField {
    // How the configuration file gives the bytes: in image order, or as a
    // word of which the file gives the high byte first (the IDs) or the low
    // byte first (PMC, CISPOINTER).  The signature and the checksum are
    // words shown high byte first.
    enum class Order { kBytes, kWordHighFirst, kWordLowFirst };
    std::string_view name;  // the keyword table's token; SIGNATURE, CHECKSUM
    uint16_t first;         // first image byte
    uint16_t bytes;         // bytes stored (CISDATA: at most)
    Order order;
    bool cardbus;   // stored only with /cb
    bool computed;  // filled by the program, not by a keyword
};
std::vector<ImageField> ImageFields();
// How many values a line of keyword number `keyword` of the table carries.
int16_t KeywordValues(int16_t keyword);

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
// The node ID in the image (bytes 14 to 19).
NodeId ImageNodeId();
// Puts `id` in the image and keeps the checksum word matching.
void SetImageNodeId(const NodeId& id);
// The node ID after `id`: bytes 3 to 5 are a 24-bit counter, byte 5 lowest;
// bytes 0 to 2 never change.
NodeId NextNodeId(const NodeId& id);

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
// 1 when bytes 3 to 5 of the image's node ID are FF FF FF: the end of its
// block of addresses, never given to a board (the counter would wrap into
// addresses given long ago).
int16_t NodeIdAtBlockEnd();

// The refusals of a production write, each 1 with its message printed, 0
// when the file passes.  Before the reader: the configuration file is a
// symbolic link or has more than one name, or it, the backup or the lock
// file is a mount point; its lines end in CR alone.  After the reader: more
// than one NODEID or ENDID line, or the node ID the reader took is not the
// one the advance finds in the first line, or that line is not one the
// rewrite keeps.
int16_t CheckConfigFileName();
int16_t CheckConfigLineEnds();
int16_t CheckNodeIdReading();
// After those, and for a node ID given on the command line: a group
// (multicast) address or one of six zero bytes is no board's address.
int16_t CheckBoardAddress(const NodeId& id);
// The ENDID read lies in the node ID's block (its first three bytes) and
// not below it.
int16_t CheckEndIdPlace();
int16_t hit_keyword(char* keyword);
char* eat_white(char* keyword);
int16_t atoii(const char* ptr);

// The configuration file moved past `id`, the node ID a board is about to
// receive (or may have received): the image takes the next node ID (with
// its checksum), and the configuration file's first line is rewritten with
// it after a byte-for-byte backup.  Only the file this run read (or last
// wrote) is rewritten; both new files are written whole and on disk before
// either takes its name, so that a failure leaves both as they were.  1 when
// the configuration file holds the next node ID, on disk with its folder; 0
// when that could not be recorded there (the file changed since this run
// read it, it could not be read, a copy could not be written, the "=" test,
// the first line is not the NODEID line): the message is printed and Result
// is 1.
int16_t Advance_5823CFG(const NodeId& id);
// Remembers the configuration file as it is now, the one the reader is about
// to read: which file it is and its bytes.  Before the reader opens it.
void NoteConfigFileAsRead();
// Forgets it: no advance until the file is noted again.  At the start of a run.
void ForgetConfigFile();
// Whether the advance can be made, looked at before a board is written:
// 5823.cfg is a plain file with one name, so is 5823.bak where there is one,
// a temporary file can be made beside them, and the file system and the
// file-size limit leave room for both files as the advance writes them.  1,
// or 0 with the message of the file at fault printed and Result 1.
int16_t CheckAdvanceRoom();
// The same look for a dry run, without the temporary file: the two files'
// kinds, the file system's room and the file-size limit.
int16_t LookAtAdvanceRoom();
// The first line of the configuration file holds the node ID only when its
// keyword, behind any blanks, is NODEID (in any case).
bool IsNodeIdLine(const char* line);
// Where the six groups of the node ID start in that line as the rewrite finds
// them (behind blanks, six characters of keyword, blanks, "=" and blanks,
// within the first 80 columns), or -1 when the "=" is not there.  `length`
// characters of `line` are looked at.
int NodeIdColumn(const char* line, int length);
// The six values of a NODEID line where the rewrite puts them: two-digit
// groups three characters apart, each read as the reader reads a value.
enum class NodeIdLine { kOk, kNotNodeIdLine, kNoEquals, kBadValue };
NodeIdLine ReadNodeIdLine(const char* line, NodeId& id);
// Whether the rewrite keeps a NODEID line reading as it reads: six groups of
// exactly two hexadecimal digits where the rewrite writes them, separated by
// a blank or a tab, and behind the sixth nothing but blanks and tabs up to a
// ";" comment or the line's end (a NUL ends it too).
bool NodeIdLineKept(const char* line);
int32_t flength(const char* file);
