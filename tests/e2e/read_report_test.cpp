// What /r --json and /r --decode say about the bytes of a board: a programmed
// 93C46, a programmed 93C56 and a 93C46 whose checksum word no longer fits
// (one byte changed by hand), read on one machine.  The fields are checked
// against the bytes by this file's own table of places, not the program's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::Bytes;
using testsupport::ParseBytes;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";

// A board as the example configuration programs it (node ID 02 A0 B1 C2 D3
// E4 and on), with its checksum word.
std::vector<uint8_t> Programmed(size_t size, uint8_t last_id_byte) {
    std::vector<uint8_t> b(size, 0x00);
    // clang-format off
    const uint8_t head[] = {0x10, 0x58, 0x4F, 0x1D, 0x23, 0x58, 0x4F, 0x1D, 0x23, 0x58, 0x00, 0x00,
                            0x8D, 0x20, 0x02, 0xA0, 0xB1, 0xC2, 0xD3, last_id_byte, 0x00, 0x15, 0xC2, 0xF7,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    // clang-format on
    std::copy(std::begin(head), std::end(head), b.begin());
    if (size > 128)
        for (size_t i = 128; i < size; ++i) b[i] = static_cast<uint8_t>(i);  // a CIS area that is not blank
    uint16_t sum = 0;
    for (int k = 0; k < 25; ++k) sum = static_cast<uint16_t>(sum + (b[2 * k] | b[2 * k + 1] << 8));
    const uint16_t checksum = static_cast<uint16_t>(-sum);
    b[50] = static_cast<uint8_t>(checksum & 0xFF);
    b[51] = static_cast<uint8_t>(checksum >> 8);
    return b;
}

// The checksum word the bytes should hold, as its two bytes low first.
std::string DueChecksum(const std::vector<uint8_t>& b) {
    uint16_t sum = 0;
    for (int k = 0; k < 25; ++k) sum = static_cast<uint16_t>(sum + (b[2 * k] | b[2 * k + 1] << 8));
    const uint16_t c = static_cast<uint16_t>(-sum);
    return Bytes({static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
}

// Every keyword field: its first byte, its length, and whether the
// configuration file gives it as a word high byte first.
struct Place {
    const char* name;
    size_t first, count;
    bool high_first;
};
// clang-format off
const Place kPlaces[] = {
    {"VID", 2, 2, true},       {"DID", 4, 2, true},       {"SVID", 6, 2, true},      {"SMID", 8, 2, true},
    {"MNGNT", 10, 1, false},   {"MXLAT", 11, 1, false},   {"CONFIGX", 12, 1, false}, {"CONFIG3", 13, 1, false},
    {"NODEID", 14, 6, false},  {"CONFIG0", 20, 1, false}, {"CONFIG1", 21, 1, false}, {"PMC", 22, 2, false},
    {"CONFIG4", 25, 1, false}, {"CONFIG5", 31, 1, false}, {"CISPOINTER", 48, 2, false},
    {"ROMCONF", 63, 1, false},
};
// clang-format on

std::string FieldText(const std::vector<uint8_t>& b, const Place& p) {
    std::vector<uint8_t> v(b.begin() + p.first, b.begin() + p.first + p.count);
    if (p.high_first) std::swap(v[0], v[1]);
    return Bytes(v);
}

class ReadReport : public ::testing::Test {
protected:
    void SetUp() override {
        bad_[0x15] = 0x16;  // CONFIG1 changed, the checksum word left as it was
        WriteFile(work_ / "5823.cfg", kConfig);
        // clang-format off
        const Json machine = {
            {"adapters",
             Json::array({
                 {{"bus", 1}, {"device", 0}, {"eeprom", {{"part", "93C46"}, {"bytes", Bytes(c46_)}}}},
                 {{"bus", 2}, {"device", 0}, {"io_base", "0xD000"}, {"eeprom", {{"part", "93C56"}, {"bytes", Bytes(c56_)}}}},
                 {{"bus", 3}, {"device", 0}, {"io_base", "0xC000"}, {"eeprom", {{"part", "93C46"}, {"bytes", Bytes(bad_)}}}},
             })}};
        // clang-format on
        WriteFile(work_ / "m.json", machine.dump());
    }

    testsupport::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--no-save", "--machine", "m.json", "--"});
        return testsupport::RunProcess(work_, VORNAK_SIM_PATH, args);
    }

    testsupport::TempDir work_{"vornak-read-report-"};
    std::vector<uint8_t> c46_ = Programmed(128, 0xE4);
    std::vector<uint8_t> c56_ = Programmed(256, 0xE5);
    std::vector<uint8_t> bad_ = Programmed(128, 0xE6);
};

TEST_F(ReadReport, JsonHoldsEveryBoardsBytesAndFields) {
    for (const char* read : {"/r", "/hr"}) {
        SCOPED_TRACE(read);
        const testsupport::ProcessResult r = Run({read, "--json"});
        EXPECT_EQ(r.status, 0);
        // The banner and the dumps went to standard error.
        EXPECT_NE(r.err.find("* VORNAK - EEPROM Programming Utility"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" BUS=03,DEV=00,FUN=00"), std::string::npos) << r.err;
        Json doc;
        ASSERT_NO_THROW(doc = Json::parse(r.out)) << r.out;
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["version"], VORNAK_TEST_VERSION);
        ASSERT_EQ(doc["adapters"].size(), 3u);

        const struct {
            const char* pci;
            const char* part;
            const std::vector<uint8_t>& bytes;
            bool checksum_ok;
            const char* node_id;
        } want[] = {{"01:00.0", "93C46", c46_, true, "02:A0:B1:C2:D3:E4"},
                    {"02:00.0", "93C56", c56_, true, "02:A0:B1:C2:D3:E5"},
                    {"03:00.0", "93C46", bad_, false, "02:A0:B1:C2:D3:E6"}};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(want[i].pci);
            const Json& a = doc["adapters"][i];
            EXPECT_EQ(a["pci"], want[i].pci);
            EXPECT_EQ(a["part"], want[i].part);
            // The journal's notation (the NODEID field keeps the configuration file's).
            EXPECT_EQ(a["node_id"], want[i].node_id);
            EXPECT_EQ(ParseBytes(a["bytes"]), want[i].bytes);
            for (const Place& p : kPlaces) EXPECT_EQ(a["fields"][p.name], FieldText(want[i].bytes, p)) << p.name;
            const bool has_cis = want[i].bytes.size() > 128;
            EXPECT_EQ(a["fields"].contains("CISDATA"), has_cis);
            if (has_cis) {
                EXPECT_EQ(ParseBytes(a["fields"]["CISDATA"]),
                          std::vector<uint8_t>(want[i].bytes.begin() + 128, want[i].bytes.end()));
            }
            EXPECT_EQ(a["fields"].size(), std::size(kPlaces) + (has_cis ? 1 : 0));
            EXPECT_EQ(a["signature_ok"], true);
            EXPECT_EQ(a["checksum"], Bytes({want[i].bytes[50], want[i].bytes[51]}));
            EXPECT_EQ(a["checksum_computed"], DueChecksum(want[i].bytes));
            EXPECT_EQ(a["checksum_ok"], want[i].checksum_ok);
        }
    }
}

TEST_F(ReadReport, JsonWithoutABoardOrAFileIsStillOneDocumentThatSaysWhy) {
    // No configuration file, or no board: the run ends as /r does (status
    // 1, its message on standard error), and standard output holds the
    // empty document with the console's reason line, so that a script does
    // not take it for a PC without boards.
    struct Case {
        bool config;
        const char* machine;
        const char* error;
    };
    const Case cases[] = {
        {false, nullptr, "Can't open 5823.cfg !!"},
        {true, R"({"adapters": []})", "No VQE5823/VQE5827 Family Network Adapter Found...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.config)
            WriteFile(work_ / "5823.cfg", kConfig);
        else
            fs::remove(work_ / "5823.cfg");
        if (c.machine) WriteFile(work_ / "m.json", c.machine);
        const testsupport::ProcessResult r = Run({"/r", "--json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, std::string("{\n  \"version\": \"") + VORNAK_TEST_VERSION + "\",\n  \"error\": \"" + c.error +
                             "\",\n  \"adapters\": []\n}\n");
    }
}

TEST_F(ReadReport, DecodeNamesEveryFieldAfterEachDump) {
    const testsupport::ProcessResult r = Run({"/r", "--decode"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // One block of fields per board, right after its dump.
    const std::vector<const std::vector<uint8_t>*> boards = {&c46_, &c56_, &bad_};
    size_t at = 0;
    for (const std::vector<uint8_t>* b : boards) {
        const size_t dump = r.out.find(" EEPROM Content by Serial Clock:" + testsupport::Listing(*b), at);
        ASSERT_NE(dump, std::string::npos) << r.out;
        std::string block = "\n Fields:\n SIGNATURE  10 58  valid";
        for (const Place& p : kPlaces) {
            char line[64];
            std::snprintf(line, sizeof line, "\n %-11s%s", p.name, FieldText(*b, p).c_str());
            // CHECKSUM lies between CISPOINTER and ROMCONF.
            if (std::string(p.name) == "ROMCONF") {
                const std::string stored = Bytes({(*b)[50], (*b)[51]});
                block +=
                    "\n CHECKSUM   " + stored + (stored == DueChecksum(*b) ? "  OK" : "  should be " + DueChecksum(*b));
            }
            block += line;
        }
        const size_t fields = r.out.find(block, dump);
        EXPECT_EQ(fields,
                  dump + std::string(" EEPROM Content by Serial Clock:").size() + testsupport::Listing(*b).size())
            << "wanted right after the dump:" << block << "\nin:\n"
            << r.out;
        at = dump + 1;
    }
    EXPECT_NE(r.out.find("\n CHECKSUM   " + Bytes({bad_[50], bad_[51]}) + "  should be " + DueChecksum(bad_)),
              std::string::npos);
}

TEST_F(ReadReport, DecodeOfABlankPartSaysTheSignatureIsNotValid) {
    WriteFile(work_ / "m.json", R"({"adapters": [{"bus": 1, "device": 0}]})");
    const testsupport::ProcessResult r = Run({"/r", "--decode"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n SIGNATURE  FF FF  not valid (should be 10 58)"), std::string::npos) << r.out;
    // FFFF twenty-five times sums to FFE7; the word due is 0019.
    EXPECT_NE(r.out.find("\n CHECKSUM   FF FF  should be 19 00"), std::string::npos) << r.out;
}

}  // namespace
