#include "support/eeprom_cycles.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

namespace {

// One trace line, "TIME OP ADDRESS VALUE".
struct Line {
    uint64_t time = 0;
    std::string_view op, address, value;
};

bool Split(std::string_view text, Line& line) {
    const size_t a = text.find(' ');
    // A missing blank carries npos through to c, so one test covers all three. The value is the
    // whole rest of the line.
    const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
    const size_t c = b == std::string_view::npos ? b : text.find(' ', b + 1);
    if (c == std::string_view::npos) return false;
    if (std::from_chars(text.data(), text.data() + a, line.time).ec != std::errc()) return false;
    line.op = text.substr(a + 1, b - a - 1);
    line.address = text.substr(b + 1, c - b - 1);
    line.value = text.substr(c + 1);
    return true;
}

template <typename F>
void ForEachLine(std::string_view trace, F f) {
    while (!trace.empty()) {
        const size_t end = trace.find('\n');
        const std::string_view text = trace.substr(0, end);
        Line line;
        // Lines that do not split are skipped without notice.
        if (Split(text, line)) f(line);
        if (end == std::string_view::npos) break;
        trace.remove_prefix(end + 1);
    }
}

}  // namespace

std::vector<EepromCycle> EepromCycles(std::string_view trace, uint16_t cr_port, int address_bits) {
    char port[8];
    std::snprintf(port, sizeof port, "%04X", cr_port);
    enum class Phase { Idle, Command, Data, Armed, Done } phase = Phase::Idle;
    bool cs = false, sk = false;
    int count = 0;
    uint32_t shift = 0;
    EepromCycle pending;
    std::vector<EepromCycle> cycles;
    ForEachLine(trace, [&](const Line& line) {
        if (line.op != "out8" || line.address != port) return;
        unsigned v = 0;
        std::from_chars(line.value.data(), line.value.data() + line.value.size(), v, 16);
        const bool programming = (v & 0xC0) == 0x80;
        const bool ncs = programming && (v & 0x08), nsk = programming && (v & 0x04), ndi = programming && (v & 0x02);
        if (ncs != cs) {
            if (!ncs && phase == Phase::Armed) {
                pending.start_ns = line.time;
                cycles.push_back(pending);
            }
            cs = ncs;
            sk = nsk;  // an SK change together with CS is no clock edge
            phase = Phase::Idle;
            return;
        }
        const bool rising = cs && nsk && !sk;
        sk = nsk;
        if (!rising) return;
        switch (phase) {
            case Phase::Idle:
                if (ndi) {
                    phase = Phase::Command;
                    count = 0;
                    shift = 0;
                }
                break;
            case Phase::Command:
                shift = shift << 1 | ndi;
                if (++count == 2 + address_bits) {
                    const uint32_t opcode = shift >> address_bits;
                    const uint16_t address = static_cast<uint16_t>(shift & ((1u << address_bits) - 1));
                    const uint32_t sub = address >> (address_bits - 2);
                    pending = EepromCycle{0, address, false};
                    count = 0;
                    if (opcode == 0b01 || (opcode == 0b00 && sub == 0b01)) {
                        phase = Phase::Data;  // WRITE, WRAL
                    } else if (opcode == 0b11 || (opcode == 0b00 && sub == 0b10)) {
                        pending.erase = true;  // ERASE, ERAL
                        phase = Phase::Armed;
                    } else {
                        phase = Phase::Done;  // READ, EWEN, EWDS
                    }
                }
                break;
            case Phase::Data:
                if (++count == 16) phase = Phase::Armed;
                break;
            case Phase::Armed:
            case Phase::Done: break;
        }
    });
    return cycles;
}

int EepromAccesses(std::string_view trace) {
    int accesses = 0;
    ForEachLine(trace, [&](const Line& line) {
        if (line.op == "out8" && line.address.size() == 4 && line.address.substr(2) == "50" &&
            (std::strtoul(std::string(line.value).c_str(), nullptr, 16) & 0x08))
            ++accesses;
        if ((line.op == "cfgw16" || line.op == "cfgw8") &&
            (line.address.ends_with(":62") || line.address.ends_with(":64")))
            ++accesses;
    });
    return accesses;
}

uint64_t LastAccessNs(std::string_view trace) {
    uint64_t last = 0;
    // Otherwise rfind would stop at the final line break and leave an empty last line. If the last
    // line does not split, the result is 0; earlier lines are not tried.
    if (!trace.empty() && trace.back() == '\n') trace.remove_suffix(1);
    const size_t start = trace.rfind('\n');
    Line line;
    if (Split(trace.substr(start == std::string_view::npos ? 0 : start + 1), line)) last = line.time;
    return last;
}

}  // namespace testsupport
