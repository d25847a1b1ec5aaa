// The inside of the Linux backend, shared by its files: a device as the
// backend knows it, and the backend itself.  Each file holds one job of it:
// backend.cpp the run, machine.cpp the plat:: functions, run.cpp the run of
// the program and the backend's own options, enumeration.cpp what sysfs
// offers, config_space.cpp the PCI BIOS calls and the open device files,
// ports.cpp the port accesses and the ports way, vfio.cpp the vfio way,
// kernel_ways.cpp which ways the kernel has and the advice after a refusal,
// group.cpp IOMMU groups and the PC's own devices, hand_over.cpp --bind and
// --unbind, restore.cpp the signal-time restore, attributes.cpp sysfs
// attribute files.
// Only the files of this folder include it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/backend.h"
#include "platform/linux/offer.h"
#include "platform/machine.h"

namespace linuxplat::detail {

constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kCommandIoSpace = 0x0001;
// What the kernel's enable and disable change: enabling turns decoding on,
// disabling clears Bus Master.  The end of a run puts these back as they
// were and keeps whatever else the program set.
constexpr uint16_t kCommandKernelBits = 0x0007;  // I/O space, memory space, Bus Master
constexpr uint16_t CommandBack(uint16_t now, uint16_t saved) {
    return static_cast<uint16_t>((now & ~kCommandKernelBits) | (saved & kCommandKernelBits));
}

// A descriptor the backend owns: closed, through the close call of the calls
// that opened it, when it is reset or goes.
class OwnedFd {
public:
    OwnedFd() = default;
    OwnedFd(int fd, int (*close)(int)) : fd_(fd), close_(close) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_), close_(other.close_) { other.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            close_ = other.close_;
            other.fd_ = -1;
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { Reset(); }

    int Get() const { return fd_; }
    bool Open() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0 && close_) close_(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int (*close_)(int) = nullptr;
};

struct Way;

struct IoRange {
    uint32_t first;
    uint32_t last;
};

struct Device {
    std::string name;  // 0000:BB:DD.F
    std::string dir;
    std::string config;        // dir + "/config"
    IoRange io{};              // BAR0: the chip's register block
    bool vfio = false;         // reached through vfio-pci, else through I/O ports
    const Way* way = nullptr;  // the methods of that way
    bool taken = false;        // the program has turned to it
    bool unreachable = false;  // it could not be opened: absent from then on
    bool ports_ready = false;
    bool granted = false;
    bool enabled_by_us = false;    // its `enable` written
    bool restore_command = false;  // the command register put back at the end
    bool gone = false;             // removed from the bus: nothing is put back
    uint16_t saved_command = 0;    // before the run changed it
    std::string enable;            // dir + "/enable", once this run turns decoding on through it
    // Through vfio: where the regions lie in the device file.
    uint64_t bar0_offset = 0;
    uint64_t bar0_size = 0;
    uint64_t config_offset = 0;
    uint64_t config_size = 0;
    // Its device file, held for the whole run of a gang through vfio-pci:
    // closing it gives the card back to vfio-pci, which resets it.
    OwnedFd held;
};

inline std::string Errno(int e) { return std::strerror(e); }

// What a register of `width` bytes reads on a card gone from the bus.
constexpr uint32_t AllOnes(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// Reads a small text file whole; nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path);
// Writes a short text to a sysfs attribute; 0 or the errno of the failure.
int WriteText(const std::string& path, std::string_view text);
// The text without the white space at its end.
std::string Trim(std::string text);
// The path with every link followed; empty when it leads nowhere.
std::string RealPath(const std::string& path);

// What the first line of a resource file (BAR0) says.
struct Bar0 {
    BarKind kind = BarKind::kNone;  // kIo: an assigned, enabled I/O range
    IoRange range{};
    uint32_t Ports() const { return range.last - range.first + 1; }
};

struct Address {
    unsigned domain, bus, dev, fun;
};

// "DDDD:BB:DD.F", exactly.
std::optional<Address> ParseAddress(const char* name);

// The signal-time restore (restore.cpp).  Ctrl-C, Ctrl-\\, a hang-up or a
// termination request outside the program's held sections ends the process
// at once; the cards whose I/O decoding this run turned on are put back from
// the handler first.
//
// Room for an entry for each of `devices` offered devices, made when the
// devices are known: nothing is allocated later.
void MakeSignalRestores(size_t devices);
// The entry of a device whose decoding this run is about to turn on (its
// enable path when it writes that, config path and saved command register,
// which must stay put until FreeSignalRestores); the handlers are installed
// with the first, before its enable is written or its vfio device file
// opened.
void AddSignalRestore(const Device& d);
// The vfio device file of `d` while it is open (-1: closed) and the close of
// the calls that opened it: the restore closes it before it writes the
// command register, since vfio-pci puts back its own state when the file
// closes.
void SetSignalRestoreFile(const Device& d, int fd, int (*close)(int));
// The kernel's bits of the command register in the sysfs config file at
// `config_path` as in `saved`, the other bits as they are: only system
// calls, for the signal handler too.  false when it could not be written.
bool PutCommandBack(const char* config_path, uint16_t saved);
// The handlers removed, the previous ones back, no entry left.
void RemoveRestoreHandlers();
void FreeSignalRestores();

// A device of an IOMMU group (group.cpp).
struct GroupMember {
    std::string name;    // 0000:BB:DD.F
    std::string driver;  // empty: none
    std::string own;     // why it is the PC's own device ("it holds the disk sda"), or empty
    // A driver that leaves the group viable.
    bool Harmless() const;
};
// The members for a message: each with its driver, the PC's own flagged as
// never to unbind; `own` tells whether there is such a member.
std::string DescribeMembers(const std::vector<GroupMember>& members, bool* own);
// The name of the driver bound to the device at `device_dir`, or empty.
std::string DriverOf(const std::string& device_dir);

class Backend;

// One way to a card, as methods of the backend (ports.cpp, vfio.cpp): the
// first turn to it (after the common part), its device file, its
// configuration accesses and its port accesses.
struct Way {
    bool (Backend::*take)(Device& d);     // false: absent
    OwnedFd (Backend::*open)(Device& d);  // not open after a note: absent
    uint32_t (Backend::*config_read)(Device& d, int fd, uint16_t reg, int width);
    void (Backend::*config_write)(Device& d, int fd, uint16_t reg, int width, uint32_t value);
    bool (*in_region)(const Device& d, uint16_t port, int width);  // the access lies where the way reaches
    uint32_t (Backend::*in)(Device& d, uint16_t port, int width);
    void (Backend::*out)(Device& d, uint16_t port, int width, uint32_t value);
};

class Backend {
public:
    static const Way kPortsWay;  // ports.cpp
    static const Way kVfioWay;   // vfio.cpp

    explicit Backend(Options options) : options_(std::move(options)) {
        if (!options_.err) options_.err = stderr;
    }
    ~Backend() { Finish(); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void Choose(const plat::DeviceChoice& choice);
    // --bind=NAME, --unbind=NAME (hand_over.cpp).
    void Bind(const std::string& name);
    void Unbind(const std::string& name);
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
    bool WayAllowed(Verdict v, const std::string& name);
    void NoteNamedNotServed(const std::vector<std::string>& names);
    std::string InterfaceUp(const std::string& device_dir);
    std::string OwnDevice(const std::string& device_dir);
    std::vector<GroupMember> GroupMembers(const std::string& group);
    void NoteHeld(const std::string& name, const std::string& driver, const Bar0& bar);
    Device* DeviceAt(uint16_t bx);
    Device* DeviceForPort(uint16_t port, int width);
    bool Take(Device& d);
    void FailIfRemoved(Device& d);
    std::optional<uint16_t> SysfsConfigWord(const Device& d, uint16_t reg);
    // The ports way.
    bool TakeByPorts(Device& d);
    OwnedFd OpenConfigFile(Device& d);
    uint32_t ConfigFileRead(Device& d, int fd, uint16_t reg, int width);
    void ConfigFileWrite(Device& d, int fd, uint16_t reg, int width, uint32_t value);
    uint32_t PortsIn(Device& d, uint16_t port, int width);
    void PortsOut(Device& d, uint16_t port, int width, uint32_t value);
    // The vfio way, OpenVfio in its steps.
    bool TakeByVfio(Device& d);
    OwnedFd OpenVfio(Device& d);
    std::optional<std::string> VfioGroupOf(const Device& d);
    OwnedFd OpenVfioContainer(const Device& d);
    const OwnedFd* VfioGroup(const Device& d, const std::string& number);
    OwnedFd OpenVfioGroup(const Device& d, const std::string& number, const OwnedFd& container, bool set_iommu);
    OwnedFd OpenVfioDeviceFile(const Device& d, const std::string& number, const OwnedFd& group);
    bool FindVfioRegions(Device& d, const OwnedFd& fd);
    void NoteVfioGroupNotViable(const Device& d, const std::string& number);
    uint32_t VfioConfigRead(Device& d, int fd, uint16_t reg, int width);
    void VfioConfigWrite(Device& d, int fd, uint16_t reg, int width, uint32_t value);
    static bool InVfioRegion(const Device& d, uint16_t port, int width);
    void NoteOutsidePort(uint16_t port);
    void PreparePorts(Device& d);
    [[noreturn]] void FailPorts(const Device& d, int e);
    int DeviceFd(Device& d);
    void CloseDevice();
    void CloseVfio();
    uint32_t ConfigRead(Device& d, uint16_t reg, int width);
    void ConfigWrite(Device& d, uint16_t reg, int width, uint32_t value);
    uint32_t VfioPortIn(Device& d, uint16_t port, int width);
    void VfioPortOut(Device& d, uint16_t port, int width, uint32_t value);
    [[noreturn]] void FailVfioAccess(const Device& d, const char* what, unsigned where, int width, ssize_t n, int e);
    bool IsRoot();
    void Say(const std::string& line);
    std::string HandOverTarget(const char* option, const std::string& name);
    void HandOverWrite(const std::string& path, const std::string& text, const std::string& name);
    void CheckGroupForBind(const std::string& name, const std::string& dir);
    // What this kernel has (kernel_ways.cpp).
    bool IopermCompiledIn(uint32_t port);
    bool VfioLoaded();
    bool VfioLoadable();
    std::string VfioMissing(const std::string& name);
    // The commands that give a card to vfio-pci (taking it from `driver`
    // first, when not empty), and those that give it back to the kernel's
    // own choice of driver.
    std::string BindCommands(const std::string& name, const std::string& driver);
    std::string ReleaseCommands(const std::string& name);
    std::string OrVfio(const Device& d, const char* how);
    int WriteAttribute(const std::string& path, std::string_view text);
    std::string Lockdown(bool* readable = nullptr);
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VNote(const char* format, va_list args);

    Options options_;
    UserNamed named_;
    bool config_window_ = false;
    bool all_at_once_ = false;
    bool ioperm_known_ = false;
    bool ioperm_compiled_in_ = true;
    bool started_ = false;
    bool finished_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Device*> by_position_;  // 65536 entries, bus << 8 | dev << 3 | fun
    Device* last_port_device_ = nullptr;
    // The one device open at a time: its config file, or its vfio device
    // file; and the vfio groups and their container behind the vfio device
    // files open (closed after them, groups first).
    Device* open_device_ = nullptr;
    OwnedFd open_file_;
    std::vector<std::pair<std::string, OwnedFd>> vfio_groups_;  // by group number
    OwnedFd vfio_container_;
    // The position the program last asked about: the device it examines.
    uint16_t examined_ = 0;
    bool examined_known_ = false;
    std::vector<bool> outside_noted_;  // by position
    bool outside_noted_before_scan_ = false;
};

Backend& Current();

}  // namespace linuxplat::detail
