// The simulated PC's I/O space, PCI BIOS and clock, and the plat:: functions
// over the current machine.
//
// Every access takes effect at its start, the instant the trace shows, and
// then advances the clock by its cost.  The per-access path does no
// allocation and no lookup beyond one table index; the trace costs one branch
// when it is off.
#include "platform/sim/machine.h"

#include <charconv>

#include "platform/host/host.h"

namespace sim {

namespace {

// The machine with nothing in it, current when no other is; g_current is
// never null, so that an access costs no test for it.
Machine g_empty{MachineDesc{}};
Machine* g_current = &g_empty;

constexpr char kHexDigits[] = "0123456789ABCDEF";

char* PutHex(char* p, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) *p++ = kHexDigits[(value >> (4 * i)) & 0xF];
    return p;
}

char* PutText(char* p, const char* text) {
    while (*text) *p++ = *text++;
    return p;
}

char* PutDecimal(char* p, uint64_t value) { return std::to_chars(p, p + 24, value).ptr; }

}  // namespace

Machine::Machine(const MachineDesc& desc) {
    for (const AdapterDesc& a : desc.adapters) {
        adapters_.push_back(std::make_unique<Controller>(a));
        Controller* c = adapters_.back().get();
        io_[a.io_base >> 8] = c;
        slots_.push_back({static_cast<uint16_t>(a.bus << 8 | a.device << 3 | a.function), c});
    }
    for (const DeviceDesc& d : desc.other_devices) {
        others_.push_back(std::make_unique<OtherDevice>(d));
        slots_.push_back({static_cast<uint16_t>(d.bus << 8 | d.device << 3 | d.function), others_.back().get()});
    }
}

Machine& Machine::Current() { return *g_current; }

Machine* Machine::SetCurrent(Machine* machine) {
    Machine* previous = g_current;
    g_current = machine ? machine : &g_empty;
    return previous == &g_empty ? nullptr : previous;
}

// ---------------------------------------------------------------------------
// Ports.  Each adapter claims the 256 ports from its I/O base; nothing else
// answers, and a port nobody claims reads all ones.
//
// An access takes effect at now_ns_.  The path a driver's polling takes
// (TimerCount, 9346CR, CONFIG2) is a few instructions: one comparison for
// the slow path, the clock, one table index for the controller, the register
// answered inline.  Every other access is one call out of line.  One
// template serves the three widths of each direction; the registers a width
// answers inline are chosen at compile time.

namespace {

// The trace's name of an access.
template <Machine::Dir kDir, typename T>
constexpr const char* OpName() {
    constexpr bool in = kDir == Machine::Dir::kIn;
    if constexpr (sizeof(T) == 1) return in ? "in8" : "out8";
    if constexpr (sizeof(T) == 2) return in ? "in16" : "out16";
    if constexpr (sizeof(T) == 4) return in ? "in32" : "out32";
}

}  // namespace

template <Machine::Dir kDir, typename T>
T Machine::Port(uint16_t port, T value) {
    if (Slow()) [[unlikely]]
        return SlowPort<kDir>(port, value);
    return Access<kDir>(port, value);
}

template <Machine::Dir kDir, typename T>
[[gnu::always_inline]] inline T Machine::Access(uint16_t port, T value) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    constexpr int kWidth = sizeof(T);
    const uint64_t t = now_ns_;
    now_ns_ = t + kPortAccessNs;
    const uint8_t offset = port & 0xFF;
    Controller* c = At(port);
    if constexpr (kDir == Dir::kIn) {
        if (c) [[likely]] {
            if constexpr (kWidth == 1) {
                if (offset == Controller::k9346CR) return c->Read9346CR(t);
                if (offset == Controller::kCONFIG2) return c->Config2();
            } else {
                if (offset == Controller::kTimerCount) return static_cast<T>(c->TimerCount(t));
                if constexpr (kWidth == 2)
                    if (offset == Controller::kTimerCount + 2) return static_cast<T>(c->TimerCount(t) >> 16);
            }
            if (offset <= 0x100 - kWidth) return static_cast<T>(c->In(offset, kWidth, t));
        }
        // Nobody's, or past the end of a block: byte by byte (a single
        // byte nobody claims reads all ones).
        if constexpr (kWidth == 1)
            return 0xFF;
        else
            return static_cast<T>(SplitIn(port, kWidth, t));
    } else {
        if (c) [[likely]] {
            if constexpr (kWidth == 1) {
                if (offset == Controller::k9346CR) {
                    c->Write9346CR(value, t);
                    return value;
                }
            }
            if constexpr (kWidth == 4) {
                if (offset == Controller::kTimerCount) {
                    c->RestartTimer(t);
                    return value;
                }
            }
            if (offset <= 0x100 - kWidth) {
                c->Out(offset, kWidth, value, t);
                return value;
            }
        }
        // Nobody's, or past the end of a block: byte by byte (a single
        // byte nobody claims is dropped).
        if constexpr (kWidth > 1) SplitOut(port, kWidth, value, t);
        return value;
    }
}

// Behind slow_from_ns_: the power cut before the access, the trace line
// after it.
template <Machine::Dir kDir, typename T>
T Machine::SlowPort(uint16_t port, T value) {
    Checkpoint();
    const uint64_t t = now_ns_;
    const T v = Access<kDir>(port, value);
    if (trace_) TracePort(t, OpName<kDir, T>(), port, v, 2 * sizeof(T));
    return v;
}

// Each byte goes to whoever claims its port.
uint32_t Machine::SplitIn(uint16_t port, int width, uint64_t t_ns) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        Controller* c = At(p);
        v |= (c ? c->In(p & 0xFF, 1, t_ns) : 0xFFu) << (8 * i);
    }
    return v;
}

void Machine::SplitOut(uint16_t port, int width, uint32_t value, uint64_t t_ns) {
    for (int i = 0; i < width; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        if (Controller* c = At(p)) c->Out(p & 0xFF, 1, (value >> (8 * i)) & 0xFF, t_ns);
    }
}

// ---------------------------------------------------------------------------
// PCI BIOS, functions B108h, B109h, B10Bh and B10Ch.  Configuration space is
// 256 bytes per function: DI is taken modulo 256, and the bytes of a word
// beyond the end read all ones.  A position that holds nothing reads all ones
// and ignores writes.

PciFunction* Machine::Function(uint16_t bdf) {
    if (bdf == last_bdf_) [[likely]]
        return last_function_;
    PciFunction* found = nullptr;
    for (const Slot& s : slots_) {
        if (s.bdf == bdf) {
            found = s.function;
            break;
        }
    }
    last_bdf_ = bdf;
    last_function_ = found;
    return found;
}

void Machine::PciBios(plat::PciBiosRegs& regs) {
    Checkpoint();
    const uint64_t t = now_ns_;
    AdvanceOther(kBiosCallNs);
    const uint8_t function = regs.ax & 0xFF;
    const bool read = function == 0x08 || function == 0x09;
    const bool write = function == 0x0B || function == 0x0C;
    if ((regs.ax >> 8) != 0xB1 || (!read && !write)) {
        regs.ax = static_cast<uint16_t>(0x8100 | function);  // FUNC_NOT_SUPPORTED
        regs.carry = true;
        return;
    }
    ++config_accesses_;
    const int width = function == 0x08 || function == 0x0B ? 1 : 2;
    const uint8_t reg = regs.di & 0xFF;
    PciFunction* f = Function(regs.bx);
    if (read) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) {
            const unsigned r = reg + static_cast<unsigned>(i);
            const uint8_t b = f && r <= 0xFF ? f->ConfigByte(static_cast<uint8_t>(r), t) : 0xFF;
            v |= static_cast<uint32_t>(b) << (8 * i);
        }
        regs.cx = width == 1 ? static_cast<uint16_t>((regs.cx & 0xFF00) | v) : static_cast<uint16_t>(v);
        if (trace_) [[unlikely]]
            TraceConfig(t, width == 1 ? "cfgr8" : "cfgr16", regs.bx, reg, v, 2 * width);
    } else {
        const uint32_t v = width == 1 ? regs.cx & 0xFFu : regs.cx;
        if (f) f->ConfigWrite(reg, reg + width > 0x100 ? 1 : width, v, t);
        if (trace_) [[unlikely]]
            TraceConfig(t, width == 1 ? "cfgw8" : "cfgw16", regs.bx, reg, v, 2 * width);
    }
    regs.ax = function;  // AH = 0: successful
    regs.carry = false;
}

void Machine::Delay(uint16_t ms) {
    const uint64_t t = now_ns_;
    const uint64_t length = static_cast<uint64_t>(ms) * 1'000'000;
    Checkpoint();
    if (length > cut_ns_ - t) [[unlikely]] {
        // The delay has begun; the power fails before it is over.
        if (trace_) TraceDelay(t, ms);
        AdvanceOther(cut_ns_ - t);
        delays_ms_ += (cut_ns_ - t) / 1'000'000;
        Cut();
    }
    AdvanceOther(length);
    delays_ms_ += ms;
    if (trace_) [[unlikely]]
        TraceDelay(t, ms);
}

// ---------------------------------------------------------------------------
// Power.

void Machine::CutPowerAt(uint64_t at_us) {
    // An instant beyond what the clock can count is never reached.
    cut_ns_ = at_us <= kNever / 1000 ? at_us * 1000 : kNever;
    SetSlowFrom();
}

void Machine::NoteEndSignal() { *static_cast<volatile uint64_t*>(&g_current->slow_from_ns_) = 0; }

void Machine::Stop() {
    if (now_ns_ >= cut_ns_) Cut();
    plat::EndRun(128 + host::CaughtEndSignal());
}

void Machine::Cut() {
    PowerFails();
    host::CutPower();
}

void Machine::PowerFails() {
    cut_ns_ = 0;  // whatever comes later does not happen either
    SetSlowFrom();
    if (power_failed_) return;
    power_failed_ = true;
    for (const auto& a : adapters_) a->PowerReturns();
}

// ---------------------------------------------------------------------------
// Trace: "TIME OP ADDRESS VALUE".

void Machine::TracePort(uint64_t t_ns, const char* op, uint16_t port, uint32_t value, int digits) {
    char line[64];
    char* p = PutDecimal(line, t_ns);
    *p++ = ' ';
    p = PutText(p, op);
    *p++ = ' ';
    p = PutHex(p, port, 4);
    *p++ = ' ';
    p = PutHex(p, value, digits);
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(p - line), trace_);
}

void Machine::TraceConfig(uint64_t t_ns, const char* op, uint16_t bdf, uint8_t reg, uint32_t value, int digits) {
    char line[64];
    char* p = PutDecimal(line, t_ns);
    *p++ = ' ';
    p = PutText(p, op);
    *p++ = ' ';
    p = PutHex(p, bdf >> 8, 2);
    *p++ = ':';
    p = PutHex(p, (bdf >> 3) & 0x1F, 2);
    *p++ = '.';
    p = PutHex(p, bdf & 0x07, 1);
    *p++ = ':';
    p = PutHex(p, reg, 2);
    *p++ = ' ';
    p = PutHex(p, value, digits);
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(p - line), trace_);
}

void Machine::TraceDelay(uint64_t t_ns, uint16_t ms) {
    char line[64];
    char* p = PutDecimal(line, t_ns);
    p = PutText(p, " delay - ");
    p = PutDecimal(p, ms);
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(p - line), trace_);
}

// ---------------------------------------------------------------------------

MachineDesc Machine::Snapshot() const {
    MachineDesc m;
    for (const auto& a : adapters_) m.adapters.push_back(a->Snapshot());
    for (const auto& d : others_) m.other_devices.push_back(d->Desc());
    return m;
}

LastRun Machine::Report() const {
    LastRun r;
    r.elapsed_us = now_ns_ / 1000;
    r.port_accesses = (now_ns_ - other_ns_) / kPortAccessNs;
    r.config_accesses = config_accesses_;
    r.delays_ms = delays_ms_;
    r.protocol_errors = ProtocolErrors();
    r.power_cut = power_failed_;
    return r;
}

std::vector<std::string> Machine::ProtocolErrors() const {
    std::vector<std::string> errors;
    for (const auto& a : adapters_) {
        const auto& e = a->Part().ProtocolErrors();
        errors.insert(errors.end(), e.begin(), e.end());
    }
    return errors;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// The platform interface over the current machine.

namespace plat {

void PciBiosCall(PciBiosRegs& regs) { sim::Machine::Current().PciBios(regs); }

// The simulated PC's PCI BIOS shows every device of the machine file, as the
// PC the program was written for did.
void ChooseDevices(const DeviceChoice&) {}

using sim::Machine;

uint8_t PortIn8(uint16_t port) { return Machine::Current().Port<Machine::Dir::kIn, uint8_t>(port, 0); }
uint16_t PortIn16(uint16_t port) { return Machine::Current().Port<Machine::Dir::kIn, uint16_t>(port, 0); }
uint32_t PortIn32(uint16_t port) { return Machine::Current().Port<Machine::Dir::kIn, uint32_t>(port, 0); }
void PortOut8(uint16_t port, uint8_t value) { Machine::Current().Port<Machine::Dir::kOut>(port, value); }
void PortOut16(uint16_t port, uint16_t value) { Machine::Current().Port<Machine::Dir::kOut>(port, value); }
void PortOut32(uint16_t port, uint32_t value) { Machine::Current().Port<Machine::Dir::kOut>(port, value); }
void DelayMs(uint16_t ms) { sim::Machine::Current().Delay(ms); }
// The virtual time itself: a reading costs nothing and is no access.
uint64_t MonotonicNs() { return sim::Machine::Current().NowNs(); }

}  // namespace plat
