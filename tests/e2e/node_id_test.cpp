// Every board its own node ID.
//
// The power fails during a production write of two boards, anywhere: before
// each of the run's file changes in turn, right after its last one, and at
// instants spread over the whole run, the writes of the signature word and of
// the node ID among the places looked at closely; with the disk keeping only
// what was flushed, and with it keeping everything written; on a 93C46 and a
// 93C56, over the serial clock and through the window, on blank boards and on
// boards programmed before with another address.  Then a third board is
// programmed with power.  Wherever the cut came, no two boards carry one
// address (a board without a valid signature carries none), no board has a
// signature and an address the line did not give it, at most one address is
// skipped, and 5823.cfg and 5823.bak are each a whole file.  The journal
// (5823.log) is whole CSV throughout, with at most one line per address, a
// PASS line only for a board that holds that address's whole image, and
// after the next run every address given out has its line.
//
// Two stations share one directory and program board after board at the
// same time: every board gets an address of its own, and the file advances
// once per board.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/parallel.h"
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
using testsupport::IdOf;
using testsupport::IdText;
using testsupport::JournalId;
using testsupport::Signed;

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

// The configuration file as the advance to `id` leaves it.
std::string Advanced(uint64_t id) {
    std::string text = kConfig;
    text.replace(text.find("02 A0 B1 C2 D3 E4"), 17, IdText(id));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// ---------------------------------------------------------------------------
// The station journal.

// The journal's lines by node ID ("02:A0:B1:C2:D3:E4"), each as its result
// and image; what is wrong with it goes to `fault`: not strict CSV with CR
// LF line ends, no header, a line that is not whole, two lines for one
// address.  No journal is an empty one.  With `torn`, one line that a "mixed"
// disk cut at a 512-byte boundary of the file (the cut's line without its
// end, or the line the next run closed) is passed over: a journal longer than
// 512 bytes may lose the end of its last line to a cut, which only a gang of
// four boards writes in one run here.
struct JournalLine {
    std::string result;
    std::string image;
};
template <typename Fault>
std::map<std::string, JournalLine> JournalLines(const fs::path& file, Fault fault, bool torn = false) {
    std::map<std::string, JournalLine> lines;
    if (!fs::exists(file)) return lines;
    std::string text = ReadFile(file);
    if (torn && text.size() % 512 == 0 && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") != 0) {
        text.resize(text.rfind("\r\n") + 2);
        torn = false;
    }
    const testsupport::CsvFile csv = testsupport::ParseCsv(text);
    if (!csv.parsed || !csv.crlf || !csv.ends_with_line_break) {
        fault("5823.log is no whole CSV file: " + text);
        return lines;
    }
    if (csv.records.empty()) return lines;
    if (csv.records[0] !=
        std::vector<std::string>{"time", "station", "run", "pci", "part", "node_id", "result", "image", "version"})
        fault("5823.log has no header: " + text);
    for (size_t i = 1; i < csv.records.size(); ++i) {
        const auto& r = csv.records[i];
        if (r.size() != 9) {
            if (torn && r.size() < 9) {
                torn = false;
                continue;
            }
            fault("5823.log line " + std::to_string(i) + " is not whole: " + text);
            continue;
        }
        if (!lines.emplace(r[5], JournalLine{r[6], r[7]}).second) fault("5823.log has two lines for " + r[5]);
    }
    return lines;
}

std::string Sha256Of(const std::vector<uint8_t>& bytes) {
    return testsupport::Sha256Hex(std::string(bytes.begin(), bytes.end()));
}

// ---------------------------------------------------------------------------
// The sweep.

constexpr uint16_t kIoBases[] = {0xE000, 0xD000, 0xC000, 0xB000};

struct Config {
    const char* disk;    // the power cut's "disk"
    const char* part;    // "93C46" or "93C56"
    const char* action;  // "/w" or "/hw"
    bool programmed;     // the boards start programmed with another address
    int boards = 2;      // in the run that loses power
    bool gang = false;   // --gang: its boards programmed at once
    std::string Name() const {
        return std::string(disk) + "_" + (part[3] == '4' ? "C46" : "C56") + "_" + (action[1] == 'h' ? "hw" : "w") +
               (programmed ? "_programmed" : "_blank") + (boards == 1 ? "_one_board" : "") + (gang ? "_gang" : "");
    }
    // The addresses a cut may skip: one, or one for each board of a gang.
    int MaySkip() const { return gang ? boards : 1; }
    std::vector<std::string> Args(std::vector<std::string> args) const {
        args.push_back(action);
        if (gang) args.push_back("--gang");
        return args;
    }
    size_t Bytes() const { return part[3] == '4' ? 128 : 256; }
};

// An address of another line, with a valid image around it: what a board that
// has been programmed before carries (board `b`, each its own).
std::vector<uint8_t> ProgrammedBefore(size_t size, int b) {
    std::vector<uint8_t> bytes(size, 0x00);
    const uint8_t head[] = {0x10, 0x58, 0x4F, 0x1D, 0x23, 0x58, 0x4F, 0x1D, 0x23, 0x58,
                            0x00, 0x00, 0x00, 0x00, 0x02, 0x99, 0x99, 0x99, 0x00, 0x01};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    bytes[19] = static_cast<uint8_t>(0x01 + b);
    return bytes;
}

// The image the line writes, with node ID `id` in it (its checksum too).
std::vector<uint8_t> WithId(std::vector<uint8_t> image, uint64_t id) {
    for (int i = 0; i < 6; ++i) image[14 + i] = static_cast<uint8_t>(id >> (8 * (5 - i)));
    uint16_t sum = 0;
    for (int w = 0; w < 25; ++w) sum = static_cast<uint16_t>(sum + (image[2 * w] | image[2 * w + 1] << 8));
    const uint16_t check = static_cast<uint16_t>(-sum);
    image[50] = static_cast<uint8_t>(check);
    image[51] = static_cast<uint8_t>(check >> 8);
    return image;
}

std::string Machine(const Config& c, int boards, const std::optional<Json>& cut) {
    Json list = Json::array();
    for (int i = 0; i < boards; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", kIoBases[i]);
        Json eeprom = {{"part", c.part}};
        if (c.programmed) eeprom["bytes"] = testsupport::Bytes(ProgrammedBefore(c.Bytes(), i));
        list.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}, {"eeprom", eeprom}});
    }
    Json m = {{"adapters", list}};
    if (cut) m["power_cut"] = *cut;
    return m.dump();
}

std::vector<std::vector<uint8_t>> BoardBytes(const Json& machine) {
    std::vector<std::vector<uint8_t>> boards;
    for (const auto& a : machine["adapters"]) boards.push_back(testsupport::ParseBytes(a["eeprom"]["bytes"]));
    return boards;
}

// The first run's clean counterpart: its boards programmed, the image the
// line writes, and the instants worth a cut of their own.
struct CleanRun {
    std::string out;
    std::vector<uint8_t> image;  // the first board's, node ID kFirstId
    uint64_t last_access_us = 0;
    std::set<uint64_t> instants;  // around the writes of the signature and the node ID
};

// "1234500 cfgw16 01:00.0:62 8000": the window writes that start a dword's
// write, by board and byte address.
void WindowWrites(const std::string& trace, std::set<uint64_t>& instants) {
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        uint64_t t = 0;
        std::string op, address, value;
        f >> t >> op >> address >> value;
        if (op != "cfgw16" || address.size() != 10 || address.substr(8) != "62") continue;
        const unsigned v = static_cast<unsigned>(std::stoul(value, nullptr, 16));
        const unsigned byte = v & 0x7FFF;
        if ((v & 0x8000) && (byte == 0 || byte == 12 || byte == 16)) {
            instants.insert(t / 1000);
            instants.insert(t / 1000 + 1);
            instants.insert(t / 1000 + 3000);
        }
    }
}

CleanRun RunClean(const Config& c) {
    const testsupport::TempDir dir("vornak-powercut-clean-");
    WriteFile(dir / "5823.cfg", kConfig);
    WriteFile(dir / "m.json", Machine(c, c.boards, std::nullopt));
    const auto r = testsupport::RunProcess(dir, VORNAK_SIM_PATH, c.Args({"--machine", "m.json", "--trace", "t.txt"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    CleanRun clean;
    clean.out = r.out;
    const auto boards = BoardBytes(Json::parse(ReadFile(dir / "m.json")));
    clean.image = boards.at(0);
    EXPECT_EQ(IdOf(boards.at(0)), kFirstId);
    for (int b = 1; b < c.boards; ++b) EXPECT_EQ(WithId(clean.image, kFirstId + b), boards.at(b));
    const std::string trace = ReadFile(dir / "t.txt");
    clean.last_access_us = testsupport::LastAccessNs(trace) / 1000;
    const int bits = c.Bytes() == 128 ? 6 : 8;
    for (int b = 0; b < c.boards; ++b) {
        const uint16_t io = kIoBases[b];
        for (const auto& cycle : testsupport::EepromCycles(trace, static_cast<uint16_t>(io + 0x50), bits)) {
            const size_t w = cycle.word % (c.Bytes() / 2);
            if (w != 0 && (w < 7 || w > 9)) continue;
            clean.instants.insert(cycle.start_ns / 1000);
            clean.instants.insert(cycle.start_ns / 1000 + 1);
            clean.instants.insert(cycle.start_ns / 1000 + 1000);
        }
    }
    WindowWrites(trace, clean.instants);
    return clean;
}

struct Cut {
    enum Kind { kAtTime, kBeforeFileChange, kAfterTheRun } kind = kAtTime;
    uint64_t value = 0;  // at_us, or K
    uint64_t seed = 0;   // the "mixed" disk's draws (0: the key left out)
    std::string Name() const {
        if (kind == kAfterTheRun) return "after the run";
        return (kind == kAtTime ? "at_us " : "before_file_change ") + std::to_string(value) +
               (seed ? " seed " + std::to_string(seed) : std::string());
    }
};

// A whole number from the environment variable `name` (above 0), else
// `otherwise`.
uint64_t Setting(const char* name, uint64_t otherwise) {
    const char* n = std::getenv(name);
    return n && std::atoi(n) > 0 ? static_cast<uint64_t>(std::atoi(n)) : otherwise;
}

// How many draws of the "mixed" disk each cut point gets: two in a plain
// test run, 20 or more for the full sweep (VORNAK_TEST_MIXED_SEEDS).
uint64_t MixedSeeds() { return Setting("VORNAK_TEST_MIXED_SEEDS", 2); }

// How many instants spread evenly over the run get a cut, besides those
// around the writes of the signature and the node ID: 200, fewer for a pass
// that looks for other faults than lost addresses (the sanitizers' pass in
// CI: VORNAK_TEST_SPREAD_INSTANTS).
uint64_t SpreadInstants() { return Setting("VORNAK_TEST_SPREAD_INSTANTS", 200); }

struct Outcome {
    bool reached = false;  // the cut ended the first run
    int skipped = 0;       // addresses that no board carries
    int signed_boards = 0;
    std::vector<std::string> faults;
};

// Set to the name of one of the program's flushes (see sim_variant.cpp),
// the sweep runs without it.
const char* LeftOutFlush() { return std::getenv("VORNAK_TEST_LEAVE_OUT_FLUSH"); }

class PowerCutSweep : public ::testing::TestWithParam<Config> {
protected:
    // A run of one or two boards with `cut`, then a further, blank board
    // with power at the same station; what was wrong, if anything.
    Outcome Try(const Cut& cut, const CleanRun& clean) const {
        const Config& c = GetParam();
        Outcome o;
        auto fault = [&](const std::string& what) { o.faults.push_back(cut.Name() + ": " + what); };
        const testsupport::TempDir dir("vornak-powercut-");
        WriteFile(dir / "5823.cfg", kConfig);
        // "flushed" is the default: the key is left out for it.
        Json key = Json::object();
        if (std::string(c.disk) != "flushed") key["disk"] = c.disk;
        if (cut.kind == Cut::kAtTime) key["at_us"] = cut.value;
        if (cut.kind == Cut::kBeforeFileChange) key["before_file_change"] = cut.value;
        if (cut.kind == Cut::kAfterTheRun) key["at_us"] = uint64_t{1} << 50;  // never reached
        if (cut.seed) key["seed"] = cut.seed;
        WriteFile(dir / "first.json", Machine(c, c.boards, key));
        WriteFile(dir / "third.json", Machine(Config{c.disk, c.part, c.action, false}, 1, std::nullopt));

        const bool variant = cut.kind == Cut::kAfterTheRun || LeftOutFlush();
        const std::string sim = variant ? VORNAK_SIM_VARIANT_PATH : VORNAK_SIM_PATH;
        std::vector<std::string> args = c.Args({"--machine", "first.json"});
        if (cut.kind == Cut::kAfterTheRun) args.insert(args.begin(), "--power-fails-after-the-run");
        const auto r1 = testsupport::RunProcess(dir, sim, args);
        const Json first = Json::parse(ReadFile(dir / "first.json"));
        if (!first.contains("last_run")) {
            fault("status " + std::to_string(r1.status) + ", the machine file was not written back: " + r1.err);
            return o;
        }
        o.reached = r1.status == 3;
        if (cut.kind != Cut::kBeforeFileChange && !o.reached)
            fault("the run was not cut, status " + std::to_string(r1.status));
        if (!o.reached && r1.status != 0) fault("status " + std::to_string(r1.status) + ": " + r1.err);
        if (first["last_run"]["power_cut"] != o.reached || first.contains("power_cut") == o.reached)
            fault("the machine file does not tell the cut: " + first["last_run"].dump());
        if (o.reached) {
            const uint64_t at_us = first["last_run"]["elapsed_us"].get<uint64_t>();
            // A cut after the run comes after the run's end-of-run line.
            std::string err = r1.err;
            if (cut.kind == Cut::kAfterTheRun && err.rfind("vornak: ", 0) == 0) err.erase(0, err.find('\n') + 1);
            if (err != "vornak-sim: power cut at " + std::to_string(at_us) + " us\n") fault("stderr " + r1.err);
            if (cut.kind == Cut::kAtTime && at_us != cut.value) fault("cut at " + std::to_string(at_us) + " us");
        }
        // Nothing printed after the cut, nothing lost before it.
        if (clean.out.compare(0, r1.out.size(), r1.out) != 0) fault("printed what the clean run did not: " + r1.out);

        // Each board as it was, or without a signature (so without an
        // address), or with the whole image of an address the line gave out;
        // the chip took the address from it when the power came back.
        std::vector<uint64_t> ids;      // the addresses on boards
        std::set<uint64_t> programmed;  // those of them this run wrote
        const auto boards = BoardBytes(first);
        for (size_t b = 0; b < boards.size(); ++b) {
            const auto& bytes = boards[b];
            const auto before =
                c.programmed ? ProgrammedBefore(c.Bytes(), static_cast<int>(b)) : std::vector<uint8_t>(c.Bytes(), 0xFF);
            const std::string which = "board " + std::to_string(b + 1) + " ";
            if (!Signed(bytes)) continue;
            const uint64_t id = IdOf(bytes);
            if (bytes == before) {
                ids.push_back(id);
            } else if (id >= kFirstId && id < kFirstId + c.boards && bytes == WithId(clean.image, id)) {
                ids.push_back(id);
                programmed.insert(id);
                ++o.signed_boards;
            } else {
                fault(which + "has a signature and an address the line did not give: " + testsupport::Bytes(bytes));
            }
            const std::string idr = first["adapters"][b]["state"]["idr"];
            if (o.reached && idr != IdText(id)) fault(which + "chip state " + idr);
        }

        // At the cut: each file whole, the old one or a new one.
        // Whole versions: the operator's, or one advance of this run.
        auto version = [&](const std::string& text, int advances) {
            for (int a = 0; a <= advances; ++a)
                if (text == (a == 0 ? std::string(kConfig) : Advanced(kFirstId + a))) return true;
            return false;
        };
        const std::string cfg1 = ReadFile(dir / "5823.cfg");
        if (!version(cfg1, c.boards)) fault("5823.cfg after the cut: " + cfg1);
        if (fs::exists(dir / "5823.bak")) {
            const std::string bak = ReadFile(dir / "5823.bak");
            if (!version(bak, c.boards - 1)) fault("5823.bak after the cut: " + bak);
        }
        // The journal at the cut: whole, and a PASS line only for a board
        // that holds that address's whole image.
        const bool torn = c.gang && std::string(c.disk) == "mixed";
        for (const auto& [id, line] : JournalLines(dir / "5823.log", fault, torn)) {
            bool on_a_board = false;
            for (uint64_t p : programmed) on_a_board = on_a_board || id == JournalId(p);
            if (line.result != "PASS" || !on_a_board) fault("5823.log after the cut has " + line.result + " for " + id);
        }

        // The next board, with power.
        const auto r3 = testsupport::RunProcess(dir, variant ? VORNAK_SIM_VARIANT_PATH : VORNAK_SIM_PATH,
                                                {"--machine", "third.json", c.action});
        if (r3.status != 0) fault("the next run: status " + std::to_string(r3.status) + ": " + r3.out + r3.err);
        const auto third = BoardBytes(Json::parse(ReadFile(dir / "third.json"))).at(0);
        const uint64_t id3 = IdOf(third);
        if (r3.out.find(" NodeID = " + IdText(id3) + "\n") == std::string::npos)
            fault("the next run printed " + r3.out);
        if (third != WithId(clean.image, id3)) fault("the next board holds " + testsupport::Bytes(third));
        for (uint64_t id : ids)
            if (id == id3) fault("two boards carry " + IdText(id3));
        if (std::set<uint64_t>(ids.begin(), ids.end()).size() != ids.size())
            fault("two boards of the first run carry one address");
        if (id3 < kFirstId || id3 > kFirstId + c.boards) fault("the next board got " + IdText(id3));
        // Every address below the next board's is on a board, but one (one
        // for each board of a gang).
        o.skipped = static_cast<int>(id3 - kFirstId) - o.signed_boards;
        if (o.skipped > c.MaySkip()) fault(std::to_string(o.skipped) + " addresses skipped");
        const std::string cfg3 = ReadFile(dir / "5823.cfg");
        if (cfg3 != Advanced(id3 + 1)) fault("5823.cfg at the end: " + cfg3);
        if (!fs::exists(dir / "5823.bak")) {
            fault("no 5823.bak at the end");
        } else if (ReadFile(dir / "5823.bak") != (id3 == kFirstId ? std::string(kConfig) : Advanced(id3))) {
            fault("5823.bak at the end: " + ReadFile(dir / "5823.bak"));
        }
        if (ReadFile(dir / "5823.lck") != "") fault("a record is left: " + ReadFile(dir / "5823.lck"));

        // Every address given out, the file's first up to the next board's,
        // has one line: PASS with the image of a board that holds it,
        // INTERRUPTED (no image) for one a stopped run was programming.  The
        // one address a run stopped between its take and its record skipped
        // was never on a board and has none.
        const auto lines = JournalLines(dir / "5823.log", fault, torn);
        size_t without_line = 0;
        for (uint64_t id = kFirstId; id <= id3; ++id) {
            const bool on_a_board = id == id3 || programmed.count(id);
            const auto line = lines.find(JournalId(id));
            if (line == lines.end()) {
                if (on_a_board || ++without_line > 1) fault("5823.log has no line for " + JournalId(id));
                continue;
            }
            const std::string& result = line->second.result;
            if (result == "PASS" && on_a_board) {
                if (line->second.image != Sha256Of(WithId(clean.image, id)))
                    fault("5823.log has image " + line->second.image + " for " + JournalId(id));
            } else if (result != "INTERRUPTED" || id == id3 || !line->second.image.empty()) {
                fault("5823.log has " + result + " " + line->second.image + " for " + JournalId(id));
            }
        }
        if (lines.size() + without_line != id3 - kFirstId + 1)
            fault("5823.log has " + std::to_string(lines.size()) + " lines");
        return o;
    }
};

// Runs `job` over `cuts` from several threads; every outcome.
template <typename Job>
std::vector<Outcome> Parallel(const std::vector<Cut>& cuts, Job job) {
    return testsupport::Parallel(cuts, 1u, job);
}

TEST_P(PowerCutSweep, NoAddressOnTwoBoardsAtMostOneSkippedAndWholeFilesWhereverThePowerFails) {
    const Config& c = GetParam();
    const CleanRun clean = RunClean(c);
    ASSERT_FALSE(clean.instants.empty());
    std::vector<std::string> faults;
    int skipped_one = 0, cut_runs = 0;
    std::map<std::string, int> faulty;  // cut points with a fault, by kind
    auto keep = [&](const std::vector<Outcome>& outcomes) {
        for (const Outcome& o : outcomes) {
            faults.insert(faults.end(), o.faults.begin(), o.faults.end());
            skipped_one += o.skipped == 1;
            cut_runs += o.reached;
            if (!o.faults.empty()) ++faulty[o.faults[0].substr(0, o.faults[0].find_first_of(" 0123456789"))];
        }
    };
    // On the "mixed" disk each cut point is tried with several draws.
    const bool mixed = std::string(c.disk) == "mixed";
    auto with_seeds = [&](const std::vector<Cut>& cuts) {
        if (!mixed) return cuts;
        std::vector<Cut> seeded;
        for (const Cut& cut : cuts)
            for (uint64_t seed = 1; seed <= MixedSeeds(); ++seed) seeded.push_back({cut.kind, cut.value, seed});
        return seeded;
    };
    auto job = [&](const Cut& cut) { return Try(cut, clean); };

    // Before every file change in turn, until the run ends before the cut;
    // and right after its last change.
    size_t file_cuts = 0;  // the first K that the run does not reach
    size_t file_points = 0;
    for (uint64_t k = 1; file_cuts == 0; k += 8) {
        ASSERT_LT(k, 200u) << "the run never ends before its file change";
        std::vector<Cut> batch;
        for (uint64_t i = 0; i < 8; ++i) batch.push_back({Cut::kBeforeFileChange, k + i});
        batch = with_seeds(batch);
        const auto outcomes = Parallel(batch, job);
        file_points += batch.size();
        keep(outcomes);
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (!outcomes[i].reached && (file_cuts == 0 || batch[i].value < file_cuts)) file_cuts = batch[i].value;
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (file_cuts && batch[i].value >= file_cuts && outcomes[i].reached)
                faults.push_back(batch[i].Name() + ": cut after a run that was not");
    }
    keep(Parallel({Cut{Cut::kAfterTheRun, 0}}, job));

    // Instants over the whole run, from its first access to its last, and
    // around the writes of the signature and of the node ID's words.
    std::set<uint64_t> instants = clean.instants;
    const uint64_t spread = std::max<uint64_t>(SpreadInstants(), 2);
    for (uint64_t i = 0; i < spread; ++i) instants.insert(clean.last_access_us * i / (spread - 1));
    std::vector<Cut> time_cuts;
    for (uint64_t t : instants) time_cuts.push_back({Cut::kAtTime, t});
    time_cuts = with_seeds(time_cuts);
    keep(Parallel(time_cuts, job));

    const size_t tried = file_points + 1 + time_cuts.size();
    std::cout << c.Name() << (LeftOutFlush() ? std::string(" without the flush ") + LeftOutFlush() : std::string())
              << ": " << tried << " cut points" << (mixed ? " (" + std::to_string(MixedSeeds()) + " draws each)" : "")
              << ": before file changes (the run has " << file_cuts - 1
              << " changes), after the run's last change, and at instants; " << cut_runs << " runs cut, " << skipped_one
              << " skipped one address; " << faults.size() << " faults at " << faulty["before_file_change"]
              << " file changes, " << faulty["at_us"] << " instants and " << faulty["after"] << " after the run\n";
    RecordProperty("cut_points", static_cast<int>(tried));
    EXPECT_GE(file_cuts, 10u);
    EXPECT_GE(time_cuts.size(), SpreadInstants());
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
    WriteFile(dir / "a.json", Machine(Config{"flushed", "93C46", "/w", false}, 1, std::nullopt));
    WriteFile(dir / "b.json", Machine(Config{"flushed", "93C56", "/w", false}, 1, std::nullopt));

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

// Two stations on one folder: one loses power before each file change of its
// run in turn while the other, started right after it, waits for the lock
// and then runs on.  The station that loses power holds its lock until the
// disk is as the cut leaves it; no address is on two boards, the files are
// whole, and a last run with power gives a new address.
TEST(TwoStations, OneLosesPowerAtEveryFileChangeWhileTheOtherRunsOn) {
    const Config c{"flushed", "93C46", "/w", false};
    std::vector<uint64_t> ks;
    for (uint64_t k = 1; k <= 40; ++k) ks.push_back(k);
    struct Result {
        bool reached = false;
        std::vector<std::string> faults;
    };
    const auto results = testsupport::Parallel(ks, 1u, [&](uint64_t k) {
        Result res;
        auto fault = [&](const std::string& what) { res.faults.push_back("cut " + std::to_string(k) + ": " + what); };
        const testsupport::TempDir dir("vornak-twocut-");
        WriteFile(dir / "5823.cfg", kConfig);
        WriteFile(dir / "a.json", Machine(c, 2, Json{{"before_file_change", k}}));
        WriteFile(dir / "b.json", Machine(c, 2, std::nullopt));
        WriteFile(dir / "c.json", Machine(c, 1, std::nullopt));
        testsupport::ProcessResult a, b;
        std::thread first([&] { a = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "a.json", "/w"}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::thread second([&] { b = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "b.json", "/w"}); });
        first.join();
        second.join();
        res.reached = a.status == 3;
        if (a.status != 3 && a.status != 0) fault("the first station: status " + std::to_string(a.status) + a.out);
        // A cut that falls on the first station's creation of the lock file,
        // before it holds the lock, takes the file's name away while the
        // second station may hold it: that one then stops before its next
        // write, as a run that finds its lock file gone does.
        const bool lock_file_gone =
            b.status == 1 && b.out.find("5823.lck was removed or replaced during this run") != std::string::npos;
        if (b.status != 0 && !lock_file_gone)
            fault("the second station: status " + std::to_string(b.status) + b.out + b.err);
        const auto last = testsupport::RunProcess(dir, VORNAK_SIM_PATH, {"--machine", "c.json", "/w"});
        if (last.status != 0) fault("the last run: status " + std::to_string(last.status) + last.out + last.err);
        std::map<uint64_t, std::string> holders;
        for (const char* m : {"a.json", "b.json", "c.json"}) {
            const auto boards = BoardBytes(Json::parse(ReadFile(dir / m)));
            for (size_t i = 0; i < boards.size(); ++i) {
                if (!Signed(boards[i])) continue;
                const uint64_t id = IdOf(boards[i]);
                const std::string who = std::string(m) + " board " + std::to_string(i + 1);
                if (!holders.emplace(id, who).second) fault(IdText(id) + " on " + holders[id] + " and " + who);
            }
        }
        const std::string cfg = ReadFile(dir / "5823.cfg");
        bool whole = false;
        for (int n = 1; n <= 6 && !whole; ++n) whole = cfg == Advanced(kFirstId + n);
        if (!whole) fault("5823.cfg at the end: " + cfg);
        if (ReadFile(dir / "5823.lck") != "") fault("a record is left: " + ReadFile(dir / "5823.lck"));
        return res;
    });
    std::vector<std::string> faults;
    size_t cut = 0;
    for (const auto& r : results) {
        cut += r.reached;
        faults.insert(faults.end(), r.faults.begin(), r.faults.end());
    }
    for (const auto& f : faults) std::cout << f << "\n";
    std::cout << "two stations: the first cut at " << cut << " of " << ks.size() << " file changes; " << faults.size()
              << " faults\n";
    EXPECT_GE(cut, 10u);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << (faults.empty() ? "" : faults.front());
}

std::vector<Config> Configs() {
    std::vector<Config> configs;
    for (const char* disk : {"flushed", "written", "mixed"})
        for (const char* part : {"93C46", "93C56"})
            for (const char* action : {"/w", "/hw"}) {
                for (const bool programmed : {false, true}) configs.push_back({disk, part, action, programmed});
                if (std::string(disk) != "written") configs.push_back({disk, part, action, false, 1});
            }
    // A gang of four, on every disk: the blank 93C46 over the serial clock,
    // the programmed 93C56 through the window.
    for (const char* disk : {"flushed", "written", "mixed"}) {
        configs.push_back({disk, "93C46", "/w", false, 4, true});
        configs.push_back({disk, "93C56", "/hw", true, 4, true});
    }
    return configs;
}

INSTANTIATE_TEST_SUITE_P(Configs, PowerCutSweep, ::testing::ValuesIn(Configs()),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace
