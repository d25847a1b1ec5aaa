// PCI configuration space from sysfs and port I/O limited to the presented
// devices' I/O ranges.
//
// The program sees the PC the way its PCI BIOS showed it: bus, device and
// function in BX, no segments (only domain 0000 exists), and all ones for a
// position that holds no device.  A device that a kernel driver holds counts
// as absent, so that two drivers never program one chip at once.  Ports are
// reachable only inside an I/O range (BAR) of a presented device; ioperm is
// granted for exactly those ranges, one device at a time, the first time a
// port of the device is touched.
#include "platform/linux/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace linuxplat {
namespace {

constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kCommandDecodeBits = 0x0003;  // I/O space, memory space
constexpr uint16_t kCommandIoSpace = 0x0001;
constexpr unsigned long kResourceIo = 0x00000100;
constexpr unsigned long kResourceUnset = 0x20000000;
constexpr unsigned long kResourceDisabled = 0x10000000;
// Lines 0 to 5 of a resource file are the Base Address Registers; the ROM and
// a bridge's windows follow, and a bridge window spans other devices' ports.
constexpr int kBarLines = 6;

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
    int fd = -1;
    std::vector<IoRange> io;
    bool ports_ready = false;
    std::vector<IoRange> granted;
    bool enabled_by_us = false;
    uint16_t saved_decode = 0;
};

std::string Errno(int e) { return std::strerror(e); }

// Reads a small text file whole; nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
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

// The I/O BARs of a device, from the start, end and flags columns of its
// resource file.
std::vector<IoRange> ParseIoRanges(const std::string& text) {
    std::vector<IoRange> ranges;
    size_t pos = 0;
    for (int line = 0; line < kBarLines && pos < text.size(); ++line) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(pos, end - pos);
        pos = end + 1;
        unsigned long long first = 0, last = 0, flags = 0;
        if (std::sscanf(row.c_str(), "%llx %llx %llx", &first, &last, &flags) != 3) continue;
        if (!(flags & kResourceIo) || (flags & (kResourceUnset | kResourceDisabled))) continue;
        if (first == 0 || last < first || last > 0xFFFF) continue;
        ranges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    }
    return ranges;
}

// Ctrl-C, a hang-up or a termination request outside the program's held
// sections ends the process at once.  Cards whose I/O decoding this run turned
// on are then put back from the handler, with nothing but system calls on
// data prepared beforehand.
constexpr std::array<int, 3> kEndSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kMaxRestores = 32;

struct SignalRestore {
    char enable_path[512];
    int config_fd;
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
        uint8_t command[2];
        if (::pread(r.config_fd, command, 2, kCommandRegister) == 2 &&
            (command[0] & kCommandDecodeBits) != r.saved_decode) {
            command[0] = static_cast<uint8_t>((command[0] & ~kCommandDecodeBits) | r.saved_decode);
            ssize_t ignored = ::pwrite(r.config_fd, command, 2, kCommandRegister);
            (void)ignored;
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
    Device* DeviceAt(uint16_t bx);
    Device& DeviceForPort(uint16_t port, int width);
    void PreparePorts(Device& d);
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
    for (const std::string& name : names) {
        Address a = *ParseAddress(name.c_str());
        std::string path = base + "/" + name;

        int fd = ::open((path + "/config").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) fd = ::open((path + "/config").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (a.domain == 0) Note("cannot open %s/config: %s; %s is left out", path.c_str(), Errno(errno).c_str(), name.c_str());
            continue;
        }
        uint8_t class_bytes[3] = {0, 0, 0};
        bool network = ::pread(fd, class_bytes, 3, 0x09) == 3 && class_bytes[2] == 0x02;

        if (a.domain != 0) {
            if (network) Note("%s (network controller) is in PCI domain %04x, which vornak cannot reach", name.c_str(), a.domain);
            ::close(fd);
            continue;
        }
        char target[4096];
        ssize_t n = ::readlink((path + "/driver").c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            const char* slash = std::strrchr(target, '/');
            const char* driver = slash ? slash + 1 : target;
            if (network)
                Note("%s (network controller) is held by the kernel driver %s and is left alone; to program it, "
                     "unbind it first: echo %s > %s/bus/pci/drivers/%s/unbind",
                     name.c_str(), driver, name.c_str(), options_.sysfs_root.c_str(), driver);
            ::close(fd);
            continue;
        }

        auto device = std::make_unique<Device>();
        device->name = name;
        device->dir = path;
        device->fd = fd;
        if (auto resource = ReadText(path + "/resource")) device->io = ParseIoRanges(*resource);
        by_position_[a.bus << 8 | a.dev << 3 | a.fun] = device.get();
        devices_.push_back(std::move(device));
    }
}

Device* Backend::DeviceAt(uint16_t bx) { return by_position_[bx]; }

uint32_t Backend::ConfigRead(Device& d, uint16_t reg, int width) {
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t n;
    do {
        n = ::pread(d.fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n != width) return width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ssize_t n;
    do {
        n = ::pwrite(d.fd, bytes, static_cast<size_t>(width), reg);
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
    Device* d = DeviceAt(regs.bx);
    if (write) {
        if (d) ConfigWrite(*d, regs.di, width, width == 1 ? (regs.cx & 0xFF) : regs.cx);
    } else if (width == 1) {
        regs.cx = static_cast<uint16_t>((regs.cx & 0xFF00) | (d ? ConfigRead(*d, regs.di, 1) : 0xFF));
    } else {
        regs.cx = static_cast<uint16_t>(d ? ConfigRead(*d, regs.di, 2) : 0xFFFF);
    }
    status(kStatusSuccessful);
}

Device& Backend::DeviceForPort(uint16_t port, int width) {
    const uint32_t first = port;
    const uint32_t last = first + static_cast<uint32_t>(width) - 1;
    auto holds = [&](const Device* d) {
        return d && std::any_of(d->io.begin(), d->io.end(),
                                [&](const IoRange& r) { return r.first <= first && last <= r.last; });
    };
    if (holds(last_port_device_)) return *last_port_device_;
    for (auto& d : devices_) {
        if (holds(d.get())) {
            last_port_device_ = d.get();
            return *d;
        }
    }
    Fail("refused access to I/O port 0x%04X: it lies outside the I/O ranges of every PCI device vornak may use",
         port);
}

void Backend::PreparePorts(Device& d) {
    for (const IoRange& r : d.io) {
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
        d.granted.push_back(r);
    }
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
        if (g_restore_count < static_cast<sig_atomic_t>(kMaxRestores) && enable.size() < sizeof g_restores[0].enable_path) {
            SignalRestore& r = g_restores[g_restore_count];
            std::memcpy(r.enable_path, enable.c_str(), enable.size() + 1);
            r.config_fd = d.fd;
            r.saved_decode = d.saved_decode;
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
    Device& d = DeviceForPort(port, width);
    if (!d.ports_ready) PreparePorts(d);
    switch (width) {
        case 1: return options_.ports.in8(port);
        case 2: return options_.ports.in16(port);
        default: return options_.ports.in32(port);
    }
}

void Backend::Out(uint16_t port, int width, uint32_t value) {
    Start();
    Device& d = DeviceForPort(port, width);
    if (!d.ports_ready) PreparePorts(d);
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
                if (::pwrite(d->fd, bytes, 2, kCommandRegister) != 2)
                    Note("could not turn I/O decoding of %s off again: %s", d->name.c_str(), Errno(errno).c_str());
            }
        }
        for (const IoRange& r : d->granted) options_.ports.ioperm(r.first, r.last - r.first + 1, 0);
        d->granted.clear();
        if (d->fd >= 0) ::close(d->fd);
        d->fd = -1;
    }
    devices_.clear();
    by_position_.clear();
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
