// One board, one node ID, on the simulated PC: the record of the board in
// flight in the lock file, the recovery from a record an earlier run left,
// the scan that ends when a node ID cannot be recorded, the ENDID within a
// run, the refusal of a write without a node ID, and a lock file that is not
// a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"
#include "support/console.h"
#include "support/program_run.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kBody = "VID = 1D 4F\nDID = 58 23\n";
const std::string kRecordE4 = "NODEID = 02 A0 B1 C2 D3 E4\r\n";
const std::string kBlank = "FF FF FF FF FF FF";

std::string Machine(int adapters) {
    json list = json::array();
    for (int i = 0; i < adapters; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x1000 * i);
        list.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}});
    }
    return json{{"adapters", list}}.dump();
}

// Keeps what the lock file holds at each adapter's first EEPROM write, seen
// in the trace as the run makes it: over the serial clock the first write to
// 9346CR that raises CS in programming mode, through the window the first
// write to the data register 0x64.  (Reading the lock file by another
// descriptor drops this process's lock on it; no other process competes in
// these tests.)
class RecordWatch {
public:
    std::FILE* Open() {
        cookie_io_functions_t io{nullptr, &RecordWatch::Write, nullptr, nullptr};
        std::FILE* f = fopencookie(this, "w", io);
        std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
    std::vector<std::string> records;
    // Done at the first adapter's first EEPROM write, once the record is kept:
    // what happens to the files while a board is programmed.
    std::function<void()> at_first_write;
    // Done at the same instant before the record is read (the reading closes
    // a descriptor of the lock file, which drops this process's lock).
    std::function<void()> before_first_record;

private:
    static ssize_t Write(void* cookie, const char* data, size_t n) {
        auto* self = static_cast<RecordWatch*>(cookie);
        self->partial_.append(data, n);
        for (size_t eol; (eol = self->partial_.find('\n')) != std::string::npos;) {
            self->Line(self->partial_.substr(0, eol));
            self->partial_.erase(0, eol + 1);
        }
        return static_cast<ssize_t>(n);
    }
    void Line(const std::string& line) {
        std::istringstream f(line);
        std::string time, op, address, value;
        f >> time >> op >> address >> value;
        std::string adapter;
        if (op == "out8" && address.size() == 4 && address.substr(2) == "50" &&
            (std::stoul(value, nullptr, 16) & 0xC8) == 0x88)
            adapter = address.substr(0, 2);
        else if (op == "cfgw16" && address.size() == 10 && address.substr(8) == "64")
            adapter = address.substr(0, 2);
        if (adapter.empty() || !seen_.emplace(adapter, true).second) return;
        if (records.empty() && before_first_record) before_first_record();
        records.push_back(ReadFile("5823.lck"));
        if (records.size() == 1 && at_first_write) at_first_write();
    }
    std::string partial_;
    std::map<std::string, bool> seen_;
};

using Outcome = testsupport::ProgramRun;

class Station : public ::testing::Test {
protected:
    Outcome Run(const std::string& machine, std::vector<std::string> args, RecordWatch* watch = nullptr) {
        std::FILE* trace = watch ? watch->Open() : nullptr;
        Outcome o = testsupport::RunProgram(machine, std::move(args), trace);
        if (trace) std::fclose(trace);
        return o;
    }
    // Bytes 14 to 19 of adapter i's EEPROM.
    static std::string NodeOf(const Outcome& o, int i) {
        return o.machine["adapters"][i]["eeprom"]["bytes"].get<std::string>().substr(14 * 3, 17);
    }
    static int ConfigAccesses(const Outcome& o) { return o.machine["last_run"]["config_accesses"].get<int>(); }
    static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

    testsupport::WorkingDir dir_{"vornak-station-"};
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------
// The record of the board in flight.

TEST_F(Station, EachBoardsNodeIdIsOnDiskAtItsFirstEepromWriteAndGoneOnceRecorded) {
    for (const char* action : {"/w", "/hw"}) {
        SCOPED_TRACE(action);
        WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
        fs::remove("5823.lck");
        RecordWatch watch;
        Outcome o = Run(Machine(2), {action}, &watch);
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(watch.records, (std::vector<std::string>{kRecordE4, "NODEID = 02 A0 B1 C2 D3 E5\r\n"}));
        EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
        EXPECT_EQ(NodeOf(o, 1), "02 A0 B1 C2 D3 E5");
        EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E6\r\n");
        EXPECT_EQ(ReadFile("5823.lck"), "");
    }
}

TEST_F(Station, FailedVerificationSpendsTheNodeIdAndEmptiesTheRecord) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    Outcome o = Run(R"({"adapters": [{"bus": 1, "device": 0,
        "eeprom": {"stuck_bits": [{"word": 3, "mask": "0x0001", "value": "0x0001"}]}}]})",
                    {"/w"});
    EXPECT_NE(o.out.find("VERIFY EEPROM by Serial Clock FAILED"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile("5823.lck"), "");
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(o.machine["adapters"][0]["eeprom"]["bytes"].get<std::string>().substr(0, 5), "FF FF");
}

// ---------------------------------------------------------------------------
// A board that fails its verification carries no address, and its node ID is
// never given out again: the next board receives the next one.

struct FailedBoardCase {
    const char* name;
    const char* action;
    int stuck_word;
    const char* mask;
    const char* value;
    std::string word0;    // bytes 0 and 1 of the failed board afterwards
    std::string message;  // after the verification's failure line
};

class FailedBoard : public Station, public ::testing::WithParamInterface<FailedBoardCase> {};

std::vector<std::string> Split(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 2 <= bytes.size(); i += 3) out.push_back(bytes.substr(i, 2));
    return out;
}

TEST_P(FailedBoard, LosesItsSignatureAndItsNodeIdAndTheNextBoardReceivesTheNextOne) {
    const FailedBoardCase& c = GetParam();
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    json m = json::parse(Machine(2));
    m["adapters"][0]["eeprom"]["stuck_bits"] = {{{"word", c.stuck_word}, {"mask", c.mask}, {"value", c.value}}};
    Outcome o = Run(m.dump(), {c.action});
    EXPECT_EQ(o.status, 1);
    const std::string verified =
        std::string(c.action) == "/w" ? "\n VERIFY EEPROM by Serial Clock SUCCESSED !" : "\n VERIFY EEPROM SUCCESSED !";
    const size_t failed = o.out.find(c.message + "\n\n BUS=02,DEV=00,FUN=00");
    EXPECT_NE(failed, std::string::npos) << o.out;
    EXPECT_NE(o.out.find(verified + "\n NodeID = 02 A0 B1 C2 D3 E5\n", failed), std::string::npos) << o.out;

    // The failed board: no signature, so the chip loads no address from it
    // (and was not made to); every other byte as written.  The next board:
    // the next node ID.
    const auto first = Split(o.machine["adapters"][0]["eeprom"]["bytes"].get<std::string>());
    const auto second = Split(o.machine["adapters"][1]["eeprom"]["bytes"].get<std::string>());
    EXPECT_EQ(first[0] + " " + first[1], c.word0);
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(NodeOf(o, 1), "02 A0 B1 C2 D3 E5");
    for (size_t i = 2; i < first.size(); ++i) {
        const bool own = i == 19 || i == 50 || i == 51 || i / 2 == static_cast<size_t>(c.stuck_word);
        if (!own) {
            EXPECT_EQ(first[i], second[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(o.machine["adapters"][0]["state"]["idr"], "00 00 00 00 00 00");
    EXPECT_EQ(o.machine["adapters"][0]["state"]["reloads"], 0);
    EXPECT_EQ(o.machine["adapters"][1]["state"]["idr"], "02 A0 B1 C2 D3 E5");
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E6\r\n");
    EXPECT_EQ(FirstLine(ReadFile("5823.bak")), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

const std::string kErased =
    "\n This board failed: its EEPROM signature is erased and NodeID = 02 A0 B1 C2 D3 E4 will not be given out again.";
const std::string kNotErased =
    "\n This board failed and its EEPROM signature could not be erased: NodeID = 02 A0 B1 C2 D3 E4 will not be given out "
    "again; take it off the line.";

// Word 3's low bit stuck at 1 (the image has 0 there, no SVID); bit 4 of word 0 stuck
// at 0 (0x5810 reads 0x5800, and FFFF reads FFEF).
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedBoard,
    ::testing::Values(
        FailedBoardCase{"SerialStuckBit", "/w", 3, "0x0001", "0x0001", "FF FF",
                        "\n VERIFY EEPROM by Serial Clock FAILED ! (reg 3: 1 should be 0)" + kErased},
        FailedBoardCase{"SerialStuckSignatureBit", "/w", 0, "0x0010", "0x0000", "EF FF",
                        "\n VERIFY EEPROM by Serial Clock FAILED ! (reg 0: 5800 should be 5810)" + kNotErased},
        FailedBoardCase{"WindowStuckBit", "/hw", 3, "0x0001", "0x0001", "FF FF", "\n VERIFY EEPROM FAILED !" + kErased},
        FailedBoardCase{"WindowStuckSignatureBit", "/hw", 0, "0x0010", "0x0000", "EF FF",
                        "\n VERIFY EEPROM FAILED !" + kNotErased}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed board's node ID was spent at its take: the failure is told, its
// record emptied, and a take for the next board that cannot be made (the
// backup became a folder meanwhile) ends the scan before that board is
// touched.
// --gang: every board's node ID taken and recorded, one line each, before
// the first EEPROM write to any board; each line leaves the record after its
// board's journal line.
TEST_F(Station, AGangRecordsEveryBoardBeforeTheFirstWriteToAnyOfThem) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    RecordWatch watch;
    const Outcome o = Run(Machine(2), {"/w", "--gang"}, &watch);
    EXPECT_EQ(o.status, 0) << o.out;
    const std::string both = kRecordE4 + "NODEID = 02 A0 B1 C2 D3 E5\r\n";
    EXPECT_EQ(watch.records, (std::vector<std::string>{both, both}));
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(NodeOf(o, 1), "02 A0 B1 C2 D3 E5");
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

// A journal that cannot be written once the boards are being programmed:
// every board of the gang is finished all the same, the run ends with status
// 1 and the record keeps every line, which the next run recovers.
TEST_F(Station, AGangWhoseJournalFailsAfterTheFirstWriteFinishesEveryBoard) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    RecordWatch watch;
    watch.at_first_write = [] { fs::create_directory("5823.log"); };
    const Outcome o = Run(Machine(2), {"/w", "--gang"}, &watch);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(NodeOf(o, 1), "02 A0 B1 C2 D3 E5");
    EXPECT_EQ(ReadFile("5823.lck"), kRecordE4 + "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    fs::remove("5823.log");
    const Outcome next = Run(Machine(1), {"/w"});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(NodeOf(next, 0), "02 A0 B1 C2 D3 E6");
    EXPECT_EQ(ReadFile("5823.lck"), "");
    const std::string journal = ReadFile("5823.log");
    EXPECT_NE(journal.find("02:A0:B1:C2:D3:E4,INTERRUPTED"), std::string::npos) << journal;
    EXPECT_NE(journal.find("02:A0:B1:C2:D3:E5,INTERRUPTED"), std::string::npos) << journal;
}

TEST_F(Station, FailedBoardThenATakeThatCannotBeMadeEndsTheScanBeforeTheNextBoard) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    json m = json::parse(Machine(2));
    m["adapters"][0]["eeprom"]["stuck_bits"] = {{{"word", 3}, {"mask", "0x0001"}, {"value", "0x0001"}}};
    RecordWatch watch;  // the backup becomes a folder while the board is written
    watch.at_first_write = [] {
        fs::remove("5823.bak");
        fs::create_directory("5823.bak");
    };
    Outcome o = Run(m.dump(), {"/w"}, &watch);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(kErased + "\n"), std::string::npos) << o.out;
    EXPECT_TRUE(EndsWith(o.out, "93C46 is selected.open file 5823.bak fail\n")) << o.out;
    EXPECT_EQ(NodeOf(o, 1), kBlank);
    EXPECT_EQ(ReadFile("5823.lck"), "");
    EXPECT_EQ(ReadFile("5823.cfg"), "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\nDID = 58 23\r\n");
}

// ---------------------------------------------------------------------------
// The configuration file changed or broken while a board is written: the
// next board's take cannot be made, and the scan ends before that board is
// touched.  The board written keeps its node ID, taken before its write.

// What becomes of the files while the first board is programmed, after
// everything was looked at before it.
struct UnrecordedCase {
    const char* name;
    std::function<void()> meanwhile;
    std::string message;
    std::string cfg_after;  // "": the file as the first board's take left it; "-": none
};

class UnrecordedAdvance : public Station, public ::testing::WithParamInterface<UnrecordedCase> {};

TEST_P(UnrecordedAdvance, EndsTheScanBeforeTheNextBoard) {
    const UnrecordedCase& c = GetParam();
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    RecordWatch watch;
    watch.at_first_write = c.meanwhile;
    Outcome o = Run(Machine(2), {"/w"}, &watch);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out, "93C46 is selected." + c.message)) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(NodeOf(o, 1), kBlank) << "the second board received a node ID";
    EXPECT_EQ(ReadFile("5823.lck"), "") << "the first board's record stays only until its line";
    if (c.cfg_after == "-")
        EXPECT_FALSE(fs::exists("5823.cfg"));
    else
        EXPECT_EQ(ReadFile("5823.cfg"),
                  c.cfg_after.empty() ? "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\nDID = 58 23\r\n" : c.cfg_after);
}

const char kChanged[] =
    "\n Error: 5823.cfg was changed during this run; this board is not programmed. Start the run again.\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, UnrecordedAdvance,
    ::testing::Values(
        UnrecordedCase{"BackupBecomesADirectory", [] {
                           fs::remove("5823.bak");
                           fs::create_directory("5823.bak");
                       },
                       "open file 5823.bak fail\n", ""},
        UnrecordedCase{"FirstLineEditedAway",
                       [] { WriteFile("5823.cfg", "VID = 1D 4F\nNODEID = 02 A0 B1 C2 D3 E4\n"); }, kChanged,
                       "VID = 1D 4F\nNODEID = 02 A0 B1 C2 D3 E4\n"},
        UnrecordedCase{"TabPutBeforeTheEquals", [] { WriteFile("5823.cfg", "NODEID\t= 02 A0 B1 C2 D3 E4\n" + kBody); },
                       kChanged, "NODEID\t= 02 A0 B1 C2 D3 E4\n" + kBody},
        UnrecordedCase{"ConfigurationFileRemoved", [] { fs::remove("5823.cfg"); }, kChanged, "-"},
        // The operator saves the next block while the line runs: the run's
        // old node ID never goes over the new file's first line.
        UnrecordedCase{"OperatorSavesANewRange",
                       [] { WriteFile("5823.cfg", "NODEID = 02 A0 B2 00 00 10\nENDID = 02 A0 B2 00 01 00\n" + kBody); },
                       kChanged, "NODEID = 02 A0 B2 00 00 10\nENDID = 02 A0 B2 00 01 00\n" + kBody}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// The station lock holds only while its file is the one named 5823.lck: a
// second run opening the name would lock another file and take node IDs
// beside this one.

struct LockGoneCase {
    const char* name;
    std::function<void()> meanwhile;
};

class LockGone : public Station, public ::testing::WithParamInterface<LockGoneCase> {};

TEST_P(LockGone, TheNextBoardIsNotProgrammedAndItsNodeIdStaysSpent) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    RecordWatch watch;
    watch.at_first_write = GetParam().meanwhile;
    Outcome o = Run(Machine(2), {"/w"}, &watch);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out,
                         "\n Error: 5823.lck was removed or replaced during this run; this board is not "
                         "programmed.\n"))
        << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(NodeOf(o, 1), kBlank);
    // E5 was taken for the second board: skipped, never given twice.
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E6\r\n");

    // The next run takes the lock of the file named now and goes on.
    o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E6");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LockGone,
    ::testing::Values(LockGoneCase{"Removed", [] { fs::remove("5823.lck"); }},
                      LockGoneCase{"Replaced",
                                   [] {
                                       WriteFile("5823.lck.new", "");
                                       fs::rename("5823.lck.new", "5823.lck");
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A lock had after a wait on a file that lost its name meanwhile (the run
// that held it replaced it) is taken again on the file named now: while the
// board is written, no other process could lock 5823.lck.
TEST_F(Station, ALockFileReplacedDuringTheWaitIsLockedAnewUnderItsName) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    auto holder = std::make_unique<testsupport::LockHolder>(fs::path("5823.lck"));
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        WriteFile("5823.lck.new", "");
        fs::rename("5823.lck.new", "5823.lck");
        holder->Release();
    });
    RecordWatch watch;
    bool others_kept_out = false;
    watch.before_first_record = [&] { others_kept_out = !testsupport::OtherProcessCanLock("5823.lck"); };
    const Outcome o = Run(Machine(1), {"/w"}, &watch);
    other.join();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("Waiting for another run to finish with 5823.cfg"), std::string::npos) << o.out;
    EXPECT_TRUE(others_kept_out);
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
}

// ---------------------------------------------------------------------------
// ENDID within a run: the end ID is never programmed.

struct EndIdCase {
    int adapters;
    const char* node;
    std::vector<std::string> programmed;
};

class EndIdInRun : public Station, public ::testing::WithParamInterface<EndIdCase> {};

TEST_P(EndIdInRun, TheBoardThatWouldReceiveTheEndIdIsReportedNotProgrammed) {
    const EndIdCase& c = GetParam();
    WriteFile("5823.cfg", std::string("NODEID = ") + c.node + "\nENDID = 02 A0 B1 C2 D3 E5\n" + kBody);
    Outcome o = Run(Machine(c.adapters), {"/w"});
    EXPECT_EQ(o.status, 1);
    for (size_t i = 0; i < c.programmed.size(); ++i) EXPECT_EQ(NodeOf(o, static_cast<int>(i)), c.programmed[i]);
    EXPECT_EQ(NodeOf(o, c.adapters - 1), kBlank);
    char last[32];
    std::snprintf(last, sizeof last, "\n BUS=%02X,DEV=00,FUN=00", c.adapters);
    const size_t report = o.out.find(last);
    ASSERT_NE(report, std::string::npos) << o.out;
    EXPECT_TRUE(EndsWith(o.out, "\nFail: Current NODEID wrap the \nENDID's boundary\nPlease check the ENDID\n"))
        << o.out;
    EXPECT_EQ(o.out.find("Programming", report), std::string::npos) << o.out;
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(ReadFile("5823.lck"), "");

    // And the next run stops at the boundary as before.
    o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(ConfigAccesses(o), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, EndIdInRun,
                         ::testing::Values(EndIdCase{2, "02 A0 B1 C2 D3 E4", {"02 A0 B1 C2 D3 E4"}},
                                           EndIdCase{3, "02 A0 B1 C2 D3 E3", {"02 A0 B1 C2 D3 E3", "02 A0 B1 C2 D3 E4"}}));
// clang-format on

// ---------------------------------------------------------------------------
// No board without a node ID.

TEST_F(Station, WriteWithoutANodeIdStopsBeforeAnyAdapterIsLookedFor) {
    const std::vector<std::string> files = {kBody, "NODEID = 00 00 00 00 00 00\n" + kBody};
    for (const std::string& cfg : files) {
        for (const char* action : {"/w", "/hw"}) {
            SCOPED_TRACE(cfg + action);
            WriteFile("5823.cfg", cfg);
            Outcome o = Run(Machine(2), {action});
            EXPECT_EQ(o.status, 1);
            EXPECT_TRUE(EndsWith(o.out, "*\nThe NODEID is empty !!\n")) << o.out;
            EXPECT_EQ(ConfigAccesses(o), 0);
            EXPECT_EQ(NodeOf(o, 0), kBlank);
            EXPECT_EQ(ReadFile("5823.cfg"), cfg);
        }
        // Other actions read such a file as before.
        Outcome o = Run(Machine(1), {"/r"});
        EXPECT_EQ(o.status, 0) << o.out;
    }
}

// ---------------------------------------------------------------------------
// Recovery from a record an earlier run left.

struct RecoveryCase {
    const char* name;
    std::string record;
    bool message;
    const char* board;      // the node ID this run's board receives
    const char* cfg_after;  // the first line afterwards
};

class Recovery : public Station, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, SkipsANodeIdThatMayBeOnABoardAndNoOther) {
    const RecoveryCase& c = GetParam();
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    WriteFile("5823.lck", c.record);
    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    const std::string text =
        "\n The last run stopped while NodeID = 02 A0 B1 C2 D3 E4 was being programmed; it will not be given out "
        "again.\n";
    if (c.message) {
        EXPECT_NE(o.out.find("*\n" + text + "\n BUS=01"), std::string::npos) << o.out;
    } else {
        EXPECT_EQ(o.out.find("The last run stopped"), std::string::npos) << o.out;
    }
    EXPECT_EQ(NodeOf(o, 0), c.board);
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), std::string("NODEID = ") + c.cfg_after + "\r\n");
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(RecoveryCase{"NoRecord", "", false, "02 A0 B1 C2 D3 E4", "02 A0 B1 C2 D3 E5"},
                      RecoveryCase{"EqualToTheFile", kRecordE4, true, "02 A0 B1 C2 D3 E5", "02 A0 B1 C2 D3 E6"},
                      RecoveryCase{"BehindTheFile", "NODEID = 02 A0 B1 C2 D3 E3\r\n", false, "02 A0 B1 C2 D3 E4",
                                   "02 A0 B1 C2 D3 E5"},
                      RecoveryCase{"Unreadable", "garbage\r\n", true, "02 A0 B1 C2 D3 E5", "02 A0 B1 C2 D3 E6"},
                      RecoveryCase{"CutShort", "NODEID = 02 A0 B1 C2 D3 E", true, "02 A0 B1 C2 D3 E5",
                                   "02 A0 B1 C2 D3 E6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Station, RecoveryAdvancesTheFileAsAfterABoard) {
    const std::string cfg = "  NODEID  =  02 A0 B1 C2 D3 E4\n" + kBody;
    WriteFile("5823.cfg", cfg);
    WriteFile("5823.lck", kRecordE4);
    Outcome o = Run(Machine(0), {"/w"});  // no adapter: only the recovery changes the files
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(ReadFile("5823.bak"), cfg);
    EXPECT_EQ(ReadFile("5823.cfg"), "  NODEID  =  02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\nDID = 58 23\r\n");
    EXPECT_EQ(ReadFile("5823.lck"), "");
}

struct StuckRecoveryCase {
    const char* name;
    std::string cfg;  // empty: no configuration file
    bool bak_is_directory;
    std::string message;
};

class StuckRecovery : public Station, public ::testing::WithParamInterface<StuckRecoveryCase> {};

TEST_P(StuckRecovery, KeepsTheRecordAndStopsBeforeAnyAdapterIsLookedFor) {
    const StuckRecoveryCase& c = GetParam();
    if (!c.cfg.empty()) WriteFile("5823.cfg", c.cfg);
    if (c.bak_is_directory) fs::create_directory("5823.bak");
    WriteFile("5823.lck", kRecordE4);
    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out, c.message)) << o.out;
    EXPECT_EQ(ConfigAccesses(o), 0);
    EXPECT_EQ(ReadFile("5823.lck"), kRecordE4);
    EXPECT_EQ(ReadFile("5823.cfg"), c.cfg);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckRecovery,
    ::testing::Values(
        StuckRecoveryCase{"BackupIsADirectory", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody, true,
                          "was being programmed; it will not be given out again.\nopen file 5823.bak fail\n"},
        StuckRecoveryCase{"FirstLineIsNotTheNodeIdLine", kBody + "NODEID = 02 A0 B1 C2 D3 E4\n", false,
                          "*\n\n Error: Write the first line of 5823.cfg as NODEID = 02 A0 B1 C2 D3 E4.\n"},
        StuckRecoveryCase{"InvalidValueInTheFirstLine", "NODEID = 02 A0 B1 C2 D3 XY\n" + kBody, false,
                          "*\n\n Error: Invalid value for NODEID.\n"},
        StuckRecoveryCase{"NoConfigurationFile", "", false, "*\n\n\n\t Can't open 5823.cfg !!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The lock file.

TEST_F(Station, LockFileThatIsNotAPlainFileStopsTheRunBeforeTheConfigurationFileIsRead) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* lock;
        const char* cfg;
    };
    for (const Case& c :
         {Case{"link to a file", {"/w"}, "5823.lck", "5823.cfg"},
          Case{"dangling link", {"/hw"}, "5823.lck", "5823.cfg"}, Case{"directory", {"/w"}, "5823.lck", "5823.cfg"},
          Case{"link with /cb", {"/w", "/cb"}, "5823cb.lck", "5823cb.cfg"}}) {
        SCOPED_TRACE(c.what);
        const testsupport::TempDir elsewhere("vornak-station-target-");
        const std::string what = c.what;
        if (what == "directory") {
            fs::create_directory(c.lock);
        } else if (what == "dangling link") {
            fs::create_symlink(elsewhere / "absent", c.lock);
        } else {
            WriteFile(elsewhere / "target", "kept\n");
            fs::create_symlink(elsewhere / "target", c.lock);
        }
        WriteFile(c.cfg, "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
        Outcome o = Run(Machine(1), c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(EndsWith(o.out, std::string("*\nopen file ") + c.lock + " fail\n")) << o.out;
        EXPECT_EQ(ConfigAccesses(o), 0);
        EXPECT_EQ(ReadFile(c.cfg), "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
        if (what == "dangling link") {
            EXPECT_FALSE(fs::exists(elsewhere / "absent"));
        } else if (what != "directory") {
            EXPECT_EQ(ReadFile(elsewhere / "target"), "kept\n");
        }
        fs::remove_all(c.lock);
    }
}

TEST_F(Station, LockFileIsCreatedWithMode0644LessTheUmaskAndOnlyByAProductionWrite) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    for (const char* action : {"/r", "/a", "/d"}) {
        Run(Machine(1), {action});
        EXPECT_FALSE(fs::exists("5823.lck")) << action;
    }
    const mode_t before = umask(027);
    Outcome o = Run(Machine(1), {"/w"});
    umask(before);
    EXPECT_EQ(o.status, 0) << o.out;
    struct stat st {};
    ASSERT_EQ(lstat("5823.lck", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace

namespace {

// Under the lock no other run can be replacing this station's files, so a
// temporary of the program's naming is a stopped run's, however young; a map
// (replaced without the lock) keeps a young one, which may be another run's.
TEST_F(Station, UnderTheLockEveryTemporaryOfTheStationsFilesIsStale) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody);
    const std::vector<std::string> left = {".5823.cfg.vornak-Ab12Cd", ".5823.bak.vornak-Ef34Gh"};
    for (const std::string& n : left) WriteFile(n, "NODEID = 02 A0 B1 C2 D3 E4\n");
    WriteFile(".5823x.map.vornak-Ij56Kl", "half a map");

    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    for (const std::string& n : left) EXPECT_FALSE(fs::exists(n)) << n;
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 C2 D3 E5\r\n");

    o = Run(Machine(1), {"/d"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(fs::exists(".5823x.map.vornak-Ij56Kl"));
}

// ---------------------------------------------------------------------------
// A disk that fails one read, write, flush or rename of a production write,
// at each of them in turn: the configuration file and its backup are always
// whole (one of their two versions), every board programmed carries a node
// ID the file has passed, and the next run gives no board's node ID again.

struct DiskFaultCase {
    const char* name;
    const char* action;
    int error;
    bool gang = false;  // the two boards with --gang
    std::vector<std::string> Args() const {
        if (gang) return {action, "--gang"};
        return {action};
    }
};

class DiskFault : public Station, public ::testing::WithParamInterface<DiskFaultCase> {
protected:
    // Longer than a read of the file takes at once: a read that fails half
    // way through leaves a part.
    static std::string Body(const char* line_end) {
        std::string body = std::string("VID = 1D 4F") + line_end + "DID = 58 23" + line_end;
        for (int i = 0; i < 100; ++i) body += "; " + std::string(60, static_cast<char>('a' + i % 26)) + line_end;
        return body;
    }
    static std::string Advanced(int last) {
        char first[40];
        std::snprintf(first, sizeof first, "NODEID = 02 A0 B1 C2 D3 %02X\r\n", last);
        return first + Body("\r\n");
    }
    static std::string OldCfg() { return "NODEID = 02 A0 B1 C2 D3 E4\n" + Body("\n"); }
    // Every name but the ones a run keeps: left-over temporaries.
    static std::vector<std::string> Strays() {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n != "5823.cfg" && n != "5823.bak" && n != "5823.lck" && n != "5823.log") r.push_back(n);
        }
        return r;
    }
    static void Fresh() {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        WriteFile("5823.cfg", OldCfg());
        WriteFile("5823.bak", kOldBak);
    }
    static constexpr char kOldBak[] = "the backup before\r\n";
};

TEST_P(DiskFault, EveryFileWholeAndNoNodeIdTwiceWhateverOperationFails) {
    const DiskFaultCase& c = GetParam();
    host::SetFileSystemFaults({});
    Fresh();
    ASSERT_EQ(Run(Machine(2), c.Args()).status, 0);
    const uint64_t operations = host::FileOperationCount();
    ASSERT_GT(operations, 10u);

    // Every operation; every few for a pass that looks for other faults (the
    // sanitizers' pass in CI: VORNAK_TEST_FAULT_STRIDE).
    const char* setting = std::getenv("VORNAK_TEST_FAULT_STRIDE");
    const uint64_t stride = setting && std::atoi(setting) > 0 ? static_cast<uint64_t>(std::atoi(setting)) : 1;
    int failed_runs = 0;
    for (uint64_t k = 1; k <= operations; k += stride) {
        SCOPED_TRACE("operation " + std::to_string(k));
        Fresh();
        host::FileSystemFaults faults;
        faults.fail_at = k;
        faults.fail_errno = c.error;
        host::SetFileSystemFaults(faults);
        const Outcome first = Run(Machine(2), c.Args());
        host::SetFileSystemFaults({});
        failed_runs += first.status != 0;

        const std::string cfg = ReadFile("5823.cfg"), bak = ReadFile("5823.bak");
        ASSERT_TRUE(cfg == OldCfg() || cfg == Advanced(0xE5) || cfg == Advanced(0xE6)) << cfg << first.out;
        ASSERT_TRUE(bak == kOldBak || bak == OldCfg() || bak == Advanced(0xE5)) << bak << first.out;
        EXPECT_TRUE(Strays().empty()) << Strays()[0];
        // A board holds only a node ID that the file has moved past.
        const int next = std::stoi(cfg.substr(24, 2), nullptr, 16);
        std::vector<std::string> on_boards;
        for (int b = 0; b < 2; ++b) {
            const std::string id = NodeOf(first, b);
            if (id == kBlank ||
                first.machine["adapters"][b]["eeprom"]["bytes"].get<std::string>().substr(0, 5) != "10 58")
                continue;
            EXPECT_LT(std::stoi(id.substr(15, 2), nullptr, 16), next) << id;
            on_boards.push_back(id);
        }

        const Outcome next_run = Run(Machine(1), {c.action});
        EXPECT_EQ(next_run.status, 0) << next_run.out;
        for (const std::string& id : on_boards) EXPECT_NE(NodeOf(next_run, 0), id) << "two boards carry " << id;
        if (on_boards.size() == 2) {
            EXPECT_NE(on_boards[0], on_boards[1]);
        }
        EXPECT_EQ(ReadFile("5823.lck"), "");
    }
    std::cout << c.name << ": a fault at each of " << operations << " operations, " << failed_runs << " runs failed\n";
    EXPECT_GT(failed_runs, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, DiskFault,
                         ::testing::Values(DiskFaultCase{"SerialEio", "/w", EIO},
                                           DiskFaultCase{"SerialNoSpace", "/w", ENOSPC},
                                           DiskFaultCase{"SerialReadOnly", "/w", EROFS},
                                           DiskFaultCase{"WindowEio", "/hw", EIO},
                                           DiskFaultCase{"WindowNoSpace", "/hw", ENOSPC},
                                           DiskFaultCase{"WindowReadOnly", "/hw", EROFS},
                                           DiskFaultCase{"GangSerialEio", "/w", EIO, true},
                                           DiskFaultCase{"GangWindowNoSpace", "/hw", ENOSPC, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

namespace {

// A read of the configuration file that fails half way is no end of it: the
// lines behind the failure (here the ENDID) would silently not count, and a
// board would receive the end ID.  A fault at each of the run's first
// operations in turn.
TEST_F(Station, AReadErrorHalfWayThroughTheFileIsNoEndOfIt) {
    std::string cfg = "NODEID = 02 A0 B1 C2 D3 E4\n" + kBody;
    for (int i = 0; i < 100; ++i) cfg += "; " + std::string(60, 'x') + "\n";
    cfg += "ENDID = 02 A0 B1 C2 D3 E5\n";
    int refused = 0;
    for (uint64_t k = 1; k <= 16; ++k) {
        SCOPED_TRACE("operation " + std::to_string(k));
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        WriteFile("5823.cfg", cfg);
        host::FileSystemFaults faults;
        faults.fail_at = k;
        faults.fail_errno = EIO;
        host::SetFileSystemFaults(faults);
        const Outcome o = Run(Machine(2), {"/w"});
        host::SetFileSystemFaults({});
        EXPECT_NE(NodeOf(o, 1), "02 A0 B1 C2 D3 E5") << o.out;
        refused += o.out.find("Can't open 5823.cfg !!") != std::string::npos;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
