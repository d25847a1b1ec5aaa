// --bind= and --unbind= on a fake sysfs tree with a fake kernel that reacts
// to the writes as the PCI core does (unbind, driver_override,
// drivers_probe), and --access= choosing the way: the whole program through
// RunOnLinux, its banner, its one line, and every sysfs write it made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "driver/vornak.h"
#include "linux/fake_sysfs.h"
#include "linux/fake_vfio.h"
#include "platform/linux/backend.h"
#include "support/console.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using fakesysfs::DeviceSetup;
using fakesysfs::kIo;
using fakesysfs::ResourceLine;
using fakesysfs::Resources;
using testsupport::ReadFile;

const std::string kCard = "0000:03:00.0";
const std::string kCardIo = Resources({ResourceLine(0xE000, 0xE0FF, kIo)});

// The PCI core as far as these writes go: unbind drops the driver link,
// driver_override is kept, drivers_probe binds the override (vfio-pci only
// with an IOMMU group, unless told to refuse) or, without one, the driver
// the card had at first.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct Kernel {
    fs::path sysfs;
    std::map<std::string, std::string> native;  // name -> the driver the kernel picks on its own
    bool vfio_refuses = false;
    std::vector<std::string> writes;  // "path relative to sysfs=text"
    int modprobes = 0;

    fs::path Dev(const std::string& name) const { return sysfs / "bus/pci/devices" / name; }
    void Link(const std::string& name, const std::string& driver) const {
        fs::create_directories(sysfs / "bus/pci/drivers" / driver);
        fs::create_symlink("../../../bus/pci/drivers/" + driver, Dev(name) / "driver");
    }

    int Write(const std::string& path, std::string_view text) {
        writes.push_back(fs::relative(path, sysfs).string() + "=" + std::string(text));
        testsupport::WriteFile(path, std::string(text));
        const std::string name = Trimmed(std::string(text));
        const std::string file = fs::path(path).filename().string();
        if (file == "unbind") {
            if (!fs::is_symlink(Dev(name) / "driver")) return ENODEV;
            fs::remove(Dev(name) / "driver");
        } else if (file == "drivers_probe" && !fs::is_symlink(Dev(name) / "driver")) {
            const std::string over = Trimmed(ReadFile(Dev(name) / "driver_override"));
            if (over == "vfio-pci") {
                if (fs::exists(sysfs / "bus/pci/drivers/vfio-pci") && fs::exists(Dev(name) / "iommu_group") &&
                    !vfio_refuses)
                    Link(name, "vfio-pci");
            } else if (over.empty() && !native[name].empty()) {
                Link(name, native[name]);
            }
        }
        return 0;
    }
};

Kernel* g_kernel = nullptr;

class HandOver : public ::testing::Test {
protected:
    void SetUp() override {
        err = std::tmpfile();
        kernel.sysfs = tree.root.path();
        g_kernel = &kernel;
    }
    void TearDown() override {
        g_kernel = nullptr;
        std::fclose(err);
    }

    // The card in IOMMU group 7 with `driver` (empty: none), as the kernel
    // would bind it on its own.
    void AddCard(const std::string& driver, const std::string& native) {
        fakevfio::AddToGroup(tree, {kCard, 0x020000, 0x0001, kCardIo, driver}, "7");
        testsupport::WriteFile(tree.Dev(kCard) / "driver_override", "(null)\n");
        kernel.native[kCard] = native;
    }

    struct Outcome {
        int status;
        std::string out, err;
    };

    Outcome Run(std::vector<std::string> args, bool root = true) {
        linuxplat::Options o;
        o.sysfs_root = tree.root.path().string();
        o.modules_dir = tree.Modules().string();
        o.dev_root = (tree.root / "no-dev").string();
        o.ports = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, NoIoperm};
        o.is_root = [root] { return root; };
        o.write_attribute = [](const std::string& path, std::string_view text) { return g_kernel->Write(path, text); };
        o.load_module = [](const char* module) {
            ++g_kernel->modprobes;
            if (std::string(module) != "vfio-pci") return ENOENT;
            fs::create_directories(g_kernel->sysfs / "bus/pci/drivers/vfio-pci");
            return 0;
        };
        o.banner = ShowVersionMsg;
        o.err = err;
        args.insert(args.begin(), "vornak");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Outcome r{};
        testsupport::CapturedConsole console;
        r.status = linuxplat::RunOnLinux(static_cast<int>(args.size()), argv.data(), VornakMain, std::move(o));
        r.out = console.Output();
        r.err = testsupport::ReadStream(err);
        return r;
    }

    static int NoIoperm(unsigned long, unsigned long num, int on) {
        if (!on && num == 1) return 0;  // asks whether the kernel has ioperm
        ADD_FAILURE() << "ioperm called";
        return -1;
    }

    std::string Driver(const std::string& name) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(tree.Dev(name) / "driver", ec);
        return ec ? "" : target.filename().string();
    }

    static std::string Banner() {
        testsupport::CapturedConsole console;
        ShowVersionMsg();
        return console.Output();
    }

    fakesysfs::Tree tree;
    Kernel kernel;
    std::FILE* err = nullptr;
};

// Binding: what the card had, what the kernel has, the writes in their
// order, the line.
struct BindCase {
    const char* what;
    std::string driver;  // the card's driver before
    bool vfio_loaded;
    std::vector<std::string> writes;  // $N for the card's name
    const char* line;
    int modprobes;
};

class HandOverBind : public HandOver, public ::testing::WithParamInterface<BindCase> {};

std::vector<std::string> Named(std::vector<std::string> lines) {
    for (std::string& l : lines)
        for (size_t at; (at = l.find("$N")) != std::string::npos;) l.replace(at, 2, kCard);
    return lines;
}

TEST_P(HandOverBind, WritesWhatAUserWouldAndSaysWhatItDid) {
    const BindCase& c = GetParam();
    AddCard(c.driver, c.driver);
    if (c.vfio_loaded) fs::create_directories(tree.root / "bus/pci/drivers/vfio-pci");
    const Outcome r = Run({"--bind=" + kCard});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner() + " " + kCard + c.line + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kernel.writes, Named(c.writes));
    EXPECT_EQ(kernel.modprobes, c.modprobes);
    EXPECT_EQ(Driver(kCard), "vfio-pci");

    // And back: the kernel's own driver again.
    kernel.writes.clear();
    const Outcome back = Run({"--unbind=" + kCard});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, Banner() + " " + kCard + " is given back to the kernel: " +
                            (c.driver.empty() ? "no driver took it" : "now held by " + c.driver) + "\n");
    EXPECT_EQ(back.err, "");
    EXPECT_EQ(kernel.writes, Named({"bus/pci/devices/$N/driver_override=\n", "bus/pci/drivers/vfio-pci/unbind=$N",
                                    "bus/pci/drivers_probe=$N"}));
    EXPECT_EQ(Driver(kCard), c.driver);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cards, HandOverBind,
    ::testing::Values(
        BindCase{"held by a driver, vfio-pci not loaded", "tulip", false,
                 {"bus/pci/drivers/tulip/unbind=$N", "bus/pci/devices/$N/driver_override=vfio-pci",
                  "bus/pci/drivers_probe=$N"},
                 " is bound to vfio-pci (taken from tulip)", 1},
        BindCase{"no driver, vfio-pci loaded", "", true,
                 {"bus/pci/devices/$N/driver_override=vfio-pci", "bus/pci/drivers_probe=$N"},
                 " is bound to vfio-pci (it had no driver)", 0}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

// Refused: one line, nothing written, the card as it was.
struct RefusedCase {
    const char* what;
    void (*set_up)(HandOver& t, fakesysfs::Tree& tree, Kernel& k);
    std::vector<std::string> args;
    bool root;
    const char* line;  // after "vornak: "; $ROOT for the fake sysfs
    std::vector<std::string> writes;
};

class HandOverRefused : public HandOver, public ::testing::WithParamInterface<RefusedCase> {
public:
    using HandOver::AddCard;
};

TEST_P(HandOverRefused, OneLineAndTheCardAsItWas) {
    const RefusedCase& c = GetParam();
    c.set_up(*this, tree, kernel);
    const std::string before = Driver(kCard);
    const Outcome r = Run(c.args, c.root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner());
    std::string line = std::string("vornak: ") + c.line + "\n";
    for (size_t at; (at = line.find("$ROOT")) != std::string::npos;) line.replace(at, 5, tree.root.path().string());
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(kernel.writes, Named(c.writes));
    if (c.writes.empty()) {
        EXPECT_EQ(Driver(kCard), before);
    }
}

const DeviceSetup kDisk{"0000:03:00.1", 0x010601, 0, Resources({}), "ahci", 0, 0x8086, 0x2922};
const DeviceSetup kTulip{"0000:03:00.1", 0x020000, 0, Resources({}), "tulip", 0, 0x8086, 0x100E};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverRefused,
    ::testing::Values(
        RefusedCase{"not root", [](HandOver&, fakesysfs::Tree&, Kernel&) {}, {"--bind=0000:03:00.0"}, false,
                    "--bind= changes which driver holds a card, which only root may do: sudo vornak "
                    "--bind=0000:03:00.0",
                    {}},
        RefusedCase{"group holds the PC's disk",
                    [](HandOver& t, fakesysfs::Tree& tree, Kernel&) {
                        static_cast<HandOverRefused&>(t).AddCard("tulip", "tulip");
                        fakevfio::AddToGroup(tree, kDisk, "7");
                        tree.AddDisk("sda", kDisk.name);
                    },
                    {"--bind=0000:03:00.0"}, true,
                    "0000:03:00.0 is not bound to vfio-pci: its IOMMU group 7 holds the PC's own devices "
                    "(0000:03:00.0 (tulip, to be unbound), 0000:03:00.1 (ahci: the PC's own, it holds the disk sda: "
                    "never unbind it)); move the card to another slot, or use I/O ports (see man vornak)",
                    {}},
        RefusedCase{"the card's own interface is up",
                    [](HandOver& t, fakesysfs::Tree& tree, Kernel&) {
                        static_cast<HandOverRefused&>(t).AddCard("tulip", "tulip");
                        tree.AddInterface("eth0", kCard, "up");
                    },
                    {"--bind=0000:03:00.0"}, true,
                    "0000:03:00.0 is not bound to vfio-pci: its IOMMU group 7 holds the PC's own devices "
                    "(0000:03:00.0 (tulip: the PC's own, its network interface eth0 is up: never unbind it)); move "
                    "the card to another slot, or use I/O ports (see man vornak)",
                    {}},
        RefusedCase{"group would not be viable",
                    [](HandOver& t, fakesysfs::Tree& tree, Kernel&) {
                        static_cast<HandOverRefused&>(t).AddCard("", "");
                        fakevfio::AddToGroup(tree, kTulip, "7");
                    },
                    {"--bind=0000:03:00.0"}, true,
                    "0000:03:00.0 is not bound to vfio-pci: its IOMMU group 7 would not be viable, as every device in "
                    "it must be bound to vfio-pci or to no driver (0000:03:00.0 (no driver), 0000:03:00.1 (tulip, to "
                    "be unbound))",
                    {}},
        RefusedCase{"no IOMMU group",
                    [](HandOver&, fakesysfs::Tree& tree, Kernel&) {
                        tree.AddDevice({kCard, 0x020000, 0x0001, kCardIo, ""});
                    },
                    {"--bind=0000:03:00.0"}, true,
                    "0000:03:00.0 has no IOMMU group, and vfio-pci binds no card without one: turn on VT-d or AMD-Vi "
                    "in the firmware (and intel_iommu=on on the kernel command line); or use I/O ports (see man "
                    "vornak)",
                    {}},
        RefusedCase{"vfio-pci refuses the card",
                    [](HandOver& t, fakesysfs::Tree&, Kernel& k) {
                        static_cast<HandOverRefused&>(t).AddCard("", "");
                        k.vfio_refuses = true;
                    },
                    {"--bind=0000:03:00.0"}, true,
                    "vfio-pci refused to bind 0000:03:00.0 (the kernel's log says why); it has no driver now: sudo "
                    "vornak --unbind=0000:03:00.0 gives it back",
                    {"bus/pci/devices/$N/driver_override=vfio-pci", "bus/pci/drivers_probe=$N"}},
        RefusedCase{"no such function", [](HandOver&, fakesysfs::Tree&, Kernel&) {}, {"--bind=0000:03:00.0"}, true,
                    "there is no PCI function 0000:03:00.0 (no $ROOT/bus/pci/devices/0000:03:00.0)", {}},
        RefusedCase{"not a position", [](HandOver&, fakesysfs::Tree&, Kernel&) {}, {"--bind=03:00.0"}, true,
                    "--bind=03:00.0: a card is named by its position as 0000:BB:DD.F (domain, bus, device, function)",
                    {}},
        RefusedCase{"unbind of a card vfio-pci does not hold",
                    [](HandOver& t, fakesysfs::Tree&, Kernel&) {
                        static_cast<HandOverRefused&>(t).AddCard("tulip", "tulip");
                    },
                    {"--unbind=0000:03:00.0"}, true,
                    "0000:03:00.0 is not bound to vfio-pci (its driver is tulip): nothing done", {}},
        RefusedCase{"with an action", [](HandOver&, fakesysfs::Tree&, Kernel&) {}, {"--bind=0000:03:00.0", "/r"},
                    true, "--bind= and --unbind= are given alone, as in vornak --bind=0000:03:00.0", {}},
        RefusedCase{"an unknown way", [](HandOver&, fakesysfs::Tree&, Kernel&) {}, {"--access=mmio", "/r"}, true,
                    "--access=mmio: the way to the cards is ports or vfio", {}}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

TEST_F(HandOver, ACardBoundAlreadyIsLeftAsItIs) {
    AddCard("vfio-pci", "tulip");
    const Outcome r = Run({"--bind=" + kCard});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner() + " " + kCard + " is bound to vfio-pci already: nothing done\n");
    EXPECT_TRUE(kernel.writes.empty());
}

// --access: a card reached the other way is left out with a line that points
// to the hand-over.
struct AccessCase {
    const char* way;
    std::string driver;
    const char* line;
};

class HandOverAccess : public HandOver, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(HandOverAccess, TheOtherWayIsLeftOutWithALine) {
    AddCard(GetParam().driver, "");
    testsupport::WorkingDir work("vornak-access-");
    testsupport::WriteFile(work.path() / "5823.cfg",
                           "NODEID = 02 A0 B1 C2 D3 E4\nENDID  = 02 A0 B1 C2 FF FF\nVID    = 1D 4F\nDID    = 58 23\n"
                           "SVID   = 1D 4F\nSMID   = 58 23\nCONFIGX = 8D\nCONFIG3 = 20\nCONFIG1 = 15\n"
                           "CONFIG5 = 01\nPMC    = C2 F7\n");
    const Outcome r = Run({std::string("--access=") + GetParam().way, "/r"});
    EXPECT_THAT(r.err, HasSubstr(std::string("vornak: ") + GetParam().line + "\n")) << r.out;
    EXPECT_EQ(r.out.find("BUS=03"), std::string::npos) << "the card is not served";
    EXPECT_TRUE(kernel.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HandOverAccess,
    ::testing::Values(AccessCase{"ports", "vfio-pci",
                                 "0000:03:00.0 is bound to vfio-pci, and --access=ports reaches only a card that no "
                                 "driver holds: give it back first with sudo vornak --unbind=0000:03:00.0, or leave "
                                 "--access out"},
                      AccessCase{"vfio", "",
                                 "0000:03:00.0 has no driver, and --access=vfio reaches only a card bound to vfio-pci: "
                                 "bind it first with sudo vornak --bind=0000:03:00.0, or leave --access out"}),
    [](const auto& info) { return std::string(info.param.way); });

}  // namespace
