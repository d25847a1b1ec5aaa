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
    [[gnu::noinline]] void Drive(uint64_t t_ns, bool cs, bool sk, bool di);
    // The level of DO at t_ns (with the pull-up when the part does not drive).
    bool ReadDO(uint64_t t_ns) const {
        if (!cs_) return idle_do_;  // an absent part never sees CS high
        if (t_ns < busy_until_) return false;
        return !driving_ || do_bit_;
    }

    // Access by the controller's own logic (the reload and the configuration
    // window), not over the pins.
    uint16_t InternalRead(uint16_t word) const;
    // Starts a self-timed write cycle of one word at t_ns, as the part's own
    // write would (stuck bits and never_ready honoured).  Returns the instant
    // the cycle ends, or UINT64_MAX when it never does.  A cycle already under
    // way at t_ns delays the start until it has ended.
    uint64_t InternalWrite(uint64_t t_ns, uint16_t word, uint16_t value);

    uint16_t Words() const;  // 64, 128, or 0 when absent
    // With the current contents in bytes.  The part stores the new contents of
    // an erase or write when its self-timed cycle starts (the part is busy and
    // ignores every instruction until the cycle ends, so nothing seen over the
    // pins can tell); a cycle still running when the run ends is thus counted
    // as done, as it would be on a machine that stays powered after the
    // program exits.  A never-ending cycle (never_ready) changes nothing.
    const PartConfig& Config() const;
    // One line for every violation of the protocol or its timing, such as
    // "at 1234500 ns: SK high for 500 ns, minimum 1000 ns".  Checked: SK high
    // and SK low at least 1 us (between edges within one selection), CS low at
    // least 1 us, DI stable at least 400 ns before a rising SK edge on which
    // the part samples DI (not while READ shifts data out, nor during a cycle
    // or after a complete instruction).  An SK edge in the same write as a CS
    // change is no clock edge: CS must be set up first.
    const std::vector<std::string>& ProtocolErrors() const;

    // Tells the part that virtual time has reached t_ns without a pin change
    // (the end of the run, say).  Nothing depends on it for the contents (see
    // Config()); it only lets the part drop a cycle that has ended.
    void Settle(uint64_t t_ns);

private:
    // Where the instruction decoder is, while CS is high.
    enum class Phase : uint8_t {
        Idle,     // waiting for the start bit (leading zeros are ignored)
        Command,  // clocking in the opcode and the address
        Data,     // clocking in the 16 data bits of WRITE or WRAL
        Armed,    // erase or write complete: its cycle starts when CS falls
        Reading,  // READ: shifting data out on DO
        Done,     // instruction finished or ignored: nothing until CS falls
    };
    enum class Op : uint8_t { Write, Erase, WriteAll, EraseAll };

    void RisingEdge(uint64_t t_ns);
    void Decode();
    bool CheckSetup(uint64_t t_ns);
    // Starts a self-timed cycle at t_ns (or when the one under way ends) and
    // stores its result; returns its end, UINT64_MAX for never.
    uint64_t StartCycle(uint64_t t_ns, Op op, uint16_t word, uint16_t value);
    void Store(uint16_t word, uint16_t value);
    [[gnu::cold]] void Error(uint64_t t_ns, const char* what, uint64_t measured, uint64_t minimum);

    PartConfig config_;                 // bytes kept in step with words_
    std::vector<uint16_t> words_;       // contents, stuck bits applied
    std::vector<uint16_t> stuck_mask_;  // per word
    std::vector<uint16_t> stuck_value_;
    std::vector<std::string> errors_;
    uint16_t size_ = 0;         // words, 0 when absent
    uint8_t address_bits_ = 0;  // 6 or 8 on the wire
    bool absent_ = false;
    bool idle_do_ = true;  // DO with CS low: the pull-up, or an absent part's level
    uint64_t cycle_ns_ = 0;

    // Pin levels as last driven.
    bool cs_ = false, sk_ = false, di_ = false;
    // Timing of the last edges; the flags say whether they count for the
    // checks (SK edges only within the current selection).
    uint64_t di_changed_at_ = 0, sk_rose_at_ = 0, sk_fell_at_ = 0, cs_fell_at_ = 0;
    bool di_changed_ = false, sk_rose_ = false, sk_fell_ = false, cs_fell_ = false;

    // Decoder.
    Phase phase_ = Phase::Idle;
    Op op_ = Op::Write;
    uint8_t count_ = 0;   // bits clocked in the current field
    uint16_t shift_ = 0;  // opcode and address, or data
    uint16_t address_ = 0;
    bool write_enabled_ = false;

    // DO while reading: the bit on the pin, and the next one to shift out.
    bool driving_ = false, do_bit_ = false;
    uint16_t read_word_ = 0;
    uint16_t read_value_ = 0;
    uint8_t read_pos_ = 0;  // bits of read_word_ already shifted out

    uint64_t busy_until_ = 0;  // end of the last cycle, UINT64_MAX for never
};

}  // namespace sim
