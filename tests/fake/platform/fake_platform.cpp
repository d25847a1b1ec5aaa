#include "fake/platform/fake_platform.h"

#include "platform/machine.h"

namespace fake {
namespace {

Machine g_machine;

// Just the low byte of the port and 16-bit reads count: port 0xE048 gives 0xFFFF at width 2 but 0
// at width 4.
uint32_t DefaultIn(uint16_t port, int width) {
    // The chip timer of an adapter at any I/O base: offsets 0x48 and 0x4A.
    if (width == 2 && ((port & 0xFF) == 0x48 || (port & 0xFF) == 0x4A)) return 0xFFFF;
    return 0;
}

uint32_t DefaultCfgRead(uint16_t, uint16_t, int width) { return width == 1 ? 0xFF : 0xFFFF; }

}  // namespace

Machine& Current() { return g_machine; }

void Reset() {
    g_machine = Machine{};
    g_machine.in = DefaultIn;
    g_machine.out = [](uint16_t, int, uint32_t) {};
    g_machine.cfg_read = DefaultCfgRead;
    g_machine.cfg_write = [](uint16_t, uint16_t, int, uint32_t) {};
}

std::vector<Access> Filter(Op op) {
    std::vector<Access> r;
    for (const Access& a : g_machine.log)
        if (a.op == op) r.push_back(a);
    return r;
}

std::vector<Access> ToPort(uint16_t port) {
    std::vector<Access> r;
    for (const Access& a : g_machine.log) {
        // The operation is checked too, because a configuration register number or a delay's 0
        // could equal the port.
        bool is_port = a.op == Op::In8 || a.op == Op::In16 || a.op == Op::In32 || a.op == Op::Out8 ||
                       a.op == Op::Out16 || a.op == Op::Out32;
        if (is_port && a.address == port) r.push_back(a);
    }
    return r;
}

namespace {
// Constructed after g_machine, which is defined earlier in this file. Without it the handlers
// would start empty, and PciBiosCall, which does not test for that, would throw.
struct AutoReset {
    AutoReset() { Reset(); }
} g_auto_reset;

uint32_t In(Op op, uint16_t port, int width) {
    // The handler runs before the push, so it sees a log without this read; Out logs first.
    uint32_t v = g_machine.in ? g_machine.in(port, width) : 0;
    g_machine.log.push_back({op, port, v});
    return v;
}
void Out(Op op, uint16_t port, int width, uint32_t value) {
    g_machine.log.push_back({op, port, value});
    if (g_machine.out) g_machine.out(port, width, value);
}
}  // namespace

}  // namespace fake

namespace plat {

void ChooseDevices(const DeviceChoice& choice) { fake::Current().choices.push_back(choice); }

void PciBiosCall(PciBiosRegs& regs) {
    using fake::g_machine;
    const uint16_t bdf = regs.bx;
    const uint16_t reg = regs.di;
    switch (regs.ax) {
        case 0xB108: {
            uint32_t v = g_machine.cfg_read(bdf, reg, 1) & 0xFF;
            // CH is kept: CX 0x1234 and a read of 0xFF give 0x12FF.
            regs.cx = static_cast<uint16_t>((regs.cx & 0xFF00) | v);
            g_machine.log.push_back({fake::Op::CfgRead8, reg, v, bdf});
            break;
        }
        case 0xB109: {
            uint32_t v = g_machine.cfg_read(bdf, reg, 2) & 0xFFFF;
            regs.cx = static_cast<uint16_t>(v);
            g_machine.log.push_back({fake::Op::CfgRead16, reg, v, bdf});
            break;
        }
        case 0xB10B:
            g_machine.log.push_back({fake::Op::CfgWrite8, reg, static_cast<uint32_t>(regs.cx & 0xFF), bdf});
            g_machine.cfg_write(bdf, reg, 1, regs.cx & 0xFF);
            break;
        case 0xB10C:
            g_machine.log.push_back({fake::Op::CfgWrite16, reg, regs.cx, bdf});
            g_machine.cfg_write(bdf, reg, 2, regs.cx);
            break;
        default:
            // AH becomes 0x81 and AL stays, so AX 0xB10A returns as 0x810A; nothing is logged.
            regs.ax = static_cast<uint16_t>((regs.ax & 0x00FF) | 0x8100);
            regs.carry = true;
            return;
    }
    regs.ax &= 0x00FF;
    regs.carry = false;
}

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(fake::In(fake::Op::In8, port, 1)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(fake::In(fake::Op::In16, port, 2)); }
uint32_t PortIn32(uint16_t port) { return fake::In(fake::Op::In32, port, 4); }
void PortOut8(uint16_t port, uint8_t value) { fake::Out(fake::Op::Out8, port, 1, value); }
void PortOut16(uint16_t port, uint16_t value) { fake::Out(fake::Op::Out16, port, 2, value); }
void PortOut32(uint16_t port, uint32_t value) { fake::Out(fake::Op::Out32, port, 4, value); }

void DelayMs(uint16_t ms) { fake::g_machine.log.push_back({fake::Op::Delay, 0, ms}); }
// No access: nothing is logged.  A fake machine has no gang to overlap.
uint64_t MonotonicNs() { return 0; }

}  // namespace plat
