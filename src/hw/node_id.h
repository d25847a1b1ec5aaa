// A board's node ID: the six bytes of its station address, first byte first,
// as EEPROM bytes 14 to 19 hold them and IDR0 to IDR5 take them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct NodeId {
    std::array<uint8_t, 6> bytes{};

    bool operator==(const NodeId&) const = default;
    uint8_t operator[](int k) const { return bytes[static_cast<std::size_t>(k)]; }
};

// Where the image (and the EEPROM) holds the node ID.
constexpr int kNodeIdOffset = 14;
