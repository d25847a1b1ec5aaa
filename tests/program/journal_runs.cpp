// The station journal as whole runs on the simulated PC write it: a line per
// board of /w and /hw with the image that board holds, SET lines from
// /nodeid and /l (and none when they failed), the INTERRUPTED line of the
// recovery, and a journal that cannot be written, which stops the scan and
// leaves the record for the next run to finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/csv.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/program_run.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kCfg = "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 FF FF\nVID = 1D 4F\nDID = 58 23\n";
const std::vector<std::string> kHeader = {"time",    "station", "run",   "pci",    "part",
                                          "node_id", "result",  "image", "version"};

std::string Machine(int adapters, const std::string& first_eeprom = "{}") {
    json list = json::array();
    for (int i = 0; i < adapters; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x1000 * i);
        list.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}});
    }
    if (adapters > 0) list[0]["eeprom"] = json::parse(first_eeprom);
    return json{{"adapters", list}}.dump();
}

// A journal line without its time: station, run, pci, part, node_id, result,
// image, version.
using Row = std::vector<std::string>;

class JournalRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORNAK_STATION", "bench-7", 1);
        WriteFile("5823.cfg", kCfg);
    }
    void TearDown() override { ::unsetenv("VORNAK_STATION"); }

    static testsupport::ProgramRun Run(const std::string& machine, std::vector<std::string> args) {
        return testsupport::RunProgram(machine, std::move(args));
    }
    // The journal's lines after its header, each without its time; the file
    // must be strict CSV with CR LF line ends and start with the header.
    static std::vector<Row> Lines() {
        const std::string text = ReadFile("5823.log");
        const testsupport::CsvFile csv = testsupport::ParseCsv(text);
        EXPECT_TRUE(csv.parsed && csv.crlf && csv.ends_with_line_break) << text;
        std::vector<Row> rows;
        if (csv.records.empty()) return rows;
        EXPECT_EQ(csv.records[0], kHeader);
        for (size_t i = 1; i < csv.records.size(); ++i) {
            EXPECT_EQ(csv.records[i].size(), 9u) << text;
            rows.emplace_back(csv.records[i].begin() + 1, csv.records[i].end());
        }
        return rows;
    }
    // The SHA-256 of the first `n` bytes an adapter's EEPROM holds.
    static std::string ImageOf(const testsupport::ProgramRun& o, int adapter, size_t n) {
        const std::string hex = o.machine["adapters"][adapter]["eeprom"]["bytes"].get<std::string>();
        std::string bytes;
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(std::stoi(hex.substr(3 * i, 2), nullptr, 16));
        return testsupport::Sha256Hex(bytes);
    }
    static std::string Pid() { return std::to_string(::getpid()); }
    // The SHA-256 of adapter `adapter`'s image with the node ID 02 A0 B1 C2
    // D3 E4 put in it (and its checksum word made good): what the line
    // wrote to a board that received that node ID.
    static std::string ImageWithE4(const testsupport::ProgramRun& o, int adapter) {
        const std::string hex = o.machine["adapters"][adapter]["eeprom"]["bytes"].get<std::string>();
        std::string bytes;
        for (size_t i = 0; i < 128; ++i) bytes += static_cast<char>(std::stoi(hex.substr(3 * i, 2), nullptr, 16));
        const uint8_t e4[] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
        for (int i = 0; i < 6; ++i) bytes[14 + i] = static_cast<char>(e4[i]);
        uint16_t sum = 0;
        for (int w = 0; w < 25; ++w)
            sum = static_cast<uint16_t>(
                sum + (static_cast<uint8_t>(bytes[2 * w]) | static_cast<uint8_t>(bytes[2 * w + 1]) << 8));
        const uint16_t check = static_cast<uint16_t>(-sum);
        bytes[50] = static_cast<char>(check & 0xFF);
        bytes[51] = static_cast<char>(check >> 8);
        return testsupport::Sha256Hex(bytes);
    }

    testsupport::WorkingDir dir_{"vornak-journal-runs-"};
};

TEST_F(JournalRuns, EveryBoardOfAProductionWriteGetsItsPassLineWithTheImageItHolds) {
    for (const char* action : {"/w", "/hw"}) {
        SCOPED_TRACE(action);
        WriteFile("5823.cfg", kCfg);
        fs::remove("5823.log");
        const auto o = Run(Machine(2), {action});
        ASSERT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(Lines(), (std::vector<Row>{
                               {"bench-7", Pid(), "01:00.0", "93C46", "02:A0:B1:C2:D3:E4", "PASS", ImageOf(o, 0, 128),
                                VORNAK_TEST_VERSION},
                               {"bench-7", Pid(), "02:00.0", "93C46", "02:A0:B1:C2:D3:E5", "PASS", ImageOf(o, 1, 128),
                                VORNAK_TEST_VERSION},
                           }));
    }
}

// A failed board spends its node ID: its FAIL line has that ID and the image
// that was written, and the next board's PASS line the next ID; also when
// the failed board's signature could not be erased.
TEST_F(JournalRuns, AFailedFirstBoardIsLoggedFailAndTheNextOnePassWithTheNextNodeId) {
    // A bit of word 3 stuck at 1; a bit of the signature word stuck at 0,
    // which the erase cannot set either.
    for (const char* stuck : {R"({"word": 3, "mask": "0x0100", "value": "0x0100"})",
                              R"({"word": 0, "mask": "0x0010", "value": "0x0000"})"}) {
        SCOPED_TRACE(stuck);
        WriteFile("5823.cfg", kCfg);
        fs::remove("5823.log");
        const auto o = Run(Machine(2, std::string(R"({"stuck_bits": [)") + stuck + "]}"), {"/w"});
        ASSERT_EQ(o.status, 1) << o.out;
        // The image the failed board was given: the second board's, with
        // the first node ID.
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(Row(lines[0].begin(), lines[0].end() - 2),
                  (Row{"bench-7", Pid(), "01:00.0", "93C46", "02:A0:B1:C2:D3:E4", "FAIL"}));
        EXPECT_EQ(lines[0][6], ImageWithE4(o, 1));
        EXPECT_EQ(lines[1], (Row{"bench-7", Pid(), "02:00.0", "93C46", "02:A0:B1:C2:D3:E5", "PASS", ImageOf(o, 1, 128),
                                 VORNAK_TEST_VERSION}));
        EXPECT_EQ(ReadFile("5823.lck"), "");
    }
}

TEST_F(JournalRuns, NodeIdAndMapLoadAddSetLinesUnderTheLockAndNoneWhenTheyFail) {
    const auto set = Run(Machine(1), {"/nodeid", "02A0B1000001"});
    ASSERT_EQ(set.status, 0) << set.out;
    WriteFile("5823x.map", [] {
        std::string map;
        for (int i = 0; i < 128; ++i) {
            char v[4];
            std::snprintf(v, sizeof v, "%02X ", i == 14 ? 0x02 : (i * 5) & 0xFF);
            map += v;
        }
        return map;
    }());
    const auto load = Run(Machine(1, R"({"part": "93C46"})"), {"/l"});
    ASSERT_EQ(load.status, 0) << load.out;
    // Failed writes: no part to write, a map that does not parse.
    EXPECT_EQ(Run(Machine(1, R"({"part": "absent"})"), {"/nodeid", "02A0B1000002"}).status, 1);
    WriteFile("5823x.map", "zz");
    EXPECT_EQ(Run(Machine(1), {"/l"}).status, 1);

    const std::string loaded_id = load.machine["adapters"][0]["eeprom"]["bytes"].get<std::string>().substr(14 * 3, 17);
    std::string id_colons = loaded_id;
    for (char& c : id_colons)
        if (c == ' ') c = ':';
    EXPECT_EQ(Lines(),
              (std::vector<Row>{
                  {"bench-7", Pid(), "01:00.0", "93C46", "02:A0:B1:00:00:01", "SET", "", VORNAK_TEST_VERSION},
                  {"bench-7", Pid(), "01:00.0", "93C46", id_colons, "SET", ImageOf(load, 0, 128), VORNAK_TEST_VERSION},
              }));
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

TEST_F(JournalRuns, NodeIdWaitsForAnotherStationsLockBeforeItsLine) {
    testsupport::LockHolder other(fs::path("5823.lck"));
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        other.Release();
    });
    const auto o = Run(Machine(1), {"/nodeid", "02A0B1000001"});
    release.join();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(" successfully.\n Waiting for another run to finish with 5823.cfg ...\n"), std::string::npos)
        << o.out;
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0][5], "SET");
}

// A record left by a stopped run: the recovery adds the INTERRUPTED line of
// its node ID unless the journal's last lines have one for it.
TEST_F(JournalRuns, RecoveryAddsTheInterruptedLineOfABoardThatHasNone) {
    const std::string header = "time,station,run,pci,part,node_id,result,image,version\r\n";
    auto old_line = [](const char* id) {
        return std::string("2026-12-24T09:10:01+01:00,bench-7,99,01:00.0,93C46,") + id + ",PASS,ab,1.17\r\n";
    };
    auto old_row = [](const char* id) { return Row{"bench-7", "99", "01:00.0", "93C46", id, "PASS", "ab", "1.17"}; };
    const Row interrupted = {"bench-7", Pid(), "", "", "02:A0:B1:C2:D3:E4", "INTERRUPTED", "", VORNAK_TEST_VERSION};
    // clang-format off
    const struct {
        const char* what;
        const char* cfg_node;  // the file's node ID: E4 = the record, E5 = past it
        std::string journal;   // "-": none
        std::vector<Row> before;
        bool interrupted;
    } cases[] = {
        {"record equal to the file, no journal", "E4", "-", {}, true},
        {"record behind the file, another board's line", "E5", header + old_line("02:A0:B1:C2:D3:E3"),
         {old_row("02:A0:B1:C2:D3:E3")}, true},
        {"record behind the file, its line written", "E5", header + old_line("02:A0:B1:C2:D3:E4"),
         {old_row("02:A0:B1:C2:D3:E4")}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("5823.cfg",
                  std::string("NODEID = 02 A0 B1 C2 D3 ") + c.cfg_node + "\n" + kCfg.substr(kCfg.find('\n') + 1));
        WriteFile("5823.lck", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
        fs::remove("5823.log");
        if (c.journal != "-") WriteFile("5823.log", c.journal);
        const auto o = Run(Machine(1), {"/w"});
        ASSERT_EQ(o.status, 0) << o.out;
        std::vector<Row> want = c.before;
        if (c.interrupted) want.push_back(interrupted);
        want.push_back({"bench-7", Pid(), "01:00.0", "93C46", "02:A0:B1:C2:D3:E5", "PASS", ImageOf(o, 0, 128),
                        VORNAK_TEST_VERSION});
        EXPECT_EQ(Lines(), want);
        EXPECT_EQ(ReadFile("5823.lck"), "");
    }
}

// Breaks the journal (puts a folder in its place, the journal kept aside as
// kept.log) at the first EEPROM write of the adapter at I/O base `io`, seen
// in the trace as the run makes it: the write to 9346CR that raises CS in
// programming mode.  After the look before the first write, so that only
// the append can find it.
class JournalBreaker {
public:
    explicit JournalBreaker(const char* io) : io_(io) {}
    std::FILE* Open() {
        cookie_io_functions_t io{nullptr, &JournalBreaker::Write, nullptr, nullptr};
        std::FILE* f = fopencookie(this, "w", io);
        std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }

private:
    static ssize_t Write(void* cookie, const char* data, size_t n) {
        auto* self = static_cast<JournalBreaker*>(cookie);
        self->partial_.append(data, n);
        for (size_t eol; (eol = self->partial_.find('\n')) != std::string::npos;) {
            self->Line(self->partial_.substr(0, eol));
            self->partial_.erase(0, eol + 1);
        }
        return static_cast<ssize_t>(n);
    }
    void Line(const std::string& line) {
        if (broken_) return;
        std::istringstream f(line);
        std::string time, op, address, value;
        f >> time >> op >> address >> value;
        if (op != "out8" || address != std::string(io_) + "50" || (std::stoul(value, nullptr, 16) & 0xC8) != 0x88)
            return;
        broken_ = true;
        fs::rename("5823.log", "kept.log");
        fs::create_directory("5823.log");
    }
    const char* io_;
    bool broken_ = false;
    std::string partial_;
};

// A journal that cannot be written stops the scan as a record that cannot be
// written does: status 1, the next board untouched, the record kept; the
// next run, with the journal mended, gives the board its line.
TEST_F(JournalRuns, UnwritableJournalStopsTheScanAndTheNextRunAddsTheMissingLine) {
    WriteFile("5823.cfg", kCfg);
    JournalBreaker breaker("D0");  // the second adapter's
    std::FILE* trace = breaker.Open();
    const auto o = testsupport::RunProgram(Machine(3), {"/w"}, trace);
    std::fclose(trace);
    EXPECT_EQ(o.status, 1);
    // As a record that cannot be emptied is told: before the board's closing line break.
    EXPECT_NE(o.out.find("\n NodeID = 02 A0 B1 C2 D3 E5write file 5823.log fail\n\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("BUS=03"), std::string::npos) << o.out;  // the scan stopped
    EXPECT_EQ(ReadFile("5823.lck"), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(ReadFile("5823.cfg").substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E6\r\n");

    fs::remove("5823.log");
    fs::rename("kept.log", "5823.log");
    const auto first_pass = Lines().at(0);
    const auto next = Run(Machine(1), {"/w"});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(Lines(), (std::vector<Row>{
                           first_pass,
                           {"bench-7", Pid(), "", "", "02:A0:B1:C2:D3:E5", "INTERRUPTED", "", VORNAK_TEST_VERSION},
                           {"bench-7", Pid(), "01:00.0", "93C46", "02:A0:B1:C2:D3:E6", "PASS", ImageOf(next, 0, 128),
                            VORNAK_TEST_VERSION},
                       }));
    EXPECT_EQ(first_pass[4], "02:A0:B1:C2:D3:E4");
    EXPECT_EQ(first_pass[5], "PASS");
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

}  // namespace
