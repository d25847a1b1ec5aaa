#include "machine_keys.h"

#include <cctype>
#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace machinekeys {

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The key at `path` in `j`, or null when it is not there.
const Json* Find(const Json& j, const std::string& path) {
    // Goes down one step per name or index: "adapters[0].state" visits the key adapters, element
    // 0, then the key state. An empty path yields `j` itself.
    const Json* at = &j;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '[') {
            const std::size_t close = path.find(']', i);
            if (close == std::string::npos) throw std::runtime_error("no ] in " + path);
            const std::size_t n = std::stoul(path.substr(i + 1, close - i - 1));
            if (!at->is_array() || n >= at->size()) return nullptr;
            at = &(*at)[n];
            i = close + 1;
        } else {
            if (path[i] == '.') ++i;
            std::size_t end = i;
            while (end < path.size() && path[end] != '.' && path[end] != '[') ++end;
            const std::string name = path.substr(i, end - i);
            // The check must come before the lookup, because operator[] on a const object requires
            // the key to exist. A name that itself contains "." or "[" cannot be reached.
            if (!at->is_object() || !at->contains(name)) return nullptr;
            at = &(*at)[name];
            i = end;
        }
    }
    return at;
}

// A JSON string dumps with its quotes, so the bare word absent cannot be mistaken for a string
// value.
std::string ValueText(const Json* v) { return v ? v->dump() : "absent"; }

// "10 58 4F ..." split into its bytes, or empty when `s` is not a byte image.
std::vector<std::string> Bytes(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string b;
    while (in >> b) {
        if (b.size() != 2 || !std::isxdigit(static_cast<unsigned char>(b[0])) ||
            !std::isxdigit(static_cast<unsigned char>(b[1])))
            return {};
        out.push_back(b);
    }
    return out;
}

std::string Hex(std::size_t n) {
    std::ostringstream o;
    o << "0x" << std::uppercase << std::hex << n;
    return o.str();
}

// Where two values differ: for two byte images of one size, the bytes.
std::string Difference(const std::string& want_text, const Json* got) {
    if (got && got->is_string()) {
        // Parsing without exceptions matters here: "absent" is not JSON and gives a discarded
        // value, which is no string and so falls through to the plain message.
        const Json want = Json::parse(want_text, nullptr, false);
        if (want.is_string()) {
            const std::vector<std::string> w = Bytes(want.get<std::string>());
            const std::vector<std::string> g = Bytes(got->get<std::string>());
            // Two strings that are not byte images both split into nothing; without the empty
            // check they would count as equal in size and report 0 differing bytes.
            if (!w.empty() && w.size() == g.size()) {
                std::ostringstream o;
                int shown = 0, differing = 0;
                for (std::size_t i = 0; i < w.size(); ++i) {
                    if (w[i] == g[i]) continue;
                    ++differing;
                    // Ten differing bytes list the first eight, then "(10 bytes differ)".
                    if (shown < 8) {
                        o << (shown ? ", " : "") << "byte " << Hex(i) << " is " << g[i] << ", expected " << w[i];
                        ++shown;
                    }
                }
                o << " (" << differing << (differing == 1 ? " byte differs)" : " bytes differ)");
                return o.str();
            }
        }
    }
    return "is " + ValueText(got) + ", expected " + want_text;
}

// The chip state at power-on, what a state key is compared with when the case
// gave none.
const Json& PowerOnState() {
    // clang-format off
    static const Json state = {
        {"idr", "00 00 00 00 00 00"}, {"cr9346", "0x00"},         {"config0", "0x00"},
        {"config1", "0x00"},          {"config3", "0x00"},        {"config4", "0x00"},
        {"config5", "0x00"},          {"register_7c", "0x00000000"}, {"pci_command", "0x0007"},
        {"vendor_id", "0x1D4F"},      {"device_id", "0x5823"},    {"subsystem_vendor_id", "0x0000"},
        {"subsystem_id", "0x0000"},   {"reloads", 0},
    };
    // clang-format on
    return state;
}

void Add(Section& s, const std::string& path, const Json* v) { s.entries.push_back({path, ValueText(v), ""}); }

// Every key given in `before` (outside what Propose handles itself) whose
// value `after` does not keep.
void Changed(Section& s, const std::string& path, const Json& before, const Json& after) {
    if (before.is_object()) {
        for (const auto& [name, value] : before.items()) {
            const std::string p = path.empty() ? name : path + "." + name;
            // last_run is skipped only at the top level, state and bytes at every depth.
            if (p == "last_run" || name == "state" || name == "bytes") continue;
            const Json* a = Find(after, p);
            if (!a) {
                Add(s, p, nullptr);
            } else {
                // Only `before` narrows on the way down; `after` stays the whole machine, so the
                // path must always run from its root.
                Changed(s, p, value, after);
            }
        }
    } else if (before.is_array() && !before.empty() && before[0].is_object()) {
        const Json* a = Find(after, path);
        // With another number of elements the indexes no longer pair up, so the whole array is
        // recorded as one value.
        if (!a || !a->is_array() || a->size() != before.size()) {
            Add(s, path, a);
            return;
        }
        for (std::size_t i = 0; i < before.size(); ++i)
            Changed(s, path + "[" + std::to_string(i) + "]", before[i], after);
    } else {
        const Json* a = Find(after, path);
        // The walk follows `before`, so a key found only in `after` is not noticed here.
        if (!a || *a != before) Add(s, path, a);
    }
}

}  // namespace

Keys Parse(const std::string& text) {
    Keys keys;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Comments and blank lines count too, so the number in an error is the line's place in the
        // text, from 1.
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') {
            if (keys.sections.empty()) {
                keys.preamble.push_back(line);
            } else {
                // The untrimmed line is kept, so indentation survives. This is allowed under an
                // "unchanged" section as well, which refuses only keys.
                keys.sections.back().entries.push_back({"", "", line});
            }
            continue;
        }
        if (t[0] == '[') {
            const std::size_t close = t.find(']');
            if (close == std::string::npos) throw std::runtime_error("line " + std::to_string(number) + ": no ]");
            Section s;
            // For "[a.json]" the bracket closes at 7, so 6 characters are taken from position 1.
            s.file = t.substr(1, close - 1);
            const std::string rest = Trim(t.substr(close + 1));
            if (rest == "unchanged") {
                s.unchanged = true;
            } else if (!rest.empty()) {
                throw std::runtime_error("line " + std::to_string(number) + ": after the file name only \"unchanged\"");
            }
            keys.sections.push_back(s);
            continue;
        }
        // The first " = " splits the line, so a value may contain another. The line is already
        // trimmed, so "key = " with nothing after it has no match and is refused.
        const std::size_t eq = t.find(" = ");
        if (eq == std::string::npos || keys.sections.empty() || keys.sections.back().unchanged)
            throw std::runtime_error("line " + std::to_string(number) + ": not \"path = value\" under a [file]");
        Entry e{Trim(t.substr(0, eq)), Trim(t.substr(eq + 3)), ""};
        if (e.value != "absent" && Json::parse(e.value, nullptr, false).is_discarded())
            throw std::runtime_error("line " + std::to_string(number) + ": the value is not JSON");
        keys.sections.back().entries.push_back(e);
    }
    return keys;
}

std::string Format(const Keys& keys) {
    std::string out;
    for (const std::string& l : keys.preamble) out += l + "\n";
    for (const Section& s : keys.sections) {
        out += "[" + s.file + "]" + (s.unchanged ? " unchanged" : "") + "\n";
        for (const Entry& e : s.entries) out += e.path.empty() ? e.text + "\n" : e.path + " = " + e.value + "\n";
    }
    return out;
}

std::vector<std::string> Compare(const Section& section, const Json& machine) {
    std::vector<std::string> failures;
    for (const Entry& e : section.entries) {
        if (e.path.empty()) continue;
        const Json* got = Find(machine, e.path);
        // A key holding JSON null is present, so it does not satisfy "absent".
        const bool ok = e.value == "absent" ? got == nullptr : got != nullptr && *got == Json::parse(e.value);
        if (!ok) failures.push_back(section.file + ": " + e.path + " " + Difference(e.value, got));
    }
    return failures;
}

// A key the machine no longer has becomes "absent" instead of being dropped, and keys new in the
// machine are not added.
void Refresh(Section& section, const Json& machine) {
    for (Entry& e : section.entries)
        if (!e.path.empty()) e.value = ValueText(Find(machine, e.path));
}

Section Propose(const std::string& file, const Json& before, const Json& after) {
    Section s;
    s.file = file;
    const Json* adapters = Find(after, "adapters");
    for (std::size_t i = 0; adapters && i < adapters->size(); ++i) {
        const std::string a = "adapters[" + std::to_string(i) + "]";
        if (const Json* bytes = Find(after, a + ".eeprom.bytes")) Add(s, a + ".eeprom.bytes", bytes);
        const Json* state = Find(after, a + ".state");
        if (!state || !state->is_object()) continue;
        for (const auto& [name, value] : state->items()) {
            const Json* given = before.is_null() ? nullptr : Find(before, a + ".state." + name);
            const Json& was = given ? *given : PowerOnState().value(name, Json());
            if (value != was) Add(s, a + ".state." + name, &value);
        }
    }
    if (!before.is_null()) Changed(s, "", before, after);
    Add(s, "last_run.protocol_errors", Find(after, "last_run.protocol_errors"));
    const Json* cut = Find(after, "last_run.power_cut");
    if ((cut && *cut == true) || (!before.is_null() && Find(before, "power_cut"))) Add(s, "last_run.power_cut", cut);
    return s;
}

}  // namespace machinekeys
