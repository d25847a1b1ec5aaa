// The bits of the controller's 9346CR register that the serial EEPROM driver
// drives: bits 7 and 6 select the register's mode (bit 7 alone is EEPROM
// programming), bits 3 to 0 are the part's lines.
#pragma once

#include "hw/hw.h"

namespace cr9346 {

constexpr USHORT kProgramMode = 0x80;
constexpr USHORT kCS = 0x08;  // chip select
constexpr USHORT kSK = 0x04;  // serial clock
constexpr USHORT kDI = 0x02;  // data to the part
constexpr USHORT kDO = 0x01;  // data from the part (read only)

}  // namespace cr9346
