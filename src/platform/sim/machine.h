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

#include "platform/host/host.h"
#include "platform/host_services.h"
#include "platform/machine.h"
#include "platform/run_end.h"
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
    // A signal has been caught (host::CatchEndSignals): the current machine's
    // next access takes the slow path, which ends the run.  Safe in a signal
    // handler.
    static void NoteEndSignal();

    // The entry points.  Each port access begins with one comparison of the
    // instant it starts at against slow_from_ns_; everything that is not the
    // access itself (the trace, and whatever else must happen at a given
    // instant) is behind it.
    // Port<kIn, T> reads a byte, word or doubleword (`value` unused);
    // Port<kOut, T> writes `value`.  Both return what crossed the bus.
    enum class Dir { kIn, kOut };
    template <Dir kDir, typename T>
    T Port(uint16_t port, T value);
    void PciBios(plat::PciBiosRegs& regs);
    void Delay(uint16_t ms);

    uint64_t NowNs() const { return now_ns_; }
    void SetTrace(std::FILE* out) {
        trace_ = out;
        SetSlowFrom();
    }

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
    static constexpr uint64_t kNever = UINT64_MAX;

    Controller* At(uint16_t port) const { return io_[port >> 8]; }

    // The port access itself, without the trace.
    template <Dir kDir, typename T>
    T Access(uint16_t port, T value);
    // The same with what lies behind slow_from_ns_.
    template <Dir kDir, typename T>
    [[gnu::cold]] T SlowPort(uint16_t port, T value);
    // Accesses that no single controller answers whole: ports nobody claims,
    // and accesses that run past the end of a block of 256 ports.
    [[gnu::noinline]] uint32_t SplitIn(uint16_t port, int width, uint64_t t_ns);
    [[gnu::noinline]] void SplitOut(uint16_t port, int width, uint32_t value, uint64_t t_ns);

    PciFunction* Function(uint16_t bdf);
    // The clock's advance for everything but a port access.  Port accesses
    // advance only the clock; they are counted from the time they took.
    void AdvanceOther(uint64_t ns) {
        now_ns_ += ns;
        other_ns_ += ns;
    }

    [[gnu::cold]] void TracePort(uint64_t t_ns, const char* op, uint16_t port, uint32_t value, int digits);
    [[gnu::cold]] void TraceConfig(uint64_t t_ns, const char* op, uint16_t bdf, uint8_t reg, uint32_t value,
                                   int digits);
    [[gnu::cold]] void TraceDelay(uint64_t t_ns, uint16_t ms);

    // The port path takes the slow way from the first instant at which the
    // trace or the power cut needs it.
    void SetSlowFrom() { slow_from_ns_ = trace_ ? 0 : cut_ns_; }
    bool Slow() const { return now_ns_ >= slow_from_ns_; }
    [[noreturn, gnu::cold]] void Cut();
    // Before an access, a PCI BIOS call or a delay: the power cut, and a
    // caught signal, which ends the run (plat::EndRun) with 128 + its number.
    void Checkpoint() {
        if (now_ns_ >= cut_ns_ || host::CaughtEndSignal() != 0) [[unlikely]]
            Stop();
    }
    [[gnu::cold]] void Stop();

    // What the port path reads first.
    uint64_t now_ns_ = 0;
    // 0 while tracing or once a signal is caught, else the power cut's
    // instant.  The signal handler's store is one aligned 64-bit store; the
    // port path may keep the value in a register through a polling loop that
    // it has inlined, and then takes the slow way at its first access after
    // that loop.  (An atomic here costs a quarter more instructions per
    // access.)
    uint64_t slow_from_ns_ = kNever;
    std::array<Controller*, 256> io_{};  // by the high byte of the port

    std::vector<std::unique_ptr<Controller>> adapters_;
    std::vector<std::unique_ptr<OtherDevice>> others_;
    struct Slot {
        uint16_t bdf;  // bus << 8 | device << 3 | function
        PciFunction* function;
    };
    std::vector<Slot> slots_;
    // The position of the last PCI BIOS call and what holds it (a driver
    // talks to one function many times in a row).
    uint32_t last_bdf_ = 0x10000;  // no position
    PciFunction* last_function_ = nullptr;

    uint64_t other_ns_ = 0;     // the part of now_ns_ that is not port accesses
    uint64_t cut_ns_ = kNever;  // the instant of the power cut; never when none
    bool power_failed_ = false;
    uint64_t config_accesses_ = 0;
    uint64_t delays_ms_ = 0;
    std::FILE* trace_ = nullptr;
};

}  // namespace sim
