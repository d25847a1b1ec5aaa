// The machine as the Linux backend gives it to the program: the plat::
// entry points of machine.h, each handed to the backend of the run, and the
// millisecond delay on the monotonic clock, which the program reads too.  Alone in this file so that a
// test can link the backend without them and give its own.
#include <time.h>

#include <cerrno>

#include "platform/linux/backend.h"
#include "platform/machine.h"

namespace plat {

void ChooseDevices(const DeviceChoice& choice) { linuxplat::ChooseDevices(choice); }
void PciBiosCall(PciBiosRegs& regs) { linuxplat::PciBiosCall(regs); }

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(linuxplat::PortIn(port, 1)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(linuxplat::PortIn(port, 2)); }
uint32_t PortIn32(uint16_t port) { return linuxplat::PortIn(port, 4); }
void PortOut8(uint16_t port, uint8_t value) { linuxplat::PortOut(port, 1, value); }
void PortOut16(uint16_t port, uint16_t value) { linuxplat::PortOut(port, 2, value); }
void PortOut32(uint16_t port, uint32_t value) { linuxplat::PortOut(port, 4, value); }

void DelayMs(uint16_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal handler may cut the sleep short; the wait still lasts its time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace plat
