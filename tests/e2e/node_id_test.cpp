// Every board its own node ID.
//
// The power fails during a production write, anywhere: before each of the
// run's file changes in turn, and at instants spread over the whole run,
// every EEPROM erase and write among the places looked at closely.  Then the
// next board is programmed with power.  Wherever the cut came, no two boards
// carry one node ID, at most one address is lost, and 5823.cfg and 5823.bak
// are each a whole file.  The journal (5823.log) is strict CSV throughout,
// with at most one line per address, and after the next run every address
// given out has its line.
//
// Two stations share one directory and program board after board at the
// same time: every board gets an address of its own, and the file advances
// once per board.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/csv.h"
#include "support/eeprom_cycles.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// A station's file as an operator writes it: LF line ends, comments, an ENDID
// far away.  The rewrite after a board gives every line CR LF.
constexpr char kConfig[] =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "; the next board's address\n"
    "ENDID  = 02 A0 B1 C2 FF FF\n"
    "VID    = 1D 4F\n"
    "DID    = 58 23\n"
    "SVID   = 1D 4F\n"
    "SMID   = 58 23\n"
    "CONFIG0 = 00\n"
    "CONFIG1 = 15\n"
    "CONFIG3 = 20\n"
    "CONFIG5 = 01\n";
constexpr uint64_t kFirstId = 0x02A0B1C2D3E4;

std::string IdText(uint64_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", static_cast<unsigned>(id >> 40 & 0xFF),
                  static_cast<unsigned>(id >> 32 & 0xFF), static_cast<unsigned>(id >> 24 & 0xFF),
                  static_cast<unsigned>(id >> 16 & 0xFF), static_cast<unsigned>(id >> 8 & 0xFF),
                  static_cast<unsigned>(id & 0xFF));
    return text;
}

// The configuration file as the advance to `id` leaves it.
std::string Advanced(uint64_t id) {
    std::string text = kConfig;
    text.replace(text.find("02 A0 B1 C2 D3 E4"), 17, IdText(id));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// The journal's lines by node ID ("02:A0:B1:C2:D3:E4"), each as its result
// and image; what is wrong with it goes to `fault`: not strict CSV with CR
// LF line ends, no header, a line that is not whole, two lines for one
// address.  No journal is an empty one.
struct JournalLine {
    std::string result;
    std::string image;
};
template <typename Fault>
std::map<std::string, JournalLine> JournalLines(const fs::path& file, Fault fault) {
    std::map<std::string, JournalLine> lines;
    if (!fs::exists(file)) return lines;
    const std::string text = ReadFile(file);
    const testsupport::CsvFile csv = testsupport::ParseCsv(text);
    if (!csv.parsed || !csv.crlf || !csv.ends_with_line_break) {
        fault("5823.log is no whole CSV file: " + text);
        return lines;
    }
    if (csv.records.empty()) return lines;
    if (csv.records[0] != std::vector<std::string>{"time", "station", "run", "pci", "part", "node_id", "result",
                                                   "image", "version"})
        fault("5823.log has no header: " + text);
    for (size_t i = 1; i < csv.records.size(); ++i) {
        const auto& r = csv.records[i];
        if (r.size() != 9) {
            fault("5823.log line " + std::to_string(i) + " is not whole: " + text);
            continue;
        }
        if (!lines.emplace(r[5], JournalLine{r[6], r[7]}).second) fault("5823.log has two lines for " + r[5]);
    }
    return lines;
}

std::string JournalId(uint64_t id) {
    std::string text = IdText(id);
    for (char& c : text)
        if (c == ' ') c = ':';
    return text;
}

struct Board {
    std::vector<uint8_t> bytes;
    Json state;
    Json last_run;
    bool cut_key = false;  // the machine file still holds power_cut
};

Board ReadBoard(const fs::path& machine_file) {
    const Json m = Json::parse(ReadFile(machine_file));
    Board b;
    b.bytes = testsupport::ParseBytes(m["adapters"][0]["eeprom"]["bytes"].get<std::string>());
    b.state = m["adapters"][0]["state"];
    b.last_run = m["last_run"];
    b.cut_key = m.contains("power_cut");
    return b;
}

uint64_t IdOf(const std::vector<uint8_t>& bytes) {
    uint64_t id = 0;
    for (int i = 14; i < 20; ++i) id = id << 8 | bytes[i];
    return id;
}

std::string Machine(const char* part, const std::optional<Json>& cut) {
    Json m = {{"adapters", {{{"bus", 1}, {"device", 0}, {"eeprom", {{"part", part}}}}}}};
    if (cut) m["power_cut"] = *cut;
    return m.dump();
}

// A clean /w of one blank board of the part: what it prints, the EEPROM it
// leaves, and from its trace the EEPROM's cycles and the instant of the last
// access.
struct CleanRun {
    std::string out;
    std::vector<uint8_t> bytes;
    std::vector<testsupport::EepromCycle> cycles;
    uint64_t last_access_ns = 0;
};

CleanRun RunClean(const char* part, int address_bits) {
    const testsupport::TempDir dir("vornak-powercut-clean-");
    WriteFile(dir / "5823.cfg", kConfig);
    WriteFile(dir / "m.json", Machine(part, std::nullopt));
    const auto r = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "m.json", "--trace", "t.txt", "/w"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    CleanRun c;
    c.out = r.out;
    c.bytes = ReadBoard(dir / "m.json").bytes;
    const std::string trace = ReadFile(dir / "t.txt");
    c.cycles = testsupport::EepromCycles(trace, 0xE050, address_bits);
    c.last_access_ns = testsupport::LastAccessNs(trace);
    return c;
}

struct Cut {
    bool at_time = false;
    uint64_t value = 0;  // at_us, or K
    std::string Name() const { return (at_time ? "at_us " : "before_file_change ") + std::to_string(value); }
};

struct Outcome {
    bool reached = false;  // the cut ended the first run
    std::vector<std::string> faults;
};

struct PartCase {
    const char* name;
    const char* part;
    int address_bits;
    size_t words;
};

class PowerCutSweep : public ::testing::TestWithParam<PartCase> {
protected:
    // The first board's run with `cut`, then a second, blank board with
    // power, at one station of its own; what was wrong, if anything.
    Outcome Try(const Cut& cut, const CleanRun& clean) const {
        const PartCase& p = GetParam();
        Outcome o;
        auto fault = [&](const std::string& what) { o.faults.push_back(cut.Name() + ": " + what); };
        const testsupport::TempDir dir("vornak-powercut-");
        WriteFile(dir / "5823.cfg", kConfig);
        const Json cut_key = cut.at_time ? Json{{"at_us", cut.value}} : Json{{"before_file_change", cut.value}};
        WriteFile(dir / "first.json", Machine(p.part, cut_key));
        WriteFile(dir / "second.json", Machine(p.part, std::nullopt));

        const auto r1 = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "first.json", "/w"});
        const Board first = ReadBoard(dir / "first.json");
        o.reached = r1.status == 3;
        if (cut.at_time && !o.reached) fault("the run was not cut, status " + std::to_string(r1.status));
        if (!o.reached && r1.status != 0) fault("status " + std::to_string(r1.status) + ": " + r1.err);
        if (first.last_run["power_cut"] != o.reached || first.cut_key == o.reached)
            fault("the machine file does not tell the cut: " + first.last_run.dump());
        if (o.reached) {
            const uint64_t at_us = first.last_run["elapsed_us"].get<uint64_t>();
            if (r1.err != "vornak-sim: power cut at " + std::to_string(at_us) + " us\n") fault("stderr " + r1.err);
            if (cut.at_time && at_us != cut.value) fault("cut at " + std::to_string(at_us) + " us");
        }
        // Nothing printed after the cut, nothing lost before it.
        if (clean.out.compare(0, r1.out.size(), r1.out) != 0) fault("printed what the clean run did not: " + r1.out);

        // The EEPROM holds what the part stored: every cycle started before
        // the cut, and none after it.
        if (cut.at_time) {
            std::vector<uint8_t> expected(p.words * 2, 0xFF);
            for (const auto& c : clean.cycles) {
                if (c.start_ns >= cut.value * 1000) break;
                const size_t w = c.word % p.words;
                expected[2 * w] = c.erase ? 0xFF : clean.bytes[2 * w];
                expected[2 * w + 1] = c.erase ? 0xFF : clean.bytes[2 * w + 1];
            }
            if (first.bytes != expected) fault("EEPROM " + testsupport::Bytes(first.bytes));
        }
        // The chip as after the power returned: it loaded the EEPROM.
        const bool signature = first.bytes[0] == 0x10 && first.bytes[1] == 0x58;
        const std::string idr = signature ? IdText(IdOf(first.bytes)) : "00 00 00 00 00 00";
        if (o.reached && (first.state["idr"] != idr || first.state["cr9346"] != "0x00"))
            fault("chip state " + first.state.dump());

        // At the cut: each file whole, the old one or the new one.
        const std::string cfg1 = ReadFile(dir / "5823.cfg");
        if (cfg1 != kConfig && cfg1 != Advanced(kFirstId + 1)) fault("5823.cfg after the cut: " + cfg1);
        if (fs::exists(dir / "5823.bak") && ReadFile(dir / "5823.bak") != kConfig)
            fault("5823.bak after the cut: " + ReadFile(dir / "5823.bak"));
        // The journal at the cut: whole, and a PASS line only for a board
        // that holds the whole image.
        for (const auto& [id, line] : JournalLines(dir / "5823.log", fault))
            if (id != JournalId(kFirstId) || line.result != "PASS" || first.bytes != clean.bytes)
                fault("5823.log after the cut has " + line.result + " for " + id);

        const auto r2 = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "second.json", "/w"});
        if (r2.status != 0) fault("the second run: status " + std::to_string(r2.status) + ": " + r2.out + r2.err);
        const uint64_t id1 = IdOf(first.bytes);
        const std::vector<uint8_t> second = ReadBoard(dir / "second.json").bytes;
        const uint64_t id2 = IdOf(second);
        if (r2.out.find(" NodeID = " + IdText(id2) + "\n") == std::string::npos) fault("second run printed " + r2.out);
        if (id2 == id1) fault("both boards carry " + IdText(id1));
        if (id2 != kFirstId && id2 != kFirstId + 1) fault("the second board got " + IdText(id2));
        const std::string cfg2 = ReadFile(dir / "5823.cfg");
        if (cfg2 != Advanced(id2 + 1)) fault("5823.cfg at the end: " + cfg2);
        if (!fs::exists(dir / "5823.bak")) {
            fault("no 5823.bak at the end");
        } else if (ReadFile(dir / "5823.bak") != (id2 == kFirstId ? std::string(kConfig) : Advanced(id2))) {
            fault("5823.bak at the end: " + ReadFile(dir / "5823.bak"));
        }
        if (ReadFile(dir / "5823.lck") != "") fault("a record is left: " + ReadFile(dir / "5823.lck"));

        // Every address given out (the file's first up to the second
        // board's) has one line: PASS with the image for a board that holds
        // it, INTERRUPTED for one a stopped run was programming.
        const auto lines = JournalLines(dir / "5823.log", fault);
        if (lines.size() != id2 - kFirstId + 1) fault("5823.log has " + std::to_string(lines.size()) + " lines");
        auto image_of = [](const std::vector<uint8_t>& b) { return testsupport::Sha256Hex(std::string(b.begin(), b.end())); };
        for (uint64_t id = kFirstId; id <= id2; ++id) {
            const auto line = lines.find(JournalId(id));
            if (line == lines.end()) {
                fault("5823.log has no line for " + JournalId(id));
                continue;
            }
            const bool on_a_board = id == id2 || (id == id1 && first.bytes == clean.bytes);
            const std::string want = id == id2 ? "PASS" : (line->second.result == "PASS" && on_a_board ? "PASS" : "INTERRUPTED");
            if (line->second.result != want) fault("5823.log has " + line->second.result + " for " + JournalId(id));
            if (want == "PASS" && line->second.image != image_of(id == id2 ? second : first.bytes))
                fault("5823.log has image " + line->second.image + " for " + JournalId(id));
            if (want == "INTERRUPTED" && !line->second.image.empty()) fault("an INTERRUPTED line with an image");
        }
        return o;
    }
};

// Runs `job` over `cuts` from several threads; every fault found.
template <typename Job>
std::vector<Outcome> Parallel(const std::vector<Cut>& cuts, Job job) {
    std::vector<Outcome> outcomes(cuts.size());
    std::atomic<size_t> next{0};
    const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < cuts.size();) outcomes[i] = job(cuts[i]);
        });
    for (auto& t : threads) t.join();
    return outcomes;
}

TEST_P(PowerCutSweep, NoNodeIdTwiceAtMostOneLostAndWholeFilesWhereverThePowerFails) {
    const PartCase& p = GetParam();
    const CleanRun clean = RunClean(p.part, p.address_bits);
    ASSERT_EQ(clean.cycles.size(), 2 * p.words);  // an erase and a write for every word
    ASSERT_GT(clean.last_access_ns, clean.cycles.back().start_ns);
    std::vector<std::string> faults;
    auto keep = [&](const std::vector<Outcome>& outcomes) {
        for (const Outcome& o : outcomes) faults.insert(faults.end(), o.faults.begin(), o.faults.end());
    };
    auto job = [&](const Cut& c) { return Try(c, clean); };

    // Before every file change in turn, until the run ends before the cut.
    size_t file_cuts = 0;  // the first K that the run does not reach
    size_t file_points = 0;
    for (uint64_t k = 1; file_cuts == 0; k += 8) {
        ASSERT_LT(k, 200u) << "the run never ends before its file change";
        std::vector<Cut> batch;
        for (uint64_t i = 0; i < 8; ++i) batch.push_back({false, k + i});
        const auto outcomes = Parallel(batch, job);
        file_points += batch.size();
        keep(outcomes);
        for (size_t i = 0; i < outcomes.size() && file_cuts == 0; ++i)
            if (!outcomes[i].reached) file_cuts = k + i;  // the first K past the run's last change
        // Past the first run that was not cut, none is.
        for (size_t i = file_cuts ? file_cuts - k : outcomes.size(); i < outcomes.size(); ++i)
            if (outcomes[i].reached) faults.push_back(batch[i].Name() + ": cut after a run that was not");
    }

    // Instants over the whole run, from its first access to its last, and
    // on both sides of the first and last EEPROM cycle and of every cycle of
    // the node ID's words (7 to 9), and half way through those.
    std::set<uint64_t> instants;
    const uint64_t last_us = clean.last_access_ns / 1000;
    for (uint64_t i = 0; i < 200; ++i) instants.insert(last_us * i / 199);
    auto around = [&](const testsupport::EepromCycle& c) {
        instants.insert(c.start_ns / 1000);
        instants.insert(c.start_ns / 1000 + 1);
    };
    around(clean.cycles.front());
    around(clean.cycles.back());
    for (const auto& c : clean.cycles) {
        if (c.word % p.words < 7 || c.word % p.words > 9) continue;
        around(c);
        instants.insert(c.start_ns / 1000 + 1000);
    }
    std::vector<Cut> time_cuts;
    for (uint64_t t : instants) time_cuts.push_back({true, t});
    keep(Parallel(time_cuts, job));

    const size_t tried = file_points + time_cuts.size();
    std::cout << p.part << ": " << tried << " cut points tried: before file change 1 to " << file_points << " (the run has "
              << file_cuts - 1 << " changes), and " << time_cuts.size() << " instants\n";
    RecordProperty("cut_points", static_cast<int>(tried));
    EXPECT_GE(file_cuts, 10u);
    EXPECT_GE(time_cuts.size(), 200u);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n"
                                << [&] {
                                       std::string s;
                                       for (size_t i = 0; i < faults.size() && i < 10; ++i) s += faults[i] + "\n";
                                       return s;
                                   }();
}

// "NodeID = 02 A0 B1 C2 D3 E4" as printed after a verified board, or nullopt.
std::optional<uint64_t> PrintedId(const std::string& out) {
    const std::string mark = " NodeID = ";
    const size_t at = out.rfind(mark);
    if (at == std::string::npos || out.size() < at + mark.size() + 17) return std::nullopt;
    uint64_t id = 0;
    for (int i = 0; i < 6; ++i) {
        unsigned b = 0;
        if (std::sscanf(out.c_str() + at + mark.size() + 3 * i, "%2X", &b) != 1) return std::nullopt;
        id = id << 8 | b;
    }
    return id;
}

TEST(TwoStations, ProgrammingOneBoardAfterAnotherInOneDirectoryGiveEveryBoardItsOwnNodeId) {
    constexpr int kBoardsEach = 10;
    const testsupport::TempDir dir("vornak-twostations-");
    WriteFile(dir / "5823.cfg", kConfig);
    // Each station with a machine of its own, a fresh board in every run.
    const std::vector<std::string> machines = {"a.json", "b.json"};
    WriteFile(dir / "a.json", Machine("93C46", std::nullopt));
    WriteFile(dir / "b.json", Machine("93C56", std::nullopt));

    std::vector<std::vector<testsupport::ProcessResult>> runs(machines.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> stations;
    for (size_t s = 0; s < machines.size(); ++s)
        stations.emplace_back([&, s] {
            ++ready;
            while (ready < static_cast<int>(machines.size())) std::this_thread::yield();
            for (int i = 0; i < kBoardsEach; ++i)
                runs[s].push_back(
                    testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", machines[s], "--no-save", "/w"}));
        });
    for (auto& t : stations) t.join();

    std::set<uint64_t> ids;
    int waits = 0;
    for (size_t s = 0; s < runs.size(); ++s) {
        for (const auto& r : runs[s]) {
            EXPECT_EQ(r.status, 0) << machines[s] << ": " << r.out << r.err;
            const auto id = PrintedId(r.out);
            ASSERT_TRUE(id) << r.out;
            EXPECT_TRUE(ids.insert(*id).second) << IdText(*id) << " printed twice";
            if (r.out.find("Waiting for another run to finish with 5823.cfg") != std::string::npos) ++waits;
        }
    }
    const int boards = static_cast<int>(machines.size()) * kBoardsEach;
    EXPECT_EQ(ids.size(), static_cast<size_t>(boards));
    EXPECT_EQ(*ids.begin(), kFirstId);
    EXPECT_EQ(*ids.rbegin(), kFirstId + boards - 1);
    EXPECT_EQ(ReadFile(dir / "5823.cfg"), Advanced(kFirstId + boards));
    EXPECT_EQ(ReadFile(dir / "5823.bak"), Advanced(kFirstId + boards - 1));
    EXPECT_EQ(ReadFile(dir / "5823.lck"), "");
    RecordProperty("runs_that_waited", waits);
}

INSTANTIATE_TEST_SUITE_P(Parts, PowerCutSweep,
                         ::testing::Values(PartCase{"C46", "93C46", 6, 64}, PartCase{"C56", "93C56", 8, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
