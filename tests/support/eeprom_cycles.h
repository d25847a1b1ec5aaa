// The erase and write cycles that a vornak-sim trace shows the serial EEPROM
// starting: the writes of 9346CR in programming mode decoded as the part sees
// its pins (an instruction starts at the first rising SK edge with DI high
// while CS is high; an erase or write cycle starts when CS falls after a
// complete ERASE, WRITE, ERAL or WRAL).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace testsupport {

struct EepromCycle {
    uint64_t start_ns = 0;  // the instant of the write that took CS low
    uint16_t word = 0;      // the address clocked in (a don't-care bit included)
    bool erase = false;     // ERASE or ERAL: the word becomes FFFF
};

// `trace`: the text of a trace; `cr_port`: the port of 9346CR (the I/O base
// plus 0x50); `address_bits`: 6 for a 93C46, 8 for a 93C56.
std::vector<EepromCycle> EepromCycles(std::string_view trace, uint16_t cr_port, int address_bits);

// How many EEPROM accesses of any kind a trace shows, over the serial lines
// or through the configuration window: writes to 9346CR (an I/O base plus
// 0x50) with chip select (bit 3) set, and writes to PCI configuration
// registers 0x62 and 0x64.
int EepromAccesses(std::string_view trace);

// The TIME of the last line of a trace (the start of the last access), 0 for
// an empty one.
uint64_t LastAccessNs(std::string_view trace);

}  // namespace testsupport
