/*
 * Converts bytes to hex text with snprintf and back with stoi.
 */
#include "support/bytes.h"

#include <cstdio>

namespace testsupport {

std::string Bytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::vector<uint8_t> ParseBytes(const std::string& text) {
    std::vector<uint8_t> b;
    // The step of 3 passes over the blank unread: "10 58 FF" is read at 0, 3 and 6. A lone last
    // character is ignored, and a pair that does not begin with a hex number makes stoi throw.
    for (size_t i = 0; i + 2 <= text.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return b;
}

std::string Listing(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) s += "\n";
        std::snprintf(buf, sizeof buf, " %02X", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace testsupport
