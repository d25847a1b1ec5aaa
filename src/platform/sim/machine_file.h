// The machine file: what a simulated PC holds, read from JSON text with strict
// validation and written back in the same form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/eeprom_part.h"

namespace sim {

// The chip state that survives from run to run.
struct ChipState {
    std::array<uint8_t, 6> idr{};
    uint8_t cr9346 = 0x00;
    uint8_t config0 = 0x00;
    uint8_t config1 = 0x00;
    uint8_t config3 = 0x00;
    uint8_t config4 = 0x00;
    uint8_t config5 = 0x00;
    uint32_t register_7c = 0x00000000;
    uint16_t pci_command = 0x0007;
    uint16_t vendor_id = 0x1D4F;
    uint16_t device_id = 0x5823;
    uint16_t subsystem_vendor_id = 0x0000;
    uint16_t subsystem_id = 0x0000;
    uint64_t reloads = 0;
};

// The values the chip takes when a reload finds no valid EEPROM.
inline ChipState PowerOnState() { return ChipState{}; }

struct AdapterDesc {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    uint32_t class_code = 0x020000;
    uint8_t revision = 0x00;
    uint16_t io_base = 0xE000;
    uint8_t irq = 11;
    uint32_t hw_version = 0x00000000;
    uint16_t rcr = 0x0000;
    uint8_t pci_clock = 0;
    bool timer_running = true;
    std::array<uint16_t, 2> phy{0x1140, 0x796D};
    bool vpd_working = true;
    PartConfig eeprom;
    ChipState state;
};

struct DeviceDesc {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    uint32_t class_code = 0;
    uint8_t revision = 0x00;
    uint16_t vendor_id = 0x8086;
    uint16_t device_id = 0x0001;
    uint32_t bar0 = 0x00000000;
};

// When the power fails during the next run: at a virtual time, or just
// before the program's K-th change to a file (counting from 1); and what the
// files hold afterwards: what was last flushed to disk (the default),
// everything written, or between the two as drawn from the seed.
struct PowerCut {
    enum class When { AtTime, BeforeFileChange };
    enum class Disk { Flushed, Written, Mixed };
    When when = When::AtTime;
    uint64_t at_us = 0;               // When::AtTime
    uint64_t before_file_change = 1;  // When::BeforeFileChange: 1 or more
    std::optional<Disk> disk;         // as given; none: Flushed
    std::optional<uint64_t> seed;     // as given; none: 1 (the draws of Mixed)
    Disk DiskModel() const { return disk.value_or(Disk::Flushed); }
    uint64_t Seed() const { return seed.value_or(1); }
    bool operator==(const PowerCut&) const = default;
};

struct MachineDesc {
    std::vector<AdapterDesc> adapters;
    std::vector<DeviceDesc> other_devices;
    std::optional<PowerCut> power_cut;
};

// What the simulator reports about the run just made.
struct LastRun {
    uint64_t elapsed_us = 0;
    uint64_t port_accesses = 0;
    uint64_t config_accesses = 0;
    uint64_t delays_ms = 0;
    std::vector<std::string> protocol_errors;
    bool power_cut = false;  // a power cut ended the run
};

// A machine file that cannot be parsed or breaks the rules.  what() is one
// line (control characters of the file's keys and strings escaped): where in
// the file and what is wrong.
class MachineFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses and validates machine-file text.  Throws MachineFileError, and
// nothing else for any text (lists and objects nested deeper than
// kMaxNesting levels are refused before anything is built).
constexpr int kMaxNesting = 16;
MachineDesc ParseMachine(const std::string& text);

// The machine as machine-file text: pretty-printed, every key in its
// documented order, ending in a line feed.  power_cut is written when the
// machine has one, last_run when given.
std::string FormatMachine(const MachineDesc& desc, const LastRun* last_run);

// `text` with its control characters written as JSON escapes them (a line
// break as \n, an escape as \u001B): for naming a file or key on one line.
std::string EscapeControls(std::string_view text);

// One adapter at bus 1, device 0, with every other key at its default.
MachineDesc DefaultMachine();

}  // namespace sim
