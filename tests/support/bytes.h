// Image bytes as the texts the tests compare: the machine file's byte lists
// and the program's listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// "10 58 FF": two upper-case hex digits per byte, a blank between bytes (the
// machine file's "bytes").
std::string Bytes(const std::vector<uint8_t>& bytes);

// The bytes of such a text.
std::vector<uint8_t> ParseBytes(const std::string& text);

// The program's image listing: 16 bytes to a line, each line after a line
// break and each byte after a blank.
std::string Listing(const std::vector<uint8_t>& bytes);

// A node ID as the console and the configuration file write it ("02 A0 B1
// C2 D3 E4"), and as the journal does ("02:A0:B1:C2:D3:E4").
std::string IdText(uint64_t id);
std::string JournalId(uint64_t id);

// The node ID an image carries (bytes 14 to 19), and whether its signature
// word is 5810, so that the chip loads it.
uint64_t IdOf(const std::vector<uint8_t>& bytes);
bool Signed(const std::vector<uint8_t>& bytes);

}  // namespace testsupport
