// The map-file load (/l) on arbitrary file contents, against a simulated
// 93C46 and a simulated 93C56.
//
// What must hold: the load either programs exactly the values the file holds
// (bytes 0 and 1 being the signature and bytes 50 and 51 the checksum, as
// always) and reports success, or it reports the format error, programs
// nothing and makes the run's status 1.  Which of the two, and the values, come
// from a reading of the map format of its own, below.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "image/run_status.h"
#include "platform/run_end.h"
#include "platform/sim/simulator.h"
#include "support.h"
#include "support/bytes.h"

namespace {

using fuzzsupport::Finding;
using fuzzsupport::Shown;

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

// The map file as text: read in text mode, carriage returns are dropped and a
// Ctrl-Z ends it.  Then `count` values, each after any white space: an
// optional sign, an optional 0x or 0X, one or more hexadecimal digits, ending
// at the first character that is none; its value as written must lie in 0 to
// 0xFF.  Nothing when the file does not hold that.
std::optional<std::vector<uint8_t>> MapValues(std::string_view file, size_t count) {
    std::string text;
    for (char c : file) {
        if (c == 0x1A) break;
        if (c != '\r') text += c;
    }
    std::vector<uint8_t> values;
    size_t p = 0;
    while (values.size() < count) {
        while (p < text.size() && Blank(text[p])) ++p;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
        if (p + 1 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
            p += 2;  // a prefix must be followed by a digit
            if (p >= text.size() || Digit(text[p]) < 0) return std::nullopt;
        }
        if (p >= text.size() || Digit(text[p]) < 0) return std::nullopt;
        unsigned value = 0;
        for (; p < text.size() && Digit(text[p]) >= 0; ++p) {
            value = value * 16 + static_cast<unsigned>(Digit(text[p]));
            if (value > 0xFF) return std::nullopt;  // already too big, whatever follows
        }
        if (negative && value != 0) return std::nullopt;
        values.push_back(static_cast<uint8_t>(value));
    }
    return values;
}

void Load(std::string_view file, bool c56) {
    const size_t size = c56 ? 256 : 128;
    const std::vector<uint8_t> blank(size, 0xA5);  // what the part holds before
    // A short write cycle only spares the polling of the busy part.
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += i ? " A5" : "A5";
    const nlohmann::json machine = {
        {"adapters",
         {{{"bus", 1},
           {"device", 0},
           {"eeprom", {{"part", c56 ? "93C56" : "93C46"}, {"bytes", bytes}, {"write_cycle_us", 10}}}}}}};
    sim::Session session(machine.dump());

    InitOptions();
    InitImage();
    InitHwState();
    InitResult();
    AdapterDefine record{};
    record.bus = 1;
    record.ioaddr = 0xE000;
    Adapter = &record;
    table_9346_size = static_cast<uint16_t>(size);
    usAddressSize = c56 ? 7 : 6;
    fuzzsupport::WriteWhole("5823x.map", file);

    std::string console;
    {
        fuzzsupport::Console catcher;
        try {
            LoadEEPROM_SC("5823x.map");
        } catch (const plat::RunEnd& end) {
            Finding("the load ended the run from inside (status %d)", end.status);
        }
        console = catcher.Text();
    }
    host::CloseAllFiles();
    Adapter = nullptr;
    const char* part = c56 ? "93C56" : "93C46";
    const auto after = testsupport::ParseBytes(nlohmann::json::parse(session.Json())["adapters"][0]["eeprom"]["bytes"]);

    const std::string left = fuzzsupport::ReadWhole("5823x.map");
    if (left != file) Finding("%s: the load changed the map file", part);
    bool cfg = false, bak = false;
    fuzzsupport::ReadWhole("5823.cfg", &cfg);
    fuzzsupport::ReadWhole("5823.bak", &bak);
    if (cfg || bak) Finding("%s: the load wrote a configuration file or its backup", part);

    const std::optional<std::vector<uint8_t>> values = MapValues(file, size);
    if (!values) {
        if (console != "\n Error: Error file format.\n")
            Finding("%s: a map the format refuses gave %s", part, Shown(console).c_str());
        if (after != blank || session.NowNs() != 0) Finding("%s: a refused map changed the part", part);
        if (Result != 1) Finding("%s: a refused map left the status %d", part, Result);
        return;
    }
    std::vector<uint8_t> want = *values;
    want[0] = 0x10;
    want[1] = 0x58;
    uint16_t sum = 0;
    for (int k = 0; k < 25; ++k) sum = static_cast<uint16_t>(sum + (want[2 * k] | want[2 * k + 1] << 8));
    sum = static_cast<uint16_t>(0u - sum);
    want[50] = static_cast<uint8_t>(sum);
    want[51] = static_cast<uint8_t>(sum >> 8);
    char node[48];
    std::snprintf(node, sizeof node, "\n NodeID = %02X %02X %02X %02X %02X %02X\n", want[14], want[15], want[16],
                  want[17], want[18], want[19]);
    const std::string expected =
        "\n Programming the following data to EEPROM by Serial Clock:" + testsupport::Listing(want) +
        "\n VERIFY EEPROM by Serial Clock SUCCESSED !" + node;
    if (console != expected)
        Finding("%s: a good map gave %s\n  expected %s", part, Shown(console, 2000).c_str(),
                Shown(expected, 2000).c_str());
    if (after != want) Finding("%s: the part does not hold the map's values", part);
    if (Result != 0) Finding("%s: a good map left the status %d", part, Result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::EnterScratchFolder();
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    Load(file, false);
    Load(file, true);
    return 0;
}
