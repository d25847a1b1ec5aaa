// Reading, validating and writing the machine file.
//
// Validation is strict: every object admits only its documented keys, so that
// a misspelt fault or setting is an error instead of a silent default.  A key
// given twice in one object is an error too.  Errors name the place in the
// document as a path ("adapters[0].eeprom.stuck_bits[1].mask").
#include "platform/sim/machine_file.h"

#include <cstdio>
#include <initializer_list>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw MachineFileError(path.empty() ? what : path + ": " + what);
}

std::string Quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '"';
    q.append(s);
    q += '"';
    return q;
}

// "0x" and at least `digits` upper-case hexadecimal digits.
std::string Hex(uint64_t value, int digits) {
    std::string s;
    for (int i = 0; i < 16 && (i < digits || value >> (4 * i)); ++i) s.insert(s.begin(), "0123456789ABCDEF"[(value >> (4 * i)) & 0xF]);
    return "0x" + s;
}

std::string Child(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// ---------------------------------------------------------------------------
// Parsing with duplicate-key detection.

struct Frame {
    bool array = false;
    size_t index = 0;       // arrays: elements seen so far
    std::string key;        // objects: the key of the member being parsed
    std::set<std::string> keys;
    std::string path;
};

Json ParseText(const std::string& text) {
    std::vector<Frame> stack;
    auto child_path = [&stack]() -> std::string {
        if (stack.empty()) return {};
        const Frame& top = stack.back();
        return top.array ? Index(top.path, top.index) : Child(top.path, top.key);
    };
    auto element_done = [&stack]() {
        if (!stack.empty() && stack.back().array) ++stack.back().index;
    };
    Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                Frame f;
                f.array = event == Json::parse_event_t::array_start;
                f.path = child_path();
                stack.push_back(std::move(f));
                break;
            }
            case Json::parse_event_t::key: {
                Frame& top = stack.back();
                const std::string& key = parsed.get_ref<const std::string&>();
                const bool ignored = top.path.rfind("last_run", 0) == 0;  // last_run is not read
                if (!top.keys.insert(key).second && !ignored) Fail(top.path, "key " + Quoted(key) + " given twice");
                top.key = key;
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                stack.pop_back();
                element_done();
                break;
            case Json::parse_event_t::value:
                element_done();
                break;
        }
        return true;
    };
    try {
        return Json::parse(text, cb);
    } catch (const Json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        std::string what = e.what();
        size_t at = what.find("parse error");
        throw MachineFileError(at == std::string::npos ? what : what.substr(at));
    }
}

// ---------------------------------------------------------------------------
// Typed readers of one object's members.

class Obj {
public:
    Obj(const Json& j, std::string path, std::initializer_list<std::string_view> allowed)
        : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) Fail(path_, "must be an object");
        for (const auto& item : j_.items()) {
            bool known = false;
            for (std::string_view a : allowed) known = known || a == item.key();
            if (!known) Fail(path_, "unknown key " + Quoted(item.key()));
        }
    }

    const std::string& path() const { return path_; }
    const Json* Find(std::string_view key) const {
        auto it = j_.find(std::string(key));
        return it == j_.end() ? nullptr : &*it;
    }
    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    const Json& Required(std::string_view key) const {
        const Json* v = Find(key);
        if (!v) Fail(path_, "missing required key " + Quoted(key));
        return *v;
    }

    uint64_t Int(std::string_view key, uint64_t def, uint64_t min, uint64_t max, bool required = false) const {
        const Json* v = required ? &Required(key) : Find(key);
        if (!v) return def;
        return IntValue(*v, Child(path_, key), min, max);
    }
    uint64_t HexNum(std::string_view key, uint64_t def, uint64_t max, bool required = false) const {
        const Json* v = required ? &Required(key) : Find(key);
        if (!v) return def;
        return HexValue(*v, Child(path_, key), max);
    }
    bool Bool(std::string_view key, bool def) const {
        const Json* v = Find(key);
        if (!v) return def;
        if (!v->is_boolean()) Fail(Child(path_, key), "must be true or false");
        return v->get<bool>();
    }
    std::string Str(std::string_view key, const std::string& def) const {
        const Json* v = Find(key);
        if (!v) return def;
        if (!v->is_string()) Fail(Child(path_, key), "must be a string");
        return v->get<std::string>();
    }
    const Json* Array(std::string_view key, bool required = false) const {
        const Json* v = required ? &Required(key) : Find(key);
        if (v && !v->is_array()) Fail(Child(path_, key), "must be a list");
        return v;
    }

    static uint64_t IntValue(const Json& v, const std::string& path, uint64_t min, uint64_t max) {
        auto range = [&] {
            return "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        };
        if (v.is_number_unsigned()) {
            uint64_t n = v.get<uint64_t>();
            if (n < min || n > max) Fail(path, range());
            return n;
        }
        if (v.is_number_integer()) Fail(path, range());  // negative
        Fail(path, range());
    }

    static uint64_t HexValue(const Json& v, const std::string& path, uint64_t max) {
        int digits = 0;
        for (uint64_t m = max; m; m >>= 4) ++digits;
        const std::string form = "must be a string \"0x\" followed by hexadecimal digits";
        if (!v.is_string()) Fail(path, form);
        const std::string& s = v.get_ref<const std::string&>();
        if (s.size() < 3 || s[0] != '0' || s[1] != 'x') Fail(path, form);
        uint64_t n = 0;
        bool too_big = false;
        for (size_t i = 2; i < s.size(); ++i) {
            int d = HexDigit(s[i]);
            if (d < 0) Fail(path, form);
            if (n > (UINT64_MAX >> 4)) too_big = true;
            n = n << 4 | static_cast<uint64_t>(d);
        }
        if (too_big || n > max) Fail(path, "must be at most " + Hex(max, digits));
        return n;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

private:
    const Json& j_;
    std::string path_;
};

// "01 02 FF ...": two-digit hexadecimal bytes separated by single blanks.
std::vector<uint8_t> ParseBytes(const Json& v, const std::string& path, size_t count, const std::string& what) {
    const std::string form = "must be " + std::to_string(count) + " two-digit hexadecimal bytes separated by single blanks";
    if (!v.is_string()) Fail(path, form);
    const std::string& s = v.get_ref<const std::string&>();
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < s.size()) {
        if (!bytes.empty()) {
            if (s[i] != ' ') Fail(path, form);
            ++i;
        }
        if (i + 2 > s.size()) Fail(path, form);
        int hi = Obj::HexDigit(s[i]), lo = Obj::HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) Fail(path, form);
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    if (bytes.size() != count)
        Fail(path, "has " + std::to_string(bytes.size()) + " bytes; " + what + " holds " + std::to_string(count));
    return bytes;
}

std::string FormatBytes(const uint8_t* bytes, size_t count) {
    std::string s;
    s.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

PartConfig ParseEeprom(const Json& j, const std::string& path) {
    Obj o(j, path, {"part", "bytes", "write_cycle_us", "stuck_bits", "never_ready", "do_level"});
    PartConfig c;
    std::string part = o.Str("part", "93C46");
    size_t size = 0;
    if (part == "93C46") {
        c.type = PartType::C46;
        size = 128;
    } else if (part == "93C56") {
        c.type = PartType::C56;
        size = 256;
    } else if (part == "absent") {
        c.type = PartType::Absent;
    } else {
        Fail(Child(path, "part"), "must be \"93C46\", \"93C56\" or \"absent\"");
    }
    if (c.type == PartType::Absent) {
        if (o.Has("bytes")) Fail(path, "an absent part has no \"bytes\"");
    } else if (const Json* b = o.Find("bytes")) {
        c.bytes = ParseBytes(*b, Child(path, "bytes"), size, "a " + part);
    } else {
        c.bytes.assign(size, 0xFF);
    }
    c.write_cycle_us = static_cast<uint32_t>(o.Int("write_cycle_us", 2000, 0, UINT32_MAX));
    if (const Json* list = o.Array("stuck_bits")) {
        const uint64_t last_word = size ? size / 2 - 1 : 0;
        for (size_t i = 0; i < list->size(); ++i) {
            Obj e((*list)[i], Index(Child(path, "stuck_bits"), i), {"word", "mask", "value"});
            if (size == 0) Fail(e.path(), "an absent part has no words");
            StuckBits s;
            s.word = static_cast<uint16_t>(e.Int("word", 0, 0, last_word, true));
            s.mask = static_cast<uint16_t>(e.HexNum("mask", 0, 0xFFFF, true));
            s.value = static_cast<uint16_t>(e.HexNum("value", 0, 0xFFFF, true));
            c.stuck_bits.push_back(s);
        }
    }
    c.never_ready = o.Bool("never_ready", false);
    std::string level = o.Str("do_level", "high");
    if (level != "high" && level != "low") Fail(Child(path, "do_level"), "must be \"high\" or \"low\"");
    c.do_high = level == "high";
    return c;
}

ChipState ParseState(const Json& j, const std::string& path) {
    Obj o(j, path,
          {"idr", "cr9346", "config0", "config1", "config3", "config4", "config5", "register_7c", "pci_command",
           "vendor_id", "device_id", "subsystem_vendor_id", "subsystem_id", "reloads"});
    ChipState s;
    if (const Json* idr = o.Find("idr")) {
        std::vector<uint8_t> b = ParseBytes(*idr, Child(path, "idr"), 6, "IDR");
        std::copy(b.begin(), b.end(), s.idr.begin());
    }
    auto byte = [&o](std::string_view key, uint8_t def) { return static_cast<uint8_t>(o.HexNum(key, def, 0xFF)); };
    auto word = [&o](std::string_view key, uint16_t def) {
        return static_cast<uint16_t>(o.HexNum(key, def, 0xFFFF));
    };
    s.cr9346 = byte("cr9346", s.cr9346);
    s.config0 = byte("config0", s.config0);
    s.config1 = byte("config1", s.config1);
    s.config3 = byte("config3", s.config3);
    s.config4 = byte("config4", s.config4);
    s.config5 = byte("config5", s.config5);
    s.register_7c = static_cast<uint32_t>(o.HexNum("register_7c", s.register_7c, 0xFFFFFFFF));
    s.pci_command = word("pci_command", s.pci_command);
    s.vendor_id = word("vendor_id", s.vendor_id);
    s.device_id = word("device_id", s.device_id);
    s.subsystem_vendor_id = word("subsystem_vendor_id", s.subsystem_vendor_id);
    s.subsystem_id = word("subsystem_id", s.subsystem_id);
    s.reloads = o.Int("reloads", 0, 0, UINT64_MAX);
    return s;
}

AdapterDesc ParseAdapter(const Json& j, const std::string& path) {
    Obj o(j, path,
          {"bus", "device", "function", "class", "revision", "io_base", "irq", "hw_version", "rcr", "pci_clock",
           "timer_running", "phy", "vpd_working", "eeprom", "state"});
    AdapterDesc a;
    a.bus = static_cast<uint8_t>(o.Int("bus", 0, 0, 255, true));
    a.device = static_cast<uint8_t>(o.Int("device", 0, 0, 31, true));
    a.function = static_cast<uint8_t>(o.Int("function", 0, 0, 7));
    a.class_code = static_cast<uint32_t>(o.HexNum("class", a.class_code, 0xFFFFFF));
    a.revision = static_cast<uint8_t>(o.HexNum("revision", a.revision, 0xFF));
    a.io_base = static_cast<uint16_t>(o.HexNum("io_base", a.io_base, 0xFFFF));
    if (a.io_base & 0xFF) Fail(Child(path, "io_base"), "must be a multiple of 0x100");
    a.irq = static_cast<uint8_t>(o.Int("irq", a.irq, 0, 255));
    a.hw_version = static_cast<uint32_t>(o.HexNum("hw_version", a.hw_version, 0xFFFFFFFF));
    // The EEPROM comes first: the default of rcr follows the part.
    const Json* eeprom = o.Find("eeprom");
    a.eeprom = ParseEeprom(eeprom ? *eeprom : Json::object(), Child(path, "eeprom"));
    a.rcr = static_cast<uint16_t>(o.HexNum("rcr", a.eeprom.type == PartType::C56 ? 0x0040 : 0x0000, 0xFFFF));
    a.pci_clock = static_cast<uint8_t>(o.Int("pci_clock", 0, 0, 7));
    a.timer_running = o.Bool("timer_running", true);
    if (const Json* phy = o.Array("phy")) {
        const std::string p = Child(path, "phy");
        if (phy->size() != 2) Fail(p, "must be a list of two values, PHY registers 0 and 1");
        for (size_t i = 0; i < 2; ++i) a.phy[i] = static_cast<uint16_t>(Obj::HexValue((*phy)[i], Index(p, i), 0xFFFF));
    }
    a.vpd_working = o.Bool("vpd_working", true);
    if (const Json* st = o.Find("state")) a.state = ParseState(*st, Child(path, "state"));
    return a;
}

DeviceDesc ParseDevice(const Json& j, const std::string& path) {
    Obj o(j, path, {"bus", "device", "function", "class", "revision", "vendor_id", "device_id", "bar0"});
    DeviceDesc d;
    d.bus = static_cast<uint8_t>(o.Int("bus", 0, 0, 255, true));
    d.device = static_cast<uint8_t>(o.Int("device", 0, 0, 31, true));
    d.function = static_cast<uint8_t>(o.Int("function", 0, 0, 7));
    d.class_code = static_cast<uint32_t>(o.HexNum("class", 0, 0xFFFFFF, true));
    d.revision = static_cast<uint8_t>(o.HexNum("revision", d.revision, 0xFF));
    d.vendor_id = static_cast<uint16_t>(o.HexNum("vendor_id", d.vendor_id, 0xFFFF));
    d.device_id = static_cast<uint16_t>(o.HexNum("device_id", d.device_id, 0xFFFF));
    d.bar0 = static_cast<uint32_t>(o.HexNum("bar0", d.bar0, 0xFFFFFFFF));
    return d;
}

std::string PartName(PartType t) {
    switch (t) {
        case PartType::C46: return "93C46";
        case PartType::C56: return "93C56";
        case PartType::Absent: break;
    }
    return "absent";
}

}  // namespace

MachineDesc ParseMachine(const std::string& text) {
    Json doc = ParseText(text);
    if (!doc.is_object()) Fail("", "the machine must be a JSON object");
    Obj o(doc, "", {"adapters", "other_devices", "last_run"});
    MachineDesc m;
    const Json& adapters = *o.Array("adapters", true);
    for (size_t i = 0; i < adapters.size(); ++i) m.adapters.push_back(ParseAdapter(adapters[i], Index("adapters", i)));
    if (const Json* others = o.Array("other_devices")) {
        for (size_t i = 0; i < others->size(); ++i)
            m.other_devices.push_back(ParseDevice((*others)[i], Index("other_devices", i)));
    }
    // last_run is the simulator's report of the previous run: ignored.

    // One function per position, one adapter per block of 256 ports.
    struct Taken {
        uint8_t bus, device, function;
        std::string who;
    };
    std::vector<Taken> taken;
    auto claim = [&taken](uint8_t bus, uint8_t device, uint8_t function, const std::string& who) {
        for (const Taken& t : taken) {
            if (t.bus == bus && t.device == device && t.function == function) {
                char pos[64];
                std::snprintf(pos, sizeof pos, "bus %u, device %u, function %u", bus, device, function);
                Fail(who, std::string(pos) + " is already taken by " + t.who);
            }
        }
        taken.push_back({bus, device, function, who});
    };
    for (size_t i = 0; i < m.adapters.size(); ++i) {
        const AdapterDesc& a = m.adapters[i];
        claim(a.bus, a.device, a.function, Index("adapters", i));
        for (size_t k = 0; k < i; ++k) {
            if (m.adapters[k].io_base == a.io_base)
                Fail(Child(Index("adapters", i), "io_base"),
                     Hex(a.io_base, 4) + " is already claimed by " + Index("adapters", k));
        }
    }
    for (size_t i = 0; i < m.other_devices.size(); ++i) {
        const DeviceDesc& d = m.other_devices[i];
        claim(d.bus, d.device, d.function, Index("other_devices", i));
    }
    return m;
}

std::string FormatMachine(const MachineDesc& desc, const LastRun* last_run) {
    Json doc = Json::object();
    Json adapters = Json::array();
    for (const AdapterDesc& a : desc.adapters) {
        Json j = Json::object();
        j["bus"] = a.bus;
        j["device"] = a.device;
        j["function"] = a.function;
        j["class"] = Hex(a.class_code, 6);
        j["revision"] = Hex(a.revision, 2);
        j["io_base"] = Hex(a.io_base, 4);
        j["irq"] = a.irq;
        j["hw_version"] = Hex(a.hw_version, 8);
        j["rcr"] = Hex(a.rcr, 4);
        j["pci_clock"] = a.pci_clock;
        j["timer_running"] = a.timer_running;
        j["phy"] = Json::array({Hex(a.phy[0], 4), Hex(a.phy[1], 4)});
        j["vpd_working"] = a.vpd_working;

        Json e = Json::object();
        e["part"] = PartName(a.eeprom.type);
        if (a.eeprom.type != PartType::Absent) e["bytes"] = FormatBytes(a.eeprom.bytes.data(), a.eeprom.bytes.size());
        e["write_cycle_us"] = a.eeprom.write_cycle_us;
        Json stuck = Json::array();
        for (const StuckBits& s : a.eeprom.stuck_bits) {
            Json sj = Json::object();
            sj["word"] = s.word;
            sj["mask"] = Hex(s.mask, 4);
            sj["value"] = Hex(s.value, 4);
            stuck.push_back(std::move(sj));
        }
        e["stuck_bits"] = std::move(stuck);
        e["never_ready"] = a.eeprom.never_ready;
        e["do_level"] = a.eeprom.do_high ? "high" : "low";
        j["eeprom"] = std::move(e);

        const ChipState& s = a.state;
        Json st = Json::object();
        st["idr"] = FormatBytes(s.idr.data(), s.idr.size());
        st["cr9346"] = Hex(s.cr9346, 2);
        st["config0"] = Hex(s.config0, 2);
        st["config1"] = Hex(s.config1, 2);
        st["config3"] = Hex(s.config3, 2);
        st["config4"] = Hex(s.config4, 2);
        st["config5"] = Hex(s.config5, 2);
        st["register_7c"] = Hex(s.register_7c, 8);
        st["pci_command"] = Hex(s.pci_command, 4);
        st["vendor_id"] = Hex(s.vendor_id, 4);
        st["device_id"] = Hex(s.device_id, 4);
        st["subsystem_vendor_id"] = Hex(s.subsystem_vendor_id, 4);
        st["subsystem_id"] = Hex(s.subsystem_id, 4);
        st["reloads"] = s.reloads;
        j["state"] = std::move(st);
        adapters.push_back(std::move(j));
    }
    doc["adapters"] = std::move(adapters);

    Json others = Json::array();
    for (const DeviceDesc& d : desc.other_devices) {
        Json j = Json::object();
        j["bus"] = d.bus;
        j["device"] = d.device;
        j["function"] = d.function;
        j["class"] = Hex(d.class_code, 6);
        j["revision"] = Hex(d.revision, 2);
        j["vendor_id"] = Hex(d.vendor_id, 4);
        j["device_id"] = Hex(d.device_id, 4);
        j["bar0"] = Hex(d.bar0, 8);
        others.push_back(std::move(j));
    }
    doc["other_devices"] = std::move(others);

    if (last_run) {
        Json r = Json::object();
        r["elapsed_us"] = last_run->elapsed_us;
        r["port_accesses"] = last_run->port_accesses;
        r["config_accesses"] = last_run->config_accesses;
        r["delays_ms"] = last_run->delays_ms;
        r["protocol_errors"] = last_run->protocol_errors;
        doc["last_run"] = std::move(r);
    }
    return doc.dump(2) + "\n";
}

MachineDesc DefaultMachine() {
    MachineDesc m;
    AdapterDesc a;
    a.bus = 1;
    a.device = 0;
    a.eeprom.type = PartType::C46;
    a.eeprom.bytes.assign(128, 0xFF);
    m.adapters.push_back(std::move(a));
    return m;
}

}  // namespace sim
