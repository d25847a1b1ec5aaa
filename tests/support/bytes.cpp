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
    for (size_t i = 0; i + 2 <= text.size(); i += 3)
        b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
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

std::string IdText(uint64_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", static_cast<unsigned>(id >> 40 & 0xFF),
                  static_cast<unsigned>(id >> 32 & 0xFF), static_cast<unsigned>(id >> 24 & 0xFF),
                  static_cast<unsigned>(id >> 16 & 0xFF), static_cast<unsigned>(id >> 8 & 0xFF),
                  static_cast<unsigned>(id & 0xFF));
    return text;
}

std::string JournalId(uint64_t id) {
    std::string text = IdText(id);
    for (char& c : text)
        if (c == ' ') c = ':';
    return text;
}

uint64_t IdOf(const std::vector<uint8_t>& bytes) {
    uint64_t id = 0;
    for (int i = 14; i < 20; ++i) id = id << 8 | bytes[i];
    return id;
}

bool Signed(const std::vector<uint8_t>& bytes) { return bytes[0] == 0x10 && bytes[1] == 0x58; }

}  // namespace testsupport
