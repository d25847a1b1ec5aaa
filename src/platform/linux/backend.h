// The inside of the Linux hardware backend, for the executable and for tests.
//
// A device is reached in one of two ways.  With no driver bound, PCI
// configuration space is served from the config file of
// <sysfs>/bus/pci/devices/0000:BB:DD.F and the registers through x86 port
// instructions after ioperm.  Bound to vfio-pci, both go through the vfio
// device file of the device (<dev>/vfio/vfio, <dev>/vfio/N): pread and pwrite
// at the places of its configuration and BAR0 regions.  The port
// instructions, the reads and writes of the config files and the vfio calls
// go through tables of functions, so that tests can run the backend on a fake
// sysfs tree and a fake vfio layer without touching a real port or device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"
#include "platform/machine.h"

// The vfio device file places a card's regions at their index << 40; a
// 32-bit off_t would land configuration accesses on the chip's I/O registers.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64: vfio region offsets need a 64-bit off_t");

namespace linuxplat {

// The x86 port instructions and the permission call in front of them.
struct PortOps {
    uint8_t (*in8)(uint16_t port) = nullptr;
    uint16_t (*in16)(uint16_t port) = nullptr;
    uint32_t (*in32)(uint16_t port) = nullptr;
    void (*out8)(uint16_t port, uint8_t value) = nullptr;
    void (*out16)(uint16_t port, uint16_t value) = nullptr;
    void (*out32)(uint16_t port, uint32_t value) = nullptr;
    // As ioperm(2): 0 on success, else -1 with errno set.
    int (*ioperm)(unsigned long from, unsigned long num, int turn_on) = nullptr;
};

// The real instructions (inb/outb and friends) and ioperm(2).
PortOps HardwarePortOps();

// Reads and writes of a device's open config file, as pread(2) and pwrite(2).
// Tests put a simulated controller behind the file of the board they fake.
struct ConfigFileOps {
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset) = ::pread;
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset) = ::pwrite;
};

// The calls of the vfio access method, as open(2), ioctl(2) (the argument a
// pointer, or an integer cast to one), pread(2), pwrite(2) and close(2).
struct VfioOps {
    int (*open)(const char* path, int flags) = nullptr;
    int (*ioctl)(int fd, unsigned long request, void* arg) = nullptr;
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset) = ::pread;
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset) = ::pwrite;
    int (*close)(int fd) = ::close;
};

// The system's own.
VfioOps SystemVfioOps();

// The way to the cards: the automatic choice (vfio-pci for a card bound to
// it, I/O ports for one that no driver holds), or only one of them
// (--access=ports, --access=vfio).
enum class Access { kAuto, kPorts, kVfio };

struct Options {
    // Where sysfs is mounted: "/sys" on a real PC.
    std::string sysfs_root = "/sys";
    // Must be set: there is no default for the port instructions.
    PortOps ports;
    // The config files are read and written through these.
    ConfigFileOps config_file;
    // The running kernel's modules (modules.dep, modules.builtin):
    // /lib/modules/<release> on a real PC; empty: none known.
    std::string modules_dir;
    // Where the device files are: "/dev" on a real PC.
    std::string dev_root = "/dev";
    // The vfio calls; the system's unless set.
    VfioOps vfio = SystemVfioOps();
    // Whether the process may use raw hardware; geteuid() == 0 when empty.
    std::function<bool()> is_root;
    // Whether CAP_SYS_RAWIO is effective; asked of the kernel when empty.
    std::function<bool()> has_raw_io;
    // Writes a sysfs attribute (enable, driver_override, unbind,
    // drivers_probe): 0 or the errno of the failure.  One open, one write,
    // one close when empty; a test's fake kernel reacts to what is written.
    std::function<int(const std::string& path, std::string_view text)> write_attribute;
    // Loads a kernel module (--bind, when vfio-pci is missing): 0 or the
    // errno of the failure; modprobe when empty.
    std::function<int(const char* module)> load_module;
    // The way to the cards.
    Access access = Access::kAuto;
    // The program's banner, shown before what --bind and --unbind did.
    void (*banner)() = nullptr;
    // Where the backend's own notes and errors go; stderr when null.
    std::FILE* err = nullptr;
};

// Starts a run of the backend with these options.  Any earlier run is
// finished first (see Finish).  Nothing is read until the first hardware
// access.
void Configure(Options options);

// Ends the run of the backend: puts I/O decoding back where it was turned on,
// withdraws the port permissions and closes the configuration files.  Safe to
// call more than once.
void Finish();

// The backend of the run as machine.h's functions reach it (machine.cpp
// hands each of them to one of these).  A test that links the backend
// without machine.cpp gives those functions itself, on these.
void ChooseDevices(const plat::DeviceChoice& choice);
void PciBiosCall(plat::PciBiosRegs& regs);
uint32_t PortIn(uint16_t port, int width);
void PortOut(uint16_t port, int width, uint32_t value);

// RunOnLinux with the given options instead of the real machine's.  The
// backend's own options are taken from the command line first: --access=
// sets options.access and is not passed on; --bind= and --unbind=, alone on
// the command line, hand the card over instead of running the program.
int RunOnLinux(int argc, char** argv, ProgramEntry program, Options options);

// --bind=NAME or --unbind=NAME on the backend of the run (hand_over.cpp).
void BindCard(const std::string& name);
void UnbindCard(const std::string& name);

}  // namespace linuxplat
