// The stand-in: a VQE5823 card for a QEMU guest.  QEMU's x-pci-proxy-dev
// hands every configuration-space and BAR access of its function over a UNIX
// socket to another process; this is that process.  Behind the socket sit the
// simulator's own controller and EEPROM part, loaded from a machine file and
// written back to it when QEMU ends, so that a run of the real `vornak`
// through a real kernel can be compared with a run of vornak-sim on the same
// machine.
//
//   standin --machine=FILE [--control=PIPE] [--multifunction] -- QEMU ARG...
//
// The stand-in makes the socket pair and starts QEMU with one end inherited;
// "{fd}" in QEMU's arguments becomes the number of that end.  It serves the
// other end until QEMU exits, writes the machine back and exits with QEMU's
// status (1 when the guest broke the proxy's protocol or placed the card's
// ports elsewhere than the machine file says, with one line on stderr).
//
// --control=PIPE: QEMU's `-serial pipe:PIPE` of the guest, made here (PIPE.in
// the guest reads, PIPE.out it writes).  The guest sends lines on it and the
// stand-in answers each with one byte, 'k':
//   snap NAME      the machine as it is now, into DIR/NAME.json (DIR: the
//                  machine file's folder)
//   cue N MS       at the guest's N-th port access from now the byte 'c' is
//                  sent, and that access is answered MS milliseconds later
//                  (the guest can signal the program in the middle of it)
//   pull N         from the N-th port access from now on, the card reads all
//                  ones in its ports and its configuration space and ignores
//                  writes: a card pulled out of its slot
//   unplug N ID    at the N-th port access from now, `device_del ID` on the
//                  QEMU monitor named by --monitor, and the card is pulled
//                  as above from that access on
//   plug           the card back (after pull or unplug)
// --multifunction: the header type says so (functions 1 to 7 of the slot
// are looked at by the guest).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/controller.h"
#include "platform/sim/machine_file.h"

namespace {

// The messages of QEMU 7.2's multi-process link (hw/remote/mpqemu-link.h),
// x86-64, little-endian: a header, then `size` bytes of payload; file
// descriptors travel with the header as SCM_RIGHTS.
enum Command : int32_t {
    kSyncSysmem = 0,
    kRet = 1,
    kCfgWrite = 2,
    kCfgRead = 3,
    kBarWrite = 4,
    kBarRead = 5,
    kSetIrqfd = 6,
    kDeviceReset = 7,
    kCommands = 8,
};
struct Header {
    int32_t cmd;
    uint32_t padding;
    uint64_t size;
};
struct ConfigMsg {
    uint32_t addr;
    uint32_t val;
    int32_t len;
};
struct BarMsg {
    uint64_t addr;
    uint64_t val;
    uint32_t size;
    uint8_t memory;
    uint8_t padding[3];
};
constexpr int kMaxFds = 8;
// SyncSysmemMsg: offsets, sizes and guest addresses of up to 8 regions.
constexpr uint64_t kSysmemSize = 3 * kMaxFds * sizeof(int64_t);
static_assert(sizeof(Header) == 16 && sizeof(ConfigMsg) == 12 && sizeof(BarMsg) == 24);

// What each command carries: its payload's size, and whether QEMU waits for
// a reply.
struct Shape {
    const char* name;
    uint64_t size;
    bool reply;
};
// clang-format off
constexpr Shape kShapes[kCommands] = {
    {"SYNC_SYSMEM", kSysmemSize, false}, {"RET", 8, false},        {"PCI_CFGWRITE", 12, true},
    {"PCI_CFGREAD", 12, true},           {"BAR_WRITE", 24, true},  {"BAR_READ", 24, true},
    {"SET_IRQFD", 0, false},             {"DEVICE_RESET", 0, true},
};
// clang-format on

// QEMU, once started: ended with the stand-in, which its card cannot outlive.
pid_t qemu_pid = -1;

[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("standin: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (qemu_pid > 0) ::kill(qemu_pid, SIGTERM);
    std::exit(1);
}

// A proxy whose messages are not QEMU 7.2's: the reason, and the end.
[[noreturn]] void Mismatch(const std::string& what) {
    Die("QEMU's x-pci-proxy-dev protocol differs from the one this stand-in serves (QEMU 7.2's mpqemu-link): %s",
        what.c_str());
}

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Die("cannot read %s: %s", path.c_str(), std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written whole beside the file, then renamed over it.
void WriteFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) Die("cannot write %s", temporary.c_str());
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        Die("cannot rename %s to %s: %s", temporary.c_str(), path.c_str(), std::strerror(errno));
}

// The card: the controller, its BAR0 as the guest placed it, and the clock.
struct Card {
    sim::MachineDesc desc;
    std::unique_ptr<sim::Controller> controller;
    bool multifunction = false;
    uint32_t bar0 = 0;      // what the BAR0 register holds (bit 0 is the I/O flag)
    uint64_t sim_ns = 0;    // the simulator's clock: 500 ns a port access, 1 us a configuration access
    uint64_t start_ns = 0;  // the host's monotonic clock at the start
    uint64_t port_accesses = 0;
    uint64_t config_accesses = 0;
    bool pulled = false;

    // The instant of an access: the later of the simulator's clock and the
    // host's (the guest also waits in real time between accesses).
    uint64_t Now(uint64_t cost) {
        const uint64_t host = MonotonicNs() - start_ns;
        if (host > sim_ns) sim_ns = host;
        const uint64_t t = sim_ns;
        sim_ns += cost;
        return t;
    }

    uint32_t ConfigRead(uint32_t addr, int len) {
        const uint64_t t = Now(1000);
        ++config_accesses;
        if (pulled) return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1;
        uint32_t value = 0;
        for (int i = 0; i < len; ++i) {
            const uint32_t reg = addr + i;
            uint8_t b = 0;
            if (reg >= 0x10 && reg <= 0x13)
                b = static_cast<uint8_t>(bar0 >> 8 * (reg - 0x10));
            else if (reg == 0x0E)
                b = multifunction ? 0x80 : 0x00;
            else if (reg < 0x100)
                b = controller->ConfigByte(static_cast<uint8_t>(reg), t);
            value |= static_cast<uint32_t>(b) << 8 * i;
        }
        return value;
    }

    void ConfigWrite(uint32_t addr, uint32_t value, int len) {
        const uint64_t t = Now(1000);
        ++config_accesses;
        if (pulled) return;
        // BAR0 is this process's: 256 I/O ports, so its low byte reads 01
        // whatever is written (the firmware's sizing write of all ones reads
        // back FFFFFF01).
        for (int i = 0; i < len; ++i) {
            const uint32_t reg = addr + i;
            if (reg < 0x10 || reg > 0x13) continue;
            const unsigned shift = 8 * (reg - 0x10);
            bar0 = (bar0 & ~(0xFFu << shift)) | ((value >> 8 * i) & 0xFFu) << shift;
        }
        bar0 = (bar0 & 0xFFFFFF00u) | 0x01u;
        // The rest is the controller's, in pieces that leave BAR0 out.
        uint32_t reg = addr;
        int i = 0;
        while (i < len) {
            if (reg + i >= 0x10 && reg + i <= 0x13) {
                ++i;
                continue;
            }
            int run = 0;
            while (i + run < len && !(reg + i + run >= 0x10 && reg + i + run <= 0x13)) ++run;
            if (reg + i < 0x100) controller->ConfigWrite(static_cast<uint8_t>(reg + i), run, value >> 8 * i, t);
            i += run;
        }
    }

    uint32_t PortRead(uint64_t port, uint32_t size) {
        const uint64_t t = Now(500);
        ++port_accesses;
        if (pulled) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        return controller->In(static_cast<uint8_t>(port & 0xFF), static_cast<int>(size), t);
    }

    void PortWrite(uint64_t port, uint32_t value, uint32_t size) {
        const uint64_t t = Now(500);
        ++port_accesses;
        if (pulled) return;
        controller->Out(static_cast<uint8_t>(port & 0xFF), static_cast<int>(size), value, t);
    }

    std::string Json() const {
        sim::MachineDesc now = desc;
        now.adapters[0] = controller->Snapshot();
        sim::LastRun run;
        run.elapsed_us = sim_ns / 1000;
        run.port_accesses = port_accesses;
        run.config_accesses = config_accesses;
        run.protocol_errors = controller->Part().ProtocolErrors();
        return sim::FormatMachine(now, &run);
    }
};

// What the guest asked for on the control pipe, counted in port accesses.
struct Plan {
    uint64_t cue_at = 0;  // 0: none
    unsigned cue_hold_ms = 0;
    uint64_t pull_at = 0;
    uint64_t unplug_at = 0;
    std::string unplug_id;
};

struct Options {
    std::string machine;
    std::string control;
    std::string monitor;
    bool multifunction = false;
    std::vector<std::string> qemu;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key) -> const char* {
            const size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
        };
        if (a == "--") {
            ++i;
            break;
        }
        if (const char* v = value("--machine="))
            o.machine = v;
        else if (const char* v = value("--control="))
            o.control = v;
        else if (const char* v = value("--monitor="))
            o.monitor = v;
        else if (a == "--multifunction")
            o.multifunction = true;
        else
            Die("unknown option %s", a.c_str());
    }
    for (; i < argc; ++i) o.qemu.emplace_back(argv[i]);
    if (o.machine.empty() || o.qemu.empty())
        Die("usage: standin --machine=FILE [--control=PIPE] [--monitor=SOCKET] [--multifunction] -- QEMU ARG...");
    return o;
}

// Reads exactly n bytes; false at the end of the stream before the first.
bool ReadAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) Die("reading the proxy's socket: %s", std::strerror(errno));
        if (r == 0) {
            if (got == 0) return false;
            Mismatch("the socket ended in the middle of a message");
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

void WriteAll(int fd, const void* buffer, size_t n) {
    const auto* p = static_cast<const char*>(buffer);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) Die("writing: %s", std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// One header with the descriptors that came along (closed: the stand-in
// uses neither the guest's memory nor its interrupts).  false at the end.
bool ReadHeader(int fd, Header& h, int& fds) {
    char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    iovec iov{&h, sizeof h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    do r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECONNRESET) return false;  // QEMU dropped the card (device_del)
    if (r < 0) Die("reading the proxy's socket: %s", std::strerror(errno));
    if (r == 0) return false;
    fds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < n; ++k) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
            ::close(received);
            ++fds;
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) Mismatch("more than 8 descriptors came with one message");
    if (static_cast<size_t>(r) < sizeof h && !ReadAll(fd, reinterpret_cast<char*>(&h) + r, sizeof h - r))
        Mismatch("the socket ended in a message's header");
    return true;
}

void Reply(int fd, uint64_t value) {
    struct {
        Header h;
        uint64_t value;
    } ret{{kRet, 0, 8}, value};
    WriteAll(fd, &ret, sizeof ret);
}

// What the monitor says up to its next prompt (at most 5 s).
std::string ReadToPrompt(int s) {
    std::string said;
    const uint64_t until = MonotonicNs() + 5'000'000'000u;
    while (said.find("(qemu) ") == std::string::npos && MonotonicNs() < until) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(s, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    return said;
}

// The monitor command that takes the card off the guest's bus, once the
// monitor has taken it.
void DeviceDel(const std::string& monitor, const std::string& id) {
    if (monitor.empty()) Die("unplug asked for without --monitor");
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Die("cannot reach QEMU's monitor %s: %s", monitor.c_str(), std::strerror(errno));
    ReadToPrompt(s);
    const std::string command = "device_del " + id + "\n";
    WriteAll(s, command.data(), command.size());
    const std::string said = ReadToPrompt(s);
    // The monitor echoes the line as typed, then what it has to say.
    const size_t end = said.rfind("(qemu) ");
    const size_t start = said.rfind('\n', end == std::string::npos ? std::string::npos : end);
    if (end == std::string::npos) Die("QEMU's monitor did not answer device_del %s", id.c_str());
    std::fprintf(
        stderr, "standin: device_del %s sent%s\n", id.c_str(),
        start != std::string::npos && start + 1 < end ? (": " + said.substr(start + 1, end - start - 1)).c_str() : "");
    ::close(s);
}

struct Server {
    Options options;
    Card card;
    Plan plan;
    int proxy = -1;
    int to_guest = -1;    // PIPE.in: what the guest reads
    int from_guest = -1;  // PIPE.out: what the guest writes
    std::string line;     // a control line not yet whole
    bool synced = false;  // the guest's memory has been announced
    std::string directory;

    void Ack(char c) { WriteAll(to_guest, &c, 1); }

    void Control(const std::string& text) {
        std::istringstream in(text);
        std::string word;
        in >> word;
        if (word == "snap") {
            std::string name;
            in >> name;
            WriteFile(directory + "/" + name + ".json", card.Json());
        } else if (word == "cue") {
            uint64_t n = 0;
            in >> n >> plan.cue_hold_ms;
            plan.cue_at = card.port_accesses + n;
        } else if (word == "pull") {
            uint64_t n = 0;
            in >> n;
            plan.pull_at = card.port_accesses + n;
        } else if (word == "unplug") {
            uint64_t n = 0;
            in >> n >> plan.unplug_id;
            plan.unplug_at = card.port_accesses + n;
        } else if (word == "plug") {
            card.pulled = false;
            plan.pull_at = plan.unplug_at = 0;
        } else if (!word.empty()) {
            Die("the guest sent an unknown control line: %s", text.c_str());
        }
        Ack('k');
    }

    void ReadControl() {
        char buffer[256];
        const ssize_t n = ::read(from_guest, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\r') continue;
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            const std::string whole = line;
            line.clear();
            Control(whole);
        }
    }

    // Before a port access: the guest's plans that fall on it.
    void BeforePort() {
        const uint64_t number = card.port_accesses + 1;
        if (plan.pull_at && number >= plan.pull_at) card.pulled = true;
        if (plan.unplug_at && number == plan.unplug_at) {
            DeviceDel(options.monitor, plan.unplug_id);
            card.pulled = true;
        }
        if (plan.cue_at && number == plan.cue_at) {
            plan.cue_at = 0;
            Ack('c');
            ::usleep(plan.cue_hold_ms * 1000u);
        }
    }

    void Serve(const Header& h, int fds) {
        if (h.cmd < 0 || h.cmd >= kCommands || h.cmd == kRet)
            Mismatch("QEMU sent command " + std::to_string(h.cmd) + ", which is none of the commands it sends");
        const Shape& shape = kShapes[h.cmd];
        if (h.size != shape.size)
            Mismatch(std::string(shape.name) + " carries " + std::to_string(h.size) + " bytes, not " +
                     std::to_string(shape.size));
        if (h.cmd != kSyncSysmem && h.cmd != kSetIrqfd && !synced)
            Mismatch(std::string(shape.name) + " came before the guest's memory (SYNC_SYSMEM)");
        if (h.cmd == kSyncSysmem && fds == 0) Mismatch("SYNC_SYSMEM came without the memory's descriptors");
        if (h.cmd == kSetIrqfd && fds != 2)
            Mismatch("SET_IRQFD came with " + std::to_string(fds) + " descriptors, not 2");
        char payload[kSysmemSize];
        if (h.size && !ReadAll(proxy, payload, h.size)) Mismatch("the socket ended in a message's payload");
        uint64_t value = 0;
        switch (h.cmd) {
            case kSyncSysmem: synced = true; break;
            case kSetIrqfd: break;
            case kDeviceReset: break;
            case kCfgRead:
            case kCfgWrite: {
                ConfigMsg m;
                std::memcpy(&m, payload, sizeof m);
                if ((m.len != 1 && m.len != 2 && m.len != 4) || m.addr + m.len > 0x1000)
                    Mismatch("a configuration access of " + std::to_string(m.len) + " bytes at " +
                             std::to_string(m.addr));
                if (h.cmd == kCfgRead)
                    value = card.ConfigRead(m.addr, m.len);
                else
                    card.ConfigWrite(m.addr, m.val, m.len);
                break;
            }
            case kBarRead:
            case kBarWrite: {
                BarMsg m;
                std::memcpy(&m, payload, sizeof m);
                if (m.memory) Mismatch("a memory access to BAR0, which is an I/O BAR");
                if (m.size != 1 && m.size != 2 && m.size != 4)
                    Mismatch("a port access of " + std::to_string(m.size) + " bytes");
                CheckPlace(m.addr);
                BeforePort();
                if (h.cmd == kBarRead)
                    value = card.PortRead(m.addr, m.size);
                else
                    card.PortWrite(m.addr, static_cast<uint32_t>(m.val), m.size);
                break;
            }
        }
        if (shape.reply) Reply(proxy, value);
    }

    // The port is the one the guest used: within BAR0 as the guest placed
    // it, which must be where the machine file says (so that vornak-sim on
    // the same file runs the same program).
    void CheckPlace(uint64_t port) {
        const uint32_t base = card.bar0 & 0xFF00u;
        if (port < base || port > base + 0xFF)
            Die("a port access at 0x%04llX, outside BAR0 (0x%04X)", static_cast<unsigned long long>(port), base);
        if (base != card.desc.adapters[0].io_base)
            Die("the guest placed BAR0 at 0x%04X, but the machine file's io_base is 0x%04X", base,
                card.desc.adapters[0].io_base);
    }
};

pid_t StartQemu(const Options& o, int fd) {
    std::vector<std::string> args = o.qemu;
    for (std::string& a : args) {
        for (size_t at; (at = a.find("{fd}")) != std::string::npos;) a.replace(at, 4, std::to_string(fd));
    }
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "standin: cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    return pid;
}

void MakeFifo(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) Die("mkfifo %s: %s", path.c_str(), std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Server s;
    s.options = ParseOptions(argc, argv);
    const std::string& machine = s.options.machine;
    const size_t slash = machine.rfind('/');
    s.directory = slash == std::string::npos ? "." : machine.substr(0, slash);
    try {
        s.card.desc = sim::ParseMachine(ReadFile(machine));
    } catch (const sim::MachineFileError& e) {
        Die("%s: %s", machine.c_str(), e.what());
    }
    if (s.card.desc.adapters.size() != 1) Die("%s: the stand-in serves exactly one adapter", machine.c_str());
    s.card.controller = std::make_unique<sim::Controller>(s.card.desc.adapters[0]);
    s.card.multifunction = s.options.multifunction;
    s.card.bar0 = s.card.desc.adapters[0].io_base | 1u;

    if (!s.options.control.empty()) {
        MakeFifo(s.options.control + ".in");
        MakeFifo(s.options.control + ".out");
        s.to_guest = ::open((s.options.control + ".in").c_str(), O_RDWR | O_CLOEXEC);
        s.from_guest = ::open((s.options.control + ".out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (s.to_guest < 0 || s.from_guest < 0) Die("cannot open %s.in/.out", s.options.control.c_str());
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) Die("socketpair: %s", std::strerror(errno));
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    s.proxy = pair[0];
    s.card.start_ns = MonotonicNs();
    const pid_t qemu = qemu_pid = StartQemu(s.options, pair[1]);
    ::close(pair[1]);

    // Until QEMU ends.  The socket ends first when the card is taken off the
    // guest's bus (device_del); the control pipe is still served then.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(qemu, &status, WNOHANG);
        if (done == qemu) break;
        pollfd p[2] = {{s.proxy, POLLIN, 0}, {s.from_guest, POLLIN, 0}};
        const int n = ::poll(p, 2, 200);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("poll: %s", std::strerror(errno));
        if (s.from_guest >= 0 && (p[1].revents & POLLIN)) s.ReadControl();
        if (s.proxy >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            Header h;
            int fds = 0;
            if (ReadHeader(s.proxy, h, fds)) {
                s.Serve(h, fds);
            } else {
                ::close(s.proxy);
                s.proxy = -1;
            }
        }
    }
    WriteFile(machine, s.card.Json());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "standin: QEMU ended by signal %d\n", WTERMSIG(status));
    return 1;
}
