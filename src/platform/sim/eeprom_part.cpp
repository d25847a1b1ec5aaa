// The serial EEPROM part: a Microwire 93C46 / 93C56 in x16 organisation.
//
// Instruction format on DI, sampled on rising SK edges with CS high:
//   start bit (1), opcode (2 bits), address (6 bits on a 93C46, 8 on a 93C56
//   whose most significant one is a don't-care), then 16 data bits for WRITE
//   and WRAL.  Opcode 00 takes its sub-function from the two first address
//   bits: 11 EWEN, 00 EWDS, 10 ERAL, 01 WRAL.
// READ puts a dummy 0 on DO with the last address bit, then the data MSB
// first, one bit per rising edge, going on into the following words for as
// long as the clock runs.  Erase and write cycles are self-timed: they start
// when CS falls after the complete instruction; with CS high again DO shows
// busy (0) and ready (1).  DO has a pull-up: it reads 1 when not driven.
#include "platform/sim/eeprom_part.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

constexpr uint64_t kNever = UINT64_MAX;

// Minimum times the part needs (ns).
constexpr uint64_t kSkHighMin = 1000;
constexpr uint64_t kSkLowMin = 1000;
constexpr uint64_t kCsLowMin = 1000;
constexpr uint64_t kDiSetupMin = 400;

}  // namespace

EepromPart::EepromPart(PartConfig config) : config_(std::move(config)) {
    switch (config_.type) {
        case PartType::C46:
            size_ = 64;
            address_bits_ = 6;
            break;
        case PartType::C56:
            size_ = 128;
            address_bits_ = 8;
            break;
        case PartType::Absent:
            absent_ = true;
            idle_do_ = config_.do_high;
            config_.bytes.clear();
            return;
    }
    cycle_ns_ = uint64_t{config_.write_cycle_us} * 1000;

    // A short image reads as erased cells; a long one is cut to the part.
    config_.bytes.resize(size_t{size_} * 2, 0xFF);
    words_.resize(size_);
    stuck_mask_.assign(size_, 0);
    stuck_value_.assign(size_, 0);
    for (const StuckBits& s : config_.stuck_bits) {
        if (s.word >= size_) continue;  // no such cell
        stuck_mask_[s.word] |= s.mask;
        stuck_value_[s.word] = (stuck_value_[s.word] & ~s.mask) | (s.value & s.mask);
    }
    for (uint16_t w = 0; w < size_; ++w) {
        Store(w, static_cast<uint16_t>(config_.bytes[2 * w] | (config_.bytes[2 * w + 1] << 8)));
    }
}

void EepromPart::Store(uint16_t word, uint16_t value) {
    const uint16_t m = stuck_mask_[word];
    const uint16_t v = static_cast<uint16_t>((value & ~m) | (stuck_value_[word] & m));
    words_[word] = v;
    config_.bytes[2 * size_t{word}] = static_cast<uint8_t>(v & 0xFF);
    config_.bytes[2 * size_t{word} + 1] = static_cast<uint8_t>(v >> 8);
}

void EepromPart::Error(uint64_t t_ns, const char* what, uint64_t measured, uint64_t minimum) {
    char line[160];
    std::snprintf(line, sizeof line, "at %" PRIu64 " ns: %s %" PRIu64 " ns, minimum %" PRIu64 " ns", t_ns, what,
                  measured, minimum);
    errors_.emplace_back(line);
}

void EepromPart::Drive(uint64_t t_ns, bool cs, bool sk, bool di) {
    if (absent_) return;
    if (cs == cs_ && sk == sk_ && di == di_) return;  // a write that changed no pin

    if (di != di_) {
        di_ = di;
        di_changed_at_ = t_ns;
        di_changed_ = true;
    }

    if (cs != cs_) {
        cs_ = cs;
        sk_ = sk;  // an SK change together with CS is not a clock edge
        if (cs) {
            if (cs_fell_ && t_ns - cs_fell_at_ < kCsLowMin) {
                Error(t_ns, "CS low for", t_ns - cs_fell_at_, kCsLowMin);
            }
            // SK timing starts afresh with the selection.
            sk_rose_ = sk_fell_ = false;
            phase_ = Phase::Idle;
        } else {
            cs_fell_at_ = t_ns;
            cs_fell_ = true;
            if (phase_ == Phase::Armed && write_enabled_) {
                StartCycle(t_ns, op_, address_, shift_);
            }
            phase_ = Phase::Idle;
            driving_ = false;
        }
        return;
    }

    if (!cs_ || sk == sk_) {
        sk_ = sk;
        return;
    }

    sk_ = sk;
    if (sk) {
        if (sk_fell_ && t_ns - sk_fell_at_ < kSkLowMin) {
            Error(t_ns, "SK low for", t_ns - sk_fell_at_, kSkLowMin);
        }
        sk_rose_at_ = t_ns;
        sk_rose_ = true;
        RisingEdge(t_ns);
    } else {
        if (sk_rose_ && t_ns - sk_rose_at_ < kSkHighMin) {
            Error(t_ns, "SK high for", t_ns - sk_rose_at_, kSkHighMin);
        }
        sk_fell_at_ = t_ns;
        sk_fell_ = true;
    }
}

// DI set-up is checked only on the edges where the part samples DI.
bool EepromPart::CheckSetup(uint64_t t_ns) {
    if (di_changed_ && t_ns - di_changed_at_ < kDiSetupMin) {
        Error(t_ns, "DI set-up before rising SK", t_ns - di_changed_at_, kDiSetupMin);
        return false;
    }
    return true;
}

void EepromPart::RisingEdge(uint64_t t_ns) {
    if (t_ns < busy_until_) {
        // A self-timed cycle is under way: the whole instruction is ignored,
        // also the part of it clocked in after the cycle has ended.
        if (phase_ != Phase::Idle || di_) {
            phase_ = Phase::Done;
            driving_ = false;
        }
        return;
    }

    switch (phase_) {
        case Phase::Idle:
            CheckSetup(t_ns);
            if (di_) {
                phase_ = Phase::Command;
                count_ = 0;
                shift_ = 0;
            }
            break;

        case Phase::Command:
            CheckSetup(t_ns);
            shift_ = static_cast<uint16_t>((shift_ << 1) | di_);
            if (++count_ == 2 + address_bits_) Decode();
            break;

        case Phase::Data:
            CheckSetup(t_ns);
            shift_ = static_cast<uint16_t>((shift_ << 1) | di_);
            if (++count_ == 16) phase_ = Phase::Armed;
            break;

        case Phase::Reading:
            if (read_pos_ == 16) {
                read_word_ = static_cast<uint16_t>((read_word_ + 1) % size_);
                read_value_ = words_[read_word_];
                read_pos_ = 0;
            }
            do_bit_ = (read_value_ >> (15 - read_pos_)) & 1;
            ++read_pos_;
            break;

        case Phase::Armed:  // extra clocks before CS falls change nothing
        case Phase::Done: break;
    }
}

void EepromPart::Decode() {
    const uint16_t field = shift_ & ((1u << address_bits_) - 1);
    const uint16_t opcode = shift_ >> address_bits_;
    address_ = static_cast<uint16_t>(field % size_);  // 93C56: A7 is a don't-care
    count_ = 0;
    shift_ = 0;
    switch (opcode) {
        case 0b10:  // READ
            phase_ = Phase::Reading;
            driving_ = true;
            do_bit_ = false;  // the dummy 0
            read_word_ = address_;
            read_value_ = words_[address_];
            read_pos_ = 0;
            break;
        case 0b01:  // WRITE
            op_ = Op::Write;
            phase_ = Phase::Data;
            break;
        case 0b11:  // ERASE
            op_ = Op::Erase;
            phase_ = Phase::Armed;
            break;
        default:
            switch (field >> (address_bits_ - 2)) {
                case 0b11:  // EWEN
                    write_enabled_ = true;
                    phase_ = Phase::Done;
                    break;
                case 0b00:  // EWDS
                    write_enabled_ = false;
                    phase_ = Phase::Done;
                    break;
                case 0b10:  // ERAL
                    op_ = Op::EraseAll;
                    phase_ = Phase::Armed;
                    break;
                default:  // WRAL
                    op_ = Op::WriteAll;
                    phase_ = Phase::Data;
                    break;
            }
            break;
    }
}

uint64_t EepromPart::StartCycle(uint64_t t_ns, Op op, uint16_t word, uint16_t value) {
    if (config_.never_ready) busy_until_ = kNever;
    if (busy_until_ == kNever) return kNever;
    const uint64_t start = t_ns < busy_until_ ? busy_until_ : t_ns;
    busy_until_ = start + cycle_ns_;
    switch (op) {
        case Op::Write: Store(word, value); break;
        case Op::Erase: Store(word, 0xFFFF); break;
        case Op::WriteAll:
        case Op::EraseAll:
            for (uint16_t w = 0; w < size_; ++w) Store(w, op == Op::WriteAll ? value : 0xFFFF);
            break;
    }
    return busy_until_;
}

uint16_t EepromPart::InternalRead(uint16_t word) const {
    if (absent_) return config_.do_high ? 0xFFFF : 0x0000;
    return words_[word % size_];
}

uint64_t EepromPart::InternalWrite(uint64_t t_ns, uint16_t word, uint16_t value) {
    if (absent_) return kNever;
    return StartCycle(t_ns, Op::Write, static_cast<uint16_t>(word % size_), value);
}

void EepromPart::Settle(uint64_t t_ns) {
    if (!absent_ && busy_until_ != kNever && t_ns >= busy_until_) busy_until_ = 0;
}

uint16_t EepromPart::Words() const { return size_; }

const PartConfig& EepromPart::Config() const { return config_; }

const std::vector<std::string>& EepromPart::ProtocolErrors() const { return errors_; }

}  // namespace sim
