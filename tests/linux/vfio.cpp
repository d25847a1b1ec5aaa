// The Linux backend's vfio access method on a fake sysfs tree and a fake vfio
// layer: the group and container, the regions, the accesses, and every way a
// device bound to vfio-pci can turn out unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_end.h"
#include "hw/hw.h"
#include "linux/fake_sysfs.h"
#include "linux/fake_vfio.h"
#include "platform/linux/backend.h"
#include "platform/machine.h"
#include "platform/run_end.h"
#include "support/files.h"
#include "support/pci_bios.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using fakesysfs::kIo;
using fakesysfs::kMem;
using fakesysfs::ResourceLine;
using fakesysfs::Resources;
using testsupport::Bios;
using testsupport::ReadFile;

// The sysfs entry, the fake layer's device name and the expected messages all have to agree on
// this address; the tests reach it as bus 3, device 0, function 0.
const std::string kCard = "0000:03:00.0";

// A card behind the device file: configuration bytes and a log of BAR0
// accesses.
struct Card : fakevfio::Device {
    std::array<uint8_t, 256> config{};
    std::vector<std::string> bar;  // "in2 50", "out1 50=80"
    int opened = 0, closed = 0;
    Card() {
        for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i ^ 0x5A);
        const uint8_t header[] = {0x4F, 0x1D, 0x23, 0x58, 0x00, 0x00};
        std::copy(std::begin(header), std::end(header), config.begin());
        config[0x0B] = 0x02, config[0x0A] = 0x00, config[0x09] = 0x00;
        config[0x10] = 0x01, config[0x11] = 0xE0, config[0x12] = 0, config[0x13] = 0;  // I/O at 0xE000
    }
    uint32_t BarIn(uint32_t offset, int width) override {
        char line[32];
        std::snprintf(line, sizeof line, "in%d %02X", width, offset);
        bar.push_back(line);
        return 0x11223344u >> (8 * (4 - width));
    }
    void BarOut(uint32_t offset, int width, uint32_t value) override {
        char line[32];
        std::snprintf(line, sizeof line, "out%d %02X=%X", width, offset, value);
        bar.push_back(line);
    }
    uint8_t ConfigByte(uint32_t reg) override { return reg < config.size() ? config[reg] : 0xFF; }
    void ConfigWrite(uint32_t reg, int width, uint32_t value) override {
        for (int i = 0; i < width && reg + i < config.size(); ++i)
            config[reg + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void Opened() override { ++opened; }
    void Closed() override { ++closed; }
};

class Vfio : public ::testing::Test {
public:
    void SetUp() override {
        err = std::tmpfile();
        layer.dev_root = dev.path().string();
        layer.device_name = kCard;
        layer.device = &card;
        fakevfio::g_layer = &layer;
    }
    // Finish comes first because it closes what the backend holds through the fake layer, and the
    // messages' stream must outlive it too. Tests that have already called Finish reach it a
    // second time here, so it has to bear being repeated.
    void TearDown() override {
        linuxplat::Finish();
        fakevfio::g_layer = nullptr;
        std::fclose(err);
    }

    // The default resource is the 256-port range that the card's own BAR0 register names. The
    // device goes into IOMMU group 7, the number the expected messages carry.
    void AddCard(const std::string& resource = Resources({ResourceLine(0xE000, 0xE0FF, kIo)}), bool noiommu = false) {
        fakevfio::AddVfioDevice(tree, {kCard, 0x020000, 0x0000, resource, ""}, "7", noiommu);
    }

    void Start() {
        linuxplat::Options o;
        o.sysfs_root = tree.root.path().string();
        o.modules_dir = tree.Modules().string();
        o.dev_root = layer.dev_root;
        o.vfio = fakevfio::Ops();
        o.ports = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, NoIoperm};  // never reached
        o.config_file = {NoConfigFile, NoConfigFileWrite};
        o.is_root = [] { return false; };  // a user of the vfio group
        o.err = err;
        linuxplat::Configure(std::move(o));
    }

    // ADD_FAILURE does not stop the test, so the stub still has to return; -1 is how the real call
    // reports an error.
    static int NoIoperm(unsigned long, unsigned long, int) {
        ADD_FAILURE() << "ioperm called";
        return -1;
    }
    static ssize_t NoConfigFile(int, void*, size_t, off_t) {
        ADD_FAILURE() << "a sysfs config file read";
        return -1;
    }
    static ssize_t NoConfigFileWrite(int, const void*, size_t, off_t) {
        ADD_FAILURE() << "a sysfs config file written";
        return -1;
    }

    std::string Errors() { return testsupport::ReadStream(err); }

    template <class F>
    int EndStatus(F f) {
        return testsupport::EndStatus(f);
    }

    fakesysfs::Tree tree;
    testsupport::TempDir dev{"linux-dev-"};
    // Describes a working device until a test changes a field, so each test states only what
    // differs.
    fakevfio::Layer layer;
    Card card;
    std::FILE* err = nullptr;
};

TEST_F(Vfio, ConfigurationAndPortsGoToTheirRegionsOneCallEach) {
    AddCard();
    Start();
    // The bytes 4F 1D 23 58 read as one little-endian dword. This first access also opens the
    // device; the count of 1 below shows that the later ones reuse it.
    EXPECT_EQ(ReadPCIDword(3, 0, 0, 0x00), 0x58231D4Fu);
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x10), 0xE001);
    WritePCIWord(3, 0, 0, 0x04, 0x0005);
    EXPECT_EQ(card.config[0x04], 0x05);
    EXPECT_EQ(card.opened, 1);
    // Taken after the configuration accesses, so that the port accesses below can be shown to add
    // none.
    const long config_calls = layer.config_calls;

    EXPECT_EQ(plat::PortIn8(0xE050), 0x11);
    EXPECT_EQ(plat::PortIn16(0xE062), 0x1122);
    EXPECT_EQ(plat::PortIn32(0xE044), 0x11223344u);
    plat::PortOut8(0xE050, 0x80);
    // The last word of BAR0: offset 0xFE plus two bytes ends exactly at 0x100 and is still
    // allowed.
    plat::PortOut16(0xE0FE, 0xBEEF);
    plat::PortOut32(0xE040, 0x01020304);
    // Offsets are the port less the base 0xE000, so port 0xE050 appears as 50. The widths show
    // that a wide access is not split into bytes.
    EXPECT_EQ(card.bar, (std::vector<std::string>{"in1 50", "in2 62", "in4 44", "out1 50=80", "out2 FE=BEEF",
                                                  "out4 40=1020304"}));
    EXPECT_EQ(layer.bar_calls, 6);
    EXPECT_EQ(layer.config_calls, config_calls) << "no configuration access for a port";
    // Ports outside BAR0 are nobody's.
    EXPECT_EQ(plat::PortIn8(0xE100), 0xFF);
    // A word at 0xE0FF would also take 0xE100, so the whole access is dropped, not just its second
    // byte; the call count stays at 6.
    plat::PortOut16(0xE0FF, 0);
    EXPECT_EQ(layer.bar_calls, 6);
    // The device file does the enabling, so the sysfs file must still hold what the tree was built
    // with, newline included.
    EXPECT_EQ(ReadFile(tree.Dev(kCard) / "enable"), "0\n");

    // Called here, ahead of TearDown, so that the closing can be checked: the device once, and
    // with it the group and the container.
    linuxplat::Finish();
    EXPECT_EQ(card.closed, 1);
    EXPECT_TRUE(fakevfio::AllClosed(layer));
}

TEST_F(Vfio, RegionsAreWhereTheRegionInformationSays) {
    layer.config.offset = 0x70000000000;  // where the kernel puts them, this time
    // Puts BAR0 below the configuration region, so a backend that counted on fixed offsets or on
    // their order would read the wrong place.
    layer.bar0.offset = 0;
    AddCard();
    Start();
    EXPECT_EQ(ReadPCIByte(3, 0, 0, 0x0B), 0x02);
    EXPECT_EQ(plat::PortIn8(0xE001), 0x11);
    // Port 0xE001 is offset 1 within the region, whatever the region's own offset in the device
    // file.
    EXPECT_EQ(card.bar, std::vector<std::string>{"in1 01"});
}

TEST_F(Vfio, PortsPastAShorterRegionAreNobodys) {
    // The smaller of the two sizes rules: only 0xE000 to 0xE07F remain. A word at 0xE07E just
    // fits, a word at 0xE07F crosses the end and reads all ones, and the byte written at 0xE080 is
    // dropped, leaving one call.
    layer.bar0.size = 0x80;  // sysfs shows 256 ports
    AddCard();
    Start();
    EXPECT_EQ(plat::PortIn16(0xE07E), 0x1122);
    EXPECT_EQ(plat::PortIn16(0xE07F), 0xFFFF);
    plat::PortOut8(0xE080, 1);
    EXPECT_EQ(layer.bar_calls, 1);
    EXPECT_THAT(Errors(), HasSubstr("I/O port 0xE07F lies outside the I/O ranges vornak may use"));
}

TEST_F(Vfio, NeedsNoRootNorAnyIoperm) {
    // Start() says the user is not root; the ioperm and config-file seams fail the test when used.
    AddCard();
    Start();
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0x1D4F);
    plat::PortOut8(0xE050, 0);
    // Success is silent: neither the missing root rights nor the choice of vfio draws a message.
    EXPECT_EQ(Errors(), "");
}

// A device that vfio-pci holds but that cannot serve: one line naming it, and
// it is absent.
struct Unusable {
    const char* what;
    // Takes the base fixture because VfioUnusable is declared only after this struct. The rows
    // cast it back, which holds since the test passes itself.
    void (*set_up)(Vfio& t, fakevfio::Layer& l);
    const char* line;  // after "vornak: "; $ROOT and $DEV stand for the fake sysfs and /dev
};

// Vfio is already a ::testing::Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class VfioUnusable : public Vfio, public ::testing::WithParamInterface<Unusable> {
public:
    void Add(const std::string& resource = Resources({ResourceLine(0xE000, 0xE0FF, kIo)}), bool noiommu = false) {
        AddCard(resource, noiommu);
    }
    fakesysfs::Tree& Tree() { return tree; }
};

TEST_P(VfioUnusable, OneLineAndAbsent) {
    const Unusable& c = GetParam();
    // Must run before Start(), so that the backend meets the broken device from its first access
    // on.
    c.set_up(*this, layer);
    Start();
    EXPECT_EQ(ReadPCIDword(3, 0, 0, 0x08), 0xFFFFFFFFu);
    EXPECT_EQ(plat::PortIn8(0xE050), 0xFF);
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0xFFFF) << "and stays absent";
    std::string line = std::string("vornak: ") + c.line + "\n";
    // The temporary paths are known only at run time. The inner loop replaces each occurrence, as
    // a line may name $DEV twice; it ends because the paths do not contain the keys.
    for (auto [key, value] : {std::pair<std::string, std::string>{"$ROOT", tree.root.path().string()},
                              std::pair<std::string, std::string>{"$DEV", layer.dev_root}})
        for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
    const std::string errors = Errors();
    // Only the first line is compared, as the port read above may add one of its own. With no
    // newline at all, npos + 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), line);
    EXPECT_EQ(layer.bar_calls, 0);
    // The card's Command register started at 0, so a write that turned on decoding would show
    // here.
    EXPECT_EQ(card.config[0x04], 0x00) << "nothing written";
    EXPECT_TRUE(fakevfio::AllClosed(layer)) << "nothing left open";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, VfioUnusable,
    ::testing::Values(
        Unusable{"group not viable",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.viable = false;
                 },
                 "vfio group 7 of 0000:03:00.0 is not viable: every device in it must be bound to vfio-pci or to no "
                 "driver; its devices: 0000:03:00.0 (vfio-pci); 0000:03:00.0 is left out"},
        Unusable{"no-IOMMU group",
                 [](Vfio& t, fakevfio::Layer&) {
                     static_cast<VfioUnusable&>(t).Add(Resources({ResourceLine(0xE000, 0xE0FF, kIo)}), true);
                 },
                 "0000:03:00.0 is in a no-IOMMU vfio group (noiommu-7): vornak uses vfio-pci only with an IOMMU that "
                 "keeps the card to its own memory; turn the IOMMU on, or use I/O ports (see man vornak); "
                 "0000:03:00.0 is left out"},
        Unusable{"no IOMMU group at all",
                 [](Vfio& t, fakevfio::Layer&) {
                     auto& v = static_cast<VfioUnusable&>(t);
                     v.Add();
                     fs::remove(v.Tree().Dev(kCard) / "iommu_group");
                 },
                 "0000:03:00.0 is bound to vfio-pci but has no IOMMU group: the kernel runs without an IOMMU; turn on "
                 "VT-d or AMD-Vi in the firmware (and intel_iommu=on on the kernel command line), or use I/O ports "
                 "(see man vornak); 0000:03:00.0 is left out"},
        Unusable{"no type 1 IOMMU",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.type1 = false;
                 },
                 "the kernel's vfio offers no type 1 IOMMU, which vornak needs; 0000:03:00.0 is left out"},
        Unusable{"vfio not loaded",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.vfio_loaded = false;
                 },
                 "cannot open $DEV/vfio/vfio: No such file or directory; the vfio driver is not loaded (sudo "
                 "modprobe vfio-pci); 0000:03:00.0 is left out"},
        Unusable{"group busy",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.group_open_errno = EBUSY;
                 },
                 "0000:03:00.0 is busy: another program has its vfio group 7 open ($DEV/vfio/7); 0000:03:00.0 is "
                 "left out"},
        Unusable{"device busy",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.get_device_errno = EBUSY;
                 },
                 "0000:03:00.0 is busy: another program has it open through vfio-pci; 0000:03:00.0 is left out"},
        Unusable{"group file not the user's",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.group_open_errno = EACCES;
                 },
                 "cannot open $DEV/vfio/7: Permission denied; run vornak as root, or give this user the group of "
                 "$DEV/vfio/7 (a udev rule, see man vornak); 0000:03:00.0 is left out"},
        Unusable{"BAR0 mappable",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.bar0.flags |= VFIO_REGION_INFO_FLAG_MMAP;
                 },
                 "0000:03:00.0 is left out: its BAR0 is a memory region, not the I/O range of a VQE5823/VQE5827's "
                 "registers"},
        Unusable{"BAR0 register a memory BAR",
                 [](Vfio& t, fakevfio::Layer&) {
                     auto& v = static_cast<VfioUnusable&>(t);
                     v.Add();
                     v.card.config[0x10] = 0x00;
                 },
                 "0000:03:00.0 is left out: its BAR0 is a memory region, not the I/O range of a VQE5823/VQE5827's "
                 "registers"},
        Unusable{"memory BAR0 in sysfs",
                 [](Vfio& t, fakevfio::Layer&) {
                     static_cast<VfioUnusable&>(t).Add(Resources({ResourceLine(0xF7000000, 0xF70000FF, kMem)}));
                 },
                 "0000:03:00.0 (network controller) is bound to vfio-pci but left out: its BAR0 is a memory range, "
                 "not the I/O range of a VQE5823/VQE5827's registers"},
        Unusable{"BAR0 region of 0x7F bytes",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.bar0.size = 0x7F;
                 },
                 "0000:03:00.0 is left out: its BAR0 region has 0x7F bytes, too few for a VQE5823/VQE5827, whose "
                 "registers take 0x80"},
        Unusable{"BAR0 read only",
                 [](Vfio& t, fakevfio::Layer& l) {
                     static_cast<VfioUnusable&>(t).Add();
                     l.bar0.flags = VFIO_REGION_INFO_FLAG_READ;
                 },
                 "0000:03:00.0 is left out: its BAR0 region cannot be read and written through vfio-pci"}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

// A group that is not viable lists its members with their drivers; the PC's
// own devices (a disk's controller, a network interface that is up, a
// display) are flagged never to be unbound, and the card is not to have the
// group then.
struct Member {
    fakesysfs::DeviceSetup setup;
    const char* own;  // "disk", "up", "down": what else sysfs shows of it
};

struct GroupCase {
    const char* what;
    std::vector<Member> members;  // besides the card
    const char* devices;          // the list in the line
    bool own;                     // the line says the card cannot have the group
};

class VfioGroup : public Vfio, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(VfioGroup, NotViableListsItsMembersAndFlagsThePcsOwn) {
    AddCard();
    for (const Member& m : GetParam().members) {
        fakevfio::AddToGroup(tree, m.setup, "7");
        if (std::string(m.own) == "disk") tree.AddDisk("sda", m.setup.name);
        if (std::string(m.own) == "up" || std::string(m.own) == "down") tree.AddInterface("eth0", m.setup.name, m.own);
        if (std::string(m.own) == "boot_vga") testsupport::WriteFile(tree.Dev(m.setup.name) / "boot_vga", "1\n");
    }
    layer.viable = false;
    Start();
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0xFFFF);
    const std::string errors = Errors();
    const size_t last = errors.rfind('\n', errors.size() - 2);  // the notes of a held network card come first
    EXPECT_EQ(errors.substr(last == std::string::npos ? 0 : last + 1),
              std::string("vornak: vfio group 7 of 0000:03:00.0 is not viable: every device in it must be "
                          "bound to vfio-pci or to no driver; its devices: ") +
                  GetParam().devices + "; " +
                  (GetParam().own ? "the card cannot have this group: move it to another slot, or give it "
                                    "to no driver and use I/O ports (see man vornak); "
                                  : "") +
                  "0000:03:00.0 is left out\n");
    EXPECT_TRUE(fakevfio::AllClosed(layer));
}

const fakesysfs::DeviceSetup kBridge{"0000:00:1e.0", 0x060400, 0, Resources({}), "pcieport", 0, 0x8086, 0x244E};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Groups, VfioGroup,
    ::testing::Values(
        GroupCase{"foreign card on the same slot",
                  {{kBridge, ""}, {{"0000:03:00.1", 0x020000, 0, Resources({}), "tulip", 0, 0x8086, 0x100E}, "down"}},
                  "0000:00:1e.0 (pcieport, which may stay), 0000:03:00.0 (vfio-pci), 0000:03:00.1 (tulip, to be "
                  "unbound)",
                  false},
        GroupCase{"disk controller",
                  {{{"0000:03:00.1", 0x010601, 0, Resources({}), "ahci", 0, 0x8086, 0x2922}, "disk"}},
                  "0000:03:00.0 (vfio-pci), 0000:03:00.1 (ahci: the PC's own, it holds the disk sda: never unbind it)",
                  true},
        GroupCase{"network interface up",
                  {{{"0000:03:00.1", 0x020000, 0, Resources({}), "e1000e", 0, 0x8086, 0x100E}, "up"}},
                  "0000:03:00.0 (vfio-pci), 0000:03:00.1 (e1000e: the PC's own, its network interface eth0 is up: "
                  "never unbind it)",
                  true},
        GroupCase{"display",
                  {{{"0000:03:00.1", 0x030000, 0, Resources({}), "i915", 0, 0x8086, 0x0166}, ""}},
                  "0000:03:00.0 (vfio-pci), 0000:03:00.1 (i915: the PC's own, it is a display: never unbind it)", true},
        GroupCase{"boot VGA of another class",
                  {{{"0000:03:00.1", 0x048000, 0, Resources({}), "", 0, 0x8086, 0x0166}, "boot_vga"}},
                  "0000:03:00.0 (vfio-pci), 0000:03:00.1 (no driver: the PC's own, it is a display: never unbind it)",
                  true}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

// An access that fails once the device is in use ends the run.
struct FailedAccess {
    const char* what;
    // Passed to the layer as fail_errno, where 0 asks for a short transfer in place of an error.
    int error;  // 0: one byte fewer than asked
    void (*access)();
    const char* line;
};

class VfioFailedAccess : public Vfio, public ::testing::WithParamInterface<FailedAccess> {};

TEST_P(VfioFailedAccess, EndsTheRunInOneLine) {
    AddCard();
    Start();
    // Opens the device while all still works, so the failure set up next strikes a device in use
    // and not its opening.
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0x1D4F);
    // Lets no BAR0 access through: the very next one fails.
    layer.bar_accesses_before_failure = 0;
    layer.fail_errno = GetParam().error;
    EXPECT_EQ(EndStatus(GetParam().access), 1);
    // Compared whole: the failure adds one line and nothing before or after it.
    EXPECT_EQ(Errors(), std::string("vornak: ") + GetParam().line + "\n");
    // The run has ended, yet the descriptors are still the backend's to close.
    linuxplat::Finish();
    EXPECT_TRUE(fakevfio::AllClosed(layer));
}

// Reads and writes, each with an error and with a short transfer. One byte fewer than asked gives
// 3 of 4 for a dword and 1 of 2 for a word, and the line names the port, not the offset.
INSTANTIATE_TEST_SUITE_P(
    Accesses, VfioFailedAccess,
    ::testing::Values(
        FailedAccess{"read gone", ENODEV, [] { plat::PortIn16(0xE062); },
                     "0000:03:00.0 stopped answering: reading I/O port 0xE062 through vfio-pci failed: No such device"},
        FailedAccess{"write gone", ENODEV, [] { plat::PortOut8(0xE050, 0x80); },
                     "0000:03:00.0 stopped answering: writing I/O port 0xE050 through vfio-pci failed: No such device"},
        FailedAccess{"short read", 0, [] { plat::PortIn32(0xE044); },
                     "0000:03:00.0 stopped answering: reading I/O port 0xE044 through vfio-pci moved 3 of 4 bytes"},
        FailedAccess{"short write", 0, [] { plat::PortOut16(0xE062, 1); },
                     "0000:03:00.0 stopped answering: writing I/O port 0xE062 through vfio-pci moved 1 of 2 bytes"}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });

// A card gone from the bus answers all ones through vfio-pci, without an
// error, but for the IDs vfio-pci emulates; its sysfs config file reads all
// ones: when the program first turns to it, or when a port read answers so.
// A port that reads all ones while the vendor ID answers is the card's own.
struct Removed {
    const char* what;
    bool at_open;  // gone before the program turns to it
    void (*access)();
};

class VfioRemoved : public Vfio, public ::testing::WithParamInterface<Removed> {};

TEST_P(VfioRemoved, IsNamedInOneLine) {
    AddCard();
    Start();
    if (!GetParam().at_open) {
        EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0x1D4F);
    }
    layer.bar_accesses_before_failure = 0;
    layer.fail_as_removed = true;
    layer.removed_config = (tree.Dev(kCard) / "config").string();
    EXPECT_EQ(EndStatus(GetParam().access), 1);
    EXPECT_EQ(Errors(),
              "vornak: 0000:03:00.0 no longer answers (its vendor ID reads FFFF): the card has been removed "
              "or has failed\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, VfioRemoved,
    ::testing::Values(Removed{"when first turned to", true, [] { ReadPCIDword(3, 0, 0, 0x08); }},
                      Removed{"byte read", false, [] { plat::PortIn8(0xE050); }},
                      Removed{"word read", false, [] { plat::PortIn16(0xE062); }},
                      Removed{"dword read", false, [] { plat::PortIn32(0xE044); }}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

// vfio-pci enables the card when its file opens and, when it closes, puts
// back the state it saved then, with Bus Master cleared: the card is left
// decoding.  A card that decoded no I/O before gets the command register's
// I/O, memory and Bus Master bits back after its file is closed, at a
// normal end and from a signal that ends the process (0: a normal end).
struct EnablingCard : Card {
    fs::path sysfs_config;
    void Command(uint8_t set, uint8_t clear) {
        const std::string config = ReadFile(sysfs_config);
        testsupport::PatchFile(sysfs_config, 4, std::string(1, static_cast<char>((config.at(4) | set) & ~clear)));
    }
    void Opened() override {
        Card::Opened();
        Command(0x03, 0);
    }
    void Closed() override {
        Card::Closed();
        Command(0x03, 0x04);
    }
};

class VfioCommandBack : public Vfio, public ::testing::WithParamInterface<int> {};

TEST_P(VfioCommandBack, AfterTheFileIsClosed) {
    EnablingCard enabling;
    enabling.sysfs_config = tree.Dev(kCard) / "config";
    layer.device = &enabling;
    fakevfio::AddVfioDevice(tree, {kCard, 0x020000, 0x0104, Resources({ResourceLine(0xE000, 0xE0FF, kIo)}), ""}, "7");
    auto word = [&] { return static_cast<uint16_t>(tree.ConfigWordOnDisk(kCard, 0x04)); };
    const int signo = GetParam();
    if (signo == 0) {
        Start();
        plat::PortIn8(0xE050);
        EXPECT_EQ(word(), 0x0107);
        linuxplat::Finish();
        EXPECT_EQ(enabling.closed, 1);
    } else {
        EXPECT_EXIT(
            {
                Start();
                plat::PortIn8(0xE050);
                if (word() != 0x0107) std::_Exit(3);
                rlimit no_core{};
                setrlimit(RLIMIT_CORE, &no_core);
                std::raise(signo);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(signo), "");
    }
    EXPECT_EQ(word(), 0x0104);
    EXPECT_EQ(Errors(), "");
    layer.device = &card;
}

INSTANTIATE_TEST_SUITE_P(Ends, VfioCommandBack, ::testing::Values(0, SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGABRT),
                         [](const auto& info) {
                             return info.param ? std::string(sigabbrev_np(info.param)) : std::string("normal");
                         });

TEST_F(Vfio, APortThatReadsAllOnesOnACardThatAnswersIsItsValue) {
    struct Ones : Card {
        uint32_t BarIn(uint32_t, int width) override { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
    } ones;
    layer.device = &ones;
    AddCard();
    Start();
    EXPECT_EQ(plat::PortIn8(0xE050), 0xFF);
    EXPECT_EQ(plat::PortIn32(0xE044), 0xFFFFFFFFu);
    EXPECT_EQ(Errors(), "");
    linuxplat::Finish();  // closes the device file while `ones` is there
}

TEST_F(Vfio, AConfigurationAccessThatFailsEndsTheRun) {
    AddCard();
    layer.config.size = 0x100;
    Start();
    EXPECT_EQ(ReadPCIWord(3, 0, 0, 0x00), 0x1D4F);
    layer.config.offset = 0x9000000;  // the device file no longer has the region where it was
    EXPECT_EQ(EndStatus([] { ReadPCIByte(3, 0, 0, 0x3C); }), 1);
    EXPECT_EQ(Errors(),
              "vornak: 0000:03:00.0 stopped answering: reading configuration register 0x3C through "
              "vfio-pci failed: Invalid argument\n");
}

TEST_F(Vfio, TheConfigurationWindowIsRefusedBeforeTheDeviceIsOpened) {
    AddCard();
    Start();
    // The last member announces that the run will use the configuration window. It is set before
    // the first access, since that is when the device would be opened.
    plat::ChooseDevices({{}, {}, true});
    EXPECT_EQ(EndStatus([] { ReadPCIDword(3, 0, 0, 0x08); }), 1);
    EXPECT_THAT(Errors(), HasSubstr("the configuration window (registers 0x62/0x64) of 0000:03:00.0 is not reachable "
                                    "through vfio-pci"));
    // Counts opens in the fake layer: the refusal comes before anything there is opened, so
    // nothing has to be undone.
    EXPECT_EQ(layer.opens, 0);
}

}  // namespace
