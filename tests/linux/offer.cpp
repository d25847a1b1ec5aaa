// The rule that decides which PCI functions the Linux backend offers, over
// what sysfs says of a function and what the user named.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/offer.h"
#include "support/files.h"

namespace {

using linuxplat::BarKind;
using linuxplat::FunctionFacts;
using linuxplat::Offer;
using linuxplat::UserNamed;
using linuxplat::Verdict;

// An unbound family chip at 0000:03:00.0 with 256 ports; each case changes
// what it names.
FunctionFacts Chip() {
    // Fields left unset here, among them domain, function and driver, keep the defaults of
    // FunctionFacts. The unchanged first row depends on them: with another domain, a second
    // function or a driver name it could not come out as kByPorts.
    FunctionFacts f;
    f.bus = 3;
    // Base class 0x02, subclass 0x00, interface 0x00: an Ethernet controller. All three bytes
    // count, since the table refuses both 0x028000 and 0x020001.
    f.class_code = 0x020000;
    f.vendor = 0x1D4F;
    f.device = 0x5823;
    f.bar0 = BarKind::kIo;
    // Twice the 0x80 ports the rule asks for, so a row about something else cannot fail on size;
    // the rows with 0x80 and 0x7F mark the limit itself.
    f.bar0_size = 0x100;
    return f;
}

struct OfferRule {
    // Turned into the test's name by ParamName, so it must differ from row to row: GoogleTest
    // refuses duplicate names within one suite.
    const char* what;
    // Edits a fresh Chip() in place. It is a plain function pointer, so a row's lambda can capture
    // nothing.
    void (*change)(FunctionFacts&);
    UserNamed named;
    Verdict verdict;
};

const UserNamed kNone{};
// A customer's --ids: the foreign card's pair and ABCD:0001, a placeholder pair no card has.
const UserNamed kCustomerIds{{{0x8086, 0x100E}, {0xABCD, 0x0001}}, {}};
// The bus is in the high byte, so 0x0300 is bus 3, device 0, function 0, where Chip() sits. The
// row that moves the card to bus 4 no longer matches it.
const UserNamed kPosition03{{}, {0x0300}};

class OfferTable : public ::testing::TestWithParam<OfferRule> {};

// Each row gets its own Chip(), so no change carries over to the next; the change must be made
// before Offer judges the facts.
TEST_P(OfferTable, Verdict) {
    FunctionFacts f = Chip();
    GetParam().change(f);
    EXPECT_EQ(Offer(f, GetParam().named), GetParam().verdict);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, OfferTable,
    ::testing::Values(
        OfferRule{"the VQE5823", [](FunctionFacts&) {}, kNone, Verdict::kByPorts},
        OfferRule{"the VQE5827", [](FunctionFacts& f) { f.device = 0x5827; }, kNone, Verdict::kByPorts},
        OfferRule{"held by vfio-pci", [](FunctionFacts& f) { f.driver = "vfio-pci"; }, kNone, Verdict::kByVfio},
        OfferRule{"exactly 0x80 ports", [](FunctionFacts& f) { f.bar0_size = 0x80; }, kNone, Verdict::kByPorts},
        // The IDs.
        OfferRule{"another device of the vendor", [](FunctionFacts& f) { f.device = 0x5824; }, kNone,
                  Verdict::kOtherIds},
        OfferRule{"the device ID of another vendor", [](FunctionFacts& f) { f.vendor = 0x8086; }, kNone,
                  Verdict::kOtherIds},
        OfferRule{"a foreign card", [](FunctionFacts& f) { f.vendor = 0x8086, f.device = 0x100E; }, kNone,
                  Verdict::kOtherIds},
        OfferRule{"a foreign card, its IDs named", [](FunctionFacts& f) { f.vendor = 0x8086, f.device = 0x100E; },
                  kCustomerIds, Verdict::kByPorts},
        OfferRule{"the second pair named", [](FunctionFacts& f) { f.vendor = 0xABCD, f.device = 0x0001; },
                  kCustomerIds, Verdict::kByPorts},
        OfferRule{"named IDs crossed", [](FunctionFacts& f) { f.vendor = 0x8086, f.device = 0x0001; }, kCustomerIds,
                  Verdict::kOtherIds},
        OfferRule{"a foreign card named by position", [](FunctionFacts& f) { f.vendor = 0x8086, f.device = 0x100E; },
                  kPosition03, Verdict::kByPorts},
        OfferRule{"a foreign card at another position", [](FunctionFacts& f) { f.vendor = 0x8086, f.bus = 4; },
                  kPosition03, Verdict::kOtherIds},
        OfferRule{"IDs unreadable", [](FunctionFacts& f) { f.vendor.reset(); }, kNone, Verdict::kOtherIds},
        OfferRule{"IDs unreadable, named by position", [](FunctionFacts& f) { f.device.reset(); }, kPosition03,
                  Verdict::kByPorts},
        OfferRule{"vfio-pci, foreign, its IDs named",
                  [](FunctionFacts& f) { f.driver = "vfio-pci", f.vendor = 0xABCD, f.device = 0x0001; }, kCustomerIds,
                  Verdict::kByVfio},
        // Naming never lifts the other tests.
        OfferRule{"another class", [](FunctionFacts& f) { f.class_code = 0x020001; }, kPosition03,
                  Verdict::kNotEthernet},
        OfferRule{"another network controller", [](FunctionFacts& f) { f.class_code = 0x028000; }, kNone,
                  Verdict::kNotEthernet},
        OfferRule{"class unreadable", [](FunctionFacts& f) { f.class_code.reset(); }, kNone, Verdict::kNotEthernet},
        OfferRule{"a USB controller", [](FunctionFacts& f) { f.class_code = 0x0C0330; }, kNone,
                  Verdict::kNotEthernet},
        OfferRule{"domain 0001", [](FunctionFacts& f) { f.domain = 1; }, kPosition03, Verdict::kOtherDomain},
        OfferRule{"held by a driver", [](FunctionFacts& f) { f.driver = "netdrv"; }, kNone, Verdict::kHeld},
        OfferRule{"held, named by position", [](FunctionFacts& f) { f.driver = "netdrv"; }, kPosition03,
                  Verdict::kHeld},
        OfferRule{"held by vfio-pci's look-alike", [](FunctionFacts& f) { f.driver = "vfio-pci2"; }, kNone,
                  Verdict::kHeld},
        OfferRule{"memory BAR0", [](FunctionFacts& f) { f.bar0 = BarKind::kMemory, f.bar0_size = 0; }, kPosition03,
                  Verdict::kNoIoBar},
        OfferRule{"no BAR0", [](FunctionFacts& f) { f.bar0 = BarKind::kNone, f.bar0_size = 0; }, kNone,
                  Verdict::kNoIoBar},
        OfferRule{"vfio-pci with a memory BAR0",
                  [](FunctionFacts& f) { f.driver = "vfio-pci", f.bar0 = BarKind::kMemory; }, kNone, Verdict::kNoIoBar},
        OfferRule{"0x7F ports", [](FunctionFacts& f) { f.bar0_size = 0x7F; }, kPosition03, Verdict::kTooFewPorts},
        OfferRule{"function 1", [](FunctionFacts& f) { f.fun = 1; }, kNone, Verdict::kNotFunction0},
        OfferRule{"function 1 at a named position", [](FunctionFacts& f) { f.fun = 1; }, kPosition03,
                  Verdict::kNotFunction0}),
    [](const auto& info) { return testsupport::ParamName(info.param.what); });
// clang-format on

}  // namespace
