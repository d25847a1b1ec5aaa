// The job every benchmark runs: the default /w of this configuration file on
// a one-adapter machine with a blank part.
#pragma once

#include <string>

namespace bench {

inline const char* const kConfig =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "VID    = 1D 4F\n"
    "DID    = 58 23\n"
    "SVID   = 1D 4F\n"
    "SMID   = 58 23\n"
    "CONFIG1 = 15\n"
    "PMC    = C2 F7\n";

// The machine file: one adapter at bus 1, device 0 with a blank `part`.
inline std::string Machine(const char* part) {
    return std::string(R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": ")") + part + R"("}}]})";
}

}  // namespace bench
