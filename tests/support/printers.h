// How a failing test prints the bytes it compares: a node ID, an image, the
// part's bytes, in hexadecimal as the console and the machine file show them
// ("02 A0 B1 C2 D3 E4"), not as characters ('\x12' (18), '4' (52, 0x34)).
//
// Every test file takes this header first (tests/CMakeLists.txt gives it to
// the compiler): a printer must be seen before the comparison that uses it,
// and one a file forgot to include would leave its failures in characters.
// The byte containers are the standard library's, so their printers are
// gtest's own template made for them; NodeId's is found beside its type.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "hw/node_id.h"

namespace testsupport {

// "{ 12 34 FF }": two upper-case hex digits per byte, all of them.
inline void PrintHexBytes(const uint8_t* bytes, std::size_t n, std::ostream* os) {
    *os << "{";
    for (std::size_t i = 0; i < n; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        *os << hex;
    }
    *os << (n == 0 ? "}" : " }");
}

}  // namespace testsupport

inline void PrintTo(const NodeId& id, std::ostream* os) {
    testsupport::PrintHexBytes(id.bytes.data(), id.bytes.size(), os);
}

namespace testing::internal {

template <>
class UniversalPrinter<std::vector<uint8_t>> {
public:
    static void Print(const std::vector<uint8_t>& bytes, std::ostream* os) {
        testsupport::PrintHexBytes(bytes.data(), bytes.size(), os);
    }
};

template <std::size_t N>
class UniversalPrinter<std::array<uint8_t, N>> {
public:
    static void Print(const std::array<uint8_t, N>& bytes, std::ostream* os) {
        testsupport::PrintHexBytes(bytes.data(), N, os);
    }
};

}  // namespace testing::internal
