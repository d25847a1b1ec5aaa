// The whole program through the Linux backend.
//
// VornakMain runs on a fake sysfs tree through the real backend: its scan of
// the tree, its choice of the devices it offers, its port range checks and
// its enable handling.  Behind the backend's two seams sits the board: the
// simulated controller and EEPROM part that vornak-sim runs, answering the
// port instructions in its I/O range and the reads and writes of its config
// file.  The clock is vornak-sim's (500 ns a port access, 1 us a PCI BIOS
// call, the length of every delay), so the same run on vornak-sim must give
// the same console output, the same EEPROM and the same port accesses, value
// for value.
//
// The tree also holds what a real PC puts next to the board: a network card
// of another make with a 256-port I/O BAR and no driver, one with a 32-port
// I/O BAR, a network card that a kernel driver holds, a network device with a
// memory BAR0, and a bridge whose I/O window spans the other cards' ports.
// None of their ports may be touched, and nothing of theirs written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/vornak.h"
#include "linux/fake_sysfs.h"
#include "linux/fake_vfio.h"
#include "platform/linux/backend.h"
#include "platform/machine.h"
#include "platform/sim/controller.h"
#include "platform/sim/machine_file.h"
#include "support/console.h"
#include "support/csv.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using fakesysfs::BridgeResources;
using fakesysfs::kIo;
using fakesysfs::kMem;
using fakesysfs::ResourceLine;
using fakesysfs::Resources;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// ---------------------------------------------------------------------------
// The board behind the seams, and the clock.

constexpr uint64_t kPortAccessNs = 500;
constexpr uint64_t kBiosCallNs = 1000;

struct Bench {
    std::unique_ptr<sim::Controller> board;
    uint16_t io_base = 0;
    dev_t config_dev = 0;  // the board's config file
    ino_t config_ino = 0;
    uint64_t now_ns = 0;
    std::optional<uint64_t> bios_ns;     // the instant of the PCI BIOS call under way
    std::vector<std::string> accesses;   // every port access, as the trace shows it: "out8 E050 80"
    std::vector<std::string> elsewhere;  // those that did not reach a board decoding I/O
    std::vector<std::array<unsigned long, 3>> ioperm;
    // From this many port accesses on, the board is gone from the bus (QEMU's
    // device_del): its ports read all ones and drop writes, its config file
    // fails with ENODEV.
    long pulled_after = -1;
    // Further boards behind the ports (a fixture served with --gang).
    struct Other {
        std::unique_ptr<sim::Controller> board;
        uint16_t io_base = 0;
        dev_t config_dev = 0;
        ino_t config_ino = 0;
    };
    std::vector<Other> others;
};

Bench* g_bench = nullptr;

uint64_t Instant() { return g_bench->bios_ns ? *g_bench->bios_ns : g_bench->now_ns; }

// The board whose register block holds the access (decoding I/O or not), and
// its I/O base.
sim::Controller* BoardAt(uint16_t port, int width, uint16_t& io_base) {
    auto holds = [&](uint16_t base) { return port >= base && port + width - 1 <= base + 0xFF; };
    io_base = g_bench->io_base;
    if (holds(g_bench->io_base)) return g_bench->board.get();
    for (const auto& o : g_bench->others)
        if (holds(o.io_base)) {
            io_base = o.io_base;
            return o.board.get();
        }
    return nullptr;
}

bool Pulled() {
    return g_bench->pulled_after >= 0 && static_cast<long>(g_bench->accesses.size()) >= g_bench->pulled_after;
}

bool OnBoard(uint16_t port, int width, uint64_t t) {
    uint16_t io = 0;
    sim::Controller* board = BoardAt(port, width, io);
    if (board == g_bench->board.get() && Pulled()) return false;
    return board && (board->ConfigByte(0x04, t) & 0x01);
}

void Record(const char* op, uint16_t port, uint32_t value, int width, bool on_board) {
    char line[40];
    std::snprintf(line, sizeof line, "%s %04X %0*X", op, port, 2 * width, value);
    g_bench->accesses.push_back(line);
    if (!on_board) g_bench->elsewhere.push_back(line);
}

template <int W>
uint32_t In(uint16_t port) {
    const uint64_t t = g_bench->now_ns;
    g_bench->now_ns += kPortAccessNs;
    const bool on = OnBoard(port, W, t);
    uint16_t io = 0;
    sim::Controller* board = BoardAt(port, W, io);
    const uint8_t offset = static_cast<uint8_t>(port - io);
    uint32_t v = W == 1 ? 0xFFu : W == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (on) v = board->In(offset, W, t);
    Record(W == 1 ? "in8" : W == 2 ? "in16" : "in32", port, v, W, on);
    return v;
}

template <int W>
void Out(uint16_t port, uint32_t v) {
    const uint64_t t = g_bench->now_ns;
    g_bench->now_ns += kPortAccessNs;
    const bool on = OnBoard(port, W, t);
    uint16_t io = 0;
    sim::Controller* board = BoardAt(port, W, io);
    const uint8_t offset = static_cast<uint8_t>(port - io);
    if (on) board->Out(offset, W, v, t);
    Record(W == 1 ? "out8" : W == 2 ? "out16" : "out32", port, v, W, on);
}

uint8_t In8(uint16_t p) { return static_cast<uint8_t>(In<1>(p)); }
uint16_t In16(uint16_t p) { return static_cast<uint16_t>(In<2>(p)); }
uint32_t In32(uint16_t p) { return In<4>(p); }
void Out8(uint16_t p, uint8_t v) { Out<1>(p, v); }
void Out16(uint16_t p, uint16_t v) { Out<2>(p, v); }
void Out32(uint16_t p, uint32_t v) { Out<4>(p, v); }
int Permit(unsigned long from, unsigned long num, int on) {
    // Turning one port's permission off asks only whether the kernel has
    // ioperm; it grants nothing.
    if (!on && num == 1) return 0;
    g_bench->ioperm.push_back({from, num, static_cast<unsigned long>(on)});
    return 0;
}

// The board whose config file `fd` is, or null.
sim::Controller* BoardOfConfig(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (st.st_dev == g_bench->config_dev && st.st_ino == g_bench->config_ino) return g_bench->board.get();
    for (const auto& o : g_bench->others)
        if (st.st_dev == o.config_dev && st.st_ino == o.config_ino) return o.board.get();
    return nullptr;
}

ssize_t ConfigPread(int fd, void* buf, size_t count, off_t offset) {
    sim::Controller* board = BoardOfConfig(fd);
    if (!board) return ::pread(fd, buf, count, offset);
    if (board == g_bench->board.get() && Pulled()) {
        errno = ENODEV;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < count; ++i) {
        const off_t reg = offset + static_cast<off_t>(i);
        bytes[i] = reg <= 0xFF ? board->ConfigByte(static_cast<uint8_t>(reg), Instant()) : 0xFF;
    }
    return static_cast<ssize_t>(count);
}

ssize_t ConfigPwrite(int fd, const void* buf, size_t count, off_t offset) {
    sim::Controller* board = BoardOfConfig(fd);
    if (!board) return ::pwrite(fd, buf, count, offset);
    if (board == g_bench->board.get() && Pulled()) {
        errno = ENODEV;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    uint32_t value = 0;
    for (size_t i = 0; i < count && i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    board->ConfigWrite(static_cast<uint8_t>(offset), static_cast<int>(count), value, Instant());
    return static_cast<ssize_t>(count);
}

// The board behind a fake vfio device file: its BAR0 accesses are the port
// accesses above, at the board's I/O base, and its configuration region the
// board's configuration space.  Opening the file turns on I/O decoding, as
// the kernel's enabling of the device does; closing it puts the Command
// register back.
struct VfioBoard : fakevfio::Device {
    uint16_t saved_command = 0;
    int opened = 0;
    // A further board of the bench (a gang's), else the bench's own.
    sim::Controller* other = nullptr;
    uint16_t other_io_base = 0;
    sim::Controller& Board() { return other ? *other : *g_bench->board; }
    uint16_t IoBase() { return other ? other_io_base : g_bench->io_base; }
    uint32_t BarIn(uint32_t offset, int width) override {
        const auto port = static_cast<uint16_t>(IoBase() + offset);
        return width == 1 ? In<1>(port) : width == 2 ? In<2>(port) : In<4>(port);
    }
    void BarOut(uint32_t offset, int width, uint32_t value) override {
        const auto port = static_cast<uint16_t>(IoBase() + offset);
        if (width == 1)
            Out<1>(port, value);
        else if (width == 2)
            Out<2>(port, value);
        else
            Out<4>(port, value);
    }
    uint8_t ConfigByte(uint32_t reg) override {
        return reg <= 0xFF ? Board().ConfigByte(static_cast<uint8_t>(reg), Instant()) : 0xFF;
    }
    void ConfigWrite(uint32_t reg, int width, uint32_t value) override {
        Board().ConfigWrite(static_cast<uint8_t>(reg), width, value, Instant());
    }
    uint16_t Command() { return static_cast<uint16_t>(ConfigByte(0x04) | ConfigByte(0x05) << 8); }
    void Opened() override {
        ++opened;
        saved_command = Command();
        ConfigWrite(0x04, 2, saved_command | 0x0001);
    }
    void Closed() override { ConfigWrite(0x04, 2, saved_command); }
};

}  // namespace

// The machine's plat:: functions, given here on the backend (the test links
// it without its machine.cpp): the ports are the backend's, and the clock also
// runs for the PCI BIOS calls and the delays.  A call is the backend's own; a
// delay only moves the clock (outside a bench, it is a real one).
namespace plat {

void ChooseDevices(const DeviceChoice& choice) { linuxplat::ChooseDevices(choice); }

void PciBiosCall(PciBiosRegs& regs) {
    if (!g_bench) return linuxplat::PciBiosCall(regs);
    g_bench->bios_ns = g_bench->now_ns;
    g_bench->now_ns += kBiosCallNs;
    struct Done {
        ~Done() { g_bench->bios_ns.reset(); }
    } done;
    linuxplat::PciBiosCall(regs);
}

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(linuxplat::PortIn(port, 1)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(linuxplat::PortIn(port, 2)); }
uint32_t PortIn32(uint16_t port) { return linuxplat::PortIn(port, 4); }
void PortOut8(uint16_t port, uint8_t value) { linuxplat::PortOut(port, 1, value); }
void PortOut16(uint16_t port, uint16_t value) { linuxplat::PortOut(port, 2, value); }
void PortOut32(uint16_t port, uint32_t value) { linuxplat::PortOut(port, 4, value); }

void DelayMs(uint16_t ms) {
    if (!g_bench) return std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_bench->now_ns += static_cast<uint64_t>(ms) * 1'000'000;
}

uint64_t MonotonicNs() {
    if (!g_bench)
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    return g_bench->now_ns;
}

}  // namespace plat

namespace {

// ---------------------------------------------------------------------------
// The machine, the files and the runs.

// The board at bus `bus`, device 0, I/O 0xE000, with a blank 93C46; its I/O
// decoding off, so that the backend must turn it on.  vornak-sim's machine
// holds the devices that its PCI BIOS would show next to it; the cards the
// backend does not offer are left out, as the program never sees them.
std::string MachineJson(int bus) {
    return R"({ "adapters": [ { "bus": )" + std::to_string(bus) +
           R"(, "device": 0, "io_base": "0xE000", "state": { "pci_command": "0x0000" } } ],
  "other_devices": [
    { "bus": 0, "device": 30, "class": "0x060400" },
    { "bus": 6, "device": 0, "class": "0x020000", "bar0": "0xF7100000" } ] })";
}

constexpr char kConfigFile[] =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "ENDID  = 02 A0 B1 C2 FF FF\n"
    "VID    = 1D 4F\n"
    "DID    = 58 23\n"
    "SVID   = 1D 4F\n"
    "SMID   = 58 23\n"
    "CONFIGX = 8D\n"
    "CONFIG3 = 20\n"
    "CONFIG1 = 15\n"
    "CONFIG5 = 01\n"
    "PMC    = C2 F7\n";

std::string MapFile() {
    std::string text;
    for (int line = 0; line < 8; ++line) {
        for (int i = 0; i < 16; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", (line * 16 + i) * 7 & 0xFF);
            text += (i ? " " : "") + std::string(b);
        }
        text += "\n";
    }
    return text;
}

// The files a run finds in its directory.
void PutInputs(const fs::path& dir) {
    WriteFile(dir / "5823.cfg", kConfigFile);
    WriteFile(dir / "5823x.map", MapFile());
}

// The files in `dir`, by name, but for those named in `skip`.
std::map<std::string, std::string> Files(const fs::path& dir, const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        files[name] = ReadFile(entry.path());
        // Each run's journal lines carry its own time and process ID.
        if (name == "5823.log") files[name] = testsupport::JournalWithoutTimeAndRun(files[name]);
    }
    return files;
}

std::string AdapterText(const sim::AdapterDesc& adapter) {
    sim::MachineDesc m;
    m.adapters.push_back(adapter);
    return sim::FormatMachine(m, nullptr);
}

struct SimRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> ports;  // the trace's port accesses, without their times
    std::map<std::string, std::string> files;
    sim::AdapterDesc board;  // as written back
};

SimRun RunVornakSim(const std::string& machine, const std::vector<std::string>& args) {
    testsupport::TempDir work("vornak-linux-sim-");
    PutInputs(work);
    WriteFile(work / "vornak-sim.json", machine);
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open((work / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open((work / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (::chdir(work.path().c_str()) != 0 || out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> all = {VORNAK_SIM_PATH, "--machine", "vornak-sim.json", "--trace", ".trace", "--"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    SimRun r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = ReadFile(work / ".stdout");
    r.err = ReadFile(work / ".stderr");
    std::string trace = ReadFile(work / ".trace");
    for (size_t pos = 0; pos < trace.size();) {
        size_t end = trace.find('\n', pos);
        std::string line = trace.substr(pos, end - pos);
        pos = end == std::string::npos ? trace.size() : end + 1;
        std::string rest = line.substr(line.find(' ') + 1);  // times aside
        if (rest.rfind("in", 0) == 0 || rest.rfind("out", 0) == 0) r.ports.push_back(rest);
    }
    r.board = sim::ParseMachine(ReadFile(work / "vornak-sim.json")).adapters.at(0);
    r.files = Files(work, {".stdout", ".stderr", ".trace", "vornak-sim.json"});
    return r;
}

const std::string kForeign = "0000:05:00.0";
const std::string kForeign256 = "0000:04:00.0";  // another make's card that the program could mistake for its own
const std::string kHeld = "0000:02:00.0";

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override { err = std::tmpfile(); }
    void TearDown() override {
        g_bench = nullptr;
        fakevfio::g_layer = nullptr;
        std::fclose(err);
    }

    // The PC: the board at `board` (0000:BB:00.0, BB = `bus`) and its
    // neighbours.
    void BuildTree(int bus, bool vfio = false) {
        char board[16];
        std::snprintf(board, sizeof board, "0000:%02x:00.0", bus);
        board_name = board;
        tree.AddDevice({"0000:00:1e.0", 0x060400, 0x0007, BridgeResources(0xC000, 0xDFFF), ""});
        tree.AddDevice({kHeld, 0x020000, 0x0007, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "netdrv", 0xD001});
        const fakesysfs::DeviceSetup board_setup{
            board_name, 0x020000,
            0x0000,     Resources({ResourceLine(0xE000, 0xE0FF, kIo), ResourceLine(0xF7000000, 0xF70000FF, kMem)}),
            "",         0xE001};
        if (vfio) {
            fakevfio::AddVfioDevice(tree, board_setup, "7");
            layer.device_name = board_name;
            layer.device = &vfio_board;
            layer.dev_root = dev_root.path().string();
            fakevfio::g_layer = &layer;
            use_vfio = true;
        } else {
            tree.AddDevice(board_setup);
        }
        tree.AddDevice({kForeign256, 0x020000, 0x0000, Resources({ResourceLine(0xB000, 0xB0FF, kIo)}), "", 0xB001,
                        0x8086, 0x100E});
        tree.AddDevice({kForeign, 0x020000, 0x0007, Resources({ResourceLine(0xC000, 0xC01F, kIo)}), "", 0xC001});
        tree.AddDevice({"0000:06:00.0", 0x020000, 0x0006, Resources({ResourceLine(0xF7100000, 0xF71FFFFF, kMem)}), "",
                        0xF7100000});

        bench.board = std::make_unique<sim::Controller>(sim::ParseMachine(MachineJson(bus)).adapters.at(0));
        bench.io_base = bench.board->IoBase();
        struct stat st {};
        ASSERT_EQ(::stat((tree.Dev(board_name) / "config").c_str(), &st), 0);
        bench.config_dev = st.st_dev;
        bench.config_ino = st.st_ino;
        g_bench = &bench;
        for (const std::string& other : kOthers) other_configs.push_back(ReadFile(tree.Dev(other) / "config"));
        board_config = ReadFile(tree.Dev(board_name) / "config");
    }

    struct Outcome {
        int status = -1;
        std::string out;
    };

    Outcome RunOnLinux(const std::vector<std::string>& args) {
        testsupport::WorkingDir work("vornak-linux-run-");
        PutInputs(work);
        linuxplat::Options o;
        o.sysfs_root = tree.root.path().string();
        o.modules_dir = tree.Modules().string();
        o.ports = {In8, In16, In32, Out8, Out16, Out32, Permit};
        o.config_file = {ConfigPread, ConfigPwrite};
        o.is_root = [this] { return !use_vfio; };  // vfio needs no root, only the group's file
        o.dev_root = dev_root.path().string();     // never the real /dev, vfio or not
        if (use_vfio) o.vfio = fakevfio::Ops();
        o.err = err;
        std::vector<std::string> all = {"vornak"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        Outcome r;
        {
            testsupport::CapturedConsole console;
            r.status = linuxplat::RunOnLinux(static_cast<int>(all.size()), argv.data(), VornakMain, std::move(o));
            r.out = console.Output();
        }
        files = Files(work);
        return r;
    }

    std::string Errors() { return testsupport::ReadStream(err); }

    // The backend's notes: the driver-held card and the foreign card.
    std::string ExpectedNotes() const {
        return fakesysfs::HeldNote(kHeld, "netdrv", tree.root.path().string()) + kForeignNote + "vornak: " + kForeign +
               " (network controller) is left alone: its I/O range 0xC000-0xC01F (BAR0) has 32 ports, too few for "
               "a VQE5823/VQE5827, whose registers take 128\n";
    }

    // What every run must leave: nothing but the board's register block
    // touched, the board's decoding as it was, and the other cards as they
    // were.
    void ExpectOnlyTheBoardTouched() {
        EXPECT_EQ(bench.elsewhere, std::vector<std::string>{});
        std::vector<std::array<unsigned long, 3>> permits = {{0xE000, 0x100, 1}, {0xE000, 0x100, 0}};
        if (use_vfio) permits.clear();  // no ioperm, no enable: the device file is the way in
        EXPECT_EQ(bench.ioperm, permits);
        const uint16_t command = static_cast<uint16_t>(bench.board->ConfigByte(0x04, bench.now_ns) |
                                                       bench.board->ConfigByte(0x05, bench.now_ns) << 8);
        EXPECT_EQ(command, 0x0000) << "the board's Command register as it was";
        if (use_vfio) {
            EXPECT_EQ(ReadFile(tree.Dev(board_name) / "enable"), "0\n") << "untouched";
            EXPECT_EQ(ReadFile(tree.Dev(board_name) / "config"), board_config) << "its sysfs file untouched";
            EXPECT_TRUE(fakevfio::AllClosed(layer)) << "the device file, its group and the container closed";
        } else {
            EXPECT_EQ(ReadFile(tree.Dev(board_name) / "enable"), "0") << "enabled for the run and disabled after it";
        }
        for (size_t i = 0; i < kOthers.size(); ++i) {
            EXPECT_EQ(ReadFile(tree.Dev(kOthers[i]) / "config"), other_configs[i]) << kOthers[i];
            EXPECT_EQ(ReadFile(tree.Dev(kOthers[i]) / "enable"), "0\n") << kOthers[i];
        }
        EXPECT_EQ(bench.board->Part().ProtocolErrors(), std::vector<std::string>{});
    }

    // The second board of a gang's fixture (0000:07:00.0, I/O at 0xA000) on
    // the bench, and the machine file of both boards for vornak-sim.
    static constexpr const char* kSecondJson =
        R"({ "bus": 7, "device": 0, "io_base": "0xA000", "state": { "pci_command": "0x0000" } })";
    std::string AddSecondBoard() {
        Bench::Other other;
        other.board = std::make_unique<sim::Controller>(
            sim::ParseMachine(std::string(R"({ "adapters": [ )") + kSecondJson + " ] }").adapters.at(0));
        other.io_base = 0xA000;
        bench.others.push_back(std::move(other));
        std::string machine = MachineJson(3);
        machine.insert(machine.find("} ],") + 1, std::string(", ") + kSecondJson);
        return machine;
    }
    // The gang's run as vornak-sim's run of both boards one after the other.
    void ExpectTheGangAsTheRunWithoutIt(const SimRun& expected, const Outcome& got) {
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(files, expected.files);
        EXPECT_EQ(AdapterText(bench.board->Snapshot()), AdapterText(expected.board));
        EXPECT_THAT(got.out, ::testing::HasSubstr("NodeID = 02 A0 B1 C2 D3 E5"));
        EXPECT_EQ(bench.others[0].board->Part().Config().bytes.at(19), 0xE5) << "the second board's node ID";
        EXPECT_EQ(bench.elsewhere, std::vector<std::string>{});
        EXPECT_EQ(bench.board->Part().ProtocolErrors(), std::vector<std::string>{});
        EXPECT_EQ(bench.others[0].board->Part().ProtocolErrors(), std::vector<std::string>{});
    }

    fakesysfs::Tree tree;
    std::string board_name;
    const std::vector<std::string> kOthers = {kForeign256, kForeign, kHeld, "0000:06:00.0", "0000:00:1e.0"};
    const std::string kForeignNote =
        "vornak: " + kForeign256 +
        " (network controller, IDs 8086:100E) is passed over: those are not a VQE5823/VQE5827's (1D4F:5823, "
        "1D4F:5827); if it is one whose EEPROM carries other IDs, name it with --device=" +
        kForeign256 + ", or its IDs with --ids=8086:100E\n";
    std::vector<std::string> other_configs;
    std::string board_config;
    Bench bench;
    std::FILE* err = nullptr;
    // The vfio method: the fake layer and the board behind it.
    bool use_vfio = false;
    fakevfio::Layer layer;
    VfioBoard vfio_board;
    testsupport::TempDir dev_root{"linux-dev-"};
    std::map<std::string, std::string> files;  // what the Linux run left in its directory
};

// ---------------------------------------------------------------------------

class WholeProgramActions : public WholeProgram, public ::testing::WithParamInterface<std::vector<std::string>> {};

// What vornak-sim writes on standard error for `args` on the one board: a
// production write's end-of-run line.
std::string SimErrors(const std::vector<std::string>& args) {
    const bool production = !args.empty() && (args[0] == "/w" || args[0] == "/hw");
    return production ? "vornak: 1 board: 1 PASS\n" : "";
}

TEST_P(WholeProgramActions, AsVornakSimTouchingOnlyTheBoard) {
    BuildTree(3);
    const std::vector<std::string>& args = GetParam();
    const SimRun expected = RunVornakSim(MachineJson(3), args);
    ASSERT_EQ(expected.err, SimErrors(args));

    const Outcome got = RunOnLinux(args);

    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(files, expected.files);
    EXPECT_EQ(AdapterText(bench.board->Snapshot()), AdapterText(expected.board)) << "the board's EEPROM and state";
    EXPECT_EQ(bench.accesses, expected.ports);
    EXPECT_EQ(Errors(), ExpectedNotes());
    ExpectOnlyTheBoardTouched();
}

// A command line as a test name: its letters and digits ("/c 10 AB" is c10AB).
std::string ArgsName(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
    std::string n;
    for (const std::string& a : info.param)
        for (char c : a)
            if (std::isalnum(static_cast<unsigned char>(c))) n += c;
    return n;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Actions, WholeProgramActions,
                         ::testing::Values(std::vector<std::string>{"/w"}, std::vector<std::string>{"/r"},
                                           std::vector<std::string>{"/c", "10", "AB"},
                                           std::vector<std::string>{"/l"}, std::vector<std::string>{"/d"},
                                           std::vector<std::string>{"/hw"}, std::vector<std::string>{"/hr"},
                                           std::vector<std::string>{"/w", "--gang"},
                                           std::vector<std::string>{"/hw", "--gang"},
                                           std::vector<std::string>{"/a"}),
                         ArgsName);
// clang-format on

// The card of another make is the program's only when the user names it.
class WholeProgramNamed : public WholeProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeProgramNamed, ServesTheForeignCard) {
    BuildTree(3);
    const std::string before = ReadFile(tree.Dev(kForeign256) / "config");
    const Outcome plain = RunOnLinux({"/r"});
    const Outcome got = RunOnLinux({"/r", GetParam()});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, plain.out) << "its TCR reads all ones here: it is no chip of the family after all";
    bool touched = false;
    for (const std::string& a : bench.accesses) touched = touched || a.find(" B0") != std::string::npos;
    EXPECT_TRUE(touched) << "the program examined its registers";
    const std::array<unsigned long, 3> granted{0xB000, 0x100, 1};
    EXPECT_NE(std::find(bench.ioperm.begin(), bench.ioperm.end(), granted), bench.ioperm.end());
    EXPECT_EQ(ReadFile(tree.Dev(kForeign256) / "enable"), "0") << "enabled for the run and disabled after it";
    EXPECT_EQ(ReadFile(tree.Dev(kForeign256) / "config").substr(0, 4), before.substr(0, 4));
    EXPECT_EQ(Errors(), ExpectedNotes() + fakesysfs::HeldNote(kHeld, "netdrv", tree.root.path().string()) +
                            ExpectedNotes().substr(ExpectedNotes().find(kForeignNote) + kForeignNote.size()))
        << "the note for it goes with its name";

    // The next run in the same process names nothing: the card is left alone again.
    const size_t accesses = bench.accesses.size(), permits = bench.ioperm.size();
    const Outcome again = RunOnLinux({"/r"});
    EXPECT_EQ(again.out, plain.out);
    for (size_t i = accesses; i < bench.accesses.size(); ++i)
        EXPECT_EQ(bench.accesses[i].find(" B0"), std::string::npos) << bench.accesses[i];
    for (size_t i = permits; i < bench.ioperm.size(); ++i) EXPECT_NE(bench.ioperm[i][0], 0xB000u);
    EXPECT_THAT(Errors(), ::testing::EndsWith(ExpectedNotes()));
}

// 1111:2222 is a placeholder pair that no card in the tree has.
INSTANTIATE_TEST_SUITE_P(Options, WholeProgramNamed,
                         ::testing::Values("--device=0000:04:00.0", "--ids=8086:100E", "--ids=1111:2222,8086:100e"),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(WholeProgram, ARefusedDeviceNameTouchesNoDevice) {
    BuildTree(3);
    const Outcome got = RunOnLinux({"/w", "--device=0001:04:00.0"});
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.out,
                ::testing::EndsWith("\n Error: --device=0001:04:00.0: vornak reaches PCI domain 0000 only.\n"));
    EXPECT_EQ(Errors(), "") << "sysfs is not even read";
    EXPECT_TRUE(bench.accesses.empty());
    EXPECT_TRUE(bench.ioperm.empty());
    EXPECT_EQ(files["5823.cfg"], kConfigFile);
}

// The same through vfio-pci: one pread or pwrite of the device file for each
// port access, and no root.
class WholeProgramVfio : public WholeProgram, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WholeProgramVfio, AsVornakSimOneCallPerPortAccess) {
    BuildTree(3, true);
    const std::vector<std::string>& args = GetParam();
    const SimRun expected = RunVornakSim(MachineJson(3), args);
    ASSERT_EQ(expected.err, SimErrors(args));

    const Outcome got = RunOnLinux(args);

    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(files, expected.files);
    EXPECT_EQ(AdapterText(bench.board->Snapshot()), AdapterText(expected.board)) << "the board's EEPROM and state";
    EXPECT_EQ(bench.accesses, expected.ports);
    EXPECT_EQ(layer.bar_calls, static_cast<long>(expected.ports.size())) << "one system call per port access";
    EXPECT_GT(layer.config_calls, 0);
    EXPECT_EQ(Errors(), ExpectedNotes());
    ExpectOnlyTheBoardTouched();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Actions, WholeProgramVfio,
                         ::testing::Values(std::vector<std::string>{"/w"}, std::vector<std::string>{"/w", "--gang"},
                                           std::vector<std::string>{"/r"},
                                           std::vector<std::string>{"/c", "10", "AB"},
                                           std::vector<std::string>{"/nodeid", "02A0B1C2D3F0"},
                                           std::vector<std::string>{"/vid", "1D4F", "5827"},
                                           std::vector<std::string>{"/svid", "8086", "0001"},
                                           std::vector<std::string>{"/d"}, std::vector<std::string>{"/l"},
                                           std::vector<std::string>{"/a"}),
                         ArgsName);
// clang-format on

class WholeProgramVfioWindow : public WholeProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeProgramVfioWindow, IsRefusedInOneLineBeforeTheBoardIsTouched) {
    BuildTree(3, true);
    const std::string eeprom_before = AdapterText(bench.board->Snapshot());
    const Outcome got = RunOnLinux({GetParam()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out.find("BUS="), std::string::npos);
    EXPECT_EQ(Errors(), ExpectedNotes() +
                            "vornak: the configuration window (registers 0x62/0x64) of 0000:03:00.0 is not reachable "
                            "through vfio-pci, which passes it through the kernel's own VPD code: use the serial "
                            "actions (/r, /w, /c, /d, /l, /nodeid, /vid, /svid, /a), or give the card to no driver and "
                            "use I/O ports (see man vornak)\n");
    EXPECT_TRUE(bench.accesses.empty());
    EXPECT_EQ(layer.opens, 0) << "not even opened";
    EXPECT_EQ(AdapterText(bench.board->Snapshot()), eeprom_before);
    EXPECT_EQ(files["5823.cfg"], kConfigFile) << "no address spent";
    if (std::string(GetParam()) == "/hw")
        EXPECT_EQ(files["5823.lck"], "") << "no record";
    else
        EXPECT_EQ(files.count("5823.lck"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Window, WholeProgramVfioWindow, ::testing::Values("/hw", "/hr"),
                         [](const auto& info) { return std::string(info.param + 1); });

// A device file that stops answering in the middle of the production write:
// one line naming the device, status 1, and the board's node ID stays on
// record for the next run.
struct VfioFailure {
    const char* what;
    int error;        // 0: one byte fewer than asked
    const char* how;  // in the line
};

class WholeProgramVfioFailure : public WholeProgram, public ::testing::WithParamInterface<VfioFailure> {};

TEST_P(WholeProgramVfioFailure, EndsTheRunAndKeepsTheRecord) {
    BuildTree(3, true);
    const SimRun whole = RunVornakSim(MachineJson(3), {"/w"});
    layer.bar_accesses_before_failure = static_cast<long>(whole.ports.size() / 2);  // within the EEPROM write
    layer.fail_errno = GetParam().error;
    const Outcome got = RunOnLinux({"/w"});
    EXPECT_EQ(got.status, 1);
    const std::string errors = Errors();
    ASSERT_EQ(errors.rfind(ExpectedNotes(), 0), 0u) << errors;
    const std::string last = errors.substr(ExpectedNotes().size());
    EXPECT_THAT(last, ::testing::StartsWith("vornak: 0000:03:00.0 stopped answering: "));
    EXPECT_THAT(last, ::testing::HasSubstr(GetParam().how));
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
    EXPECT_EQ(layer.bar_calls, layer.bar_accesses_before_failure + 1) << "nothing after the failed access";
    EXPECT_EQ(files["5823.lck"], "NODEID = 02 A0 B1 C2 D3 E4\r\n") << "the board in flight stays on record";
    // Taken before the board's first write: the file is past it already.
    EXPECT_EQ(files["5823.cfg"].substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(files["5823.bak"], kConfigFile);
    EXPECT_TRUE(fakevfio::AllClosed(layer));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WholeProgramVfioFailure,
    ::testing::Values(VfioFailure{"card gone", ENODEV, " through vfio-pci failed: No such device\n"},
                      VfioFailure{"I/O error", EIO, " through vfio-pci failed: Input/output error\n"},
                      VfioFailure{"short transfer", 0, " through vfio-pci moved "}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

// A card pulled out in the middle of the production write through vfio-pci
// reads all ones from then on: one line that says so, status 1, and the
// board's node ID stays on record.
TEST_F(WholeProgram, ACardRemovedUnderVfioIsNamedAndItsRecordKept) {
    BuildTree(3, true);
    const SimRun whole = RunVornakSim(MachineJson(3), {"/w"});
    layer.bar_accesses_before_failure = static_cast<long>(whole.ports.size() / 2);  // within the EEPROM write
    layer.fail_as_removed = true;
    layer.removed_config = (tree.Dev(board_name) / "config").string();
    const Outcome got = RunOnLinux({"/w"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(Errors(), ExpectedNotes() +
                            "vornak: 0000:03:00.0 no longer answers (its vendor ID reads FFFF): the "
                            "card has been removed or has failed\n");
    EXPECT_EQ(files["5823.lck"], "NODEID = 02 A0 B1 C2 D3 E4\r\n") << "the board in flight stays on record";
    EXPECT_EQ(files["5823.cfg"].substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_TRUE(fakevfio::AllClosed(layer));
}

// The card pulled out (device_del) in the middle of the production write by
// I/O ports: its ports read all ones and its config file fails.  One line
// that says so, status 1, no verification, the node ID on record.
TEST_F(WholeProgram, ACardPulledOutUnderItsPortsIsNamedAndItsRecordKept) {
    BuildTree(3);
    const SimRun whole = RunVornakSim(MachineJson(3), {"/w"});
    bench.pulled_after = static_cast<long>(whole.ports.size() / 2);  // within the EEPROM write
    const Outcome got = RunOnLinux({"/w"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(Errors(), ExpectedNotes() +
                            "vornak: 0000:03:00.0 no longer answers (its vendor ID reads FFFF): the "
                            "card has been removed or has failed\n");
    EXPECT_EQ(got.out.find("VERIFY EEPROM by Serial Clock"), std::string::npos) << got.out;
    EXPECT_EQ(files["5823.lck"], "NODEID = 02 A0 B1 C2 D3 E4\r\n") << "the board in flight stays on record";
    EXPECT_EQ(files["5823.cfg"].substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
}

// The backend's own options are the Linux backend's: the simulated PC
// knows no drivers to hand a card between, and refuses them as it refuses
// any option the program does not know.
TEST_F(WholeProgram, VornakSimRefusesTheBackendsOwnOptions) {
    for (const char* option : {"--bind=0000:03:00.0", "--unbind=0000:03:00.0", "--access=ports"}) {
        const SimRun r = RunVornakSim(MachineJson(3), {option, "/r"});
        EXPECT_NE(r.status, 0) << option;
        EXPECT_THAT(r.out + r.err, ::testing::HasSubstr(option)) << "the refusal names it";
        EXPECT_TRUE(r.ports.empty()) << option << ": no port touched";
    }
}

TEST_F(WholeProgram, TheProductionWriteProgramsAndVerifiesTheBoard) {
    BuildTree(3);
    const Outcome got = RunOnLinux({"/w"});
    EXPECT_EQ(got.status, 0);
    EXPECT_THAT(got.out, ::testing::HasSubstr("\n BUS=03,DEV=00,FUN=00"));
    EXPECT_THAT(got.out, ::testing::HasSubstr("SUCCESSED !\n NodeID = 02 A0 B1 C2 D3 E4"));
    EXPECT_EQ(got.out.find("BUS=05"), std::string::npos);
    EXPECT_EQ(bench.board->Part().Config().bytes.at(14), 0x02) << "the node ID in the EEPROM";
    EXPECT_EQ(bench.board->Part().Config().bytes.at(19), 0xE4);
    EXPECT_THAT(files["5823.cfg"], ::testing::StartsWith("NODEID = 02 A0 B1 C2 D3 E5"));
    ExpectOnlyTheBoardTouched();
}

// --gang through the ports: every offered board served, each board's
// accesses interleaved with the other's, as vornak-sim serves the same two
// boards one after the other.
TEST_F(WholeProgram, AGangThroughThePortsServesEveryOfferedBoardAsTheRunWithoutItDoes) {
    const std::string second = "0000:07:00.0";
    tree.AddDevice({second, 0x020000, 0x0000, Resources({ResourceLine(0xA000, 0xA0FF, kIo)}), "", 0xA001});
    BuildTree(3);
    const std::string machine = AddSecondBoard();
    struct stat st {};
    ASSERT_EQ(::stat((tree.Dev(second) / "config").c_str(), &st), 0);
    bench.others[0].config_dev = st.st_dev;
    bench.others[0].config_ino = st.st_ino;
    const SimRun expected = RunVornakSim(machine, {"/w"});
    ASSERT_EQ(expected.err, "vornak: 2 boards: 2 PASS\n");

    ExpectTheGangAsTheRunWithoutIt(expected, RunOnLinux({"/w", "--gang"}));
}

// --gang through vfio-pci: each card's device file is opened once and held
// for the whole run (closing it would reset the card under the gang), the
// groups share one container, and the boards are served as vornak-sim
// serves them one after the other.
TEST_F(WholeProgram, AGangThroughVfioHoldsEveryCardOpenAndServesThemAsTheRunWithoutItDoes) {
    const std::string second = "0000:07:00.0";
    fakevfio::AddVfioDevice(
        tree, {second, 0x020000, 0x0000, Resources({ResourceLine(0xA000, 0xA0FF, kIo)}), "", 0xA001}, "8");
    BuildTree(3, true);
    const std::string machine = AddSecondBoard();
    VfioBoard second_board;
    second_board.other = bench.others[0].board.get();
    second_board.other_io_base = 0xA000;
    layer.seconds.push_back({second, "8", &second_board});
    const SimRun expected = RunVornakSim(machine, {"/w"});
    ASSERT_EQ(expected.err, "vornak: 2 boards: 2 PASS\n");

    ExpectTheGangAsTheRunWithoutIt(expected, RunOnLinux({"/w", "--gang"}));
    EXPECT_EQ(vfio_board.opened, 1) << "the first card's device file held open for the whole run";
    EXPECT_EQ(second_board.opened, 1) << "the second card's too";
    EXPECT_TRUE(fakevfio::AllClosed(layer)) << "every device file, group and the container closed at the end";
}

TEST_F(WholeProgram, APortOutsideTheOfferedRangesDoesNotEndTheRunAndTheBoardAfterItIsServed) {
    // An unbound card before the board whose Base Address Register 0 names
    // ports other than the range the kernel gave it: the program reads its
    // TCR from ports nobody may touch, which read all ones, so the scan
    // passes over it by its own version test.
    tree.AddDevice({"0000:01:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xB000, 0xB0FF, kIo)}), "", 0xC001});
    BuildTree(3);
    std::string machine = MachineJson(3);
    machine.insert(machine.find("\"other_devices\": [") + 18,
                   R"({ "bus": 1, "device": 0, "class": "0x020000", "bar0": "0x0000C001" },)");
    const SimRun expected = RunVornakSim(machine, {"/w"});
    ASSERT_EQ(expected.err, SimErrors({"/w"}));

    const Outcome got = RunOnLinux({"/w"});
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(files, expected.files);
    EXPECT_EQ(AdapterText(bench.board->Snapshot()), AdapterText(expected.board));
    EXPECT_EQ(Errors(), ExpectedNotes() +
                            "vornak: I/O port 0xC042, used while examining 0000:01:00.0, lies outside the I/O ranges "
                            "vornak may use; such ports read all ones and writes to them are dropped\n");
    ExpectOnlyTheBoardTouched();
}

// Sets the soft limit of open files so that exactly `spare` descriptor
// numbers below it are free (whatever the test runner holds open), for as
// long as it lives.
class FileLimit {
public:
    explicit FileLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlim_t limit = 0;
        for (int free_numbers = 0; free_numbers < spare && limit < saved_.rlim_cur; ++limit)
            if (::fcntl(static_cast<int>(limit), F_GETFD) == -1) ++free_numbers;
        rlimit lower = saved_;
        lower.rlim_cur = limit;
        ok_ = limit < saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Descriptors the program may use at once on top of the runner's: enough for
// its files and one config file, too few for one per function.
constexpr int kSpareFiles = 16;

TEST_F(WholeProgram, MoreFunctionsThanSpareDescriptorsStillFindTheBoard) {
    // Before the board on bus 0x40, more functions of each kind than there
    // are spare descriptors, on buses 0x10 and 0x11: unbound ones with an I/O
    // BAR0 of 256 ports (their sysfs class shows them to be no Ethernet
    // controller), memory-only ones and driver-held ones; the odd device has a
    // second function.  A descriptor kept per function of any kind runs out
    // before the board.
    constexpr int kFunctions = 3 * (kSpareFiles + 4);
    for (int i = 0; i < kFunctions; ++i) {
        char name[16];
        const int position = i - (i + 1) / 10;  // every tenth function is function 1 of the device before
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", 0x10 + position / 32, position % 32, i % 10 == 9);
        const unsigned long base = 0x2000u + 0x100u * static_cast<unsigned long>(i % 64);
        switch (i % 3) {
            case 0:
                tree.AddDevice({name, 0x0C0330, 0x0001, Resources({ResourceLine(base, base + 0xFF, kIo)}), ""});
                break;
            case 1:
                tree.AddDevice({name, 0x010802, 0x0002, Resources({ResourceLine(0xF8000000, 0xF8003FFF, kMem)}), ""});
                break;
            default:
                tree.AddDevice({name, 0x0C0500, 0x0001, Resources({ResourceLine(base, base + 0xFF, kIo)}), "smbus"});
                break;
        }
    }
    BuildTree(0x40);
    const SimRun expected = RunVornakSim(MachineJson(0x40), {"/w"});

    Outcome got;
    {
        FileLimit limit(kSpareFiles);
        ASSERT_TRUE(limit.ok());
        got = RunOnLinux({"/w"});
    }
    EXPECT_THAT(got.out, ::testing::HasSubstr("\n BUS=40,DEV=00,FUN=00"));
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(files, expected.files) << "the configuration file advanced";
    EXPECT_EQ(Errors(), ExpectedNotes());
    ExpectOnlyTheBoardTouched();
}

}  // namespace
