// The Linux hardware backend on fake sysfs trees built in a temporary
// directory, with the port instructions replaced by a log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_end.h"
#include "hw/hw.h"
#include "platform/linux/backend.h"
#include "platform/machine.h"
#include "platform/run_end.h"
#include "support/files.h"
#include "support/pci_bios.h"
#include "support/temp_dir.h"
#include "linux/fake_sysfs.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::Bios;
using testsupport::ReadFile;
using testsupport::WriteFile;

// ---------------------------------------------------------------------------
// Fake port instructions.

struct PortAccess {
    char op;  // 'i' in, 'o' out
    int width;
    uint16_t port;
    uint32_t value;
    // Comparing every field lets a test check the whole access log against an expected vector in
    // one EXPECT_EQ, so order, width, port and value all have to match.
    bool operator==(const PortAccess&) const = default;
};

std::vector<PortAccess> g_ports;
std::vector<std::array<unsigned long, 3>> g_ioperm;
int g_ioperm_errno = 0;
int g_ioperm_probes = 0;

bool g_ports_all_ones = false;  // as the ports of a card pulled out

uint32_t FakeIn(uint16_t port, int width) {
    uint32_t value = g_ports_all_ones ? 0xFFFFFFFFu >> (32 - 8 * width) : 0x1000u + port;  // something recognisable
    g_ports.push_back({'i', width, port, value});
    return value;
}
uint8_t In8(uint16_t p) { return static_cast<uint8_t>(FakeIn(p, 1)); }
uint16_t In16(uint16_t p) { return static_cast<uint16_t>(FakeIn(p, 2)); }
uint32_t In32(uint16_t p) { return FakeIn(p, 4); }
void Out8(uint16_t p, uint8_t v) { g_ports.push_back({'o', 1, p, v}); }
void Out16(uint16_t p, uint16_t v) { g_ports.push_back({'o', 2, p, v}); }
void Out32(uint16_t p, uint32_t v) { g_ports.push_back({'o', 4, p, v}); }
// As the kernel: ENOSYS for every call when it has no ioperm.  Turning one
// port's permission off asks only whether it has; that grants nothing and is
// not logged.
int Permit(unsigned long from, unsigned long num, int on) {
    if (!on && num == 1) {
        ++g_ioperm_probes;
        if (g_ioperm_errno != ENOSYS) return 0;
        errno = ENOSYS;
        return -1;
    }
    g_ioperm.push_back({from, num, static_cast<unsigned long>(on)});
    if ((on || g_ioperm_errno == ENOSYS) && g_ioperm_errno) {
        errno = g_ioperm_errno;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Fake sysfs.

using fakesysfs::DeviceSetup;
using fakesysfs::kIo;
using fakesysfs::kMem;
using fakesysfs::ResourceLine;
using fakesysfs::Resources;

class LinuxPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        err = std::tmpfile();
        g_ports.clear();
        g_ioperm.clear();
        g_ioperm_errno = 0;
        g_ioperm_probes = 0;
        g_ports_all_ones = false;
        root_user = true;
    }
    void TearDown() override {
        linuxplat::Finish();
        std::fclose(err);
    }

    fs::path Dev(const std::string& name) { return tree.Dev(name); }
    void AddDevice(const DeviceSetup& setup) { tree.AddDevice(setup); }
    uint8_t ConfigByte(const std::string& name, size_t offset) { return tree.ConfigByte(name, offset); }
    uint16_t ConfigWordOnDisk(const std::string& name, size_t offset) { return tree.ConfigWordOnDisk(name, offset); }

    linuxplat::Options MakeOptions() {
        linuxplat::Options o;
        o.sysfs_root = root.path().string();
        o.modules_dir = tree.Modules().string();
        o.dev_root = (root / "no-dev").string();  // no device here is bound to vfio-pci; never the real /dev
        o.ports = {In8, In16, In32, Out8, Out16, Out32, Permit};
        o.is_root = [this] { return root_user; };
        o.err = err;
        return o;
    }
    void Start() { linuxplat::Configure(MakeOptions()); }

    std::string Errors() { return testsupport::ReadStream(err); }

    template <class F>
    int EndStatus(F f) {
        return testsupport::EndStatus(f);
    }

    fakesysfs::Tree tree;
    // A reference into tree, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    const testsupport::TempDir& root = tree.root;  // the sysfs tree
    std::FILE* err = nullptr;
    bool root_user = true;
};

// Packs a position the way the PCI BIOS takes it in BX: bus in the high byte, device in bits 3 to
// 7, function in bits 0 to 2. Bx(0, 0x1F, 3) is 0xF8 | 3 = 0x00FB.
constexpr uint16_t Bx(int bus, int dev, int fun) { return static_cast<uint16_t>(bus << 8 | dev << 3 | fun); }
// The filler the tests expect in configuration bytes that no setup field decides. Each offset from
// 0 to 255 has a different value, so a read from the wrong offset cannot pass: 0x3C holds 0x66 and
// 0x3D holds 0x67.
constexpr uint8_t Pattern(int offset) { return static_cast<uint8_t>(offset ^ 0x5A); }

const std::string kCard = "0000:03:00.0";
// Both ends of a resource line are inclusive, so BAR0 covers 0x100 I/O ports and BAR1 is a memory
// range of the same size.
const std::string kCardIo = Resources({ResourceLine(0xE000, 0xE0FF, kIo), ResourceLine(0xF7000000, 0xF70000FF, kMem)});

// The kernel's disable of a device (a 0 written to its `enable`) clears Bus
// Master in its command register.
void ClearBusMaster(const fs::path& device_dir) {
    const std::string config = ReadFile(device_dir / "config");
    testsupport::PatchFile(device_dir / "config", 4, std::string(1, static_cast<char>(config.at(4) & ~0x04)));
}
// The kernel's answer to attribute writes: disabling clears Bus Master
// (enabling finds the device enabled already and leaves the register, so
// the backend turns the I/O bit on itself).
int KernelAttributeWrite(const std::string& path, std::string_view text) {
    WriteFile(path, std::string(text));
    const fs::path attribute(path);
    if (attribute.filename() == "enable" && text == "0") ClearBusMaster(attribute.parent_path());
    return 0;
}
// A signal lands: the handler's disable, which it writes first, clears Bus
// Master of every card this run enabled; the fake makes that happen at once.
void DisableOnSignal(const fs::path& device_dir) {
    if (ReadFile(device_dir / "enable") == "1") ClearBusMaster(device_dir);
}

// ---------------------------------------------------------------------------
// Configuration space.

TEST_F(LinuxPlatform, ConfigurationReadsReturnTheBytesAtTheRegisterOffset) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    AddDevice(
        {"0000:00:1f.0", 0x020000, 0x0001, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}), "", 0, 0x1D4F, 0x5827});
    Start();

    auto byte = Bios(0xB108, Bx(3, 0, 0), 0x3C, 0xAB00);
    EXPECT_EQ(byte.ax, 0x0008);
    EXPECT_FALSE(byte.carry);
    EXPECT_EQ(byte.cx, 0xAB00 | Pattern(0x3C)) << "CH is left alone";

    auto word = Bios(0xB109, Bx(3, 0, 0), 0x62);
    EXPECT_EQ(word.cx, Pattern(0x62) | Pattern(0x63) << 8);

    // The program's dword: class code in the top three bytes.
    EXPECT_EQ(ReadPCIDword(3, 0, 0, 0x08), 0x02000000u | Pattern(0x08));
    // Device 0x1f is another position with its own file.
    EXPECT_EQ(ReadPCIDword(0, 0x1F, 0, 0x00), 0x58271D4Fu);
}

TEST_F(LinuxPlatform, ConfigurationWritesStoreTheirWidthAtTheOffsetAndNothingElse) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    Start();

    // Only CL belongs to a byte write. 0xA5 must land at 0x3C, and the 0x77 in CH must not spill
    // into 0x3D, which the loop below expects to hold its filler.
    Bios(0xB10B, Bx(3, 0, 0), 0x3C, 0x77A5);
    Bios(0xB10C, Bx(3, 0, 0), 0x62, 0x8004);
    WritePCIDword(3, 0, 0, 0x64, 0x04030201);

    std::string config = ReadFile(Dev(kCard) / "config");
    ASSERT_EQ(config.size(), 256u);
    // Checks the whole header, not just the written registers, so a write that is too wide or
    // misplaced fails at the byte it damaged. The lines before 0x3C describe what AddDevice stored
    // and the later ones what the three writes changed. Multi-byte values lie low byte first:
    // 0x8004 puts 0x04 at 0x62 and 0x80 at 0x63.
    for (int i = 0; i < 256; ++i) {
        uint8_t expected = Pattern(i);
        if (i < 4) expected = static_cast<uint8_t>(0x58231D4F >> (8 * i));  // the IDs
        if (i == 0x04) expected = 0x01;
        if (i == 0x05) expected = 0x00;
        if (i >= 0x09 && i <= 0x0B) expected = static_cast<uint8_t>(0x020000 >> (8 * (i - 9)));
        if (i == 0x3C) expected = 0xA5;
        if (i == 0x62) expected = 0x04;
        if (i == 0x63) expected = 0x80;
        if (i >= 0x64 && i <= 0x67) expected = static_cast<uint8_t>(i - 0x63);
        EXPECT_EQ(static_cast<uint8_t>(config[i]), expected) << "offset 0x" << std::hex << i;
    }
}

TEST_F(LinuxPlatform, AbsentPositionsAndOtherDomainsReadAllOnesAndIgnoreWrites) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    AddDevice({"0001:05:00.0", 0x020000, 0x0001, Resources({}), ""});
    Start();

    // In turn: an empty bus, a wrong device number, a wrong function, a bus number that exists
    // only in domain 0001, and the highest position there is. BX has no room for a domain, so bus
    // 5 must not lead to 0001:05:00.0.
    for (uint16_t bx : {Bx(0, 0, 0), Bx(3, 1, 0), Bx(3, 0, 1), Bx(5, 0, 0), Bx(255, 31, 7)}) {
        SCOPED_TRACE(bx);
        auto word = Bios(0xB109, bx, 0x00);
        EXPECT_EQ(word.cx, 0xFFFF);
        EXPECT_FALSE(word.carry);
        // A missing device still answers with success, and only CL turns to ones: 0x1200 becomes
        // 0x12FF.
        EXPECT_EQ(Bios(0xB108, bx, 0x0B, 0x1200).cx, 0x12FF);
        auto write = Bios(0xB10C, bx, 0x04, 0x0000);
        EXPECT_FALSE(write.carry);
    }
    EXPECT_EQ(ReadFile(Dev("0001:05:00.0") / "config").at(0x04), 0x01) << "other domain untouched";
    EXPECT_THAT(Errors(), HasSubstr("0001:05:00.0 (network controller) is in PCI domain 0001"));
}

// A BIOS call that must fail: AX selects the function, DI is the register, and status is what AH
// has to hold afterwards.
struct RefusedCall {
    uint16_t ax;
    uint16_t di;
    uint8_t status;
};

class LinuxPlatformBios : public LinuxPlatform, public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(LinuxPlatformBios, UnservedCallsSetCarryAndTheirStatus) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    Start();
    const RefusedCall& c = GetParam();
    // 0x1234 is the data a write would store. Finding CX unchanged shows that a refused read
    // returned nothing, and the command byte, still 0x01, shows that a refused write at 0x04 or
    // 0x05 did not reach it.
    auto r = Bios(c.ax, Bx(3, 0, 0), c.di, 0x1234);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax >> 8, c.status);
    EXPECT_EQ(r.cx, 0x1234);
    EXPECT_EQ(ConfigByte(kCard, 0x04), 0x01);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Calls, LinuxPlatformBios,
                         ::testing::Values(RefusedCall{0xB10A, 0x08, 0x81},   // read dword
                                           RefusedCall{0xB10D, 0x04, 0x81},   // write dword
                                           RefusedCall{0xB101, 0x00, 0x81},   // installation check
                                           RefusedCall{0xB102, 0x00, 0x81},   // find device
                                           RefusedCall{0xB00C, 0x04, 0x81},   // not the PCI group
                                           RefusedCall{0xB109, 0x63, 0x87},   // odd word register
                                           RefusedCall{0xB10C, 0x05, 0x87},
                                           RefusedCall{0xB108, 0x100, 0x87},  // beyond the header
                                           RefusedCall{0xB10B, 0x100, 0x87}));
// clang-format on

TEST_F(LinuxPlatform, DriverHeldDeviceIsAbsentAndANetworkOneIsNamedWithItsDriverAndUnbindCommand) {
    AddDevice({"0000:02:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "netdrv"});
    // Held by a driver just like the card above, but not a network device. The exact comparison of
    // Errors() with the one note for 0000:02:00.0 shows that this one is hidden without a word.
    AddDevice({"0000:00:1f.3", 0x040300, 0x0001, Resources({ResourceLine(0xC000, 0xC03F, kIo)}), "sounddrv"});
    Start();

    EXPECT_EQ(ReadPCIDword(2, 0, 0, 0x08), 0xFFFFFFFFu);
    EXPECT_EQ(ReadPCIDword(0, 0x1F, 3, 0x08), 0xFFFFFFFFu);
    Bios(0xB10C, Bx(2, 0, 0), 0x04, 0x0000);
    EXPECT_EQ(ConfigByte("0000:02:00.0", 0x04), 0x01);
    EXPECT_EQ(Errors(), fakesysfs::HeldNote("0000:02:00.0", "netdrv", root.path().string()));
    // Its ports are not the program's either: they answer as nobody's.
    EXPECT_EQ(plat::PortIn8(0xD050), 0xFF);
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty());
}

TEST_F(LinuxPlatform, NothingIsReadBeforeTheFirstHardwareAccessAndThenOnlyOnce) {
    // The order matters: the device is added after Configure and is still found, so the scan runs
    // at the first access. The second device comes after that access and stays unseen.
    Start();  // empty tree: no devices yet
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    EXPECT_EQ(ReadPCIDword(3, 0, 0, 0x08) >> 8, 0x020000u);
    AddDevice({"0000:04:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), ""});
    EXPECT_EQ(Bios(0xB109, Bx(4, 0, 0), 0x0A).cx, 0xFFFF) << "a device added after the scan is not seen";
}

// ---------------------------------------------------------------------------
// Which devices are offered.

struct OfferCase {
    // Becomes the test's name through ParamName; the check does not use it.
    const char* what;
    uint32_t class_code;
    std::string resource;
    bool offered;
    const char* note;  // the line on standard error, empty for none
};

class LinuxPlatformOffer : public LinuxPlatform, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(LinuxPlatformOffer, OfferedOnlyUnboundWithRegisterBlock) {
    const OfferCase& c = GetParam();
    AddDevice({"0000:05:00.0", c.class_code, 0x0000, c.resource, ""});
    Start();

    // An absent device reads 0xFFFFFFFF, which shifts down to 0xFFFFFF. No class code in the table
    // has that value, so a match means that the device is really visible.
    const bool seen = ReadPCIDword(5, 0, 0, 0x08) >> 8 == c.class_code;
    EXPECT_EQ(seen, c.offered);
    if (!c.offered) {
        EXPECT_EQ(ReadPCIWord(5, 0, 0, 0x10), 0xFFFF);
        // The command register starts at 0x0000, so a write of 0x0007 that got through would show
        // in the file.
        WritePCIWord(5, 0, 0, 0x04, 0x0007);
        EXPECT_EQ(ConfigWordOnDisk("0000:05:00.0", 0x04), 0x0000) << "an absent device is not written";
    }
    std::string errors = Errors();
    EXPECT_EQ(errors, c.note[0] ? std::string("vornak: ") + c.note + "\n" : std::string());
    // The tree starts this file as "0" with a newline. A backend that turns a device on or off
    // leaves "1" or "0" without one, so the newline shows that nothing was written.
    EXPECT_EQ(ReadFile(Dev("0000:05:00.0") / "enable"), "0\n") << "nothing touches the device";
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Devices, LinuxPlatformOffer,
    ::testing::Values(
        OfferCase{"network card with 256 ports", 0x020000, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}), true, ""},
        OfferCase{"network card with 128 ports", 0x020000, Resources({ResourceLine(0xC000, 0xC07F, kIo)}), true, ""},
        OfferCase{"other device with 256 ports", 0x0C0330, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}), false, ""},
        OfferCase{"network card with 32 ports", 0x020000, Resources({ResourceLine(0xC000, 0xC01F, kIo)}), false,
                  "0000:05:00.0 (network controller) is left alone: its I/O range 0xC000-0xC01F (BAR0) has 32 ports, "
                  "too few for a VQE5823/VQE5827, whose registers take 128"},
        OfferCase{"network card with 64 ports", 0x020000, Resources({ResourceLine(0xC000, 0xC03F, kIo)}), false,
                  "0000:05:00.0 (network controller) is left alone: its I/O range 0xC000-0xC03F (BAR0) has 64 ports, "
                  "too few for a VQE5823/VQE5827, whose registers take 128"},
        OfferCase{"other network controller with 256 ports", 0x028000, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}),
                  false, ""},
        OfferCase{"sound device with 64 ports", 0x040100, Resources({ResourceLine(0xC000, 0xC03F, kIo)}), false, ""},
        OfferCase{"memory BAR0, I/O BAR1", 0x020000,
                  Resources({ResourceLine(0xF7000000, 0xF70000FF, kMem), ResourceLine(0xC000, 0xC0FF, kIo)}), false, ""},
        OfferCase{"I/O BAR0 disabled", 0x020000, Resources({ResourceLine(0xC000, 0xC0FF, kIo | 0x10000000)}), false,
                  ""},
        OfferCase{"I/O BAR0 unassigned", 0x020000, Resources({ResourceLine(0xC000, 0xC0FF, kIo | 0x20000000)}),
                  false, ""},
        OfferCase{"no resource lines", 0x020000, "", false, ""},
        OfferCase{"bridge with an I/O window", 0x060400,
                  Resources({ResourceLine(0, 0, 0), ResourceLine(0, 0, 0), ResourceLine(0, 0, 0),
                             ResourceLine(0, 0, 0), ResourceLine(0, 0, 0), ResourceLine(0, 0, 0),
                             ResourceLine(0, 0, 0), ResourceLine(0xC000, 0xCFFF, 0x101)}),
                  false, ""}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

// A function named with --device that is not served: one line that says why,
// and nothing of it touched.
struct NamedCase {
    const char* what;
    uint32_t class_code;
    std::string resource;
    const char* note;  // after "vornak: "
};

class LinuxPlatformNamed : public LinuxPlatform, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(LinuxPlatformNamed, NotServedSaysWhyInOneLine) {
    const NamedCase& c = GetParam();
    if (c.class_code) AddDevice({"0000:05:00.0", c.class_code, 0x0000, c.resource, "", 0, 0x8086, 0x100E});
    Start();
    plat::ChooseDevices({{}, {Bx(5, 0, 0)}, false});
    EXPECT_EQ(ReadPCIWord(5, 0, 0, 0x00), 0xFFFF);
    EXPECT_EQ(Errors(), std::string("vornak: ") + c.note + "\n");
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, LinuxPlatformNamed,
    ::testing::Values(
        NamedCase{"display", 0x030000, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}),
                  "0000:05:00.0, named with --device, is not served: it is not an Ethernet controller (class 030000; "
                  "a VQE5823/VQE5827's is 020000)"},
        NamedCase{"other network controller", 0x028000, Resources({ResourceLine(0xC000, 0xC0FF, kIo)}),
                  "0000:05:00.0, named with --device, is not served: it is not an Ethernet controller (class 028000; "
                  "a VQE5823/VQE5827's is 020000)"},
        NamedCase{"memory BAR0", 0x020000, Resources({ResourceLine(0xF7000000, 0xF70000FF, kMem)}),
                  "0000:05:00.0, named with --device, is not served: its BAR0 is a memory range, not the I/O range of "
                  "a VQE5823/VQE5827's registers"},
        NamedCase{"BAR0 unassigned", 0x020000, Resources({ResourceLine(0xC000, 0xC0FF, kIo | 0x20000000)}),
                  "0000:05:00.0, named with --device, is not served: its BAR0 is not assigned, not the I/O range of "
                  "a VQE5823/VQE5827's registers"},
        NamedCase{"too few ports", 0x020000, Resources({ResourceLine(0xC000, 0xC01F, kIo)}),
                  "0000:05:00.0 (network controller) is left alone: its I/O range 0xC000-0xC01F (BAR0) has 32 ports, "
                  "too few for a VQE5823/VQE5827, whose registers take 128"},
        NamedCase{"nothing there", 0, "",
                  "0000:05:00.0, named with --device, is not served: there is no PCI function at that position"}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

// Open descriptors of this process.
int OpenDescriptors() {
    int n = 0;
    // Listing the directory opens a descriptor that is counted as well. It adds one to every
    // result, so only the difference between two calls means anything.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(LinuxPlatform, AConfigFileIsOpenOnlyWhileItsDeviceIsTheOneInUse) {
    // 200 cards would need 200 descriptors if files stayed open. Each gets its own 256 ports: bus
    // 1 starts at 0x1100 and bus 200 at 0xD800, so the last range still ends within 16 bits, at
    // 0xD8FF.
    for (int bus = 1; bus <= 200; ++bus) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", bus);
        const unsigned base = 0x1000u + 0x100u * static_cast<unsigned>(bus);
        AddDevice({name, 0x020000, 0x0001, Resources({ResourceLine(base, base + 0xFF, kIo)}), ""});
    }
    // Taken before Start, so that the differences below include whatever the backend opens from
    // its configuration onwards.
    const int before = OpenDescriptors();
    Start();
    int most = 0;
    for (int bus = 1; bus <= 200; ++bus) {
        EXPECT_EQ(ReadPCIDword(static_cast<BYTE>(bus), 0, 0, 0x08) >> 8, 0x020000u);
        const uint16_t port = static_cast<uint16_t>(0x1000u + 0x100u * static_cast<unsigned>(bus) + 0x50);
        // Happens at buses 50, 100, 150 and 200. Port access goes through the device as well, and
        // it must not leave a second file open either.
        if (bus % 50 == 0) plat::PortOut8(port, 0);  // ports of a few, the way the program does
        most = std::max(most, OpenDescriptors() - before);
    }
    EXPECT_LE(most, 1);
    // Going back to an earlier device opens its file again.
    EXPECT_EQ(ReadPCIByte(1, 0, 0, 0x3C), Pattern(0x3C));
    linuxplat::Finish();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(LinuxPlatform, ADeviceWhoseConfigFileCannotBeOpenedIsLeftOutWithANote) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    fs::remove(Dev(kCard) / "config");
    fs::create_symlink("nowhere", Dev(kCard) / "config");
    Start();
    EXPECT_EQ(ReadPCIDword(3, 0, 0, 0x08), 0xFFFFFFFFu);
    EXPECT_EQ(plat::PortIn8(0xE050), 0xFF) << "nor are its ports reachable";
    WritePCIWord(3, 0, 0, 0x04, 0x0000);
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty());
    std::string errors = Errors();
    EXPECT_EQ(errors.find("vornak: cannot open " + (Dev(kCard) / "config").string() + ": " + std::strerror(ENOENT) +
                          "; 0000:03:00.0 is left out\n"),
              0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << "and one for the port";
}

// ---------------------------------------------------------------------------
// The note for a network controller that a kernel driver holds.

struct InterfaceCase {
    const char* what;
    const char* device_link;  // the interface's device link, relative to the tree; empty: no interface
    const char* operstate;
    bool up;  // the note names eth0 and gives no command
};

class LinuxPlatformUnbindNote : public LinuxPlatform, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(LinuxPlatformUnbindNote, InterfaceUpIsNamedNoCommand) {
    const InterfaceCase& c = GetParam();
    // As on a real PC: the device's folder lies under devices/, and
    // bus/pci/devices holds a link to it.
    fs::path real = root / "devices/pci0000:00/0000:00:1c.0/0000:02:00.0";
    fs::create_directories(real / "virtio0");
    AddDevice({"0000:09:00.0", 0x020000, 0x0001, Resources({}), ""});  // another card
    AddDevice({"0000:02:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "netdrv"});
    for (const char* f : {"config", "resource", "enable", "class", "vendor", "device"})
        fs::rename(Dev("0000:02:00.0") / f, real / f);
    fs::rename(Dev("0000:02:00.0") / "driver", real / "driver");
    fs::remove(Dev("0000:02:00.0"));
    fs::create_symlink("../../../devices/pci0000:00/0000:00:1c.0/0000:02:00.0", Dev("0000:02:00.0"));
    fs::remove(real / "driver");
    fs::create_symlink("../../../../bus/pci/drivers/netdrv", real / "driver");
    if (c.device_link[0]) {
        fs::create_directories(root / "class/net/eth0");
        fs::create_directories(root / "class/net/lo");
        WriteFile(root / "class/net/lo/operstate", "unknown\n");
        fs::create_symlink(root / c.device_link, root / "class/net/eth0/device");
        WriteFile(root / "class/net/eth0/operstate", std::string(c.operstate) + "\n");
    }
    Start();
    EXPECT_EQ(ReadPCIDword(2, 0, 0, 0x08), 0xFFFFFFFFu);

    const std::string held =
        "vornak: 0000:02:00.0 (network controller) is held by the kernel driver netdrv and is left alone; ";
    if (c.up)
        EXPECT_EQ(Errors(), held + "eth0 is up: this is likely this PC's own network card\n");
    else
        EXPECT_EQ(Errors(), fakesysfs::HeldNote("0000:02:00.0", "netdrv", root.path().string()));
}

// An interface counts when its link leads to the function or to something below it, and only the
// state "up" counts, not "dormant". The bridge above does not count, because other cards may sit
// behind it, nor does a different card.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, LinuxPlatformUnbindNote,
    ::testing::Values(InterfaceCase{"no interface", "", "", false},
                      InterfaceCase{"up on the function", "devices/pci0000:00/0000:00:1c.0/0000:02:00.0", "up", true},
                      InterfaceCase{"up below it", "devices/pci0000:00/0000:00:1c.0/0000:02:00.0/virtio0", "up", true},
                      InterfaceCase{"down on the function", "devices/pci0000:00/0000:00:1c.0/0000:02:00.0", "down",
                                    false},
                      InterfaceCase{"dormant", "devices/pci0000:00/0000:00:1c.0/0000:02:00.0", "dormant", false},
                      InterfaceCase{"up on another card", "bus/pci/devices/0000:09:00.0", "up", false},
                      InterfaceCase{"up on the bridge above", "devices/pci0000:00/0000:00:1c.0", "up", false}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

// Under lockdown the kernel refuses I/O ports even to root: the note for a
// held card offers vfio-pci alone, or says that no way is left.
TEST_F(LinuxPlatform, AHeldCardUnderLockdownIsOfferedOnlyVfio) {
    AddDevice({"0000:02:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "netdrv"});
    fs::create_directories(root / "kernel/security");
    WriteFile(root / "kernel/security/lockdown", "none [integrity] confidentiality\n");
    Start();
    EXPECT_EQ(ReadPCIDword(2, 0, 0, 0x08), 0xFFFFFFFFu);
    const std::string sysfs = root.path().string();
    const std::string note = Errors();
    EXPECT_EQ(note.find("for I/O ports"), std::string::npos) << note;
    EXPECT_NE(note.find("take it from the driver, which takes the card off the network: for vfio-pci, "),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("echo vfio-pci | sudo tee " + sysfs + "/bus/pci/devices/0000:02:00.0/driver_override"),
              std::string::npos)
        << note;
}

TEST_F(LinuxPlatform, AHeldCardUnderLockdownWithoutVfioIsToldThereIsNoWay) {
    AddDevice({"0000:02:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "netdrv"});
    fs::create_directories(root / "kernel/security");
    WriteFile(root / "kernel/security/lockdown", "none [integrity] confidentiality\n");
    tree.NoVfio();
    Start();
    EXPECT_EQ(ReadPCIDword(2, 0, 0, 0x08), 0xFFFFFFFFu);
    EXPECT_EQ(Errors(),
              "vornak: 0000:02:00.0 (network controller) is held by the kernel driver netdrv and is left alone; this "
              "kernel has no way to program it: its lockdown (integrity) refuses I/O port access, and this kernel "
              "has no vfio-pci driver, loaded or among its modules\n");
}

// ---------------------------------------------------------------------------
// Ports.

TEST_F(LinuxPlatform, PortsInsideTheCardsIoRangeReachTheInstructionsAfterIoperm) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    Start();

    EXPECT_EQ(plat::PortIn32(0xE040), 0x1000u + 0xE040);
    EXPECT_EQ(plat::PortIn16(0xE060), 0x1000u + 0xE060);
    plat::PortOut8(0xE050, 0x80);
    plat::PortOut16(0xE062, 0x0001);
    // A dword at 0xE0FC takes 0xE0FC to 0xE0FF and is thus the last one that fits into the range.
    plat::PortOut32(0xE0FC, 0x0007FF00);
    // The expected byte is 0xFF, the same as the answer for a port outside the range. The last
    // entry of the log below is what shows that the instruction ran.
    EXPECT_EQ(plat::PortIn8(0xE0FF), static_cast<uint8_t>(0x1000u + 0xE0FF));

    // clang-format off
    std::vector<PortAccess> expected = {{'i', 4, 0xE040, 0x1000u + 0xE040}, {'i', 2, 0xE060, 0x1000u + 0xE060},
                                        {'o', 1, 0xE050, 0x80},              {'o', 2, 0xE062, 0x0001},
                                        {'o', 4, 0xE0FC, 0x0007FF00},        {'i', 1, 0xE0FF, 0x1000u + 0xE0FF}};
    // clang-format on
    EXPECT_EQ(g_ports, expected);
    ASSERT_EQ(g_ioperm.size(), 1u) << "granted once, for exactly the I/O BAR";
    // First port, count and on: 0xE0FF - 0xE000 + 1 = 0x100 ports. Finish must hand back the same
    // range with on set to 0.
    EXPECT_EQ(g_ioperm[0], (std::array<unsigned long, 3>{0xE000, 0x100, 1}));

    linuxplat::Finish();
    ASSERT_EQ(g_ioperm.size(), 2u);
    EXPECT_EQ(g_ioperm[1], (std::array<unsigned long, 3>{0xE000, 0x100, 0}));
    EXPECT_TRUE(Errors().empty());
}

struct OutsidePort {
    const char* what;
    uint16_t port;
    int width;
};

class LinuxPlatformOutside : public LinuxPlatform, public ::testing::WithParamInterface<OutsidePort> {};

TEST_P(LinuxPlatformOutside, ReadsAllOnesDropsWritesRunGoesOn) {
    // The card; an unbound bridge whose I/O window (resource line 7) spans
    // the ports of a driver-held device behind it; a memory-only device; a
    // card whose I/O BAR lies after a memory BAR0.
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    // Seven empty lines put the window at index 7, outside the places of the BARs, so it must not
    // count as a range of the bridge's own.
    std::vector<std::string> bridge(7, ResourceLine(0, 0, 0));
    bridge.push_back(ResourceLine(0xD000, 0xDFFF, 0x101));
    AddDevice({"0000:00:1e.0", 0x060400, 0x0001, Resources(bridge), ""});
    AddDevice({"0000:05:00.0", 0x020000, 0x0001, Resources({ResourceLine(0xD000, 0xD0FF, kIo)}), "othernet"});
    AddDevice({"0000:06:00.0", 0x020000, 0x0002, Resources({ResourceLine(0xF7100000, 0xF71FFFFF, kMem)}), ""});
    AddDevice({"0000:07:00.0", 0x020000, 0x0003,
               Resources({ResourceLine(0xF7200000, 0xF72000FF, kMem), ResourceLine(0xB000, 0xB0FF, kIo)}), ""});
    Start();
    const OutsidePort& p = GetParam();
    // The note names the device whose configuration was accessed last, so this read decides that
    // the text says 0000:06:00.0.
    ReadPCIDword(6, 0, 0, 0x08);  // the program examines 0000:06:00.0

    const uint32_t ones = p.width == 1 ? 0xFFu : p.width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    // Three rounds of a read and a write make six stray accesses, which must still produce a
    // single note.
    for (int i = 0; i < 3; ++i) {
        // clang-format off
        switch (p.width) {
            case 1: EXPECT_EQ(plat::PortIn8(p.port), ones); plat::PortOut8(p.port, 0); break;
            case 2: EXPECT_EQ(plat::PortIn16(p.port), ones); plat::PortOut16(p.port, 0); break;
            default: EXPECT_EQ(plat::PortIn32(p.port), ones); plat::PortOut32(p.port, 0); break;
        }
        // clang-format on
    }
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty());
    char line[200];
    std::snprintf(line, sizeof line,
                  "vornak: I/O port 0x%04X, used while examining 0000:06:00.0, lies outside the I/O ranges vornak "
                  "may use; such ports read all ones and writes to them are dropped\n",
                  p.port);
    // The driver-held 0000:05:00.0 may have its own note in front, so the comparison starts at the
    // port note. It runs to the end of the text, which also rules out a second one.
    std::string errors = Errors();
    EXPECT_EQ(errors.substr(errors.find("vornak: I/O port")), line) << "one note for the device";

    // The card's own ports still work, and the next device examined gets
    // its own note.
    EXPECT_EQ(plat::PortIn8(0xE050), static_cast<uint8_t>(0x1000u + 0xE050));
    ReadPCIDword(7, 0, 0, 0x08);
    // This port lies in the I/O range of 0000:07:00.0 itself, yet it is refused because that range
    // is BAR1 behind a memory BAR0. The next port, 0xB051, adds nothing, as the device has had its
    // note.
    plat::PortIn8(0xB050);
    plat::PortIn8(0xB051);
    EXPECT_THAT(Errors(), HasSubstr("I/O port 0xB050, used while examining 0000:07:00.0, lies outside"));
    EXPECT_THAT(Errors(), Not(HasSubstr("0xB051")));
}

// An access must fit into the range with all its bytes. The dword at 0xE0FE starts inside but
// would reach 0xE101, and the word at 0xE0FF would reach 0xE100, so both are refused whole and not
// cut short.
INSTANTIATE_TEST_SUITE_P(Ports, LinuxPlatformOutside,
                         ::testing::Values(OutsidePort{"below the card", 0xDFFF, 1},
                                           OutsidePort{"just after the card", 0xE100, 1},
                                           OutsidePort{"dword running past the end", 0xE0FE, 4},
                                           OutsidePort{"word running past the end", 0xE0FF, 2},
                                           OutsidePort{"driver-held device behind a bridge window", 0xD050, 1},
                                           OutsidePort{"memory BAR low bits", 0x0040, 4},
                                           OutsidePort{"PC keyboard controller", 0x0060, 1}),
                         [](const auto& info) { return testsupport::ParamName(info.param.what); });

TEST_F(LinuxPlatform, IoDecodingIsTurnedOnThroughEnableAndPutBackAtTheEnd) {
    AddDevice({kCard, 0x020000, 0x0010, kCardIo, ""});  // decoding off, MWI on
    Start();

    EXPECT_EQ(ConfigByte(kCard, 0x04), 0x10) << "nothing changes before a port is touched";
    plat::PortOut8(0xE050, 0x00);
    // Written by the backend: an untouched file would still read "0" with a newline.
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "1");
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04) & 0x0001, 0x0001);
    ASSERT_EQ(g_ports.size(), 1u);

    // The program clears MWI on its own; that stays.
    WritePCIWord(3, 0, 0, 0x04, static_cast<WORD>(ReadPCIWord(3, 0, 0, 0x04) & 0xFFEF));
    plat::PortIn8(0xE052);

    linuxplat::Finish();
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "0");
    // The command register goes from 0x0010 to 0x0011 when decoding is turned on, and to 0x0001
    // when the program clears MWI. Finish must take away bit 0 alone and arrive at 0x0000; putting
    // back the value saved at the start would bring MWI back.
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0000);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(LinuxPlatform, BusMasterThatTheKernelsDisableClearsIsPutBackAtTheEnd) {
    AddDevice({kCard, 0x020000, 0x0106, kCardIo, ""});  // memory, Bus Master, SERR; no I/O
    linuxplat::Options o = MakeOptions();
    o.write_attribute = KernelAttributeWrite;
    linuxplat::Configure(std::move(o));
    plat::PortOut8(0xE050, 0x00);
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0107);
    linuxplat::Finish();
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "0");
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0106);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(LinuxPlatform, ACardThatDecodesIoAlreadyIsLeftAsItIs) {
    AddDevice({kCard, 0x020000, 0x0007, kCardIo, ""});
    Start();
    plat::PortIn8(0xE050);
    linuxplat::Finish();
    // The newline is still there, so the file was never written. The backend undoes only what it
    // turned on itself; switching this card off at the end would change a state it found.
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "0\n");
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0007);
}

// Every card whose decoding the run turned on, however many and however long
// their paths, is put back by a signal that ends the process.
class LinuxPlatformEndSignal : public LinuxPlatform, public ::testing::WithParamInterface<int> {};

TEST_P(LinuxPlatformEndSignal, PutsEveryCardBack) {
    const int signo = GetParam();
    constexpr int kCards = 40;
    for (int bus = 1; bus <= kCards; ++bus) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", bus);
        const unsigned base = 0x1000u + 0x100u * static_cast<unsigned>(bus);
        AddDevice({name, 0x020000, 0x0014, Resources({ResourceLine(base, base + 0xFF, kIo)}), ""});  // MWI, Bus Master
    }
    // sysfs reached through a path of more than 600 characters.
    const fs::path deep = root / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c');
    fs::create_directories(deep);
    fs::create_symlink(root.path(), deep / "sys");
    EXPECT_EXIT(
        {
            linuxplat::Options o = MakeOptions();
            o.sysfs_root = (deep / "sys").string();
            linuxplat::Configure(std::move(o));
            for (int bus = 1; bus <= kCards; ++bus) plat::PortOut8(static_cast<uint16_t>(0x1050 + 0x100 * bus), 0);
            if (ReadFile(Dev("0000:28:00.0") / "enable") != "1") std::_Exit(3);
            for (int bus = 1; bus <= kCards; ++bus) {
                char name[16];
                std::snprintf(name, sizeof name, "0000:%02x:00.0", bus);
                DisableOnSignal(Dev(name));
            }
            rlimit no_core{};
            setrlimit(RLIMIT_CORE, &no_core);
            std::raise(signo);
            std::_Exit(4);
        },
        ::testing::KilledBySignal(signo), "");
    for (int bus = 1; bus <= kCards; ++bus) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", bus);
        EXPECT_EQ(ReadFile(Dev(name) / "enable"), "0") << name;
        EXPECT_EQ(ConfigWordOnDisk(name, 0x04), 0x0014) << name << ": Bus Master back after the disable";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, LinuxPlatformEndSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A crash right after each configuration access and attribute write of the
// first port access of a card whose decoding is off (its vendor ID, the
// command register read before and after the enable write, the enable write,
// the write of the I/O bit): the card ends as it was, its enable at 0 and its
// command register as before, Bus Master too, which the disable cleared.
int g_accesses = 0;
int g_crash_at = 0;  // the access that crashes, from 1
int g_crash_signal = 0;
fs::path g_sysfs_root;

void CrashHere() {
    if (++g_accesses != g_crash_at) return;
    DisableOnSignal(fakesysfs::Tree::DevIn(g_sysfs_root, kCard));
    rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    if (g_crash_signal == SIGABRT) std::abort();
    std::raise(g_crash_signal);
}
ssize_t CrashingPread(int fd, void* buf, size_t count, off_t offset) {
    const ssize_t n = ::pread(fd, buf, count, offset);
    CrashHere();
    return n;
}
ssize_t CrashingPwrite(int fd, const void* buf, size_t count, off_t offset) {
    const ssize_t n = ::pwrite(fd, buf, count, offset);
    CrashHere();
    return n;
}
int CrashingAttributeWrite(const std::string& path, std::string_view text) {
    WriteFile(path, std::string(text));
    CrashHere();
    return 0;
}

class LinuxPlatformCrash : public LinuxPlatform, public ::testing::WithParamInterface<int> {};

TEST_P(LinuxPlatformCrash, AfterEveryAccessOfTheEnableLeavesTheCardAsItWas) {
    AddDevice({kCard, 0x020000, 0x0014, kCardIo, ""});  // decoding off, MWI and Bus Master on
    const std::string config = ReadFile(Dev(kCard) / "config");
    g_sysfs_root = root.path();
    int crashes = 0;
    for (int at = 1;; ++at) {
        WriteFile(Dev(kCard) / "enable", "0\n");
        WriteFile(Dev(kCard) / "config", config);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_accesses = 0;
            g_crash_at = at;
            g_crash_signal = GetParam();
            // Where the backend has no handler yet, the signal's own end
            // (not a sanitizer's report of it).
            std::signal(GetParam(), SIG_DFL);
            linuxplat::Options o = MakeOptions();
            o.config_file = {CrashingPread, CrashingPwrite};
            o.write_attribute = CrashingAttributeWrite;
            linuxplat::Configure(std::move(o));
            plat::PortOut8(0xE050, 0x00);
            std::_Exit(ReadFile(Dev(kCard) / "enable") == "1" ? 0 : 3);  // no crash: past the last access
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), GetParam()) << "at access " << at;
        ++crashes;
        EXPECT_EQ(ReadFile(Dev(kCard) / "enable").substr(0, 1), "0") << "crash after access " << at;
        EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0014) << "crash after access " << at;
    }
    EXPECT_EQ(crashes, 5) << "the vendor ID, the command register, the enable, the command register, its write";
}

INSTANTIATE_TEST_SUITE_P(Signals, LinuxPlatformCrash, ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// ---------------------------------------------------------------------------
// Errors.

TEST_F(LinuxPlatform, NotRootEndsTheRunWhenTheProgramTurnsToACardReachedThroughPorts) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    root_user = false;
    Start();
    EXPECT_EQ(ReadPCIDword(0, 0, 0, 0x08), 0xFFFFFFFFu) << "an empty position needs nothing";
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(EndStatus([] { ReadPCIDword(3, 0, 0, 0x08); }), 1);
    EXPECT_THAT(Errors(), ::testing::StartsWith("vornak: 0000:03:00.0 is reached through I/O ports, which only root "
                                                "may use: run vornak as root"));
    EXPECT_TRUE(g_ports.empty());
    EXPECT_TRUE(g_ioperm.empty()) << "nothing granted";
}

TEST_F(LinuxPlatform, ACardWhoseVendorIdReadsAllOnesWhenTakenEndsTheRun) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, "", 0, 0x1D4F, 0x5823});
    std::string config = ReadFile(Dev(kCard) / "config");
    config[0] = config[1] = '\xFF';  // gone from the bus since the kernel listed it
    WriteFile(Dev(kCard) / "config", config);
    Start();
    EXPECT_EQ(EndStatus([] { ReadPCIDword(3, 0, 0, 0x08); }), 1);
    EXPECT_EQ(Errors(),
              "vornak: 0000:03:00.0 no longer answers (its vendor ID reads FFFF): the card has been removed "
              "or has failed\n");
    EXPECT_TRUE(g_ports.empty());
}

// A card pulled out reads all ones through its ports, its vendor ID in the
// config file too: one line that says so ends the run, and nothing is put
// back on a card that is gone.  A port that reads all ones while the vendor
// ID answers is the card's own.
struct PortsAllOnes {
    const char* what;
    void (*access)();
    bool gone;
};

class LinuxPlatformPulled : public LinuxPlatform, public ::testing::WithParamInterface<PortsAllOnes> {};

TEST_P(LinuxPlatformPulled, ARunOfAllOnesAsksTheVendorId) {
    AddDevice({kCard, 0x020000, 0x0000, kCardIo, ""});
    Start();
    plat::PortIn8(0xE050);
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "1");
    g_ports_all_ones = true;
    if (!GetParam().gone) {
        GetParam().access();
        EXPECT_TRUE(Errors().empty());
        return;
    }
    testsupport::PatchFile(Dev(kCard) / "config", 0, "\xFF\xFF");
    EXPECT_EQ(EndStatus(GetParam().access), 1);
    EXPECT_EQ(Errors(),
              "vornak: 0000:03:00.0 no longer answers (its vendor ID reads FFFF): the card has been removed "
              "or has failed\n");
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "1") << "nothing written to a card that is gone";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reads, LinuxPlatformPulled,
    ::testing::Values(PortsAllOnes{"byte read, gone", [] { plat::PortIn8(0xE050); }, true},
                      PortsAllOnes{"word read, gone", [] { plat::PortIn16(0xE062); }, true},
                      PortsAllOnes{"dword read, gone", [] { plat::PortIn32(0xE044); }, true},
                      PortsAllOnes{"word read, the card answers", [] { EXPECT_EQ(plat::PortIn16(0xE062), 0xFFFF); },
                                   false}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

// ioperm refused, or a user who may not use it: the reason, and a way that
// this kernel has, in commands that work typed as they stand.
enum class Kernel { kVfio, kNoIommu, kNoVfio, kVfioRefused };

struct IopermCase {
    const char* what;
    int error;  // what ioperm answers
    bool root;
    bool raw_io;           // CAP_SYS_RAWIO effective
    const char* lockdown;  // the securityfs file, or nullptr when it cannot be read
    Kernel kernel;
    const char* message;  // after "vornak: "; $BIND stands for the vfio-pci commands
};

class LinuxPlatformIoperm : public LinuxPlatform, public ::testing::WithParamInterface<IopermCase> {};

TEST_P(LinuxPlatformIoperm, OneLineWithTheReasonAndOnlyAWayThere) {
    const IopermCase& c = GetParam();
    AddDevice({kCard, 0x020000, 0x0000, kCardIo, ""});
    if (c.lockdown) {
        fs::create_directories(root / "kernel/security");
        WriteFile(root / "kernel/security/lockdown", c.lockdown);
    }
    if (c.kernel == Kernel::kNoIommu || c.kernel == Kernel::kVfioRefused) tree.NoIommu();
    if (c.kernel == Kernel::kNoVfio) tree.NoVfio();
    if (c.kernel == Kernel::kVfioRefused) WriteFile(Dev(kCard) / "driver_override", "vfio-pci\n");
    g_ioperm_errno = c.error;
    root_user = c.root;
    linuxplat::Options o = MakeOptions();
    o.has_raw_io = [raw = c.raw_io] { return raw; };
    linuxplat::Configure(std::move(o));
    EXPECT_EQ(EndStatus([] { plat::PortIn8(0xE050); }), 1);
    std::string expected = std::string("vornak: ") + c.message + "\n";
    const std::string sysfs = root.path().string();
    const std::string bind = "sudo modprobe vfio-pci; echo vfio-pci | sudo tee " + sysfs +
                             "/bus/pci/devices/0000:03:00.0/driver_override; echo 0000:03:00.0 | sudo tee " + sysfs +
                             "/bus/pci/drivers_probe";
    if (size_t at = expected.find("$BIND"); at != std::string::npos) expected.replace(at, 5, bind);
    EXPECT_EQ(Errors(), expected);
    EXPECT_TRUE(g_ports.empty());
    EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "0\n") << "nothing enabled when ports are refused";
    EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0000);
}

#define NO_IOPERM                                                                                        \
    "this kernel gives programs no I/O port access (ioperm: Function not implemented), so 0000:03:00.0 " \
    "cannot be reached through its ports; "
#define TURN_ON_IOMMU "turn on VT-d or AMD-Vi in the firmware (and intel_iommu=on on the kernel command line)"

INSTANTIATE_TEST_SUITE_P(
    Refusals, LinuxPlatformIoperm,
    ::testing::Values(
        IopermCase{"no ioperm in the kernel", ENOSYS, true, true, nullptr, Kernel::kVfio,
                   NO_IOPERM "bind 0000:03:00.0 to vfio-pci instead: $BIND"},
        IopermCase{"no ioperm, no IOMMU", ENOSYS, true, true, nullptr, Kernel::kNoIommu,
                   NO_IOPERM "there is no vfio-pci way either: this kernel runs without an IOMMU, which vfio-pci "
                             "needs: " TURN_ON_IOMMU},
        IopermCase{"no ioperm, no vfio", ENOSYS, true, true, nullptr, Kernel::kNoVfio,
                   NO_IOPERM "there is no vfio-pci way either: this kernel has no vfio-pci driver, loaded or among "
                             "its modules"},
        IopermCase{"no ioperm, vfio refused the card", ENOSYS, true, true, nullptr, Kernel::kVfioRefused,
                   NO_IOPERM "there is no vfio-pci way either: vfio-pci refused to bind it, as it does a card without "
                             "an IOMMU group: " TURN_ON_IOMMU},
        IopermCase{"no ioperm, not root", ENOSYS, false, false, nullptr, Kernel::kNoIommu,
                   NO_IOPERM "there is no vfio-pci way either: this kernel runs without an IOMMU, which vfio-pci "
                             "needs: " TURN_ON_IOMMU},
        IopermCase{"locked down, the file says so", EPERM, true, true, "none [integrity] confidentiality\n",
                   Kernel::kVfio,
                   "the kernel is in lockdown mode (integrity) and refuses I/O port access even to root; bind "
                   "0000:03:00.0 to vfio-pci, which lockdown allows: $BIND"},
        IopermCase{"capable, no securityfs", EPERM, true, true, nullptr, Kernel::kVfio,
                   "the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability: it is "
                   "probably locked down (securityfs, which would tell, is not mounted: sudo mount -t securityfs "
                   "securityfs /sys/kernel/security); bind 0000:03:00.0 to vfio-pci, which lockdown allows: $BIND"},
        IopermCase{"capable, not locked down", EPERM, true, true, "[none] integrity confidentiality\n", Kernel::kVfio,
                   "the kernel refuses I/O port access although vornak has the CAP_SYS_RAWIO capability and the "
                   "kernel is not locked down (a container or a security module may forbid it); bind 0000:03:00.0 "
                   "to vfio-pci instead: $BIND"},
        IopermCase{"without the capability", EPERM, true, false, "none [integrity] confidentiality\n", Kernel::kVfio,
                   "the kernel refused access to I/O ports 0xE000-0xE0FF of 0000:03:00.0: Operation not permitted; "
                   "vornak needs root with the CAP_SYS_RAWIO capability, or the card bound to vfio-pci (see "
                   "man vornak)"},
        IopermCase{"without the capability, no IOMMU", EPERM, true, false, nullptr, Kernel::kNoIommu,
                   "the kernel refused access to I/O ports 0xE000-0xE0FF of 0000:03:00.0: Operation not permitted; "
                   "vornak needs root with the CAP_SYS_RAWIO capability (see man vornak)"},
        IopermCase{"not root", 0, false, false, nullptr, Kernel::kVfio,
                   "0000:03:00.0 is reached through I/O ports, which only root may use: run vornak as root, or bind "
                   "the card to vfio-pci and give this user the group of its /dev/vfio file ($BIND; see man vornak)"},
        IopermCase{"not root, no IOMMU", 0, false, false, nullptr, Kernel::kNoIommu,
                   "0000:03:00.0 is reached through I/O ports, which only root may use: run vornak as root; there is "
                   "no vfio-pci way: this kernel runs without an IOMMU, which vfio-pci needs: " TURN_ON_IOMMU}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

#undef NO_IOPERM
#undef TURN_ON_IOMMU

TEST_F(LinuxPlatform, AFailedConfigurationWriteEndsTheRun) {
    AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
    fs::remove(Dev(kCard) / "config");
    // Reads from /dev/full return zero bytes, so the vendor ID is not FFFF and the card is taken
    // normally; only the write fails, with ENOSPC.
    fs::create_symlink("/dev/full", Dev(kCard) / "config");  // every write fails
    Start();
    EXPECT_EQ(EndStatus([] { WritePCIWord(3, 0, 0, 0x62, 0x0000); }), 1);
    EXPECT_EQ(Errors(), "vornak: writing PCI configuration register 0x62 of 0000:03:00.0 failed: " +
                            std::string(std::strerror(ENOSPC)) + "\n");
}

TEST_F(LinuxPlatform, AMissingDeviceDirectoryIsAClearError) {
    // Start must still succeed without the folder, because the tree is first read at the hardware
    // access below.
    fs::remove_all(root / "bus");
    Start();
    EXPECT_EQ(EndStatus([] { ReadPCIByte(0, 0, 0, 0x3C); }), 1);
    EXPECT_THAT(Errors(), HasSubstr("cannot read " + root.path().string() + "/bus/pci/devices"));
}

// ---------------------------------------------------------------------------
// A whole run.

int g_program_calls = 0;

// Touches a port so that the backend turns decoding on, then ends in one of two ways: by returning
// 0, or with /end through EndRun(7) from inside the program.
int ProgramUsingTheCard(int, char** argv) {
    ++g_program_calls;
    plat::PortOut8(0xE050, 0x40);
    if (std::string(argv[1]) == "/end") plat::EndRun(7);
    return 0;
}

// Returns a status of its own, 3, so the test can tell it from the 1 of a run ended by an error.
int ProgramWithoutHardware(int, char**) {
    ++g_program_calls;
    return 3;
}

TEST_F(LinuxPlatform, RunReturnsTheStatusAndPutsTheCardBackHoweverTheProgramEnds) {
    for (const char* arg : {"/r", "/end"}) {
        SCOPED_TRACE(arg);
        // The card is set up again for each round with decoding off, so the second round does not
        // lean on what the first one put back.
        AddDevice({kCard, 0x020000, 0x0000, kCardIo, ""});
        g_program_calls = 0;
        char name[] = "vornak";
        std::string a = arg;
        char* argv[] = {name, a.data(), nullptr};
        int status = linuxplat::RunOnLinux(2, argv, ProgramUsingTheCard, MakeOptions());
        // Both ways out must give the program's own status and go through the same clean-up: the
        // enable file reads "0" without a newline and the command register is 0x0000 again.
        EXPECT_EQ(status, a == "/end" ? 7 : 0);
        EXPECT_EQ(g_program_calls, 1);
        EXPECT_EQ(ReadFile(Dev(kCard) / "enable"), "0");
        EXPECT_EQ(ConfigWordOnDisk(kCard, 0x04), 0x0000);
    }
}

TEST_F(LinuxPlatform, RunThatNeedsNoHardwareWorksWithoutRootOrSysfs) {
    // Without this folder and without root, an access to the card would end the run with status 1.
    // Getting 3 and no message shows that RunOnLinux checks neither in advance, so help works for
    // any user.
    fs::remove_all(root / "bus");
    root_user = false;
    char name[] = "vornak";
    char help[] = "/h";
    char* argv[] = {name, help, nullptr};
    EXPECT_EQ(linuxplat::RunOnLinux(2, argv, ProgramWithoutHardware, MakeOptions()), 3);
    EXPECT_TRUE(Errors().empty());
}

// ---------------------------------------------------------------------------
// The monotonic clock: the one the millisecond delay sleeps on, so that a
// wait measured against it lasts at least as long as the same delay.

TEST(LinuxClock, ADelayAdvancesTheMonotonicClockByAtLeastItsLength) {
    const auto monotonic = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    };
    const uint64_t before = monotonic();
    const uint64_t start = plat::MonotonicNs();
    EXPECT_GE(start, before);  // CLOCK_MONOTONIC itself, not another clock
    EXPECT_LE(start, monotonic());
    plat::DelayMs(3);
    const uint64_t end = plat::MonotonicNs();
    EXPECT_GE(end - start, 3'000'000u);
}

}  // namespace
