// A technician's safety net around /c, /nodeid, /vid, /svid and /l: with
// --dry-run standard error lists exactly the bytes the write would change
// (checked against the write itself) and nothing is written; with
// --keep-copy the part's bytes are saved in a map file before the write,
// never over another file, and on disk whole before the EEPROM is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
constexpr char kBoard[] = R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "93C46"}}]})";

const std::vector<std::vector<std::string>> kFieldWrites = {
    {"/c", "15", "00"}, {"/nodeid", "02A0B1C2D3F0"}, {"/vid", "1D4F", "5824"}, {"/svid", "1D4F", "0001"}, {"/l"},
};

std::string Line(const std::vector<std::string>& args) {
    std::string line = "vornak";
    for (const std::string& a : args) line += " " + a;
    return line;
}

// The map /l loads: byte i is i.
std::string Map() {
    std::string text;
    char pair[8];
    for (int i = 0; i < 128; i += 2) {
        if (i > 0 && i % 16 == 0) text += "\n";
        std::snprintf(pair, sizeof pair, "%02X %02X ", i, i + 1);
        text += pair;
    }
    return text;
}

std::vector<uint8_t> BoardBytes(const fs::path& machine) {
    const Json m = Json::parse(ReadFile(machine));
    const Json& eeprom = m["adapters"][0]["eeprom"];
    if (!eeprom.contains("bytes")) return std::vector<uint8_t>(128, 0xFF);
    return testsupport::ParseBytes(eeprom["bytes"]);
}

// The bytes of a map file, as /l reads them: hexadecimal numbers between blanks.
std::vector<uint8_t> MapBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    for (std::string word; in >> word;) bytes.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 16)));
    return bytes;
}

class FieldGuard : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(work_ / "5823.cfg", kConfig);
        WriteFile(work_ / "5823x.map", Map());
    }
    testsupport::ProcessResult Run(const std::string& machine, std::vector<std::string> args) {
        WriteFile(work_ / machine, kBoard);
        args.insert(args.begin(), {"--machine", machine, "--"});
        return testsupport::RunProcess(work_, VORNAK_SIM_PATH, args);
    }
    testsupport::TempDir work_{"vornak-field-guard-"};
};

TEST_F(FieldGuard, DryRunShowsTheBytesTheWriteWouldChangeAndWritesNothing) {
    for (const std::vector<std::string>& write : kFieldWrites) {
        SCOPED_TRACE(Line(write));
        const testsupport::ProcessResult real = Run("real.json", write);
        ASSERT_EQ(real.status, 0) << real.out;
        const std::vector<uint8_t> before(128, 0xFF), after = BoardBytes(work_ / "real.json");
        std::string want;
        int changed = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            if (before[i] == after[i]) continue;
            char line[64];
            std::snprintf(line, sizeof line, "vornak: dry run: byte 0x%02zX: %02X -> %02X\n", i, before[i], after[i]);
            want += line;
            ++changed;
        }
        ASSERT_GT(changed, 0);
        want += "vornak: dry run: " + std::to_string(changed) + " bytes would change; nothing is written\n";
        fs::remove(work_ / "5823.log");

        std::vector<std::string> args = write;
        args.push_back("--dry-run");
        const testsupport::ProcessResult dry = Run("dry.json", args);
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(dry.err, want);
        // The console's text of a write that did not happen is not there.
        EXPECT_EQ(dry.out.find("successfully"), std::string::npos) << dry.out;
        EXPECT_EQ(dry.out.find("NodeID ="), std::string::npos) << dry.out;
        const Json machine = Json::parse(ReadFile(work_ / "dry.json"));
        EXPECT_EQ(BoardBytes(work_ / "dry.json"), before);
        EXPECT_EQ(machine["adapters"][0]["state"]["reloads"], 0);
        EXPECT_FALSE(fs::exists(work_ / "5823.log"));
        EXPECT_EQ(ReadFile(work_ / "5823.cfg"), kConfig);
    }
}

TEST_F(FieldGuard, DryRunOfARefusedWriteSaysWhyAndWritesNothing) {
    const testsupport::ProcessResult r = Run("dry.json", {"/c", "80", "00", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n Error: Offset to write should fall in 0 ~ 7F.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(BoardBytes(work_ / "dry.json"), std::vector<uint8_t>(128, 0xFF));
}

// The names a copy taken within the next few seconds could have.
std::vector<std::string> NamesFromNow(int seconds) {
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < seconds; ++s) {
        const std::time_t t = now + s;
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "5823-01.00.0-%Y%m%dT%H%M%S", &local);
        names.push_back(name);
    }
    return names;
}

TEST_F(FieldGuard, KeepCopySavesThePartBeforeTheWriteAndNeverOverAnotherFile) {
    // What /d writes of the blank board.
    const testsupport::TempDir dump_dir("vornak-field-guard-dump-");
    WriteFile(dump_dir / "5823.cfg", kConfig);
    WriteFile(dump_dir / "m.json", kBoard);
    ASSERT_EQ(testsupport::RunProcess(dump_dir, VORNAK_SIM_PATH, {"--machine", "m.json", "/d"}).status, 0);
    const std::string dump = ReadFile(dump_dir / "5823x.map");

    for (const std::vector<std::string>& write : kFieldWrites) {
        SCOPED_TRACE(Line(write));
        const testsupport::ProcessResult real = Run("real.json", write);
        ASSERT_EQ(real.status, 0) << real.out;
        // A copy of this second, and of the next ones, is there already.
        const std::vector<std::string> taken = NamesFromNow(5);
        for (const std::string& name : taken) WriteFile(work_ / (name + ".map"), "another copy");

        std::vector<std::string> args = write;
        args.push_back("--keep-copy");
        const testsupport::ProcessResult kept = Run("kept.json", args);
        EXPECT_EQ(kept.status, 0) << kept.out;
        // The write went ahead, as without the option.
        EXPECT_EQ(BoardBytes(work_ / "kept.json"), BoardBytes(work_ / "real.json"));
        EXPECT_EQ(kept.out, real.out);
        const std::string prefix = "vornak: the EEPROM's bytes before this change are kept in ";
        ASSERT_EQ(kept.err.rfind(prefix, 0), 0u) << kept.err;
        const std::string name = kept.err.substr(prefix.size(), kept.err.size() - prefix.size() - 1);
        bool second_of_a_taken_name = false;
        for (const std::string& t : taken) second_of_a_taken_name = second_of_a_taken_name || name == t + "-2.map";
        EXPECT_TRUE(second_of_a_taken_name) << name;
        EXPECT_EQ(ReadFile(work_ / name), dump);
        for (const std::string& t : taken) EXPECT_EQ(ReadFile(work_ / (t + ".map")), "another copy");
        for (const std::string& t : taken) fs::remove(work_ / (t + ".map"));
        fs::remove(work_ / name);
    }
}

// A power failure before each of the run's file changes in turn: whenever
// the board was written, the copy of what it held is on disk whole.
TEST_F(FieldGuard, TheCopyIsWholeOnDiskBeforeTheBoardIsWritten) {
    int cut = 0, written = 0;
    for (int change = 1; change <= 40; ++change) {
        SCOPED_TRACE("power cut before file change " + std::to_string(change));
        for (const auto& e : fs::directory_iterator(work_.path()))
            if (e.path().extension() == ".map" && e.path().filename() != "5823x.map") fs::remove(e.path());
        Json machine = Json::parse(kBoard);
        machine["power_cut"] = {{"before_file_change", change}};
        WriteFile(work_ / "m.json", machine.dump());
        const testsupport::ProcessResult r = testsupport::RunProcess(
            work_, VORNAK_SIM_PATH, {"--machine", "m.json", "--", "/nodeid", "02A0B1C2D3F0", "--keep-copy"});
        ASSERT_TRUE(r.status == 0 || r.status == 3) << r.status << r.out << r.err;
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(work_.path()))
            if (e.path().extension() == ".map" && e.path().filename() != "5823x.map") copies.push_back(e.path());
        if (BoardBytes(work_ / "m.json") != std::vector<uint8_t>(128, 0xFF)) {
            ++written;
            ASSERT_EQ(copies.size(), 1u) << r.err;
            EXPECT_EQ(MapBytes(ReadFile(copies[0])), std::vector<uint8_t>(128, 0xFF));
        }
        if (r.status == 0) break;
        ++cut;
    }
    EXPECT_GT(cut, 0);
    EXPECT_GT(written, 0);
}

}  // namespace
