// A fixture for tests of the program on the simulated PC with one adapter:
// the program's adapter record is that of the adapter at bus 1, device 0,
// I/O 0xE000, and each test starts the machine it needs.  Header only: it
// needs the simulator, which only the test_* executables link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "image/run_status.h"
#include "image/image.h"
#include "platform/sim/simulator.h"
#include "support/bytes.h"

namespace testsupport {

class SimAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitHwState();
        InitResult();
        record = AdapterDefine{};
        record.bus = 1;
        record.ioaddr = 0xE000;
        Adapter = &record;
    }
    void TearDown() override {
        Adapter = nullptr;
        session.reset();
    }

    // The machine file's object for that adapter, with `eeprom` as its
    // "eeprom" object.
    static nlohmann::json AdapterWith(const nlohmann::json& eeprom) {
        return {{"bus", 1}, {"device", 0}, {"eeprom", eeprom}};
    }
    // A new machine whose only adapter is `adapter`, in place of the last one.
    void StartMachine(const nlohmann::json& adapter) {
        session.reset();  // a session puts back the machine that was current before it
        session = std::make_unique<sim::Session>(nlohmann::json{{"adapters", {adapter}}}.dump());
    }
    // The program's image and address width as for `part`.
    static void SizeImageFor(const std::string& part) {
        const bool c56 = part == "93C56";
        table_9346_size = c56 ? 256 : 128;
        usAddressSize = c56 ? 7 : 6;
    }

    // The adapter as the machine would be written back now.
    nlohmann::json Snapshot() const { return nlohmann::json::parse(session->Json())["adapters"][0]; }
    std::vector<uint8_t> PartBytes() const { return ParseBytes(Snapshot()["eeprom"]["bytes"].get<std::string>()); }
    uint16_t PartWord(int n) const {
        const auto b = PartBytes();
        return static_cast<uint16_t>(b[2 * n] | b[2 * n + 1] << 8);
    }
    void ExpectProtocolKept() const { EXPECT_EQ(session->ProtocolErrors(), std::vector<std::string>{}); }

    // The program's image, as long as it is in use.
    std::vector<uint8_t> Image() const { return {table_9346.begin(), table_9346.begin() + table_9346_size}; }
    void SetImage(const std::vector<uint8_t>& b) { std::copy(b.begin(), b.end(), table_9346.begin()); }

    AdapterDefine record{};
    std::unique_ptr<sim::Session> session;
};

}  // namespace testsupport
