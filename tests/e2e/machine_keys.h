// What a run must leave in a machine file, key by key, instead of the whole
// file: the EEPROM bytes it wrote, the chip state it changed, the counts
// where a case is about them.  A change to one poll loop then moves the
// counts of the cases that pin them and nothing else, and a failure names
// the key (for a byte image, the byte) that differs.
//
// The text of a keys file:
//
//   # a comment, kept when the file is regenerated
//   [vornak-sim.json]
//   adapters[0].eeprom.bytes = "10 58 4F 1D ..."
//   adapters[0].state.reloads = 1
//   last_run.protocol_errors = []
//   power_cut = absent
//   [other.json] unchanged
//
// A section names a machine file left in the working directory.  Each line
// under it is a path into the JSON (names joined by ".", array elements as
// [N]) and the value it must hold, as compact JSON, or `absent` when the key
// must not be there.  "[FILE] unchanged" says the run left FILE byte for byte
// as the case gave it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace machinekeys {

using Json = nlohmann::json;

// One line of a section: a key with its value, or a comment or blank line
// kept as it stands (`path` empty).
struct Entry {
    std::string path;
    std::string value;  // compact JSON, or "absent"
    std::string text;   // the line itself, for comments
};

struct Section {
    std::string file;
    bool unchanged = false;
    std::vector<Entry> entries;
};

struct Keys {
    std::vector<std::string> preamble;  // comment lines above the first section
    std::vector<Section> sections;
};

// Throws std::runtime_error naming the line for a line that is neither a
// comment, a section header nor "path = value".
Keys Parse(const std::string& text);
std::string Format(const Keys& keys);

// Whether `machine` holds every key of `section` with its value; one line per
// key that differs, empty when all match.
std::vector<std::string> Compare(const Section& section, const Json& machine);

// The section's values taken from `machine` (the keys and comments stay).
void Refresh(Section& section, const Json& machine);

// The keys a run changed, for a case that has none yet: every adapter's
// EEPROM bytes, the state keys that differ from what the case gave (or from
// power-on), any other key the case gave whose value changed, and the run's
// protocol errors.  `before` is the machine file the case started from, null
// when it started from the default machine.  Counts are never proposed: a
// case that is about them lists them itself.
Section Propose(const std::string& file, const Json& before, const Json& after);

}  // namespace machinekeys
