// The x86 port instructions.  Only the vornak executable uses these; tests
// give the backend their own.
#include <sys/io.h>

#include "platform/linux/backend.h"

namespace linuxplat {
namespace {

uint8_t In8(uint16_t port) { return inb(port); }
uint16_t In16(uint16_t port) { return inw(port); }
uint32_t In32(uint16_t port) { return inl(port); }
void Out8(uint16_t port, uint8_t value) { outb(value, port); }
void Out16(uint16_t port, uint16_t value) { outw(value, port); }
void Out32(uint16_t port, uint32_t value) { outl(value, port); }
int Permit(unsigned long from, unsigned long num, int turn_on) { return ioperm(from, num, turn_on); }

}  // namespace

PortOps HardwarePortOps() {
    PortOps ops;
    ops.in8 = In8;
    ops.in16 = In16;
    ops.in32 = In32;
    ops.out8 = Out8;
    ops.out16 = Out16;
    ops.out32 = Out32;
    ops.ioperm = Permit;
    return ops;
}

}  // namespace linuxplat
