// Whole vornak-sim runs of /w --dry-run and /hw --dry-run: no EEPROM access
// in the trace, every EEPROM of the machine file as it was, no change to any
// file (the simulated power fails before the run's first file change, and
// never does), the station folder byte for byte and name for name as it
// was; a record left by a stopped run reported and not spent; each board's
// image the one a real run programs, with consecutive node IDs; and a lock
// held by another run refused at once.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/eeprom_cycles.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\r\nENDID = 02 A0 B1 C2 FF FF\r\nVID = 1D 4F\r\nDID = 58 23\r\n";
constexpr char kRecordE4[] = "NODEID = 02 A0 B1 C2 D3 E4\r\n";
// Two boards, a 93C46 and a 93C56, holding some bytes already.
const std::vector<uint8_t> kBoardBytes46(128, 0x5A);

Json TwoBoards() {
    return Json::parse(R"({"adapters": [
      {"bus": 1, "device": 0, "eeprom": {"part": "93C46"}},
      {"bus": 2, "device": 0, "io_base": "0xD000", "eeprom": {"part": "93C56"}}]})");
}

std::map<std::string, std::string> Folder(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries[e.path().filename().string()] = e.is_directory() ? "<dir>" : ReadFile(e.path());
    return entries;
}

const std::string kDryRunLine = "\n Dry run: nothing is written to an EEPROM or a file.\n";
const std::string kRecordReported =
    "\n Dry run: the last run stopped while NodeID = 02 A0 B1 C2 D3 E4 was being programmed; a write would not "
    "give it out again.\n";
std::string GivenTo(const std::string& id) { return "\n Dry run: NodeID = " + id + " would be given to this board.\n"; }

// The image lines that follow `heading` in `out`, each occurrence in turn.
std::vector<std::string> Listings(const std::string& out, const std::string& heading) {
    std::vector<std::string> found;
    for (size_t at = out.find(heading); at != std::string::npos; at = out.find(heading, at + 1)) {
        std::string lines;
        size_t p = at + heading.size();
        // Each line of the listing: a line break, then " XX" sixteen times.
        while (out.compare(p, 2, "\n ") == 0 && p + 4 < out.size() &&
               std::isxdigit(static_cast<unsigned char>(out[p + 2])) &&
               std::isxdigit(static_cast<unsigned char>(out[p + 3])) && (out[p + 4] == ' ' || out[p + 4] == '\n')) {
            const size_t end = out.find('\n', p + 1);
            lines += out.substr(p, end - p);
            p = end;
        }
        found.push_back(lines);
    }
    return found;
}

class DryRun : public ::testing::Test {
protected:
    // vornak-sim with the machine file and the trace outside the station folder.
    testsupport::ProcessResult Run(const Json& machine, std::vector<std::string> args) {
        WriteFile(sim_ / "m.json", machine.dump());
        std::vector<std::string> all = {"--machine", (sim_ / "m.json").string(), "--trace", (sim_ / "t.txt").string(),
                                        "--"};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunProcess(station_, VORNAK_SIM_PATH, all);
    }
    Json Machine() const { return Json::parse(ReadFile(sim_ / "m.json")); }
    std::string Trace() const { return ReadFile(sim_ / "t.txt"); }

    testsupport::TempDir station_{"vornak-dry-station-"};
    testsupport::TempDir sim_{"vornak-dry-sim-"};
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    bool record;  // a stopped run left a record of NODEID 02 A0 B1 C2 D3 E4
};

class NothingChanges : public DryRun, public ::testing::WithParamInterface<Case> {};

TEST_P(NothingChanges, NoEepromAccessNoFileChangeAndTheIdsARunWouldGive) {
    const Case& c = GetParam();
    WriteFile(station_ / "5823.cfg", kConfig);
    WriteFile(station_ / "5823.bak", "NODEID = 02 A0 B1 C2 D3 E3\r\n");
    if (c.record) WriteFile(station_ / "5823.lck", kRecordE4);
    WriteFile(station_ / "5823.log", "time,station,run,pci,part,node_id,result,image,version\r\n");
    Json machine = TwoBoards();
    machine["adapters"][0]["eeprom"]["bytes"] = testsupport::Bytes(kBoardBytes46);
    // The host layer counts the run's file changes: the first one would
    // meet the power cut.
    machine["power_cut"] = {{"before_file_change", 1}};
    const auto before = Folder(station_);

    const testsupport::ProcessResult r = Run(machine, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const Json after = Machine();
    EXPECT_EQ(after["last_run"]["power_cut"], false);
    EXPECT_EQ(after["power_cut"], machine["power_cut"]);
    EXPECT_EQ(testsupport::EepromAccesses(Trace()), 0);
    EXPECT_EQ(testsupport::ParseBytes(after["adapters"][0]["eeprom"]["bytes"]), kBoardBytes46);
    EXPECT_EQ(testsupport::ParseBytes(after["adapters"][1]["eeprom"]["bytes"]), std::vector<uint8_t>(256, 0xFF));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(after["adapters"][i]["state"]["reloads"], 0);
    EXPECT_EQ(Folder(station_), before);

    // The record's node ID is reported as spent, and the boards get the
    // next two.
    EXPECT_NE(r.out.find(kDryRunLine), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kRecordReported) != std::string::npos, c.record) << r.out;
    const char* first = c.record ? "02 A0 B1 C2 D3 E5" : "02 A0 B1 C2 D3 E4";
    const char* second = c.record ? "02 A0 B1 C2 D3 E6" : "02 A0 B1 C2 D3 E5";
    const size_t one = r.out.find(GivenTo(first));
    const size_t two = r.out.find(GivenTo(second));
    ASSERT_NE(one, std::string::npos) << r.out;
    ASSERT_NE(two, std::string::npos) << r.out;
    EXPECT_LT(one, two);
    EXPECT_EQ(Listings(r.out, "\n Dry run: this board would be programmed with:").size(), 2u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, NothingChanges,
    ::testing::Values(Case{"SerialClock", {"/w", "--dry-run"}, false},
                      Case{"SerialClockRecordLeft", {"--dry-run", "/w"}, true},
                      Case{"Window", {"/hw", "--dry-run"}, false},
                      Case{"WindowRecordLeft", {"/hw", "--dry-run"}, true},
                      Case{"BoardsCounted", {"/w", "--dry-run", "--expect-boards=2"}, true},
                      Case{"WindowBoardsCounted", {"--expect-boards=2", "/hw", "--dry-run"}, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The same machine and files without --dry-run: the checks above see the
// change a real run makes.
TEST_F(DryRun, TheChecksSeeARealRun) {
    WriteFile(station_ / "5823.cfg", kConfig);
    Json machine = TwoBoards();
    machine["power_cut"] = {{"before_file_change", 1}};
    const testsupport::ProcessResult r = Run(machine, {"/w"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(Machine()["last_run"]["power_cut"], true);

    machine.erase("power_cut");
    const testsupport::ProcessResult plain = Run(machine, {"/w"});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_GT(testsupport::EepromAccesses(Trace()), 0);
    EXPECT_NE(ReadFile(station_ / "5823.cfg"), kConfig);
}

// What the dry run lists for each board is what a real run then programs,
// node ID and checksum included.
TEST_F(DryRun, EachImageIsTheOneARealRunPrograms) {
    for (const char* write : {"/w", "/hw"}) {
        SCOPED_TRACE(write);
        WriteFile(station_ / "5823.cfg", kConfig);
        fs::remove(station_ / "5823.bak");
        const testsupport::ProcessResult dry = Run(TwoBoards(), {write, "--dry-run"});
        ASSERT_EQ(dry.status, 0) << dry.out;
        const testsupport::ProcessResult real = Run(TwoBoards(), {write});
        ASSERT_EQ(real.status, 0) << real.out;
        const std::string heading = std::string(write) == "/w"
                                        ? "\n Programming the following data to EEPROM by Serial Clock:"
                                        : "\n Programming the following data to EEPROM :";
        const auto programmed = Listings(real.out, heading);
        ASSERT_EQ(programmed.size(), 2u) << real.out;
        EXPECT_EQ(Listings(dry.out, "\n Dry run: this board would be programmed with:"), programmed);
        EXPECT_NE(programmed[0], programmed[1]);
    }
}

// The end ID: the dry run stops where a real run would, with its message.
TEST_F(DryRun, TheEndIdStopsItWhereARunWouldStop) {
    WriteFile(station_ / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 D3 E5\n");
    const auto before = Folder(station_);
    const testsupport::ProcessResult r = Run(TwoBoards(), {"/w", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(GivenTo("02 A0 B1 C2 D3 E4")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(GivenTo("02 A0 B1 C2 D3 E5")), std::string::npos) << r.out;
    EXPECT_TRUE(
        r.out.ends_with(" RCR=0040, 93C56 is selected.\nFail: Current NODEID wrap the \nENDID's boundary\n"
                        "Please check the ENDID\n"))
        << r.out;
    EXPECT_EQ(Folder(station_), before);
}

// A journal the look before the first board refuses ends a dry run there, as
// it ends a real one.
TEST_F(DryRun, AJournalThatCannotTakeALineEndsItBeforeTheFirstBoard) {
    WriteFile(station_ / "5823.cfg", kConfig);
    fs::create_directory(station_ / "5823.log");
    const auto before = Folder(station_);
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run);
        const testsupport::ProcessResult r =
            Run(TwoBoards(), dry_run ? std::vector<std::string>{"/w", "--dry-run"} : std::vector<std::string>{"/w"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("\n BUS=01,DEV=00,FUN=00\n RCR=0000, 93C46 is selected.write file 5823.log fail\n"))
            << r.out;
        EXPECT_EQ(testsupport::EepromAccesses(Trace()), 0);
    }
    fs::remove(station_ / "5823.lck");  // the real run's
    EXPECT_EQ(Folder(station_), before);
}

// Another run holds the lock: one line and status 1, without waiting.  Were
// the dry run to wait, the holder would let go after a while and the run
// would go on to the boards.
TEST_F(DryRun, ALockHeldByAnotherRunIsRefusedAtOnce) {
    WriteFile(station_ / "5823.cfg", kConfig);
    testsupport::LockHolder holder(station_ / "5823.lck");
    const auto before = Folder(station_);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread release([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) holder.Release();
    });
    const testsupport::ProcessResult r = Run(TwoBoards(), {"/hw", "--dry-run"});
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    release.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.ends_with(kDryRunLine + "\n Error: Another run holds 5823.lck; a dry run does not wait for it.\n"))
        << r.out;
    EXPECT_EQ(testsupport::EepromAccesses(Trace()), 0);
    EXPECT_EQ(Folder(station_), before);
}

}  // namespace
