// A 93C46 or 93C56 serial EEPROM in its 16-bit organisation, seen from its
// pins.  One state machine, fed with the levels of CS, SK and DI and the
// virtual time at which they change; DO is sampled at a given instant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class PartType { C46, C56, Absent };

struct StuckBits {
    uint16_t word = 0;
    uint16_t mask = 0;
    uint16_t value = 0;
};

struct PartConfig {
    PartType type = PartType::C46;
    // 128 bytes for a 93C46, 256 for a 93C56, empty for an absent part.
    // Word n is bytes 2n (low half) and 2n + 1 (high half).
    std::vector<uint8_t> bytes;
    uint32_t write_cycle_us = 2000;
    std::vector<StuckBits> stuck_bits;
    bool never_ready = false;
    bool do_high = true;  // what DO reads when the part is absent
};

class EepromPart {
public:
    explicit EepromPart(PartConfig config);

    // The controller drives the pins; t_ns is the virtual time of the change.
    // Called whenever 9346CR is written, with the levels after the write (the
    // same levels again are harmless).
    void Drive(uint64_t t_ns, bool cs, bool sk, bool di);
    // The level of DO at t_ns (with the pull-up when the part does not drive).
    bool ReadDO(uint64_t t_ns);

    // Access by the controller's own logic (the reload and the configuration
    // window), not over the pins.
    uint16_t InternalRead(uint16_t word) const;
    // Starts a self-timed write cycle of one word at t_ns, as the part's own
    // write would (stuck bits and never_ready honoured).  Returns the instant
    // the cycle ends, or UINT64_MAX when it never does.  A cycle already under
    // way at t_ns delays the start until it has ended.
    uint64_t InternalWrite(uint64_t t_ns, uint16_t word, uint16_t value);

    uint16_t Words() const;  // 64, 128, or 0 when absent
    const PartConfig& Config() const;  // with the current contents in bytes
    // One line for every violation of the protocol or its timing.
    const std::vector<std::string>& ProtocolErrors() const;

private:
    // state of the implementation
};

}  // namespace sim
