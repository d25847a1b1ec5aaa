// Reading, validating and writing the machine file.
//
// Validation is strict: every object admits only its documented keys, so that
// a misspelt fault or setting is an error instead of a silent default.  A key
// given twice in one object is an error too.  Errors name the place in the
// document as a path ("adapters[0].eeprom.stuck_bits[1].mask").
//
// One piece: the machine file's format, read and written.  The reader and the
// writer spell the same keys and share the hexadecimal and escaped forms, so
// a key changed in one is in sight of the other.
#include "platform/sim/machine_file.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using Json = nlohmann::ordered_json;

// Control characters (and the quote and backslash where `quotes`) as JSON
// writes them, so that a key or string holding a line break or an escape
// character shows on one line and cannot act on the terminal.
std::string Escaped(std::string_view s, bool quotes) {
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 text stays readable. A second pass
    // with `quotes` false leaves already escaped text as it is, because no control characters
    // remain and backslashes are not doubled. Fail relies on that when its message already holds a
    // Quoted key.
    std::string e;
    e.reserve(s.size());
    for (char c : s) {
        // The range test below needs the unsigned value: where char is signed, a byte such as 0xC3
        // would be negative, count as less than 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': e += "\\n"; continue;
            case '\r': e += "\\r"; continue;
            case '\t': e += "\\t"; continue;
            case '\b': e += "\\b"; continue;
            case '\f': e += "\\f"; continue;
            case '"':
            case '\\':
                if (quotes) e += '\\';
                e += c;
                continue;
            default: break;
        }
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", u);
            e += buf;
        } else {
            e += c;
        }
    }
    return e;
}

// Does not return, so callers can go on as if the checked condition held. The whole message is
// escaped here, path included. An empty path stands for the document itself and gets no "path: "
// prefix.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw MachineFileError(Escaped(path.empty() ? what : path + ": " + what, false));
}

std::string Quoted(std::string_view s) { return "\"" + Escaped(s, true) + "\""; }

// "0x" and at least `digits` upper-case hexadecimal digits.
std::string Hex(uint64_t value, int digits) {
    std::string s;
    for (int i = 0; i < 16 && (i < digits || value >> (4 * i)); ++i)
        s.insert(s.begin(), "0123456789ABCDEF"[(value >> (4 * i)) & 0xF]);
    return "0x" + s;
}

// A member of the top-level object is named by its key alone, without a leading dot. With Index
// this builds paths such as adapters[0].eeprom.
std::string Child(const std::string& path, std::string_view key) {
    const std::string k = Escaped(key, false);
    return path.empty() ? k : path + "." + k;
}

// The power cut's disk models, as PowerCut::Disk orders them.
constexpr std::string_view kDiskNames[] = {"flushed", "written", "mixed"};

std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// ---------------------------------------------------------------------------
// Parsing.

// "line L, column C" of the byte at `pos` (both from 1).
std::string Position(const std::string& text, size_t pos) {
    pos = std::min(pos, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(pos - line_start + 1);
}

// The machine file's own structure is five levels deep; anything much deeper
// is refused on a look at the brackets alone, before the parser builds (and
// spends memory on) a single level.
void CheckNesting(const std::string& text) {
    // Only the depth is counted. Whether brackets match in kind, or a string is ever closed, is
    // left to the parser that runs afterwards.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string are text and must not count. The character after a backslash is
        // skipped, so an escaped quote does not end the string early.
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Sixteen open levels pass; the bracket that would open the seventeenth is refused and
            // its position reported.
            if (++depth > kMaxNesting)
                throw MachineFileError("lists and objects nested deeper than " + std::to_string(kMaxNesting) +
                                       " levels at " + Position(text, i));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

// Builds the document from the parser's events, refusing a key given twice in
// one object (outside last_run, which is not read) and turning every error of
// the parser into one MachineFileError with the line and column.
class Builder : public nlohmann::json_sax<Json> {
public:
    // Keeps a reference to the text, used to work out error positions, so the text must outlive
    // the builder.
    explicit Builder(const std::string& text) : text_(text) {}

    // Moves the finished document out, so it is to be called once, after the parse has ended.
    Json Take() { return std::move(root_); }

    // The callbacks for single values all go through Value and Put and return true. A refusal is
    // thrown as an exception, not signalled by returning false.
    bool null() override { return Value(Json(nullptr)); }
    bool boolean(bool v) override { return Value(Json(v)); }
    bool number_integer(number_integer_t v) override { return Value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Value(Json(v)); }
    bool string(string_t& v) override { return Value(Json(std::move(v))); }
    bool binary(binary_t&) override { return Value(Json(nullptr)); }  // not in JSON text

    bool start_object(std::size_t) override { return Open(Json::object(), false); }
    bool start_array(std::size_t) override { return Open(Json::array(), true); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& key) override {
        Frame& top = stack_.back();
        // The test asks whether the path starts with last_run. The top-level object has an empty
        // path, so last_run given twice is itself still an error; only keys repeated inside it are
        // let through, and there the later value replaces the earlier one.
        const bool ignored = top.path.rfind("last_run", 0) == 0;  // last_run is not read
        // The key is copied into the set before it is moved into the frame below; the order
        // matters because the message needs it intact as well.
        if (!top.keys.insert(key).second && !ignored) Fail(top.path, "key " + Quoted(key) + " given twice");
        top.key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        // or, for a number out of range, "[json.exception.out_of_range.406]
        // number overflow parsing '1e400'" without a place.
        std::string what = e.what();
        const size_t at = what.find("parse error");
        if (at != std::string::npos) throw MachineFileError(Escaped(what.substr(at), false));
        const size_t tag_end = what.find("] ");
        if (tag_end != std::string::npos) what.erase(0, tag_end + 2);
        throw MachineFileError(
            Escaped("parse error at " + Position(text_, position ? position - 1 : 0) + ": " + what, false));
    }

private:
    // One open object or list. `value` points into the tree under root_, and `path` is fixed when
    // the container is opened, so errors inside it can name it without walking the stack.
    struct Frame {
        Json* value = nullptr;
        bool array = false;
        size_t index = 0;  // arrays: elements so far
        std::string key;   // objects: the key of the member being read
        std::set<std::string> keys;
        std::string path;
    };

    // The path of the value about to be added. It is right only before Put, which advances the
    // index of a list.
    std::string ChildPath() const {
        if (stack_.empty()) return {};
        const Frame& top = stack_.back();
        return top.array ? Index(top.path, top.index) : Child(top.path, top.key);
    }

    // The new value's place: the document, the next element of the list or
    // the member of the object under construction.  Only the innermost open
    // container grows, so the pointers on the stack stay valid.
    Json* Put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.array) {
            ++top.index;
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        // Indexing creates the member if it is missing and otherwise finds the old one, which the
        // next line overwrites. The key is the one left by the last call of key().
        Json& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }
    bool Value(Json v) {
        Put(std::move(v));
        return true;
    }

    bool Open(Json container, bool array) {
        // The path is taken before Put counts the new element. For the first adapter it is
        // adapters[0]; computed after Put it would come out as adapters[1].
        std::string path = ChildPath();
        // The container is put into the tree empty and then filled through the pointer. Filling it
        // first and moving it in when it closes would leave the pointers of the frames inside it
        // dangling.
        Json* at = Put(std::move(container));
        Frame f;
        f.value = at;
        f.array = array;
        f.path = std::move(path);
        stack_.push_back(std::move(f));
        return true;
    }

    bool Close() {
        stack_.pop_back();
        return true;
    }

    const std::string& text_;
    Json root_;
    std::vector<Frame> stack_;
};

Json ParseText(const std::string& text) {
    // Must come before the parse, since the parse itself builds the tree whose depth is being
    // limited.
    CheckNesting(text);
    Builder builder(text);
    try {
        // The arguments true and false mean that the whole text must be one JSON value, with
        // nothing after it, and that comments are not accepted. The result is not looked at
        // because Builder's callbacks either return true or throw.
        Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
    } catch (const MachineFileError&) {
        // Errors thrown by Builder's own callbacks come out through the library and already have
        // their place and escaping, so they pass unchanged.
        throw;
    } catch (const nlohmann::json::exception& e) {
        // Whatever else the library throws is still one line about the file.
        throw MachineFileError(Escaped(e.what(), false));
    }
    return builder.Take();
}

// ---------------------------------------------------------------------------
// Typed readers of one object's members.

class Obj {
public:
    // Checks the object's keys once, up front. That is why the readers below can take a missing
    // key to mean its default: a misspelt one has already been refused. `allowed` is used only
    // here, but the JSON value is kept by reference and must outlive this reader.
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
        // A key whose value is null counts as present. It does not select the default; the typed
        // readers refuse it as the wrong type.
        return it == j_.end() ? nullptr : &*it;
    }
    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    const Json& Required(std::string_view key) const {
        const Json* v = Find(key);
        if (!v) Fail(path_, "missing required key " + Quoted(key));
        return *v;
    }

    // `def` is returned as it stands, without a check against `min` and `max`, and plays no part
    // when `required` is set. Callers narrow the result with a cast, so `max` has to fit the type
    // of the field it goes into.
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
    // Returns null only for a missing optional key. With `required` the result can be dereferenced
    // at once, as ParseMachine does for adapters.
    const Json* Array(std::string_view key, bool required = false) const {
        const Json* v = required ? &Required(key) : Find(key);
        if (v && !v->is_array()) Fail(Child(path_, key), "must be a list");
        return v;
    }

    static uint64_t IntValue(const Json& v, const std::string& path, uint64_t min, uint64_t max) {
        auto range = [&] {
            return "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        };
        // The parser stores a whole number without a minus sign as unsigned. Numbers written as
        // 1.0 or 1e3, and whole numbers too large for 64 bits, arrive as floating point and are
        // refused below instead of being rounded or wrapped.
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
        // Counts the hexadecimal digits of the limit, so that the message shows it at full width:
        // 0xFFFF gives 4 and 0xFFFFFF gives 6.
        for (uint64_t m = max; m; m >>= 4) ++digits;
        const std::string form = "must be a string \"0x\" followed by hexadecimal digits";
        if (!v.is_string()) Fail(path, form);
        const std::string& s = v.get_ref<const std::string&>();
        // The x must be lower case and at least one digit must follow. The number of digits is not
        // limited, so leading zeros are accepted: 0x0001 is valid even where the limit is 0xFF.
        if (s.size() < 3 || s[0] != '0' || s[1] != 'x') Fail(path, form);
        uint64_t n = 0;
        bool too_big = false;
        for (size_t i = 2; i < s.size(); ++i) {
            int d = HexDigit(s[i]);
            if (d < 0) Fail(path, form);
            // Tested before the shift, which would push the top digit out. Without the flag,
            // 0x10000000000000001 would wrap to 1 and pass the limit. The loop still runs to the
            // end, so a bad digit further on is reported as an error of form, not of size.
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
    const std::string form =
        "must be " + std::to_string(count) + " two-digit hexadecimal bytes separated by single blanks";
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

// The inverse of ParseBytes: a blank before each byte but the first, so the text has no trailing
// blank, which ParseBytes would refuse.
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
    // The part is settled first because it decides both which other keys are allowed and how many
    // bytes the contents must have.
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
    // Keys that mean nothing for this kind of part are refused like unknown
    // ones: a fault set on a part that cannot show it would pass silently.
    const bool absent = c.type == PartType::Absent;
    for (std::string_view key : {"bytes", "write_cycle_us", "stuck_bits", "never_ready"})
        if (absent && o.Has(key)) Fail(path, "key " + Quoted(key) + " means nothing for an absent part");
    if (!absent && o.Has("do_level")) Fail(path, "key \"do_level\" means nothing for a part that is not absent");

    if (absent) {
        // An absent part has no contents, so this branch returns before the other settings are
        // read; only the level of its data output matters.
        std::string level = o.Str("do_level", "high");
        if (level != "high" && level != "low") Fail(Child(path, "do_level"), "must be \"high\" or \"low\"");
        c.do_high = level == "high";
        return c;
    }
    if (const Json* b = o.Find("bytes"))
        c.bytes = ParseBytes(*b, Child(path, "bytes"), size, "a " + part);
    else
        c.bytes.assign(size, 0xFF);
    c.write_cycle_us = static_cast<uint32_t>(o.Int("write_cycle_us", 2000, 0, UINT32_MAX));
    if (const Json* list = o.Array("stuck_bits")) {
        // Words are 16 bits wide, so 128 bytes give words 0 to 63 and 256 bytes give words 0 to
        // 127.
        const uint64_t last_word = size / 2 - 1;
        for (size_t i = 0; i < list->size(); ++i) {
            Obj e((*list)[i], Index(Child(path, "stuck_bits"), i), {"word", "mask", "value"});
            StuckBits s;
            s.word = static_cast<uint16_t>(e.Int("word", 0, 0, last_word, true));
            s.mask = static_cast<uint16_t>(e.HexNum("mask", 0, 0xFFFF, true));
            s.value = static_cast<uint16_t>(e.HexNum("value", 0, 0xFFFF, true));
            c.stuck_bits.push_back(s);
        }
    }
    c.never_ready = o.Bool("never_ready", false);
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
    auto word = [&o](std::string_view key, uint16_t def) { return static_cast<uint16_t>(o.HexNum(key, def, 0xFFFF)); };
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
    // Blocks start on multiples of 256 ports, so 0xE000 passes and 0xE010 does not. ParseMachine
    // depends on this: two aligned blocks overlap only when their bases are equal.
    if (a.io_base & 0xFF) Fail(Child(path, "io_base"), "must be a multiple of 0x100");
    a.irq = static_cast<uint8_t>(o.Int("irq", a.irq, 0, 255));
    a.hw_version = static_cast<uint32_t>(o.HexNum("hw_version", a.hw_version, 0xFFFFFFFF));
    // The EEPROM comes first: the default of rcr follows the part.
    const Json* eeprom = o.Find("eeprom");
    // A missing eeprom is read as an empty object, so the defaults stay in ParseEeprom alone: a
    // blank 93C46. The temporary object lives until the call returns, long enough for the reader
    // that refers to it.
    a.eeprom = ParseEeprom(eeprom ? *eeprom : Json::object(), Child(path, "eeprom"));
    // With no rcr given, a 93C56 yields 0x0040 and any other part 0x0000. A value in the file wins
    // and is not compared with the part.
    a.rcr = static_cast<uint16_t>(o.HexNum("rcr", a.eeprom.type == PartType::C56 ? 0x0040 : 0x0000, 0xFFFF));
    a.pci_clock = static_cast<uint8_t>(o.Int("pci_clock", 0, 0, 7));
    a.timer_running = o.Bool("timer_running", true);
    if (const Json* phy = o.Array("phy")) {
        const std::string p = Child(path, "phy");
        // Both registers or neither: without the key the pair in AdapterDesc stands, and a list of
        // one is not filled up from it.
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
    // Required here, unlike for an adapter, which falls back on the class code in AdapterDesc.
    d.class_code = static_cast<uint32_t>(o.HexNum("class", 0, 0xFFFFFF, true));
    d.revision = static_cast<uint8_t>(o.HexNum("revision", d.revision, 0xFF));
    d.vendor_id = static_cast<uint16_t>(o.HexNum("vendor_id", d.vendor_id, 0xFFFF));
    d.device_id = static_cast<uint16_t>(o.HexNum("device_id", d.device_id, 0xFFFF));
    d.bar0 = static_cast<uint32_t>(o.HexNum("bar0", d.bar0, 0xFFFFFFFF));
    return d;
}

PowerCut ParsePowerCut(const Json& j, const std::string& path) {
    Obj o(j, path, {"at_us", "before_file_change", "disk", "seed"});
    PowerCut cut;
    const bool at = o.Has("at_us"), before = o.Has("before_file_change");
    if (at == before) Fail(path, "must hold exactly one of \"at_us\" and \"before_file_change\"");
    if (at) {
        cut.when = PowerCut::When::AtTime;
        cut.at_us = o.Int("at_us", 0, 0, UINT64_MAX);
    } else {
        cut.when = PowerCut::When::BeforeFileChange;
        cut.before_file_change = o.Int("before_file_change", 1, 1, UINT64_MAX);
    }
    if (o.Has("disk")) {
        const std::string disk = o.Str("disk", "flushed");
        const auto model = std::find(std::begin(kDiskNames), std::end(kDiskNames), disk);
        if (model == std::end(kDiskNames)) Fail(Child(path, "disk"), "must be \"flushed\", \"written\" or \"mixed\"");
        cut.disk = static_cast<PowerCut::Disk>(model - std::begin(kDiskNames));
    }
    // Taken with any disk, though only "mixed" draws: the machine file lists
    // the seed as a key of the cut, and a sweep may vary the two apart.
    if (o.Has("seed")) cut.seed = o.Int("seed", 1, 0, UINT64_MAX);
    return cut;
}

std::string PartName(PartType t) {
    // These names must match the strings ParseEeprom compares with, or a written file could not be
    // read back.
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
    // Checked ahead of Obj, whose own message would say only "must be an object", with no path in
    // front to tell which one.
    if (!doc.is_object()) Fail("", "the machine must be a JSON object");
    Obj o(doc, "", {"adapters", "other_devices", "power_cut", "last_run"});
    MachineDesc m;
    // The list must be there but may be empty; a machine without adapters is valid.
    const Json& adapters = *o.Array("adapters", true);
    for (size_t i = 0; i < adapters.size(); ++i) m.adapters.push_back(ParseAdapter(adapters[i], Index("adapters", i)));
    if (const Json* others = o.Array("other_devices")) {
        for (size_t i = 0; i < others->size(); ++i)
            m.other_devices.push_back(ParseDevice((*others)[i], Index("other_devices", i)));
    }
    if (const Json* cut = o.Find("power_cut")) m.power_cut = ParsePowerCut(*cut, "power_cut");
    // last_run is the simulator's report of the previous run: ignored.

    // One function per position, one adapter per block of 256 ports.
    struct Taken {
        uint8_t bus, device, function;
        std::string who;
    };
    std::vector<Taken> taken;
    // Adapters and other devices share one table, so a clash between the two lists is found as
    // well. Whichever is claimed later is named as the place of the error, and the earlier holder
    // appears in the message.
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
        // Compares with earlier adapters only, so each pair is met once. The default base takes
        // part too: if two adapters both leave io_base out, both have 0xE000 and the second is
        // refused.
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

// Where a function sits on the bus and what it is, the same keys for an
// adapter and for any other device.
template <class Desc>
void PutPciPlace(Json& j, const Desc& d) {
    // The numbers go out as JSON numbers and the codes as hexadecimal strings, because the reader
    // takes these keys through Int and HexNum respectively and refuses the other form.
    j["bus"] = d.bus;
    j["device"] = d.device;
    j["function"] = d.function;
    j["class"] = Hex(d.class_code, 6);
    j["revision"] = Hex(d.revision, 2);
}

namespace {

Json PartJson(const PartConfig& part) {
    Json e = Json::object();
    e["part"] = PartName(part.type);
    if (part.type == PartType::Absent) {
        e["do_level"] = part.do_high ? "high" : "low";
        return e;
    }
    e["bytes"] = FormatBytes(part.bytes.data(), part.bytes.size());
    e["write_cycle_us"] = part.write_cycle_us;
    Json stuck = Json::array();
    for (const StuckBits& s : part.stuck_bits) {
        Json sj = Json::object();
        sj["word"] = s.word;
        sj["mask"] = Hex(s.mask, 4);
        sj["value"] = Hex(s.value, 4);
        stuck.push_back(std::move(sj));
    }
    e["stuck_bits"] = std::move(stuck);
    e["never_ready"] = part.never_ready;
    return e;
}

Json ChipStateJson(const ChipState& s) {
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
    return st;
}

Json AdapterJson(const AdapterDesc& a) {
    Json j = Json::object();
    PutPciPlace(j, a);
    j["io_base"] = Hex(a.io_base, 4);
    j["irq"] = a.irq;
    j["hw_version"] = Hex(a.hw_version, 8);
    j["rcr"] = Hex(a.rcr, 4);
    j["pci_clock"] = a.pci_clock;
    j["timer_running"] = a.timer_running;
    j["phy"] = Json::array({Hex(a.phy[0], 4), Hex(a.phy[1], 4)});
    j["vpd_working"] = a.vpd_working;
    j["eeprom"] = PartJson(a.eeprom);
    j["state"] = ChipStateJson(a.state);
    return j;
}

Json OtherDeviceJson(const DeviceDesc& d) {
    Json j = Json::object();
    PutPciPlace(j, d);
    j["vendor_id"] = Hex(d.vendor_id, 4);
    j["device_id"] = Hex(d.device_id, 4);
    j["bar0"] = Hex(d.bar0, 8);
    return j;
}

Json PowerCutJson(const PowerCut& p) {
    Json cut = Json::object();
    if (p.when == PowerCut::When::AtTime)
        cut["at_us"] = p.at_us;
    else
        cut["before_file_change"] = p.before_file_change;
    if (p.disk) cut["disk"] = std::string(kDiskNames[static_cast<size_t>(*p.disk)]);
    if (p.seed) cut["seed"] = *p.seed;
    return cut;
}

Json LastRunJson(const LastRun& last_run) {
    Json r = Json::object();
    r["elapsed_us"] = last_run.elapsed_us;
    r["port_accesses"] = last_run.port_accesses;
    r["config_accesses"] = last_run.config_accesses;
    r["delays_ms"] = last_run.delays_ms;
    r["protocol_errors"] = last_run.protocol_errors;
    r["power_cut"] = last_run.power_cut;
    return r;
}

}  // namespace

std::string FormatMachine(const MachineDesc& desc, const LastRun* last_run) {
    Json doc = Json::object();
    Json adapters = Json::array();
    for (const AdapterDesc& a : desc.adapters) adapters.push_back(AdapterJson(a));
    doc["adapters"] = std::move(adapters);
    Json others = Json::array();
    for (const DeviceDesc& d : desc.other_devices) others.push_back(OtherDeviceJson(d));
    doc["other_devices"] = std::move(others);
    if (desc.power_cut) doc["power_cut"] = PowerCutJson(*desc.power_cut);
    if (last_run) doc["last_run"] = LastRunJson(*last_run);
    return doc.dump(2) + "\n";
}

// Quotes and backslashes are left alone, so a path with backslashes stays readable. The result is
// meant for display and cannot be turned back reliably.
std::string EscapeControls(std::string_view text) { return Escaped(text, false); }

MachineDesc DefaultMachine() {
    MachineDesc m;
    AdapterDesc a;
    a.bus = 1;
    a.device = 0;
    a.eeprom.type = PartType::C46;
    // Set by hand because this machine does not pass through ParseEeprom, which otherwise fills in
    // blank contents. Another part type here would need its own size, and for a 93C56 also the rcr
    // value ParseAdapter would choose.
    a.eeprom.bytes.assign(128, 0xFF);
    m.adapters.push_back(std::move(a));
    return m;
}

}  // namespace sim
