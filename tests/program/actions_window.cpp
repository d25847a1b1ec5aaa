// The PCI-window actions against the simulated controller: the dwords and
// addresses sent through configuration registers 0x62 and 0x64, the
// verification and its consequences, the read listing and CONFIG1 afterwards,
// and a window that never completes.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "cli/options.h"
#include "hw/hw.h"
#include "image/image.h"
#include "support/bytes.h"
#include "support/console.h"
#include "support/files.h"
#include "support/sim_adapter.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

using testsupport::Bytes;
using testsupport::Listing;
using testsupport::ReadFile;

constexpr char kCfg[] = "NODEID = 00 E0 4C 12 34 56\n";

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 5 + 1);
    b[0] = 0x10;
    b[1] = 0x58;
    const uint8_t node[6] = {0x00, 0xE0, 0x4C, 0x12, 0x34, 0x56};
    for (int i = 0; i < 6; ++i) b[14 + i] = node[i];
    return b;
}

struct TraceLine {
    std::string op, address, value;
};

// Each test in its own temporary directory holding kCfgName, with the
// console and the simulator's trace captured; the adapter record, the
// session, the part's bytes and the image come from the shared one-adapter
// fixture.
class Window : public testsupport::SimAdapterTest {
protected:
    void SetUp() override {
        SimAdapterTest::SetUp();
        InitImage();
        InitOptions();
        trace = std::tmpfile();
        testsupport::WriteFile(kCfgName, kCfg);
    }
    void TearDown() override {
        SimAdapterTest::TearDown();  // the session, before its trace file
        std::fclose(trace);
    }

    void Machine(const char* part, json extra = json::object()) {
        json a = {{"bus", 1},
                  {"device", 0},
                  {"eeprom", {{"part", part}, {"write_cycle_us", 300}}},
                  {"state", {{"config1", "0x20"}}}};
        a.update(extra);
        StartMachine(a);
        session->SetTrace(trace);
        SizeImageFor(part);
    }
    // What the driver does before a window action.
    void PrepareWindow() {
        outp(0xE050, 0xC0);
        Conf1 = inp(0xE052);
        outp(0xE052, static_cast<BYTE>(Conf1 | 0x02));
    }
    std::string State(const char* key) const { return Snapshot()["state"][key].dump(); }
    // What was printed since the last call.
    std::string Console() { return console.Take(); }
    // Configuration writes since the last call, as "RR VALUE".
    std::vector<std::string> ConfigWrites() {
        std::istringstream in(testsupport::DrainStream(trace));
        std::vector<std::string> r;
        std::string t, op, address, value;
        while (in >> t >> op >> address >> value)
            if (op == "cfgw16" && address.rfind("01:00.0:", 0) == 0) r.push_back(address.substr(8) + " " + value);
        return r;
    }

    static constexpr const char* kCfgName = "5823.cfg";
    testsupport::WorkingDir dir{"vornak_window_"};
    testsupport::CapturedConsole console;
    std::FILE* trace = nullptr;
};

struct PartCase {
    const char* part;
    size_t bytes;
};

class WholeImage : public Window, public ::testing::WithParamInterface<PartCase> {};

TEST_P(WholeImage, WriteSendsEveryDwordSignatureLastThenVerifies) {
    const PartCase c = GetParam();
    Machine(c.part);
    const auto image = Pattern(c.bytes);
    SetImage(image);
    PrepareWindow();
    ConfigWrites();

    WritetoEEPROM();
    EXPECT_EQ(Console(), "\n Programming the following data to EEPROM :" + Listing(image));
    // Dword 0 first with its signature word erased, then the others, then
    // dword 0 as the image holds it.
    std::vector<std::string> expected;
    char buf[32];
    auto dword = [&](size_t k, bool signature) {
        if (signature)
            std::snprintf(buf, sizeof buf, "64 %02X%02X", image[4 * k + 1], image[4 * k]);
        else
            std::snprintf(buf, sizeof buf, "64 FFFF");
        expected.push_back(buf);
        std::snprintf(buf, sizeof buf, "66 %02X%02X", image[4 * k + 3], image[4 * k + 2]);
        expected.push_back(buf);
        std::snprintf(buf, sizeof buf, "62 %04X", static_cast<unsigned>(0x8000 + 4 * k));
        expected.push_back(buf);
    };
    dword(0, false);
    for (size_t k = 1; k < c.bytes / 4; ++k) dword(k, true);
    dword(0, true);
    EXPECT_EQ(ConfigWrites(), expected);
    EXPECT_EQ(PartBytes(), image);
    EXPECT_EQ(State("cr9346"), "\"0x00\"");

    EXPECT_TRUE(Verify_EEPROM());
    EXPECT_EQ(Console(), "\n VERIFY EEPROM SUCCESSED !");
    EXPECT_EQ(Snapshot()["state"]["reloads"], 0) << "the verification decides nothing";
    EXPECT_EQ(Result, 0);
    EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{});
}

TEST_P(WholeImage, ReadListsTheDwordsInByteOrderAndRestoresConfig1) {
    const PartCase c = GetParam();
    const auto bytes = Pattern(c.bytes);
    Machine(c.part, {{"eeprom", {{"part", c.part}, {"bytes", Bytes(bytes)}}}});
    const auto image_before = Image();
    PrepareWindow();
    EXPECT_EQ(State("config1"), "\"0x22\"");
    ReadEEPROM();
    EXPECT_EQ(Console(), "\n EEPROM Content:" + Listing(bytes));
    EXPECT_EQ(State("config1"), "\"0x20\"");
    EXPECT_EQ(State("cr9346"), "\"0x00\"");
    EXPECT_EQ(Image(), image_before);
}

INSTANTIATE_TEST_SUITE_P(Parts, WholeImage, ::testing::Values(PartCase{"93C46", 128}, PartCase{"93C56", 256}),
                         [](const auto& info) { return std::string("P") + info.param.part; });

TEST_F(Window, ImageBytesFormOneLittleEndianDword) {
    Machine("93C46");
    table_9346[0] = 0x01;
    table_9346[1] = 0x02;
    table_9346[2] = 0x03;
    table_9346[3] = 0x04;
    PrepareWindow();
    ConfigWrites();
    WritetoEEPROM();
    const auto writes = ConfigWrites();
    ASSERT_GE(writes.size(), 6u);
    EXPECT_EQ(writes[0], "64 FFFF") << "the signature word goes last";
    EXPECT_EQ(writes[1], "66 0403");
    EXPECT_EQ(writes[2], "62 8000");
    const size_t n = writes.size();
    EXPECT_EQ(writes[n - 3], "64 0201");
    EXPECT_EQ(writes[n - 2], "66 0403");
    EXPECT_EQ(writes[n - 1], "62 8000");
    Console();
    PrepareWindow();
    ReadEEPROM();
    EXPECT_EQ(Console().substr(0, 30), "\n EEPROM Content:\n 01 02 03 04");
}

// A window that never completes a cycle: its flag keeps its value.  A read
// waits for the flag to rise, so every dword costs the time-out, about 101 ms
// whatever the PCI clock code; the listing still covers every dword.
class BrokenWindow : public Window, public ::testing::WithParamInterface<int> {};

TEST_P(BrokenWindow, ReadTimesOutPerDwordListsAllAndRestoresConfig1) {
    Machine("93C46", {{"vpd_working", false}, {"pci_clock", GetParam()}});
    session->SetTrace(nullptr);  // some hundred thousand polls
    PrepareWindow();
    const uint64_t start = session->NowNs();
    ReadEEPROM();
    const uint64_t per_dword_us = (session->NowNs() - start) / 1000 / 32;
    EXPECT_GE(per_dword_us, 100000u);
    EXPECT_LE(per_dword_us, 103000u);
    const std::string out = Console();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
    EXPECT_EQ(out.size(), std::string("\n EEPROM Content:").size() + 8 + 128 * 3);
    EXPECT_EQ(State("config1"), "\"0x20\"");
}

INSTANTIATE_TEST_SUITE_P(ClockCodes, BrokenWindow, ::testing::Values(0, 7),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST_F(Window, WriteThroughABrokenWindowCoversAllDwordsAndTheVerifyFails) {
    Machine("93C46", {{"vpd_working", false}});
    SetImage(Pattern(128));
    PrepareWindow();
    ConfigWrites();
    WritetoEEPROM();
    const auto writes = ConfigWrites();
    ASSERT_EQ(writes.size(), 3u * 33);
    EXPECT_EQ(writes.back(), "62 8000");
    EXPECT_EQ(PartBytes(), std::vector<uint8_t>(128, 0xFF));
    Console();

    EXPECT_FALSE(Verify_EEPROM());
    EXPECT_EQ(Console(), "\n VERIFY EEPROM FAILED !");
    EXPECT_EQ(Snapshot()["state"]["reloads"], 0);
    EXPECT_EQ(ReadFile(kCfgName), kCfg);
    EXPECT_EQ(table_9346[19], 0x56);
}

TEST_F(Window, EachAdapterIsJudgedByItsOwnComparison) {
    Machine("93C46", {{"vpd_working", false}});
    SetImage(Pattern(128));
    PrepareWindow();
    WritetoEEPROM();
    ASSERT_FALSE(Verify_EEPROM());
    Console();

    // The next adapter of the same run works.
    Machine("93C46");
    PrepareWindow();
    WritetoEEPROM();
    Console();
    EXPECT_TRUE(Verify_EEPROM());
    EXPECT_EQ(Console(), "\n VERIFY EEPROM SUCCESSED !");
}

TEST_F(Window, VerifyComparesEveryDwordAndFailsOnALateDifference) {
    Machine("93C56", {{"eeprom",
                       {{"part", "93C56"},
                        {"write_cycle_us", 300},
                        {"stuck_bits", {{{"word", 127}, {"mask", "0x8000"}, {"value", "0x0000"}}}}}}});
    auto image = Pattern(256);
    image[255] = 0x80;
    SetImage(image);
    PrepareWindow();
    WritetoEEPROM();
    Console();
    ConfigWrites();
    EXPECT_FALSE(Verify_EEPROM());
    EXPECT_EQ(Console(), "\n VERIFY EEPROM FAILED !");
    const auto writes = ConfigWrites();
    ASSERT_EQ(writes.size(), 64u);
    EXPECT_EQ(writes.back(), "62 00FC");
}

}  // namespace
