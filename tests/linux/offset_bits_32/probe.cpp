// Built for 32-bit x86 (-m32) with the project's compile definitions and run:
// an offset of the configuration region of a vfio device file (its index 7
// << 40) passed through the backend's vfio read call arrives whole.  With a
// 32-bit off_t it arrives as the place of one of the chip's I/O registers.
#include <cstdint>
#include <cstdio>

#include "platform/linux/backend.h"

namespace {

uint64_t g_seen = 0;

ssize_t Seen(int, void*, size_t count, off_t offset) {
    g_seen = static_cast<uint64_t>(offset);
    return static_cast<ssize_t>(count);
}

}  // namespace

int main() {
    linuxplat::VfioOps ops;
    ops.pread = Seen;
    const uint64_t config_region = uint64_t{7} << 40;
    uint8_t byte = 0;
    ops.pread(3, &byte, 1, static_cast<off_t>(config_region + 0x10));
    if (g_seen != config_region + 0x10) {
        std::printf("offset 0x%llX arrived as 0x%llX\n", static_cast<unsigned long long>(config_region + 0x10),
                    static_cast<unsigned long long>(g_seen));
        return 1;
    }
    return 0;
}
