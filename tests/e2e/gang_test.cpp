// --gang against the same command line without it, on machines of 0 to 64
// boards: both parts, the serial clock and the window, blank and programmed
// boards, a board that fails its verification, a production chip, a foreign
// network card between the boards, the end ID reached within the run, the
// count of --expect-boards met and not met.  What a user sees is the same:
// the console byte for byte, the exit status, 5823.cfg and 5823.bak, the
// journal's lines (but their time and run), the EEPROMs and the chips'
// state.  In the trace, each board's own accesses (its I/O range and its
// configuration position) are those of the run without --gang once every run
// of polls is taken as one, and none of its waits is shorter: the liveness
// waits, the reload, the window's reads and every stall.  The gang's virtual
// time stays within the bounds of a fixture: 8 boards in 1.5 s, 64 in 4 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] =
    "NODEID = 02 A0 B1 C2 D3 E4\n"
    "ENDID  = 02 A0 B1 C2 FF FF\n"
    "VID    = 1D 4F\n"
    "DID    = 58 23\n"
    "SVID   = 1D 4F\n"
    "SMID   = 58 23\n"
    "CONFIG1 = 15\n";

struct Case {
    const char* name;
    int boards;
    const char* action;            // "/w" or "/hw"
    const char* parts;             // "46", "56" or "mixed": every third board a 93C56
    bool programmed = false;       // the boards start with another line's image
    int failing = -1;              // this board's EEPROM has a stuck bit
    bool foreign = false;          // an 8086:100E card between the first boards
    int production = -1;           // this board is a production chip (its reload writes 0x7C)
    const char* end_id = nullptr;  // another ENDID line
    bool trace = true;             // the traces compared (not for 64 boards)
    // The boards whose accesses are compared: those the run without --gang
    // reaches (a gang identifies every board before its takes).
    int compared = -1;
    bool backup_folder = false;  // 5823.bak is a folder: the first take cannot be made
    int expect = -1;             // --expect-boards=N in both runs (the traces not compared: the
                                 // run without --gang identifies each board twice)
};

uint16_t IoBase(int b) { return static_cast<uint16_t>(0x1000 + 0x100 * b); }
int BusOf(int b) { return b + 1; }

std::string Machine(const Case& c) {
    Json adapters = Json::array();
    for (int b = 0; b < c.boards; ++b) {
        const bool c56 = std::string(c.parts) == "56" || (std::string(c.parts) == "mixed" && b % 3 == 1);
        Json eeprom = {{"part", c56 ? "93C56" : "93C46"}};
        if (c.programmed) {
            std::string bytes;
            const size_t n = c56 ? 256 : 128;
            for (size_t i = 0; i < n; ++i) {
                char hex[4];
                const unsigned v = (i == 0    ? 0x10
                                    : i == 1  ? 0x58
                                    : i == 19 ? static_cast<unsigned>(b)
                                              : (i * 7)) &
                                   0xFFu;
                std::snprintf(hex, sizeof hex, "%02X", v);
                bytes += (i ? " " : "") + std::string(hex);
            }
            eeprom["bytes"] = bytes;
        }
        if (b == c.failing)
            eeprom["stuck_bits"] = Json::array({{{"word", 5}, {"mask", "0x0001"}, {"value", "0x0001"}}});
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", IoBase(b));
        Json a = {{"bus", BusOf(b)}, {"device", 0}, {"io_base", io}, {"eeprom", eeprom}};
        if (b == c.production) a["hw_version"] = "0x18000000";
        adapters.push_back(a);
    }
    Json m = {{"adapters", adapters}};
    if (c.foreign)
        m["other_devices"] = Json::array({{{"bus", 1},
                                           {"device", 5},
                                           {"class", "0x020000"},
                                           {"vendor_id", "0x8086"},
                                           {"device_id", "0x100E"},
                                           {"bar0", "0x0000C001"}}});
    return m.dump();
}

struct Outcome {
    testsupport::ProcessResult r;
    Json machine;
    std::string cfg, bak, trace;
    std::vector<std::string> journal;  // each line without its time and run
};

Outcome RunIn(const fs::path& dir, const Case& c, bool gang) {
    std::string cfg = kConfig;
    if (c.end_id) cfg.replace(cfg.find("02 A0 B1 C2 FF FF"), 17, c.end_id);
    WriteFile(dir / "5823.cfg", cfg);
    WriteFile(dir / "m.json", Machine(c));
    if (c.backup_folder) fs::create_directory(dir / "5823.bak");
    std::vector<std::string> args = {"--machine", "m.json"};
    if (c.trace) args.insert(args.end(), {"--trace", "t.txt"});
    args.push_back(c.action);
    if (gang) args.push_back("--gang");
    if (c.expect >= 0) args.push_back("--expect-boards=" + std::to_string(c.expect));
    Outcome run;
    run.r = testsupport::RunProcess(dir, VORNAK_SIM_PATH, args);
    run.machine = Json::parse(ReadFile(dir / "m.json"));
    run.cfg = ReadFile(dir / "5823.cfg");
    if (fs::is_regular_file(dir / "5823.bak")) run.bak = ReadFile(dir / "5823.bak");
    if (c.trace) run.trace = ReadFile(dir / "t.txt");
    if (fs::exists(dir / "5823.log")) {
        std::istringstream lines(ReadFile(dir / "5823.log"));
        for (std::string line; std::getline(lines, line);) {
            const size_t station = line.find(',');
            const size_t run_end = line.find(',', line.find(',', station + 1) + 1);
            run.journal.push_back(line.substr(station, line.find(',', station + 1) - station) + line.substr(run_end));
        }
    }
    return run;
}

// ---------------------------------------------------------------------------
// One board's accesses in a trace.

struct Access {
    std::string key;    // "op address value", the value left out for a TimerCount read
    uint64_t t = 0;     // its start
    uint64_t wait = 0;  // for a timer restart: the time to the board's next access that is no timer read
};

// The board of an access in a trace line ("T op address value"): by the
// configuration space's position or by the I/O range; -1 for none (a
// delay, another card).
int BoardOf(std::string_view op, std::string_view address, int boards) {
    if (op.rfind("cfg", 0) == 0) {
        if (address.size() < 8 || address.substr(2, 6) != ":00.0:") return -1;
        const int b = static_cast<int>(std::stoul(std::string(address.substr(0, 2)), nullptr, 16)) - BusOf(0);
        return b >= 0 && b < boards ? b : -1;
    }
    if (op == "delay") return -1;
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(address), nullptr, 16));
    if (port < IoBase(0)) return -1;
    const int b = static_cast<int>((port - IoBase(0)) / 0x100u);
    return b < boards ? b : -1;
}

// Each board's accesses in a trace, the trace read once.
std::vector<std::vector<Access>> BoardsAccesses(const std::string& trace, int boards) {
    std::vector<std::vector<Access>> lists(static_cast<size_t>(boards));
    std::vector<std::pair<std::string, std::string>> timers;
    for (int b = 0; b < boards; ++b) {
        char timer[8], timer_high[8];
        std::snprintf(timer, sizeof timer, "%04X", IoBase(b) + 0x48);
        std::snprintf(timer_high, sizeof timer_high, "%04X", IoBase(b) + 0x4A);
        timers.emplace_back(timer, timer_high);
    }
    const std::string_view text(trace);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::string_view field[4];
        size_t p = 0;
        for (auto& f : field) {
            while (p < line.size() && line[p] == ' ') ++p;
            const size_t q = std::min(line.find(' ', p), line.size());
            f = line.substr(p, q - p);
            p = q;
        }
        if (field[1].empty()) continue;
        const int b = BoardOf(field[1], field[2], boards);
        if (b < 0) continue;
        const auto& [timer, timer_high] = timers[static_cast<size_t>(b)];
        // TimerCount is read as two halves; what it reads is the poll's.
        const bool timer_read = field[1].rfind("in", 0) == 0 && (field[2] == timer || field[2] == timer_high);
        std::string key = std::string(field[1]) + " " + std::string(field[2]);
        if (!timer_read) key += " " + std::string(field[3]);
        lists[static_cast<size_t>(b)].push_back({std::move(key), std::stoull(std::string(field[0])), 0});
    }
    // Each timer restart's wait.
    for (int b = 0; b < boards; ++b) {
        const auto& [timer, timer_high] = timers[static_cast<size_t>(b)];
        std::vector<Access>& list = lists[static_cast<size_t>(b)];
        const std::string restart = "out32 " + timer + " 00000001";
        auto is_timer_read = [&](const std::string& key) {
            return key.rfind("in", 0) == 0 &&
                   (key.find(timer) != std::string::npos || key.find(timer_high) != std::string::npos) &&
                   key.find(' ', key.find(' ') + 1) == std::string::npos;
        };
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].key != restart) continue;
            size_t j = i + 1;
            while (j < list.size() && is_timer_read(list[j].key)) ++j;
            if (j < list.size()) list[i].wait = list[j].t - list[i].t;
        }
    }
    return lists;
}

// Every run of polls as one: a repeated access or block of up to six
// accesses (a poll and the stall after it: the read, CONFIG2, the timer's
// restart and its two halves) kept once.
std::vector<Access> Collapsed(std::vector<Access> list) {
    auto same = [&](size_t i, size_t j, size_t len) {
        for (size_t k = 0; k < len; ++k)
            if (list[i + k].key != list[j + k].key) return false;
        return true;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t len = 1; len <= 6; ++len) {
            std::vector<Access> out;
            for (size_t i = 0; i < list.size();) {
                if (i + 2 * len <= list.size() && same(i, i + len, len)) {
                    size_t j = i + len;
                    while (j + len <= list.size() && same(i, j, len)) j += len;
                    out.insert(out.end(), list.begin() + static_cast<long>(i),
                               list.begin() + static_cast<long>(i + len));
                    i = j;
                    changed = true;
                } else {
                    out.push_back(list[i++]);
                }
            }
            list = std::move(out);
        }
    }
    return list;
}

// The board's waits for a reply that the program measures by delays: from
// the access that starts one to the board's next access.
std::vector<std::pair<std::string, uint64_t>> DelayWaits(const std::vector<Access>& list, int b) {
    const uint16_t io = IoBase(b);
    char phy[32], reload[32], window[32];
    std::snprintf(phy, sizeof phy, "out16 %04X", io + 0x62);
    std::snprintf(reload, sizeof reload, "out8 %04X 40", io + 0x50);
    std::snprintf(window, sizeof window, "cfgw16 %02X:00.0:62", BusOf(b));
    std::vector<std::pair<std::string, uint64_t>> waits;
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        const std::string& k = list[i].key;
        const uint64_t gap = list[i + 1].t - list[i].t;
        if (k.rfind(phy, 0) == 0) waits.push_back({"liveness", gap});
        if (k == reload) waits.push_back({"reload", gap});
        // A window read: the byte address without the flag.
        if (k.rfind(window, 0) == 0 && k.size() >= 4 && (std::stoul(k.substr(k.size() - 4), nullptr, 16) & 0x8000) == 0)
            waits.push_back({"window read", gap});
    }
    return waits;
}

class Gang : public ::testing::TestWithParam<Case> {};

TEST_P(Gang, ShowsWhatTheRunWithoutItShowsAndGivesEveryBoardItsOwnAccessesAndWaits) {
    const Case& c = GetParam();
    const testsupport::TempDir one("vornak-gang-seq-"), all("vornak-gang-");
    const Outcome seq = RunIn(one.path(), c, false);
    const Outcome gang = RunIn(all.path(), c, true);
    EXPECT_EQ(gang.r.status, seq.r.status) << gang.r.err;
    EXPECT_EQ(gang.r.out, seq.r.out);
    EXPECT_EQ(gang.r.err, seq.r.err);
    EXPECT_EQ(gang.cfg, seq.cfg);
    EXPECT_EQ(gang.bak, seq.bak);
    EXPECT_EQ(gang.journal, seq.journal);
    EXPECT_EQ(ReadFile(all.path() / "5823.lck"), "");
    Json a = seq.machine, g = gang.machine;
    a.erase("last_run");
    g.erase("last_run");
    EXPECT_EQ(g, a);
    EXPECT_EQ(gang.machine["last_run"]["protocol_errors"], Json::array());
    const uint64_t seq_us = seq.machine["last_run"]["elapsed_us"], gang_us = gang.machine["last_run"]["elapsed_us"];
    if (c.boards > 1 && !c.backup_folder) {
        EXPECT_LT(gang_us, seq_us);
    }
    std::cout << c.name << ": " << seq_us << " us without --gang, " << gang_us << " us with it\n";
    if (!c.trace) return;
    const int compared = c.compared < 0 ? c.boards : c.compared;
    const auto seq_boards = BoardsAccesses(seq.trace, compared), gang_boards = BoardsAccesses(gang.trace, compared);
    for (int b = 0; b < compared; ++b) {
        const auto &s = seq_boards[static_cast<size_t>(b)], &t = gang_boards[static_cast<size_t>(b)];
        const auto cs = Collapsed(s), ct = Collapsed(t);
        for (size_t i = 0; i < cs.size() && i < ct.size(); ++i)
            if (ct[i].key != cs[i].key) {
                std::string ctx;
                for (size_t k = i < 6 ? 0 : i - 6; k < i + 6 && k < cs.size() && k < ct.size(); ++k)
                    ctx += cs[k].key + " | " + ct[k].key + "\n";
                ADD_FAILURE() << "board " << b << " differs at " << i << ":\n" << ctx;
                break;
            }
        ASSERT_EQ(ct.size(), cs.size()) << "board " << b;
        for (size_t i = 0; i < cs.size(); ++i) {
            ASSERT_EQ(ct[i].key, cs[i].key) << "board " << b << ", access " << i;
            EXPECT_GE(ct[i].wait, cs[i].wait) << "board " << b << ", a stall at access " << i << " is shorter";
        }
        const auto ws = DelayWaits(s, b), wt = DelayWaits(t, b);
        ASSERT_EQ(wt.size(), ws.size()) << "board " << b;
        for (size_t i = 0; i < ws.size(); ++i)
            EXPECT_GE(wt[i].second, ws[i].second - 1000) << "board " << b << ": the " << ws[i].first << " wait " << i;
    }
}

// clang-format off
const Case kCases[] = {
    {"one_board", 1, "/w", "46"},
    {"two_boards_both_parts_production_chip_foreign_card", 2, "/w", "mixed", false, -1, true, 1},
    {"three_boards_window_programmed", 3, "/hw", "mixed", true},
    {"three_boards_serial_93C56_programmed", 3, "/w", "56", true},
    {"eight_boards_one_failing_foreign_card", 8, "/w", "mixed", false, 3, true, 5},
    {"eight_boards_window_one_failing", 8, "/hw", "46", false, 6},
    {"end_id_reached_at_the_third_board", 4, "/w", "46", false, -1, false, -1, "02 A0 B1 C2 D3 E6", true, 3},
    {"first_take_cannot_be_made", 3, "/w", "46", false, -1, false, -1, nullptr, true, 1, true},
    {"sixty_four_boards", 64, "/w", "46", false, -1, true, -1, nullptr, false},
    // --expect-boards: the count met, one board failing; the end ID reached
    // at the third board, which is named as not programmed; a short fixture
    // (a foreign card is no board of it) and an empty PC, where nothing is
    // programmed.
    {"expected_three_one_failing", 3, "/w", "mixed", false, 1, false, -1, nullptr, false, -1, false, 3},
    {"expected_three_end_id_at_the_third", 3, "/w", "46", false, -1, false, -1, "02 A0 B1 C2 D3 E6", false, -1, false, 3},
    {"expected_three_found_two", 2, "/hw", "46", false, -1, true, -1, nullptr, false, -1, false, 3},
    {"expected_one_found_none", 0, "/w", "46", false, -1, false, -1, nullptr, false, -1, false, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Machines, Gang, ::testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

// The fixture's bound, in virtual time: a gang takes little more than one
// board's chain of waits plus the bus time of every board's accesses.
uint64_t GangMicroseconds(int boards, const char* action) {
    const testsupport::TempDir dir("vornak-gang-bench-");
    Case c{"bench", boards, action, "46"};
    c.trace = false;
    const Outcome run = RunIn(dir.path(), c, true);
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    return run.machine["last_run"]["elapsed_us"];
}

TEST(GangBench, EightBoardsWithinOneAndAHalfSecondsAndSixtyFourWithinFour) {
    const uint64_t eight = GangMicroseconds(8, "/w"), sixty_four = GangMicroseconds(64, "/w");
    std::cout << "93C46 /w --gang: 8 boards " << eight << " us, 64 boards " << sixty_four << " us\n";
    EXPECT_LE(eight, 1'500'000u);
    EXPECT_LE(sixty_four, 4'000'000u);
}

}  // namespace
