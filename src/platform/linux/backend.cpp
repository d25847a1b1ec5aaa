// PCI configuration space from sysfs and port I/O limited to the offered
// devices' register blocks.
//
// The program sees the PC the way its PCI BIOS showed it: bus, device and
// function in BX, no segments (only domain 0000 exists), and all ones for a
// position that holds no device.  Only a device that can be the family's
// chip is offered (offer.h): nothing about a device is written, and none of
// its ports touched, before sysfs has shown it to be one.  Everything else
// counts as absent.  Ports are reachable only inside the BAR0 range of an
// offered device; ioperm is granted for exactly that range, one device at a
// time, the first time a port of the device is touched.  Any other port reads
// all ones and ignores writes, as a port that nothing on the bus claims.  A
// config file is open only while its device is the one the program works on,
// so a PC with a thousand functions needs no more descriptors than one with
// three.
//
// This file holds the run: its start and end, the errors and notes, the
// first turn to a device, and the entry points that machine.cpp's plat::
// functions call; backend_internal.h names the files that hold the rest.
#include "platform/linux/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/backend_internal.h"
#include "platform/run_end.h"

namespace linuxplat::detail {

void Backend::VNote(const char* format, va_list args) {
    std::fflush(stdout);  // what the program printed so far comes first
    std::fputs("vornak: ", options_.err);
    std::vfprintf(options_.err, format, args);
    std::fputc('\n', options_.err);
    std::fflush(options_.err);
}

void Backend::Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VNote(format, args);
    va_end(args);
}

void Backend::Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VNote(format, args);
    va_end(args);
    plat::EndRun(1);
}

// The active lockdown mode ("integrity", "confidentiality"), or empty when the
// kernel is not locked down or does not say; `readable` tells which.
std::string Backend::Lockdown(bool* readable) {
    auto text = ReadText(options_.sysfs_root + "/kernel/security/lockdown");
    size_t open = text ? text->find('[') : std::string::npos;
    size_t close = open == std::string::npos ? open : text->find(']', open);
    if (readable) *readable = close != std::string::npos;
    if (close == std::string::npos) return {};
    std::string mode = text->substr(open + 1, close - open - 1);
    return mode == "none" ? std::string() : mode;
}

int Backend::WriteAttribute(const std::string& path, std::string_view text) {
    return options_.write_attribute ? options_.write_attribute(path, text) : WriteText(path, text);
}

bool Backend::IsRoot() { return options_.is_root ? options_.is_root() : ::geteuid() == 0; }

void Backend::Choose(const plat::DeviceChoice& choice) {
    named_.ids = choice.ids;
    named_.positions = choice.positions;
    config_window_ = choice.config_window;
    all_at_once_ = choice.all_at_once;
}

void Backend::Start() {
    if (started_) return;
    Enumerate();
    started_ = true;
}

Device* Backend::DeviceAt(uint16_t bx) {
    Device* d = by_position_[bx];
    return d && !d->unreachable ? d : nullptr;
}

// The first time the program turns to an offered device.  false when it
// turns out absent after all.
bool Backend::Take(Device& d) {
    if (d.taken) return !d.unreachable;
    d.taken = true;
    return (this->*d.way->take)(d);
}

// A card gone from the bus reads all ones, its vendor ID too.  vfio-pci
// emulates the vendor ID of its configuration region, so a card reached
// through it is asked through its sysfs config file, whose header any user
// may read.
void Backend::FailIfRemoved(Device& d) {
    const uint32_t vendor = d.vfio ? SysfsConfigWord(d, 0x00).value_or(0xFFFF) : ConfigRead(d, 0x00, 2);
    if (vendor != 0xFFFF) return;
    d.gone = true;  // nothing to put back
    Fail("%s no longer answers (its vendor ID reads FFFF): the card has been removed or has failed", d.name.c_str());
}

// A word of the sysfs config file, read on its own descriptor.
std::optional<uint16_t> Backend::SysfsConfigWord(const Device& d, uint16_t reg) {
    const int fd = ::open(d.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t bytes[2];
    const bool read = ::pread(fd, bytes, 2, reg) == 2;
    ::close(fd);
    if (!read) return std::nullopt;
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void Backend::Finish() {
    if (finished_) return;
    finished_ = true;
    RemoveRestoreHandlers();
    for (auto& d : devices_) {
        if (d->enabled_by_us && !d->gone) {
            if (int e = WriteAttribute(d->enable, "0"))
                Note("could not disable %s again (writing %s: %s)", d->name.c_str(), d->enable.c_str(),
                     Errno(e).c_str());
            // After the disable, which clears Bus Master: the kernel's bits
            // as they were, whatever else the run set kept.
            const uint16_t command = static_cast<uint16_t>(ConfigRead(*d, kCommandRegister, 2));
            const uint16_t back = CommandBack(command, d->saved_command);
            if (back != command) {
                const uint8_t bytes[2] = {static_cast<uint8_t>(back), static_cast<uint8_t>(back >> 8)};
                int fd = DeviceFd(*d);
                if (fd < 0 || options_.config_file.pwrite(fd, bytes, 2, kCommandRegister) != 2)
                    Note("could not turn I/O decoding of %s off again: %s", d->name.c_str(), Errno(errno).c_str());
            }
        }
        if (d->granted) options_.ports.ioperm(d->io.first, d->io.last - d->io.first + 1, 0);
        d->granted = false;
    }
    // The device files first, then their groups and container.
    for (auto& d : devices_) d->held.Reset();
    CloseDevice();
    CloseVfio();
    // vfio-pci leaves a card decoding when its file closes: then the
    // command register as it was.  A user given the vfio group may not
    // write the config file; the card then stays as vfio-pci left it.
    for (auto& d : devices_)
        if (d->vfio && d->restore_command && !d->gone) PutCommandBack(d->config.c_str(), d->saved_command);
    FreeSignalRestores();
    devices_.clear();
    by_position_.clear();
    outside_noted_.clear();
    last_port_device_ = nullptr;
}

namespace {

std::unique_ptr<Backend> g_backend;

}  // namespace

Backend& Current() {
    if (!g_backend) {
        std::fputs("vornak: internal error: hardware used before the Linux backend was set up\n", stderr);
        std::abort();
    }
    return *g_backend;
}

}  // namespace linuxplat::detail

namespace linuxplat {

void Configure(Options options) {
    Finish();
    detail::g_backend = std::make_unique<detail::Backend>(std::move(options));
}

void Finish() {
    if (!detail::g_backend) return;
    detail::g_backend->Finish();
    detail::g_backend.reset();
}

void BindCard(const std::string& name) { detail::Current().Bind(name); }
void UnbindCard(const std::string& name) { detail::Current().Unbind(name); }
void ChooseDevices(const plat::DeviceChoice& choice) { detail::Current().Choose(choice); }
void PciBiosCall(plat::PciBiosRegs& regs) { detail::Current().BiosCall(regs); }
uint32_t PortIn(uint16_t port, int width) { return detail::Current().In(port, width); }
void PortOut(uint16_t port, int width, uint32_t value) { detail::Current().Out(port, width, value); }

}  // namespace linuxplat
