// The simulated PC as a whole: its PCI bus and I/O space, the virtual clock,
// the access counters and the trace.  The plat:: port, PCI BIOS and delay
// functions act on the current machine.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/controller.h"
#include "platform/sim/machine_file.h"

namespace sim {

class Machine {
public:
    // Virtual time each kind of access costs.
    static constexpr uint64_t kPortAccessNs = 500;
    static constexpr uint64_t kBiosCallNs = 1000;

    explicit Machine(const MachineDesc& desc);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the plat:: functions act on; a machine with nothing in it
    // when none has been made current.
    static Machine& Current();
    static Machine* SetCurrent(Machine* machine);  // returns the previous one (nullptr: the empty one)

    uint8_t In8(uint16_t port);
    uint16_t In16(uint16_t port);
    uint32_t In32(uint16_t port);
    void Out8(uint16_t port, uint8_t value);
    void Out16(uint16_t port, uint16_t value);
    void Out32(uint16_t port, uint32_t value);
    void PciBios(plat::PciBiosRegs& regs);
    void Delay(uint16_t ms);

    uint64_t NowNs() const { return now_ns_; }
    void SetTrace(std::FILE* out) { trace_ = out; }

    // The simulated power failure.  CutPowerAt: the first port access, PCI
    // BIOS call or delay that would start at or after `at_us` does not
    // happen, and a delay that spans the instant ends there; the machine
    // then fails (PowerFails) and the power is cut (host::CutPower throws).
    void CutPowerAt(uint64_t at_us);
    // The power is gone, now (or already): nothing is accessed from here on,
    // the EEPROMs keep what their parts hold, and every controller is in the
    // state it takes when the power returns.
    void PowerFails();
    bool PowerFailed() const { return power_failed_; }

    // The machine as it would be written back now, and the run's report.
    MachineDesc Snapshot() const;
    LastRun Report() const;
    std::vector<std::string> ProtocolErrors() const;

private:
    Controller* At(uint16_t port) const { return io_[port >> 8]; }
    PciFunction* Function(uint16_t bdf) const;
    uint32_t SplitIn(uint16_t port, int width, uint64_t t_ns);
    void SplitOut(uint16_t port, int width, uint32_t value, uint64_t t_ns);

    void TracePort(uint64_t t_ns, const char* op, uint16_t port, uint32_t value, int digits);
    void TraceConfig(uint64_t t_ns, const char* op, uint16_t bdf, uint8_t reg, uint32_t value, int digits);
    void TraceDelay(uint64_t t_ns, uint16_t ms);
    [[noreturn, gnu::cold]] void Cut();

    std::vector<std::unique_ptr<Controller>> adapters_;
    std::vector<std::unique_ptr<OtherDevice>> others_;
    struct Slot {
        uint16_t bdf;  // bus << 8 | device << 3 | function
        PciFunction* function;
    };
    std::vector<Slot> slots_;
    std::array<Controller*, 256> io_{};  // by the high byte of the port

    uint64_t now_ns_ = 0;
    uint64_t cut_ns_ = UINT64_MAX;  // the instant of the power cut; never when none
    bool power_failed_ = false;
    uint64_t port_accesses_ = 0;
    uint64_t config_accesses_ = 0;
    uint64_t delays_ms_ = 0;
    std::FILE* trace_ = nullptr;
};

}  // namespace sim
