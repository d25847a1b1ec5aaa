// A small scripted machine for testing the program's lower layers without the
// simulated PC: every port access and PCI BIOS call is logged, and tests
// decide what reads return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace fake {

enum class Op { In8, In16, In32, Out8, Out16, Out32, CfgRead8, CfgRead16, CfgWrite8, CfgWrite16, Delay };

struct Access {
    Op op;
    uint16_t address;  // port, or configuration register for Cfg*
    uint32_t value;    // value written or returned; milliseconds for Delay
    uint16_t bdf = 0;  // bus << 8 | dev << 3 | fun for Cfg*
};

struct Machine {
    // Port reads: returns the value for (port, width in bytes).  Default:
    // TimerCount halves read 0xFFFF (every chip-timer wait ends at once),
    // everything else 0.
    std::function<uint32_t(uint16_t port, int width)> in;
    // Port writes, after they are logged.
    std::function<void(uint16_t port, int width, uint32_t value)> out;
    // Configuration reads: (bdf, register, width) -> value.  Default all ones.
    std::function<uint32_t(uint16_t bdf, uint16_t reg, int width)> cfg_read;
    std::function<void(uint16_t bdf, uint16_t reg, int width, uint32_t value)> cfg_write;

    std::vector<Access> log;
    // What the program passed to plat::ChooseDevices, each call.
    std::vector<plat::DeviceChoice> choices;
};

// The machine the plat:: functions act on.  Reset() puts the defaults back
// and empties the log.
Machine& Current();
void Reset();

// Only the accesses of one kind, in order.
std::vector<Access> Filter(Op op);
// Only the accesses to one port (any width, in and out), in order.
std::vector<Access> ToPort(uint16_t port);

}  // namespace fake
