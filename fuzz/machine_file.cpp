// The machine-file loader of the simulated PC on arbitrary text.
//
// What must hold: the loader either accepts the text, and then the machine's
// write-back (with a last_run report) is accepted again as the very same
// machine and written back the same; or it refuses it with a MachineFileError
// whose message is one line without control characters.  Any other exception
// is a finding.  The memory the loader allocates stays in proportion to the
// text: deep nesting must be refused before it costs more.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/sim/machine_file.h"
#include "support.h"

namespace {

using fuzzsupport::Finding;
using fuzzsupport::Shown;

// Bytes requested from the allocator while counting.
bool g_counting = false;
size_t g_allocated = 0;

void OnMalloc(const volatile void*, size_t size) {
    if (g_counting) g_allocated += size;
}
void OnFree(const volatile void*) {}

// A whole megabyte plus 256 bytes for every byte of text is far more than a
// linear reading ever needs.
size_t AllocationLimit(size_t text) { return (1u << 20) + 256 * text; }

bool SameState(const sim::ChipState& a, const sim::ChipState& b) {
    return a.idr == b.idr && a.cr9346 == b.cr9346 && a.config0 == b.config0 && a.config1 == b.config1 &&
           a.config3 == b.config3 && a.config4 == b.config4 && a.config5 == b.config5 &&
           a.register_7c == b.register_7c && a.pci_command == b.pci_command && a.vendor_id == b.vendor_id &&
           a.device_id == b.device_id && a.subsystem_vendor_id == b.subsystem_vendor_id &&
           a.subsystem_id == b.subsystem_id && a.reloads == b.reloads;
}

bool SamePart(const sim::PartConfig& a, const sim::PartConfig& b) {
    if (a.type != b.type || a.bytes != b.bytes || a.write_cycle_us != b.write_cycle_us ||
        a.never_ready != b.never_ready || a.stuck_bits.size() != b.stuck_bits.size())
        return false;
    // What DO reads matters only for an absent part.
    if (a.type == sim::PartType::Absent && a.do_high != b.do_high) return false;
    for (size_t i = 0; i < a.stuck_bits.size(); ++i) {
        const sim::StuckBits &x = a.stuck_bits[i], &y = b.stuck_bits[i];
        if (x.word != y.word || x.mask != y.mask || x.value != y.value) return false;
    }
    return true;
}

bool SameMachine(const sim::MachineDesc& a, const sim::MachineDesc& b) {
    if (a.adapters.size() != b.adapters.size() || a.other_devices.size() != b.other_devices.size()) return false;
    for (size_t i = 0; i < a.adapters.size(); ++i) {
        const sim::AdapterDesc &x = a.adapters[i], &y = b.adapters[i];
        if (x.bus != y.bus || x.device != y.device || x.function != y.function || x.class_code != y.class_code ||
            x.revision != y.revision || x.io_base != y.io_base || x.irq != y.irq || x.hw_version != y.hw_version ||
            x.rcr != y.rcr || x.pci_clock != y.pci_clock || x.timer_running != y.timer_running || x.phy != y.phy ||
            x.vpd_working != y.vpd_working || !SamePart(x.eeprom, y.eeprom) || !SameState(x.state, y.state))
            return false;
    }
    for (size_t i = 0; i < a.other_devices.size(); ++i) {
        const sim::DeviceDesc &x = a.other_devices[i], &y = b.other_devices[i];
        if (x.bus != y.bus || x.device != y.device || x.function != y.function || x.class_code != y.class_code ||
            x.revision != y.revision || x.vendor_id != y.vendor_id || x.device_id != y.device_id || x.bar0 != y.bar0)
            return false;
    }
    return true;
}

void CheckRefusal(std::string_view text, const std::string& message) {
    if (message.empty()) Finding("refused with an empty message");
    for (unsigned char c : message)
        if (c < 0x20 || c == 0x7F)
            Finding("the refusal is not one plain line: %s\n  for %s", Shown(message).c_str(), Shown(text).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::MachineDesc machine;
    g_allocated = 0;
    g_counting = true;
    try {
        machine = sim::ParseMachine(text);
    } catch (const sim::MachineFileError& e) {
        g_counting = false;
        if (g_allocated > AllocationLimit(size))
            Finding("refusing %zu bytes of text took %zu bytes of memory", size, g_allocated);
        CheckRefusal(text, e.what());
        return 0;
    } catch (const std::exception& e) {
        g_counting = false;
        Finding("the loader threw %s for %s", Shown(e.what()).c_str(), Shown(text).c_str());
    } catch (...) {
        g_counting = false;
        Finding("the loader threw something unknown for %s", Shown(text).c_str());
    }
    g_counting = false;
    if (g_allocated > AllocationLimit(size))
        Finding("reading %zu bytes of text took %zu bytes of memory", size, g_allocated);

    // The write-back, as after a run, with a report whose texts hold
    // characters a machine file must escape.
    sim::LastRun last;
    last.elapsed_us = size;
    last.port_accesses = 18446744073709551615u;
    last.protocol_errors = {"at 1000 ns: SK high for 500 ns, minimum 1000 ns", "quote \" backslash \\ tab \t end"};
    const std::string written = sim::FormatMachine(machine, &last);
    sim::MachineDesc again;
    try {
        again = sim::ParseMachine(written);
    } catch (const std::exception& e) {
        Finding("the write-back is refused: %s\n  text %s", Shown(e.what()).c_str(), Shown(written, 4000).c_str());
    }
    if (!SameMachine(machine, again))
        Finding("the write-back reads as another machine: %s", Shown(written, 4000).c_str());
    if (sim::FormatMachine(again, &last) != written) Finding("the write-back of the write-back differs");
    return 0;
}
