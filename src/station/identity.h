// What the journal's lines and the pool's rows tell a station and an image
// by: the station's name and the SHA-256 of the image bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The SHA-256 of `n` bytes, in lower-case hexadecimal.
std::string Sha256Hex(const uint8_t* data, size_t n);
// The station's name: $VORNAK_STATION, else the host name.
std::string JournalStation();
