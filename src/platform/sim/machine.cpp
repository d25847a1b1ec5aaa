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

Machine* g_current = nullptr;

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

Machine& Machine::Current() {
    if (g_current) [[likely]]
        return *g_current;
    static Machine empty{MachineDesc{}};
    return empty;
}

Machine* Machine::SetCurrent(Machine* machine) {
    Machine* previous = g_current;
    g_current = machine;
    return previous;
}

// ---------------------------------------------------------------------------
// Ports.  Each adapter claims the 256 ports from its I/O base; nothing else
// answers, and a port nobody claims reads all ones.

uint8_t Machine::In8(uint16_t port) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    Controller* c = At(port);
    const uint8_t v = c ? c->In8(port & 0xFF, t) : 0xFF;
    if (trace_) [[unlikely]]
        TracePort(t, "in8", port, v, 2);
    return v;
}

uint16_t Machine::In16(uint16_t port) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    uint16_t v;
    if ((port & 0xFF) <= 0xFE) [[likely]] {
        Controller* c = At(port);
        v = c ? c->In16(port & 0xFF, t) : 0xFFFF;
    } else {
        v = static_cast<uint16_t>(SplitIn(port, 2, t));
    }
    if (trace_) [[unlikely]]
        TracePort(t, "in16", port, v, 4);
    return v;
}

uint32_t Machine::In32(uint16_t port) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    uint32_t v;
    if ((port & 0xFF) <= 0xFC) [[likely]] {
        Controller* c = At(port);
        v = c ? c->In32(port & 0xFF, t) : 0xFFFFFFFFu;
    } else {
        v = SplitIn(port, 4, t);
    }
    if (trace_) [[unlikely]]
        TracePort(t, "in32", port, v, 8);
    return v;
}

void Machine::Out8(uint16_t port, uint8_t value) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    if (Controller* c = At(port)) c->Out8(port & 0xFF, value, t);
    if (trace_) [[unlikely]]
        TracePort(t, "out8", port, value, 2);
}

void Machine::Out16(uint16_t port, uint16_t value) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    if ((port & 0xFF) <= 0xFE) [[likely]] {
        if (Controller* c = At(port)) c->Out16(port & 0xFF, value, t);
    } else {
        SplitOut(port, 2, value, t);
    }
    if (trace_) [[unlikely]]
        TracePort(t, "out16", port, value, 4);
}

void Machine::Out32(uint16_t port, uint32_t value) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kPortAccessNs;
    ++port_accesses_;
    if ((port & 0xFF) <= 0xFC) [[likely]] {
        if (Controller* c = At(port)) c->Out32(port & 0xFF, value, t);
    } else {
        SplitOut(port, 4, value, t);
    }
    if (trace_) [[unlikely]]
        TracePort(t, "out32", port, value, 8);
}

// An access that runs past the end of a block of 256 ports: each byte goes to
// whoever claims its port.
uint32_t Machine::SplitIn(uint16_t port, int width, uint64_t t_ns) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        Controller* c = At(p);
        v |= static_cast<uint32_t>(c ? c->In8(p & 0xFF, t_ns) : 0xFF) << (8 * i);
    }
    return v;
}

void Machine::SplitOut(uint16_t port, int width, uint32_t value, uint64_t t_ns) {
    for (int i = 0; i < width; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        if (Controller* c = At(p)) c->Out8(p & 0xFF, static_cast<uint8_t>(value >> (8 * i)), t_ns);
    }
}

// ---------------------------------------------------------------------------
// PCI BIOS, functions B108h, B109h, B10Bh and B10Ch.  Configuration space is
// 256 bytes per function: DI is taken modulo 256, and the bytes of a word
// beyond the end read all ones.  A position that holds nothing reads all ones
// and ignores writes.

PciFunction* Machine::Function(uint16_t bdf) const {
    for (const Slot& s : slots_)
        if (s.bdf == bdf) return s.function;
    return nullptr;
}

void Machine::PciBios(plat::PciBiosRegs& regs) {
    if (now_ns_ >= cut_ns_) [[unlikely]]
        Cut();
    const uint64_t t = now_ns_;
    now_ns_ += kBiosCallNs;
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
    if (t >= cut_ns_ || length > cut_ns_ - t) [[unlikely]] {
        if (t >= cut_ns_) Cut();
        // The delay has begun; the power fails before it is over.
        if (trace_) TraceDelay(t, ms);
        now_ns_ = cut_ns_;
        delays_ms_ += (cut_ns_ - t) / 1'000'000;
        Cut();
    }
    now_ns_ += length;
    delays_ms_ += ms;
    if (trace_) [[unlikely]]
        TraceDelay(t, ms);
}

// ---------------------------------------------------------------------------
// Power.

void Machine::CutPowerAt(uint64_t at_us) {
    // An instant beyond what the clock can count is never reached.
    cut_ns_ = at_us <= UINT64_MAX / 1000 ? at_us * 1000 : UINT64_MAX;
}

void Machine::Cut() {
    PowerFails();
    host::CutPower();
}

void Machine::PowerFails() {
    cut_ns_ = 0;  // whatever comes later does not happen either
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
    r.port_accesses = port_accesses_;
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
uint8_t PortIn8(uint16_t port) { return sim::Machine::Current().In8(port); }
uint16_t PortIn16(uint16_t port) { return sim::Machine::Current().In16(port); }
uint32_t PortIn32(uint16_t port) { return sim::Machine::Current().In32(port); }
void PortOut8(uint16_t port, uint8_t value) { sim::Machine::Current().Out8(port, value); }
void PortOut16(uint16_t port, uint16_t value) { sim::Machine::Current().Out16(port, value); }
void PortOut32(uint16_t port, uint32_t value) { sim::Machine::Current().Out32(port, value); }
void DelayMs(uint16_t ms) { sim::Machine::Current().Delay(ms); }

}  // namespace plat
