// PCI configuration space from sysfs and port I/O limited to the offered
// devices' register blocks.
//
// The program sees the PC the way its PCI BIOS showed it: bus, device and
// function in BX, no segments (only domain 0000 exists), and all ones for a
// position that holds no device.  Only a device that can be the family's
// chip is offered: no kernel driver holds it (two drivers never program one
// chip at once) and its BAR0 is an I/O range that holds the chip's register
// block.  Everything else counts as absent.  Ports are reachable only inside
// the BAR0 range of an offered device; ioperm is granted for exactly that
// range, one device at a time, the first time a port of the device is
// touched.  Any other port reads all ones and ignores writes, as a port that
// nothing on the bus claims.  A config file is open only while its device is
// the one the program works on, so a PC with a thousand functions needs no
// more descriptors than one with three.
#include "platform/linux/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/host.h"
#include "platform/platform.h"

namespace linuxplat {
namespace {

constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kCommandDecodeBits = 0x0003;  // I/O space, memory space
constexpr uint16_t kCommandIoSpace = 0x0001;
constexpr unsigned long kResourceIo = 0x00000100;
constexpr unsigned long kResourceUnset = 0x20000000;
constexpr unsigned long kResourceDisabled = 0x10000000;
// The chip's registers the program uses lie within the first 0x80 ports of
// its I/O BAR (the chip decodes 256).
constexpr uint32_t kRegisterBlockPorts = 0x80;

constexpr uint8_t kStatusSuccessful = 0x00;
constexpr uint8_t kStatusFuncNotSupported = 0x81;
constexpr uint8_t kStatusBadRegisterNumber = 0x87;

struct IoRange {
    uint32_t first;
    uint32_t last;
};

struct Device {
    std::string name;  // 0000:BB:DD.F
    std::string dir;
    std::string config;  // dir + "/config"
    IoRange io{};        // BAR0: the chip's register block
    bool unreachable = false;  // its config file could not be opened
    bool ports_ready = false;
    bool granted = false;
    bool enabled_by_us = false;
    uint16_t saved_decode = 0;
};

std::string Errno(int e) { return std::strerror(e); }

// Reads a small text file whole; nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path) {
    std::string text;
    if (host::ReadWholeFile(path, text) != host::ReadResult::kOk) return std::nullopt;
    return text;
}

// Writes a short text to a sysfs attribute; 0 or the errno of the failure.
int WriteText(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    int e = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? EIO : 0);
    ::close(fd);
    return e;
}

// What the first line of a resource file (BAR0) says.
struct Bar0 {
    bool io = false;  // an assigned, enabled I/O range
    IoRange range{};
    uint32_t Ports() const { return range.last - range.first + 1; }
};

Bar0 ParseBar0(const std::string& text) {
    Bar0 bar;
    unsigned long long first = 0, last = 0, flags = 0;
    if (std::sscanf(text.c_str(), "%llx %llx %llx", &first, &last, &flags) != 3) return bar;
    if (!(flags & kResourceIo) || (flags & (kResourceUnset | kResourceDisabled))) return bar;
    if (first == 0 || last < first || last > 0xFFFF) return bar;
    bar.io = true;
    bar.range = {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
    return bar;
}

std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result = real;
    std::free(real);
    return result;
}

// Ctrl-C, a hang-up or a termination request outside the program's held
// sections ends the process at once.  Cards whose I/O decoding this run turned
// on are then put back from the handler, with nothing but system calls on
// data prepared beforehand.
constexpr std::array<int, 3> kEndSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kMaxRestores = 32;

struct SignalRestore {
    char enable_path[512];
    char config_path[512];
    uint16_t saved_decode;
};

SignalRestore g_restores[kMaxRestores];
volatile sig_atomic_t g_restore_count = 0;
struct sigaction g_previous_actions[kEndSignals.size()];
bool g_handlers_installed = false;

void RestoreFromSignal(int signo) {
    for (sig_atomic_t i = 0; i < g_restore_count; ++i) {
        const SignalRestore& r = g_restores[i];
        int fd = ::open(r.enable_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, "0", 1);
            (void)ignored;
            ::close(fd);
        }
        fd = ::open(r.config_path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            uint8_t command[2];
            if (::pread(fd, command, 2, kCommandRegister) == 2 &&
                (command[0] & kCommandDecodeBits) != r.saved_decode) {
                command[0] = static_cast<uint8_t>((command[0] & ~kCommandDecodeBits) | r.saved_decode);
                ssize_t ignored = ::pwrite(fd, command, 2, kCommandRegister);
                (void)ignored;
            }
            ::close(fd);
        }
    }
    g_restore_count = 0;
    // Die of the signal as if nothing had caught it.
    signal(signo, SIG_DFL);
    raise(signo);
}

void InstallRestoreHandlers() {
    if (g_handlers_installed) return;
    struct sigaction action {};
    action.sa_handler = RestoreFromSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kEndSignals) sigaddset(&action.sa_mask, s);
    for (size_t i = 0; i < kEndSignals.size(); ++i) sigaction(kEndSignals[i], &action, &g_previous_actions[i]);
    g_handlers_installed = true;
}

void RemoveRestoreHandlers() {
    g_restore_count = 0;
    if (!g_handlers_installed) return;
    for (size_t i = 0; i < kEndSignals.size(); ++i) sigaction(kEndSignals[i], &g_previous_actions[i], nullptr);
    g_handlers_installed = false;
}

struct Address {
    unsigned domain, bus, dev, fun;
};

// "DDDD:BB:DD.F", exactly.
std::optional<Address> ParseAddress(const char* name) {
    Address a{};
    int used = -1;
    if (std::strlen(name) != 12) return std::nullopt;
    if (std::sscanf(name, "%4x:%2x:%2x.%1x%n", &a.domain, &a.bus, &a.dev, &a.fun, &used) != 4 || used != 12)
        return std::nullopt;
    if (a.dev > 31 || a.fun > 7) return std::nullopt;
    return a;
}

std::string PositionName(uint16_t bx) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bx >> 8, (bx >> 3) & 0x1F, bx & 0x07);
    return name;
}

class Backend {
public:
    explicit Backend(Options options) : options_(std::move(options)) {
        if (!options_.err) options_.err = stderr;
    }
    ~Backend() { Finish(); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void BiosCall(plat::PciBiosRegs& regs);
    uint32_t In(uint16_t port, int width);
    void Out(uint16_t port, int width, uint32_t value);
    void Finish();

private:
    void Start();
    void Enumerate();
    bool IsNetworkController(const std::string& config_path);
    std::string InterfaceUp(const std::string& device_dir);
    Device* DeviceAt(uint16_t bx);
    Device* DeviceForPort(uint16_t port, int width);
    void NoteOutsidePort(uint16_t port);
    void PreparePorts(Device& d);
    int ConfigFd(Device& d);
    void CloseConfig();
    uint32_t ConfigRead(Device& d, uint16_t reg, int width);
    void ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value);
    std::string Lockdown();
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VNote(const char* format, va_list args);

    Options options_;
    bool started_ = false;
    bool finished_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Device*> by_position_;  // 65536 entries, bus << 8 | dev << 3 | fun
    Device* last_port_device_ = nullptr;
    // The one config file open at a time.
    Device* open_device_ = nullptr;
    int open_fd_ = -1;
    // The position the program last asked about: the device it examines.
    uint16_t examined_ = 0;
    bool examined_known_ = false;
    std::vector<bool> outside_noted_;  // by position
    bool outside_noted_before_scan_ = false;
};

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
// kernel is not locked down or does not say.
std::string Backend::Lockdown() {
    auto text = ReadText(options_.sysfs_root + "/kernel/security/lockdown");
    if (!text) return {};
    size_t open = text->find('[');
    size_t close = text->find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return {};
    std::string mode = text->substr(open + 1, close - open - 1);
    return mode == "none" ? std::string() : mode;
}

void Backend::Start() {
    if (started_) return;
    bool root = options_.is_root ? options_.is_root() : ::geteuid() == 0;
    if (!root)
        Fail("must be run as root to reach the card's PCI configuration space and I/O ports: run it with sudo");
    Enumerate();
    started_ = true;
}

// Base class 0x02, from the config file opened for this one read.
bool Backend::IsNetworkController(const std::string& config_path) {
    int fd = ::open(config_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t base_class = 0;
    bool network = options_.config_file.pread(fd, &base_class, 1, 0x0B) == 1 && base_class == 0x02;
    ::close(fd);
    return network;
}

// The name of a network interface that is up on this PCI function (its
// device link leads to the function or to a device below it, as a virtio
// network device's does), or empty.
std::string Backend::InterfaceUp(const std::string& device_dir) {
    const std::string function = RealPath(device_dir);
    if (function.empty()) return {};
    const std::string net = options_.sysfs_root + "/class/net";
    DIR* dir = ::opendir(net.c_str());
    if (!dir) return {};
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string device = RealPath(net + "/" + name + "/device");
        if (device.empty() || (device != function && device.rfind(function + "/", 0) != 0)) continue;
        if (Trim(ReadText(net + "/" + name + "/operstate").value_or("")) == "up") return name;
    }
    return {};
}

void Backend::Enumerate() {
    std::string base = options_.sysfs_root + "/bus/pci/devices";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) Fail("cannot read %s: %s; sysfs must be mounted on /sys", base.c_str(), Errno(errno).c_str());
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (ParseAddress(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    by_position_.assign(0x10000, nullptr);
    outside_noted_.assign(0x10000, false);
    for (const std::string& name : names) {
        Address a = *ParseAddress(name.c_str());
        std::string path = base + "/" + name;
        std::string config = path + "/config";

        if (a.domain != 0) {
            if (IsNetworkController(config))
                Note("%s (network controller) is in PCI domain %04x, which vornak cannot reach", name.c_str(), a.domain);
            continue;
        }
        char target[4096];
        ssize_t n = ::readlink((path + "/driver").c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            const char* slash = std::strrchr(target, '/');
            const char* driver = slash ? slash + 1 : target;
            if (IsNetworkController(config)) {
                std::string up = InterfaceUp(path);
                if (!up.empty())
                    Note("%s (network controller) is held by the kernel driver %s and is left alone; %s is up: "
                         "this is likely this PC's own network card",
                         name.c_str(), driver, up.c_str());
                else
                    Note("%s (network controller) is held by the kernel driver %s and is left alone; to program "
                         "it, unbind it first, which takes the card off the network: echo %s > "
                         "%s/bus/pci/drivers/%s/unbind",
                         name.c_str(), driver, name.c_str(), options_.sysfs_root.c_str(), driver);
            }
            continue;
        }

        Bar0 bar = ParseBar0(ReadText(path + "/resource").value_or(""));
        if (!bar.io) continue;  // no I/O BAR0: no chip registers
        if (bar.Ports() < kRegisterBlockPorts) {
            if (IsNetworkController(config))
                Note("%s (network controller) is left alone: its I/O range 0x%04X-0x%04X (BAR0) has %u ports, "
                     "too few for a VQE5823/VQE5827, whose registers take %u",
                     name.c_str(), bar.range.first, bar.range.last, bar.Ports(), kRegisterBlockPorts);
            continue;
        }

        auto device = std::make_unique<Device>();
        device->name = name;
        device->dir = path;
        device->config = config;
        device->io = bar.range;
        by_position_[a.bus << 8 | a.dev << 3 | a.fun] = device.get();
        devices_.push_back(std::move(device));
    }
}

Device* Backend::DeviceAt(uint16_t bx) {
    Device* d = by_position_[bx];
    return d && !d->unreachable ? d : nullptr;
}

// The config file of `d`, opened when the program first turns to it; the one
// of the device before is closed then.  -1 (after a note) when it cannot be
// opened: the device is then absent for the rest of the run.
int Backend::ConfigFd(Device& d) {
    if (open_device_ == &d) return open_fd_;
    CloseConfig();
    int fd = ::open(d.config.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(d.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Note("cannot open %s: %s; %s is left out", d.config.c_str(), Errno(errno).c_str(), d.name.c_str());
        d.unreachable = true;
        return -1;
    }
    open_device_ = &d;
    open_fd_ = fd;
    return fd;
}

void Backend::CloseConfig() {
    if (open_fd_ >= 0) ::close(open_fd_);
    open_fd_ = -1;
    open_device_ = nullptr;
}

uint32_t Backend::ConfigRead(Device& d, uint16_t reg, int width) {
    const uint32_t absent = width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    int fd = ConfigFd(d);
    if (fd < 0) return absent;
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t n;
    do {
        n = options_.config_file.pread(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n != width) return absent;
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value) {
    int fd = ConfigFd(d);
    if (fd < 0) return;
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ssize_t n;
    do {
        n = options_.config_file.pwrite(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n == width) return;
    int e = n < 0 ? errno : EIO;
    if (e == EPERM) {
        std::string mode = Lockdown();
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses writes to PCI configuration space; under Secure "
                 "Boot the card cannot be programmed: boot with Secure Boot and lockdown off",
                 mode.c_str());
    }
    Fail("writing PCI configuration register 0x%02X of %s failed: %s", reg, d.name.c_str(), Errno(e).c_str());
}

void Backend::BiosCall(plat::PciBiosRegs& regs) {
    const uint8_t group = regs.ax >> 8;
    const uint8_t function = regs.ax & 0xFF;
    auto status = [&](uint8_t s) {
        regs.ax = static_cast<uint16_t>(s << 8 | function);
        regs.carry = s != kStatusSuccessful;
    };
    int width;
    bool write;
    switch (group == 0xB1 ? function : 0x100) {
        case 0x08: width = 1; write = false; break;
        case 0x09: width = 2; write = false; break;
        case 0x0B: width = 1; write = true; break;
        case 0x0C: width = 2; write = true; break;
        default: status(kStatusFuncNotSupported); return;
    }
    if (regs.di > 0xFF || (width == 2 && (regs.di & 1))) {
        status(kStatusBadRegisterNumber);
        return;
    }
    Start();
    examined_ = regs.bx;
    examined_known_ = true;
    Device* d = DeviceAt(regs.bx);
    if (write) {
        if (d) ConfigWrite(*d, regs.di, width, width == 1 ? (regs.cx & 0xFF) : regs.cx);
    } else {
        uint32_t value = d ? ConfigRead(*d, regs.di, width) : (width == 1 ? 0xFF : 0xFFFF);
        regs.cx = width == 1 ? static_cast<uint16_t>((regs.cx & 0xFF00) | value) : static_cast<uint16_t>(value);
    }
    status(kStatusSuccessful);
}

// The offered device whose register block holds every byte of the access, or
// null.
Device* Backend::DeviceForPort(uint16_t port, int width) {
    const uint32_t first = port;
    const uint32_t last = first + static_cast<uint32_t>(width) - 1;
    auto holds = [&](const Device* d) { return d && !d->unreachable && d->io.first <= first && last <= d->io.last; };
    if (holds(last_port_device_)) return last_port_device_;
    for (auto& d : devices_) {
        if (holds(d.get())) {
            last_port_device_ = d.get();
            return d.get();
        }
    }
    return nullptr;
}

// Once for each device the program examines (the position it last asked
// about), the first port outside every offered register block.
void Backend::NoteOutsidePort(uint16_t port) {
    if (examined_known_ ? outside_noted_[examined_] : outside_noted_before_scan_) return;
    if (examined_known_)
        outside_noted_[examined_] = true;
    else
        outside_noted_before_scan_ = true;
    if (examined_known_)
        Note("I/O port 0x%04X, used while examining %s, lies outside the I/O ranges vornak may use; such ports "
             "read all ones and writes to them are dropped",
             port, PositionName(examined_).c_str());
    else
        Note("I/O port 0x%04X lies outside the I/O ranges vornak may use; such ports read all ones and writes to "
             "them are dropped",
             port);
}

void Backend::PreparePorts(Device& d) {
    const IoRange& r = d.io;
    if (options_.ports.ioperm(r.first, r.last - r.first + 1, 1) != 0) {
        int e = errno;
        std::string mode = e == EPERM ? Lockdown() : std::string();
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses raw I/O port access; under Secure Boot the "
                 "card cannot be programmed: boot with Secure Boot and lockdown off",
                 mode.c_str());
        Fail("the kernel refused access to I/O ports 0x%04X-0x%04X of %s: %s; vornak needs root with the "
             "CAP_SYS_RAWIO capability",
             r.first, r.last, d.name.c_str(), Errno(e).c_str());
    }
    d.granted = true;
    // The card must decode I/O before its registers answer.  The kernel's
    // enable brings it to D0 and turns decoding on; the end of the run puts
    // the decode bits back.
    uint16_t command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
    if (!(command & kCommandIoSpace)) {
        d.saved_decode = command & kCommandDecodeBits;
        if (int e = WriteText(d.dir + "/enable", "1"))
            Fail("cannot turn on I/O decoding of %s (writing %s/enable: %s)", d.name.c_str(), d.dir.c_str(),
                 Errno(e).c_str());
        d.enabled_by_us = true;
        std::string enable = d.dir + "/enable";
        if (g_restore_count < static_cast<sig_atomic_t>(kMaxRestores) &&
            enable.size() < sizeof g_restores[0].enable_path && d.config.size() < sizeof g_restores[0].config_path) {
            SignalRestore& restore = g_restores[g_restore_count];
            std::memcpy(restore.enable_path, enable.c_str(), enable.size() + 1);
            std::memcpy(restore.config_path, d.config.c_str(), d.config.size() + 1);
            restore.saved_decode = d.saved_decode;
            InstallRestoreHandlers();
            g_restore_count = g_restore_count + 1;
        }
        command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
        if (!(command & kCommandIoSpace)) ConfigWrite(d, kCommandRegister, 2, command | kCommandIoSpace);
    }
    d.ports_ready = true;
}

uint32_t Backend::In(uint16_t port, int width) {
    Start();
    Device* d = DeviceForPort(port, width);
    if (!d) {
        NoteOutsidePort(port);
        return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    }
    if (!d->ports_ready) PreparePorts(*d);
    switch (width) {
        case 1: return options_.ports.in8(port);
        case 2: return options_.ports.in16(port);
        default: return options_.ports.in32(port);
    }
}

void Backend::Out(uint16_t port, int width, uint32_t value) {
    Start();
    Device* d = DeviceForPort(port, width);
    if (!d) {
        NoteOutsidePort(port);
        return;
    }
    if (!d->ports_ready) PreparePorts(*d);
    switch (width) {
        case 1: options_.ports.out8(port, static_cast<uint8_t>(value)); break;
        case 2: options_.ports.out16(port, static_cast<uint16_t>(value)); break;
        default: options_.ports.out32(port, value); break;
    }
}

void Backend::Finish() {
    if (finished_) return;
    finished_ = true;
    RemoveRestoreHandlers();
    for (auto& d : devices_) {
        if (d->enabled_by_us) {
            if (int e = WriteText(d->dir + "/enable", "0"))
                Note("could not disable %s again (writing %s/enable: %s)", d->name.c_str(), d->dir.c_str(),
                     Errno(e).c_str());
            // Disabling leaves the decode bits as they are; put back the ones
            // the enable changed and keep whatever else the run set.
            uint16_t command = static_cast<uint16_t>(ConfigRead(*d, kCommandRegister, 2));
            if ((command & kCommandDecodeBits) != d->saved_decode) {
                uint8_t bytes[2] = {static_cast<uint8_t>((command & ~kCommandDecodeBits) | d->saved_decode),
                                    static_cast<uint8_t>(command >> 8)};
                int fd = ConfigFd(*d);
                if (fd < 0 || options_.config_file.pwrite(fd, bytes, 2, kCommandRegister) != 2)
                    Note("could not turn I/O decoding of %s off again: %s", d->name.c_str(), Errno(errno).c_str());
            }
        }
        if (d->granted) options_.ports.ioperm(d->io.first, d->io.last - d->io.first + 1, 0);
        d->granted = false;
    }
    CloseConfig();
    devices_.clear();
    by_position_.clear();
    outside_noted_.clear();
    last_port_device_ = nullptr;
}

std::unique_ptr<Backend> g_backend;

Backend& Current() {
    if (!g_backend) {
        std::fputs("vornak: internal error: hardware used before the Linux backend was set up\n", stderr);
        std::abort();
    }
    return *g_backend;
}

}  // namespace

void Configure(Options options) {
    Finish();
    g_backend = std::make_unique<Backend>(std::move(options));
}

void Finish() {
    if (!g_backend) return;
    g_backend->Finish();
    g_backend.reset();
}

}  // namespace linuxplat

namespace plat {

void PciBiosCall(PciBiosRegs& regs) { linuxplat::Current().BiosCall(regs); }

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(linuxplat::Current().In(port, 1)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(linuxplat::Current().In(port, 2)); }
uint32_t PortIn32(uint16_t port) { return linuxplat::Current().In(port, 4); }
void PortOut8(uint16_t port, uint8_t value) { linuxplat::Current().Out(port, 1, value); }
void PortOut16(uint16_t port, uint16_t value) { linuxplat::Current().Out(port, 2, value); }
void PortOut32(uint16_t port, uint32_t value) { linuxplat::Current().Out(port, 4, value); }

}  // namespace plat
