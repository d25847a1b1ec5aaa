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
#include "platform/linux/backend.h"

#include <linux/capability.h>
#include <linux/vfio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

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
#include "platform/linux/offer.h"
#include "platform/platform.h"

namespace linuxplat {
namespace {

constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kCommandDecodeBits = 0x0003;  // I/O space, memory space
constexpr uint16_t kCommandIoSpace = 0x0001;
constexpr unsigned long kResourceIo = 0x00000100;
constexpr unsigned long kResourceMem = 0x00000200;
constexpr unsigned long kResourceUnset = 0x20000000;
constexpr unsigned long kResourceDisabled = 0x10000000;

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
    bool vfio = false;   // reached through vfio-pci, else through I/O ports
    bool taken = false;  // the program has turned to it
    bool unreachable = false;  // it could not be opened: absent from then on
    bool ports_ready = false;
    bool granted = false;
    bool enabled_by_us = false;
    uint16_t saved_decode = 0;
    std::string enable;  // dir + "/enable", once this run has written it
    // Through vfio: where the regions lie in the device file.
    uint64_t bar0_offset = 0;
    uint64_t bar0_size = 0;
    uint64_t config_offset = 0;
    uint64_t config_size = 0;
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
    BarKind kind = BarKind::kNone;  // kIo: an assigned, enabled I/O range
    IoRange range{};
    uint32_t Ports() const { return range.last - range.first + 1; }
};

Bar0 ParseBar0(const std::string& text) {
    Bar0 bar;
    unsigned long long first = 0, last = 0, flags = 0;
    if (std::sscanf(text.c_str(), "%llx %llx %llx", &first, &last, &flags) != 3) return bar;
    if (flags & (kResourceUnset | kResourceDisabled) || first == 0 || last < first) return bar;
    if (flags & kResourceMem) {
        bar.kind = BarKind::kMemory;
        return bar;
    }
    if (!(flags & kResourceIo) || last > 0xFFFF) return bar;
    bar.kind = BarKind::kIo;
    bar.range = {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
    return bar;
}

// A number in a sysfs attribute ("0x020000\n"); nullopt when unreadable.
std::optional<uint32_t> HexAttribute(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    if (end == text->c_str() || errno != 0 || value > 0xFFFFFFFFul) return std::nullopt;
    while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end) return std::nullopt;
    return static_cast<uint32_t>(value);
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

// Ctrl-C, Ctrl-\\, a hang-up or a termination request outside the program's
// held sections ends the process at once.  Cards whose I/O decoding this run
// turned on are then put back from the handler, with nothing but system calls
// on data prepared beforehand: one entry for every offered device, made when
// the devices are known, its paths those of the device.
constexpr std::array<int, 4> kEndSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct SignalRestore {
    const char* enable_path;
    const char* config_path;
    uint16_t saved_decode;
};

SignalRestore* volatile g_restores = nullptr;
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

// The commands that give a card to vfio-pci, and those that give it back to
// the kernel's own choice of driver.
std::string VfioBindCommands(const std::string& sysfs, const std::string& name, const std::string& driver) {
    std::string c = "modprobe vfio-pci; echo vfio-pci > " + sysfs + "/bus/pci/devices/" + name + "/driver_override; ";
    if (!driver.empty()) c += "echo " + name + " > " + sysfs + "/bus/pci/drivers/" + driver + "/unbind; ";
    return c + "echo " + name + " > " + sysfs + "/bus/pci/drivers_probe";
}

std::string VfioReleaseCommands(const std::string& sysfs, const std::string& name) {
    return "echo > " + sysfs + "/bus/pci/devices/" + name + "/driver_override; echo " + name + " > " + sysfs +
           "/bus/pci/drivers/vfio-pci/unbind; echo " + name + " > " + sysfs + "/bus/pci/drivers_probe";
}

// Whether CAP_SYS_RAWIO is in the process's effective set.
bool HasRawIoCapability() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

class Backend {
public:
    explicit Backend(Options options) : options_(std::move(options)) {
        if (!options_.err) options_.err = stderr;
    }
    ~Backend() { Finish(); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void Choose(const plat::DeviceChoice& choice);
    void BiosCall(plat::PciBiosRegs& regs);
    uint32_t In(uint16_t port, int width);
    void Out(uint16_t port, int width, uint32_t value);
    void Finish();

private:
    void Start();
    void Enumerate();
    FunctionFacts Facts(const Address& a, const std::string& path, Bar0& bar);
    void NotePassedOver(Verdict v, const FunctionFacts& f, const std::string& name, const std::string& path,
                        const Bar0& bar);
    std::string InterfaceUp(const std::string& device_dir);
    Device* DeviceAt(uint16_t bx);
    Device* DeviceForPort(uint16_t port, int width);
    bool Take(Device& d);
    static bool InRegion(const Device& d, uint16_t port, int width);
    void NoteOutsidePort(uint16_t port);
    void PreparePorts(Device& d);
    [[noreturn]] void FailPorts(const Device& d, int e);
    int DeviceFd(Device& d);
    int OpenConfigFile(Device& d);
    int OpenVfio(Device& d);
    void CloseDevice();
    uint32_t ConfigRead(Device& d, uint16_t reg, int width);
    void ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value);
    uint32_t VfioPortIn(Device& d, uint16_t port, int width);
    void VfioPortOut(Device& d, uint16_t port, int width, uint32_t value);
    [[noreturn]] void FailVfioAccess(const Device& d, const char* what, unsigned where, int width, ssize_t n, int e);
    bool IsRoot();
    std::string Lockdown(bool* readable = nullptr);
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VNote(const char* format, va_list args);

    Options options_;
    UserNamed named_;
    bool config_window_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Device*> by_position_;  // 65536 entries, bus << 8 | dev << 3 | fun
    std::unique_ptr<SignalRestore[]> restores_;  // one for each device, for the signal handler
    Device* last_port_device_ = nullptr;
    // The one device open at a time: its config file, or its vfio device
    // file with the group and container behind it.
    Device* open_device_ = nullptr;
    int open_fd_ = -1;
    int vfio_group_ = -1;
    int vfio_container_ = -1;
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

bool Backend::IsRoot() { return options_.is_root ? options_.is_root() : ::geteuid() == 0; }

void Backend::Choose(const plat::DeviceChoice& choice) {
    named_.ids = choice.ids;
    named_.positions = choice.positions;
    config_window_ = choice.config_window;
}

void Backend::Start() {
    if (started_) return;
    Enumerate();
    started_ = true;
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

// What sysfs says of the function at `path`; only attributes are read.
FunctionFacts Backend::Facts(const Address& a, const std::string& path, Bar0& bar) {
    FunctionFacts f;
    f.domain = a.domain;
    f.bus = a.bus;
    f.dev = a.dev;
    f.fun = a.fun;
    f.class_code = HexAttribute(ReadText(path + "/class"));
    if (!f.class_code || *f.class_code != 0x020000) return f;  // nothing more is needed
    auto id = [](std::optional<uint32_t> v) -> std::optional<uint16_t> {
        if (!v || *v > 0xFFFF) return std::nullopt;
        return static_cast<uint16_t>(*v);
    };
    f.vendor = id(HexAttribute(ReadText(path + "/vendor")));
    f.device = id(HexAttribute(ReadText(path + "/device")));
    char target[4096];
    ssize_t n = ::readlink((path + "/driver").c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        f.driver = slash ? slash + 1 : target;
    }
    bar = ParseBar0(ReadText(path + "/resource").value_or(""));
    f.bar0 = bar.kind;
    f.bar0_size = bar.kind == BarKind::kIo ? bar.Ports() : 0;
    return f;
}

void Backend::NotePassedOver(Verdict v, const FunctionFacts& f, const std::string& name, const std::string& path,
                             const Bar0& bar) {
    const std::string& sysfs = options_.sysfs_root;
    const bool vfio = f.driver == kVfioDriver;
    switch (v) {
        case Verdict::kOtherDomain:
            Note("%s (network controller) is in PCI domain %04x, which vornak cannot reach", name.c_str(), f.domain);
            break;
        case Verdict::kHeld: {
            const char* driver = f.driver.c_str();
            std::string up = InterfaceUp(path);
            if (!up.empty())
                Note("%s (network controller) is held by the kernel driver %s and is left alone; %s is up: "
                     "this is likely this PC's own network card",
                     name.c_str(), driver, up.c_str());
            else
                Note("%s (network controller) is held by the kernel driver %s and is left alone; to program it, "
                     "take it from the driver, which takes the card off the network, in one of two ways: for I/O "
                     "ports, echo %s > %s/bus/pci/drivers/%s/unbind (to give it back: echo %s > "
                     "%s/bus/pci/drivers_probe); for vfio-pci, %s (to give it back: %s)",
                     name.c_str(), driver, name.c_str(), sysfs.c_str(), driver, name.c_str(), sysfs.c_str(),
                     VfioBindCommands(sysfs, name, f.driver).c_str(), VfioReleaseCommands(sysfs, name).c_str());
            break;
        }
        case Verdict::kNoIoBar:
            if (vfio)
                Note("%s (network controller) is bound to vfio-pci but left out: its BAR0 is %s, not the I/O range "
                     "of a VQE5823/VQE5827's registers",
                     name.c_str(), f.bar0 == BarKind::kMemory ? "a memory range" : "not assigned");
            break;
        case Verdict::kTooFewPorts:
            Note("%s (network controller) is left alone: its I/O range 0x%04X-0x%04X (BAR0) has %u ports, "
                 "too few for a VQE5823/VQE5827, whose registers take %u",
                 name.c_str(), bar.range.first, bar.range.last, bar.Ports(), kRegisterBlockPorts);
            break;
        case Verdict::kOtherIds:
            if (f.vendor && f.device)
                Note("%s (network controller, IDs %04X:%04X) is passed over: those are not a VQE5823/VQE5827's "
                     "(%04X:%04X, %04X:%04X); if it is one whose EEPROM carries other IDs, name it with "
                     "--device=%s, or its IDs with --ids=%04X:%04X",
                     name.c_str(), *f.vendor, *f.device, kFamilyVendor, kFamilyDevices[0], kFamilyVendor,
                     kFamilyDevices[1], name.c_str(), *f.vendor, *f.device);
            else
                Note("%s (network controller) is passed over: its vendor and device IDs cannot be read; if it is "
                     "a VQE5823/VQE5827, name it with --device=%s",
                     name.c_str(), name.c_str());
            break;
        default:
            break;
    }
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
        Bar0 bar;
        const FunctionFacts facts = Facts(a, path, bar);
        const Verdict verdict = Offer(facts, named_);
        if (verdict != Verdict::kByPorts && verdict != Verdict::kByVfio) {
            NotePassedOver(verdict, facts, name, path, bar);
            continue;
        }
        auto device = std::make_unique<Device>();
        device->name = name;
        device->dir = path;
        device->config = path + "/config";
        device->io = bar.range;
        device->vfio = verdict == Verdict::kByVfio;
        by_position_[a.bus << 8 | a.dev << 3 | a.fun] = device.get();
        devices_.push_back(std::move(device));
    }
    // The signal handler's entries, made now: nothing is allocated later.
    restores_ = std::make_unique<SignalRestore[]>(devices_.size());
    g_restores = restores_.get();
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
    if (d.vfio) {
        if (config_window_)
            Fail("the configuration window (registers 0x62/0x64) of %s is not reachable through vfio-pci, which "
                 "passes it through the kernel's own VPD code: use the serial actions (/r, /w, /c, /d, /l, /nodeid, "
                 "/vid, /svid, /a), or give the card to no driver and use I/O ports (see man vornak)",
                 d.name.c_str());
        return DeviceFd(d) >= 0;
    }
    if (!IsRoot())
        Fail("%s is reached through I/O ports, which only root may use: run vornak as root, or bind the card to "
             "vfio-pci and give this user the group of its /dev/vfio file (%s; see man vornak)",
             d.name.c_str(), VfioBindCommands(options_.sysfs_root, d.name, "").c_str());
    if (DeviceFd(d) < 0) return false;
    if (ConfigRead(d, 0x00, 2) == 0xFFFF)
        Fail("%s no longer answers (its vendor ID reads FFFF): the card has been removed or has failed",
             d.name.c_str());
    return true;
}

// Whether the access lies in the BAR0 region of a device reached through
// vfio (which may be shorter than the range sysfs shows).
bool Backend::InRegion(const Device& d, uint16_t port, int width) {
    return !d.vfio || port - d.io.first + static_cast<uint64_t>(width) <= d.bar0_size;
}

// The file through which `d` is reached, opened when the program first turns
// to it; the one of the device before is closed then.  -1 (after a note) when
// it cannot be opened: the device is then absent for the rest of the run.
int Backend::DeviceFd(Device& d) {
    if (open_device_ == &d) return open_fd_;
    if (d.unreachable) return -1;
    CloseDevice();
    int fd = d.vfio ? OpenVfio(d) : OpenConfigFile(d);
    if (fd < 0) {
        d.unreachable = true;
        return -1;
    }
    open_device_ = &d;
    open_fd_ = fd;
    return fd;
}

int Backend::OpenConfigFile(Device& d) {
    int fd = ::open(d.config.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(d.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Note("cannot open %s: %s; %s is left out", d.config.c_str(), Errno(errno).c_str(), d.name.c_str());
    return fd;
}

void Backend::CloseDevice() {
    const VfioOps& v = options_.vfio;
    if (open_device_ && open_device_->vfio) {
        // Closing the device file gives the card back to vfio-pci, which puts
        // its state back.
        if (open_fd_ >= 0) v.close(open_fd_);
        if (vfio_group_ >= 0) v.close(vfio_group_);
        if (vfio_container_ >= 0) v.close(vfio_container_);
    } else if (open_fd_ >= 0) {
        ::close(open_fd_);
    }
    open_fd_ = vfio_group_ = vfio_container_ = -1;
    open_device_ = nullptr;
}

// The group, the container with the type 1 IOMMU, and the device file of `d`,
// with the places of its regions.  -1 after one note naming the device when
// any of it fails: the device is then absent.  Nothing is left open then.
int Backend::OpenVfio(Device& d) {
    const VfioOps& v = options_.vfio;
    const char* name = d.name.c_str();
    auto give_up = [&](int container, int group) {
        if (group >= 0) v.close(group);
        if (container >= 0) v.close(container);
        return -1;
    };

    char target[4096];
    ssize_t n = ::readlink((d.dir + "/iommu_group").c_str(), target, sizeof target - 1);
    if (n < 0) {
        Note("%s is bound to vfio-pci but has no IOMMU group: the kernel runs without an IOMMU; turn on VT-d or "
             "AMD-Vi in the firmware (and intel_iommu=on on the kernel command line), or use I/O ports "
             "(see man vornak); %s is left out",
             name, name);
        return -1;
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const std::string group_number = slash ? slash + 1 : target;
    if (Trim(ReadText(d.dir + "/iommu_group/name").value_or("")) == "vfio-noiommu") {
        Note("%s is in a no-IOMMU vfio group (noiommu-%s): vornak uses vfio-pci only with an IOMMU that keeps the "
             "card to its own memory; turn the IOMMU on, or use I/O ports (see man vornak); %s is left out",
             name, group_number.c_str(), name);
        return -1;
    }

    const std::string container_path = options_.dev_root + "/vfio/vfio";
    int container = v.open(container_path.c_str(), O_RDWR | O_CLOEXEC);
    if (container < 0) {
        const int e = errno;
        Note("cannot open %s: %s; the vfio driver is not loaded (modprobe vfio-pci); %s is left out",
             container_path.c_str(), Errno(e).c_str(), name);
        return -1;
    }
    if (v.ioctl(container, VFIO_GET_API_VERSION, nullptr) != VFIO_API_VERSION ||
        v.ioctl(container, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(uintptr_t{VFIO_TYPE1_IOMMU})) <= 0) {
        Note("the kernel's vfio offers no type 1 IOMMU, which vornak needs; %s is left out", name);
        return give_up(container, -1);
    }

    const std::string group_path = options_.dev_root + "/vfio/" + group_number;
    int group = v.open(group_path.c_str(), O_RDWR | O_CLOEXEC);
    if (group < 0) {
        const int e = errno;
        if (e == EBUSY)
            Note("%s is busy: another program has its vfio group %s open (%s); %s is left out", name,
                 group_number.c_str(), group_path.c_str(), name);
        else if (e == EACCES || e == EPERM)
            Note("cannot open %s: %s; run vornak as root, or give this user the group of %s (a udev rule, see "
                 "man vornak); %s is left out",
                 group_path.c_str(), Errno(e).c_str(), group_path.c_str(), name);
        else
            Note("cannot open %s (the vfio group of %s): %s; %s is left out", group_path.c_str(), name,
                 Errno(e).c_str(), name);
        return give_up(container, -1);
    }
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (v.ioctl(group, VFIO_GROUP_GET_STATUS, &status) != 0) {
        Note("cannot read the status of vfio group %s of %s: %s; %s is left out", group_number.c_str(), name,
             Errno(errno).c_str(), name);
        return give_up(container, group);
    }
    if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        Note("vfio group %s of %s is not viable: every device in it must be bound to vfio-pci or to no driver "
             "(see %s/kernel/iommu_groups/%s/devices); %s is left out",
             group_number.c_str(), name, options_.sysfs_root.c_str(), group_number.c_str(), name);
        return give_up(container, group);
    }
    if (v.ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0 ||
        v.ioctl(container, VFIO_SET_IOMMU, reinterpret_cast<void*>(uintptr_t{VFIO_TYPE1_IOMMU})) != 0) {
        Note("cannot set up the IOMMU for vfio group %s of %s: %s; %s is left out", group_number.c_str(), name,
             Errno(errno).c_str(), name);
        return give_up(container, group);
    }
    int fd = v.ioctl(group, VFIO_GROUP_GET_DEVICE_FD, const_cast<char*>(name));
    if (fd < 0) {
        const int e = errno;
        if (e == EBUSY)
            Note("%s is busy: another program has it open through vfio-pci; %s is left out", name, name);
        else
            Note("cannot open %s through vfio group %s: %s; %s is left out", name, group_number.c_str(),
                 Errno(e).c_str(), name);
        return give_up(container, group);
    }

    auto region = [&](uint32_t index, vfio_region_info& info) {
        info = {};
        info.argsz = sizeof info;
        info.index = index;
        return v.ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, &info) == 0;
    };
    // The reason, a fixed text or a format with its values.
    auto refuse = [&](const char* format, auto... args) {
        std::string text;
        if constexpr (sizeof...(args) == 0) {
            text = format;
        } else {
            text.assign(std::snprintf(nullptr, 0, format, args...) + 1, '\0');
            std::snprintf(text.data(), text.size(), format, args...);
            text.pop_back();
        }
        Note("%s is left out: %s", name, text.c_str());
        v.close(fd);
        return give_up(container, group);
    };
    vfio_region_info config{}, bar0{};
    if (!region(VFIO_PCI_CONFIG_REGION_INDEX, config))
        return refuse("vfio-pci gives no configuration region (%s)", Errno(errno).c_str());
    if ((config.flags & (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)) !=
            (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE) ||
        config.size < 0x100)
        return refuse("its configuration region through vfio-pci cannot be read and written whole");
    if (!region(VFIO_PCI_BAR0_REGION_INDEX, bar0))
        return refuse("vfio-pci gives no BAR0 region (%s)", Errno(errno).c_str());
    uint8_t bar_register[4] = {};
    const bool bar_read = v.pread(fd, bar_register, 4, static_cast<off_t>(config.offset + 0x10)) == 4;
    if (!bar_read) return refuse("its BAR0 register cannot be read through vfio-pci");
    if (!(bar_register[0] & 0x01) || (bar0.flags & VFIO_REGION_INFO_FLAG_MMAP))
        return refuse("its BAR0 is a memory region, not the I/O range of a VQE5823/VQE5827's registers");
    if ((bar0.flags & (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)) !=
        (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE))
        return refuse("its BAR0 region cannot be read and written through vfio-pci");
    if (bar0.size < kRegisterBlockPorts)
        return refuse("its BAR0 region has 0x%llX bytes, too few for a VQE5823/VQE5827, whose registers take 0x%X",
                      static_cast<unsigned long long>(bar0.size), kRegisterBlockPorts);
    d.config_offset = config.offset;
    d.config_size = config.size;
    d.bar0_offset = bar0.offset;
    d.bar0_size = bar0.size;
    vfio_group_ = group;
    vfio_container_ = container;
    return fd;
}

void Backend::FailVfioAccess(const Device& d, const char* what, unsigned where, int width, ssize_t n, int e) {
    if (n >= 0)
        Fail("%s stopped answering: %s 0x%02X through vfio-pci moved %zd of %d bytes", d.name.c_str(), what, where, n,
             width);
    Fail("%s stopped answering: %s 0x%02X through vfio-pci failed: %s", d.name.c_str(), what, where,
         Errno(e).c_str());
}

uint32_t Backend::ConfigRead(Device& d, uint16_t reg, int width) {
    const uint32_t absent = width == 1 ? 0xFF : 0xFFFF;  // the access itself failed
    int fd = DeviceFd(d);
    if (fd < 0) return absent;
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t n;
    if (d.vfio) {
        n = options_.vfio.pread(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
        if (n != width) FailVfioAccess(d, "reading configuration register", reg, width, n, errno);
    } else {
        do {
            n = options_.config_file.pread(fd, bytes, static_cast<size_t>(width), reg);
        } while (n < 0 && errno == EINTR);
        if (n != width) return absent;
    }
    return width == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

void Backend::ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value) {
    int fd = DeviceFd(d);
    if (fd < 0) return;
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ssize_t n;
    if (d.vfio) {
        n = options_.vfio.pwrite(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.config_offset + reg));
        if (n != width) FailVfioAccess(d, "writing configuration register", reg, width, n, errno);
        return;
    }
    do {
        n = options_.config_file.pwrite(fd, bytes, static_cast<size_t>(width), reg);
    } while (n < 0 && errno == EINTR);
    if (n == width) return;
    int e = n < 0 ? errno : EIO;
    if (e == EPERM) {
        std::string mode = Lockdown();
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses writes to PCI configuration space through sysfs; "
                 "bind %s to vfio-pci, which lockdown allows: %s",
                 mode.c_str(), d.name.c_str(), VfioBindCommands(options_.sysfs_root, d.name, "").c_str());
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
    if (d && !Take(*d)) d = nullptr;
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

// ioperm refused: why, and the way that works instead.
void Backend::FailPorts(const Device& d, int e) {
    const std::string bind = VfioBindCommands(options_.sysfs_root, d.name, "");
    const char* name = d.name.c_str();
    if (e == ENOSYS)
        Fail("this kernel gives programs no I/O port access (ioperm: %s), so %s cannot be reached through its ports; "
             "bind it to vfio-pci instead: %s",
             Errno(e).c_str(), name, bind.c_str());
    const bool capable = options_.has_raw_io ? options_.has_raw_io() : HasRawIoCapability();
    if (e == EPERM && capable) {
        bool readable = false;
        const std::string mode = Lockdown(&readable);
        if (!mode.empty())
            Fail("the kernel is in lockdown mode (%s) and refuses I/O port access even to root; bind %s to "
                 "vfio-pci, which lockdown allows: %s",
                 mode.c_str(), name, bind.c_str());
        if (readable)
            Fail("the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability and the kernel "
                 "is not locked down (a container or a security module may forbid it); bind %s to vfio-pci "
                 "instead: %s",
                 name, bind.c_str());
        Fail("the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability: it is probably "
             "locked down (Secure Boot); bind %s to vfio-pci, which lockdown allows: %s",
             name, bind.c_str());
    }
    Fail("the kernel refused access to I/O ports 0x%04X-0x%04X of %s: %s; vornak needs root with the "
         "CAP_SYS_RAWIO capability, or the card bound to vfio-pci (see man vornak)",
         d.io.first, d.io.last, name, Errno(e).c_str());
}

void Backend::PreparePorts(Device& d) {
    const IoRange& r = d.io;
    if (options_.ports.ioperm(r.first, r.last - r.first + 1, 1) != 0) FailPorts(d, errno);
    d.granted = true;
    // The card must decode I/O before its registers answer.  The kernel's
    // enable brings it to D0 and turns decoding on; the end of the run puts
    // the decode bits back.
    uint16_t command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
    if (!(command & kCommandIoSpace)) {
        d.saved_decode = command & kCommandDecodeBits;
        const std::string enable = d.dir + "/enable";
        if (int e = WriteText(enable, "1"))
            Fail("cannot turn on I/O decoding of %s (writing %s: %s)", d.name.c_str(), enable.c_str(),
                 Errno(e).c_str());
        d.enabled_by_us = true;
        d.enable = enable;
        SignalRestore& restore = restores_[g_restore_count];
        restore.enable_path = d.enable.c_str();
        restore.config_path = d.config.c_str();
        restore.saved_decode = d.saved_decode;
        InstallRestoreHandlers();
        g_restore_count = g_restore_count + 1;
        command = static_cast<uint16_t>(ConfigRead(d, kCommandRegister, 2));
        if (!(command & kCommandIoSpace)) ConfigWrite(d, kCommandRegister, 2, command | kCommandIoSpace);
    }
    d.ports_ready = true;
}

uint32_t Backend::VfioPortIn(Device& d, uint16_t port, int width) {
    int fd = DeviceFd(d);
    if (fd < 0) return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    uint8_t bytes[4] = {};
    const ssize_t n =
        options_.vfio.pread(fd, bytes, static_cast<size_t>(width), static_cast<off_t>(d.bar0_offset + port - d.io.first));
    if (n != width) FailVfioAccess(d, "reading I/O port", port, width, n, errno);
    return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

void Backend::VfioPortOut(Device& d, uint16_t port, int width, uint32_t value) {
    int fd = DeviceFd(d);
    if (fd < 0) return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const ssize_t n = options_.vfio.pwrite(fd, bytes, static_cast<size_t>(width),
                                           static_cast<off_t>(d.bar0_offset + port - d.io.first));
    if (n != width) FailVfioAccess(d, "writing I/O port", port, width, n, errno);
}

uint32_t Backend::In(uint16_t port, int width) {
    Start();
    Device* d = DeviceForPort(port, width);
    if (d && (!Take(*d) || !InRegion(*d, port, width))) d = nullptr;
    if (!d) {
        NoteOutsidePort(port);
        return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    }
    if (d->vfio) return VfioPortIn(*d, port, width);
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
    if (d && (!Take(*d) || !InRegion(*d, port, width))) d = nullptr;
    if (!d) {
        NoteOutsidePort(port);
        return;
    }
    if (d->vfio) return VfioPortOut(*d, port, width, value);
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
            if (int e = WriteText(d->enable, "0"))
                Note("could not disable %s again (writing %s: %s)", d->name.c_str(), d->enable.c_str(),
                     Errno(e).c_str());
            // Disabling leaves the decode bits as they are; put back the ones
            // the enable changed and keep whatever else the run set.
            uint16_t command = static_cast<uint16_t>(ConfigRead(*d, kCommandRegister, 2));
            if ((command & kCommandDecodeBits) != d->saved_decode) {
                uint8_t bytes[2] = {static_cast<uint8_t>((command & ~kCommandDecodeBits) | d->saved_decode),
                                    static_cast<uint8_t>(command >> 8)};
                int fd = DeviceFd(*d);
                if (fd < 0 || options_.config_file.pwrite(fd, bytes, 2, kCommandRegister) != 2)
                    Note("could not turn I/O decoding of %s off again: %s", d->name.c_str(), Errno(errno).c_str());
            }
        }
        if (d->granted) options_.ports.ioperm(d->io.first, d->io.last - d->io.first + 1, 0);
        d->granted = false;
    }
    CloseDevice();
    g_restores = nullptr;
    restores_.reset();
    devices_.clear();
    by_position_.clear();
    outside_noted_.clear();
    last_port_device_ = nullptr;
}

std::unique_ptr<Backend> g_backend;

int SystemOpen(const char* path, int flags) { return ::open(path, flags); }
int SystemIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

Backend& Current() {
    if (!g_backend) {
        std::fputs("vornak: internal error: hardware used before the Linux backend was set up\n", stderr);
        std::abort();
    }
    return *g_backend;
}

}  // namespace

VfioOps SystemVfioOps() {
    VfioOps ops;
    ops.open = SystemOpen;
    ops.ioctl = SystemIoctl;
    return ops;
}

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

void ChooseDevices(const DeviceChoice& choice) { linuxplat::Current().Choose(choice); }
void PciBiosCall(PciBiosRegs& regs) { linuxplat::Current().BiosCall(regs); }

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(linuxplat::Current().In(port, 1)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(linuxplat::Current().In(port, 2)); }
uint32_t PortIn32(uint16_t port) { return linuxplat::Current().In(port, 4); }
void PortOut8(uint16_t port, uint8_t value) { linuxplat::Current().Out(port, 1, value); }
void PortOut16(uint16_t port, uint16_t value) { linuxplat::Current().Out(port, 2, value); }
void PortOut32(uint16_t port, uint32_t value) { linuxplat::Current().Out(port, 4, value); }

}  // namespace plat
