// examples/line.sh with a fixture of several boards, driven as an operator
// drives it: through a terminal, with Enter and Ctrl-C.  Each board is judged
// by its own journal line and named by its position; what is not a board's
// fault (a short fixture, the range's end, a typo in VORNAK) is told as such.
// The same with GANG=1, and the README's walkthrough of a shift.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kConfig = "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 FF FF\nVID = 1D 4F\n";

// One to three boards at 01:00.0, 02:00.0 and 03:00.0; `first` and `second`
// are the first and second one's EEPROM objects.
std::string Fixture(int boards, const std::string& first = "{}", const std::string& second = "{}") {
    std::string list;
    for (int i = 1; i <= boards; ++i) {
        const std::string eeprom = i == 1 ? first : i == 2 ? second : "{}";
        list += std::string(i > 1 ? ", " : "") + "{\"bus\": " + std::to_string(i) +
                ", \"device\": 0, \"io_base\": \"0x" + "EDC"[i - 1] + "000\", \"eeprom\": " + eeprom + "}";
    }
    return "{\"adapters\": [" + list + "]}";
}

// The script (or `command`) in a terminal of its own, in `dir`.
class Terminal {
public:
    Terminal(const fs::path& dir, const std::vector<std::string>& env,
             const std::vector<std::string>& command = {"sh", std::string(VORNAK_EXAMPLES) + "/line.sh"}) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            std::vector<std::string> args = {"env"};
            args.insert(args.end(), env.begin(), env.end());
            args.insert(args.end(), command.begin(), command.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/usr/bin/env", argv.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    // Reads until `text` has appeared after what was waited for before (at
    // most 20 s): false when it did not.
    bool WaitFor(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            const size_t at = output_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > until || !ReadSome()) return false;
        }
    }
    void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // The script's exit status once it ends (-1 for a signal); -2 when it
    // has not ended within 20 s (it is then killed).
    int Status() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ReadSome() && std::chrono::steady_clock::now() < until) {
        }
        int wstatus = 0;
        // The terminal closes a moment before the script has ended.
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            usleep(10000);
        if (ended == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus, 0);
            ended_ = true;
            return -2;
        }
        ended_ = true;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    const std::string& Output() const { return output_; }
    // What has come after the text waited for last.
    std::string Unseen() const { return output_.substr(seen_); }

private:
    // false at the end of the output.
    bool ReadSome() {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 100) == 0) return true;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string output_;
    size_t seen_ = 0;
};

// The log's rows without their time column (none when there is no log).
std::string LogRows(const fs::path& dir) {
    const std::string log = ReadFile(dir / "line-log.csv");
    std::string rows;
    size_t at = log.find('\n') + 1;
    while (at > 0 && at < log.size()) {
        const size_t end = log.find('\n', at);
        rows += log.substr(log.find(',', at) + 1, end - log.find(',', at));
        at = end + 1;
    }
    return rows;
}

class LineFixture : public ::testing::Test {
protected:
    std::vector<std::string> Env(const std::string& boards, const std::string& extra = "") {
        std::vector<std::string> env = {
            "VORNAK=" + std::string(VORNAK_SIM_PATH) + " --no-save --machine m.json" + extra, "STATION=bench-7",
            "TERM=dumb"};
        if (!boards.empty()) env.push_back("BOARDS=" + boards);
        return env;
    }
    std::string Log() { return LogRows(work_); }
    const std::string kPrompt = "(q and Enter to stop): ";
    testsupport::TempDir work_{"vornak-line-fixture-"};
};

TEST_F(LineFixture, OneFailingBoardOfThreeIsTheOneSetAside) {
    WriteFile(work_ / "5823.cfg", kConfig);
    WriteFile(work_ / "m.json",
              Fixture(3, "{}", R"({"stuck_bits": [{"word": 8, "mask": "0x0001", "value": "0x0000"}]})"));
    Terminal t(work_, Env("3"));
    ASSERT_TRUE(t.WaitFor("Load the next fixture (3 boards) and press Enter " + kPrompt)) << t.Output();
    t.Type("\n");
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("q\n");
    EXPECT_EQ(t.Status(), 0) << t.Output();
    EXPECT_EQ(Log(),
              "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
              "bench-7,02:00.0,02:A0:B1:C2:D3:E5,FAIL,1\n"
              "bench-7,03:00.0,02:A0:B1:C2:D3:E6,PASS,0\n");
    EXPECT_NE(t.Output().find("FAIL: set aside the board at 02:00.0."), std::string::npos) << t.Output();
    EXPECT_EQ(t.Output().find("set aside the board at 01:00.0"), std::string::npos) << t.Output();
    EXPECT_EQ(t.Output().find("set aside the board at 03:00.0"), std::string::npos) << t.Output();
    EXPECT_EQ(t.Output().find("LINE STOPPED"), std::string::npos) << t.Output();
}

TEST_F(LineFixture, AShortFixtureIsReseatedAndNothingIsProgrammed) {
    WriteFile(work_ / "5823.cfg", kConfig);
    WriteFile(work_ / "m.json", Fixture(2));
    Terminal t(work_, Env("3"));
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n");
    ASSERT_TRUE(t.WaitFor("found 2 of 3 boards: reseat the fixture and press Enter " + kPrompt)) << t.Output();
    // Reseated: the third board is there now.
    WriteFile(work_ / "m.json", Fixture(3));
    EXPECT_EQ(ReadFile(work_ / "5823.cfg"), kConfig);
    t.Type("\n");
    ASSERT_TRUE(t.WaitFor("Load the next fixture (3 boards) and press Enter " + kPrompt)) << t.Output();
    t.Type("q\n");
    EXPECT_EQ(t.Status(), 0) << t.Output();
    EXPECT_EQ(Log(),
              "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
              "bench-7,02:00.0,02:A0:B1:C2:D3:E5,PASS,0\n"
              "bench-7,03:00.0,02:A0:B1:C2:D3:E6,PASS,0\n");
}

TEST_F(LineFixture, CtrlCSaysWhichBoardsWereProgrammedAndWhichWereNot) {
    WriteFile(work_ / "5823.cfg", kConfig);
    // Slow write cycles on the first board keep the run going until Ctrl-C.
    WriteFile(work_ / "m.json", Fixture(3, R"({"write_cycle_us": 90000})"));
    Terminal t(work_, Env("3"));
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n");
    ASSERT_TRUE(t.WaitFor("Programming the following data")) << t.Output();
    t.Type("\x03");
    EXPECT_EQ(t.Status(), 130) << t.Output();
    const std::string& out = t.Output();
    EXPECT_NE(out.find("*** Interrupted.\r\nProgrammed in this run: 01:00.0 PASS.\r\n"
                       "Not programmed: 02:00.0 03:00.0: put them back in the next fixture.\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("set aside"), std::string::npos) << out;
    EXPECT_EQ(Log(),
              "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
              "bench-7,02:00.0,,NOT PROGRAMMED,130\n"
              "bench-7,03:00.0,,NOT PROGRAMMED,130\n");
}

TEST_F(LineFixture, TheRangesEndMidFixtureNamesTheBoardLeftAndStopsTheLine) {
    WriteFile(work_ / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 D3 E6\nVID = 1D 4F\n");
    WriteFile(work_ / "m.json", Fixture(3));
    Terminal t(work_, Env("3"));
    ASSERT_TRUE(t.WaitFor("2 node IDs left before ENDID.")) << t.Output();
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n");
    EXPECT_EQ(t.Status(), 1) << t.Output();
    const std::string& out = t.Output();
    EXPECT_NE(out.find("Not programmed: put the board at 03:00.0 back in the next fixture."), std::string::npos) << out;
    EXPECT_NE(out.find("*** LINE STOPPED: the range is at its end"), std::string::npos) << out;
    EXPECT_EQ(out.find("set aside"), std::string::npos) << out;
    EXPECT_EQ(Log(),
              "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
              "bench-7,02:00.0,02:A0:B1:C2:D3:E5,PASS,0\n"
              "bench-7,03:00.0,,NOT PROGRAMMED,1\n");
}

TEST_F(LineFixture, ATypoInVornakStopsTheLineWithTheWordAtFault) {
    WriteFile(work_ / "5823.cfg", kConfig);
    WriteFile(work_ / "m.json", Fixture(1));
    Terminal t(work_, Env("", " -- --expect-board=2"));
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n\n");
    EXPECT_EQ(t.Status(), 1) << t.Output();
    const std::string& out = t.Output();
    EXPECT_NE(
        out.find("*** LINE STOPPED: the program refused its command line (VORNAK=\"" + std::string(VORNAK_SIM_PATH) +
                 " --no-save --machine m.json -- --expect-board=2\"): vornak: --expect-board=2: no such long "
                 "option (vornak --help lists them)"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("keep this board aside"), std::string::npos) << out;
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(ReadFile(work_ / "5823.cfg"), kConfig);
}

TEST_F(LineFixture, APoolThatCannotBeReachedStopsTheLineWithTheProgramsMessage) {
    WriteFile(work_ / "5823.cfg", kConfig);
    WriteFile(work_ / "5823.pool",
              "CONNECT = host=" + (work_ / "no-server").string() + " dbname=vornak\nRANGE = line1\n");
    WriteFile(work_ / "m.json", Fixture(1));
    Terminal t(work_, Env(""));
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n\n");
    EXPECT_EQ(t.Status(), 1) << t.Output();
    EXPECT_NE(t.Output().find("*** LINE STOPPED: the pool cannot be used, the program says: Error: the pool's database "
                              "cannot be reached."),
              std::string::npos)
        << t.Output();
    EXPECT_EQ(Log(), "");
}

TEST_F(LineFixture, ARunWhoseLinesCannotBeFoundStopsTheLine) {
    // As sudo without env_keep would: the program never sees VORNAK_RUN.
    WriteFile(work_ / "5823.cfg", kConfig);
    WriteFile(work_ / "m.json", Fixture(1));
    std::vector<std::string> env = Env("");
    env[0] = "VORNAK=env -u VORNAK_RUN " + std::string(VORNAK_SIM_PATH) + " --no-save --machine m.json";
    Terminal t(work_, env);
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.Output();
    t.Type("\n\n");
    EXPECT_EQ(t.Status(), 1) << t.Output();
    EXPECT_NE(
        t.Output().find("*** LINE STOPPED: the program served boards but none of its lines in 5823.log has the run "),
        std::string::npos)
        << t.Output();
    EXPECT_EQ(Log(), "");
}

// GANG=1: the fixture's boards programmed at once.  The program's command
// line is recorded (args.sh) to show --gang after the action word, with
// --expect-boards=N when BOARDS is set; the judgement per board is that of
// the journal, as one after another.  A Ctrl-C given once every board has
// its node ID (5823.cfg advanced three times), while the first board is
// still being written, takes effect after the last board.
struct GangStep {
    const char* wait;       // the output awaited first, or nullptr
    const char* cfg_first;  // else 5823.cfg's first line awaited
    const char* keys;
};

struct GangCase {
    const char* name;
    const char* boards;  // BOARDS, "" for none
    const char* gang;    // GANG
    const char* end_id;
    int fixture;        // boards in the PC at the start
    const char* first;  // the first and second board's EEPROM objects
    const char* second;
    std::vector<GangStep> steps;
    int status;
    const char* args;  // what follows the machine file in each command line
    const char* log;
    std::vector<const char*> shown;
    std::vector<const char*> not_shown;
};

const char kSlow[] = R"({"write_cycle_us": 90000})";
const char kStuck[] = R"({"stuck_bits": [{"word": 8, "mask": "0x0001", "value": "0x0000"}]})";
const char kPass3[] =
    "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
    "bench-7,02:00.0,02:A0:B1:C2:D3:E5,PASS,0\n"
    "bench-7,03:00.0,02:A0:B1:C2:D3:E6,PASS,0\n";
const char kOneFails[] =
    "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
    "bench-7,02:00.0,02:A0:B1:C2:D3:E5,FAIL,1\n"
    "bench-7,03:00.0,02:A0:B1:C2:D3:E6,PASS,0\n";

// clang-format off
const GangCase kGangCases[] = {
    {"one_failing_board_of_three",
     "3", "1", "02 A0 B1 C2 FF FF", 3, "{}", kStuck,
     {{"Load the next fixture (3 boards) and press Enter (q and Enter to stop): ", nullptr, "\n"},
      {"(q and Enter to stop): ", nullptr, "q\n"}},
     0, " /w --gang --expect-boards=3", kOneFails,
     {"  01:00.0  02:A0:B1:C2:D3:E4  PASS\r\n  02:00.0  02:A0:B1:C2:D3:E5  FAIL\r\n  03:00.0  02:A0:B1:C2:D3:E6  PASS\r\n",
      "FAIL: set aside the board at 02:00.0.\r\n"},
     {"set aside the board at 01:00.0", "set aside the board at 03:00.0", "LINE STOPPED"}},
    {"no_count_one_failing_board_of_three",
     "", "1", "02 A0 B1 C2 FF FF", 3, "{}", kStuck,
     {{"Load the next fixture and press Enter (q and Enter to stop): ", nullptr, "\n"},
      {"(q and Enter to stop): ", nullptr, "q\n"}},
     0, " /w --gang", kOneFails,
     {"FAIL: set aside the board at 02:00.0.\r\n"},
     {"set aside the board at 01:00.0", "set aside the board at 03:00.0", "LINE STOPPED"}},
    {"short_fixture_reseated",
     "3", "1", "02 A0 B1 C2 FF FF", 2, "{}", "{}",
     {{"(q and Enter to stop): ", nullptr, "\n"},
      {"found 2 of 3 boards: reseat the fixture and press Enter (q and Enter to stop): ", nullptr, "reseat"},
      {"Load the next fixture (3 boards) and press Enter (q and Enter to stop): ", nullptr, "q\n"}},
     0, " /w --gang --expect-boards=3\n /w --gang --expect-boards=3", kPass3,
     {},
     {"set aside", "LINE STOPPED", "not programmed"}},
    {"ctrl_c_after_the_node_ids_are_given",
     "3", "1", "02 A0 B1 C2 FF FF", 3, kSlow, "{}",
     {{"(q and Enter to stop): ", nullptr, "\n"}, {nullptr, "NODEID = 02 A0 B1 C2 D3 E7", "\x03"}},
     130, " /w --gang --expect-boards=3", kPass3,
     {"*** Interrupted.\r\nProgrammed in this run: 01:00.0 PASS 02:00.0 PASS 03:00.0 PASS.\r\n"
      "Every board of the fixture was programmed.\r\n"},
     {"set aside", "not programmed", "Not programmed"}},
    {"ctrl_c_with_a_failing_board",
     "3", "1", "02 A0 B1 C2 FF FF", 3, kSlow, kStuck,
     {{"(q and Enter to stop): ", nullptr, "\n"}, {nullptr, "NODEID = 02 A0 B1 C2 D3 E7", "\x03"}},
     130, " /w --gang --expect-boards=3", kOneFails,
     {"FAIL: set aside the board at 02:00.0.\r\n",
      "*** Interrupted.\r\nProgrammed in this run: 01:00.0 PASS 03:00.0 PASS 02:00.0 FAIL.\r\n"
      "Every board of the fixture was programmed.\r\n"},
     {"set aside the board at 01:00.0", "set aside the board at 03:00.0", "Not programmed"}},
    {"the_ranges_end_at_the_third_board",
     "3", "1", "02 A0 B1 C2 D3 E6", 3, "{}", "{}",
     {{"2 node IDs left before ENDID.", nullptr, ""}, {"(q and Enter to stop): ", nullptr, "\n"}},
     1, " /w --gang --expect-boards=3",
     "bench-7,01:00.0,02:A0:B1:C2:D3:E4,PASS,0\n"
     "bench-7,02:00.0,02:A0:B1:C2:D3:E5,PASS,0\n"
     "bench-7,03:00.0,,NOT PROGRAMMED,1\n",
     {"Not programmed: put the board at 03:00.0 back in the next fixture.\r\n", "*** LINE STOPPED: the range is at its end"},
     {"set aside"}},
    {"gang_neither_0_nor_1",
     "3", "yes", "02 A0 B1 C2 FF FF", 3, "{}", "{}",
     {},
     1, "", "",
     {"*** LINE STOPPED: GANG=yes: 1 programs the boards of a fixture at once, 0 or nothing one after another.\r\n"},
     {"(q and Enter to stop)"}},
};
// clang-format on

class LineGangTest : public ::testing::TestWithParam<GangCase> {
protected:
    testsupport::TempDir work_{"vornak-line-gang-"};
};

TEST_P(LineGangTest, JudgesEachBoardOfTheFixtureFromTheJournal) {
    const GangCase& c = GetParam();
    WriteFile(work_ / "5823.cfg", std::string("NODEID = 02 A0 B1 C2 D3 E4\nENDID = ") + c.end_id + "\nVID = 1D 4F\n");
    WriteFile(work_ / "m.json", Fixture(c.fixture, c.first, c.second));
    // The program's command line, then the program.
    WriteFile(work_ / "args.sh",
              "sim=$1; shift 4\n"
              "printf ' %s' \"$@\" >>args.txt; echo >>args.txt\n"
              "exec \"$sim\" --no-save --machine m.json \"$@\"\n");
    std::vector<std::string> env = {"VORNAK=sh args.sh " + std::string(VORNAK_SIM_PATH) + " --no-save --machine m.json",
                                    "STATION=bench-7", "TERM=dumb", std::string("GANG=") + c.gang};
    if (*c.boards) env.push_back(std::string("BOARDS=") + c.boards);
    Terminal t(work_, env);
    for (const GangStep& step : c.steps) {
        if (step.wait) {
            ASSERT_TRUE(t.WaitFor(step.wait)) << step.wait << "\n" << t.Output();
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ReadFile(work_ / "5823.cfg").rfind(step.cfg_first, 0) != 0) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << step.cfg_first << "\n" << t.Output();
                usleep(2000);
            }
        }
        if (std::string(step.keys) == "reseat") {
            WriteFile(work_ / "m.json", Fixture(3));
            t.Type("\n");
        } else {
            t.Type(step.keys);
        }
    }
    EXPECT_EQ(t.Status(), c.status) << t.Output();
    const std::string& out = t.Output();
    for (const char* text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    for (const char* text : c.not_shown) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(ReadFile(work_ / "args.txt"), *c.args ? std::string(c.args) + "\n" : "");
    EXPECT_EQ(LogRows(work_), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineGangTest, ::testing::ValuesIn(kGangCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The README's walkthrough of a shift, run as written.  Its steps are marked
// with HTML comments, "<!-- shift: WHAT -->", most of them followed by an
// indented block:
//   run      the block's commands, in the station's folder once it exists
//            (else in the clone's top folder); they must succeed
//   start    the block's command started in a terminal, in the station's
//            folder
//   shows    each line of the block (but "..." and blank lines) appears in
//            the terminal, in this order, after what was seen before
//   press Enter, press Ctrl-C    the key, typed in the terminal
//   ends N   the terminal's command ends with status N
//   file F   F holds the block's lines
//   in F     each line of the block (but "...") is a line of F, in this order
// In the last two a date, with or without its time, stands for any.
// The clone's top folder is a temporary one with `build` and `examples`.
struct WalkStep {
    std::string what;
    std::vector<std::string> block;
};

std::vector<WalkStep> WalkthroughSteps(const std::string& readme) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < readme.size();) {
        const size_t end = std::min(readme.find('\n', at), readme.size());
        lines.push_back(readme.substr(at, end - at));
        at = end + 1;
    }
    const std::string open = "<!-- shift: ", close = " -->";
    std::vector<WalkStep> steps;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind(open, 0) != 0 || l.size() < open.size() + close.size() ||
            l.compare(l.size() - close.size(), close.size(), close) != 0)
            continue;
        WalkStep step{l.substr(open.size(), l.size() - open.size() - close.size()), {}};
        if (step.what.rfind("press ", 0) != 0 && step.what.rfind("ends ", 0) != 0) {
            size_t j = i + 1;
            while (j < lines.size() && lines[j].empty()) ++j;
            for (; j < lines.size() && (lines[j].empty() || lines[j].rfind("    ", 0) == 0); ++j)
                step.block.push_back(lines[j].empty() ? "" : lines[j].substr(4));
            while (!step.block.empty() && step.block.back().empty()) step.block.pop_back();
        }
        steps.push_back(step);
    }
    return steps;
}

// A line of a block against a line of a file: a date (with or without its
// time) in the block stands for any.
bool SameLine(const std::string& want, const std::string& got) {
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}([ T][0-9]{2}:[0-9]{2}(:[0-9]{2})?)?");
    return std::regex_replace(want, stamp, "@") == std::regex_replace(got, stamp, "@");
}

// The lines of a file, without their CR.
std::vector<std::string> FileLines(const fs::path& file) {
    const std::string text = ReadFile(file);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST(ShiftWalkthrough, RunsAsTheReadmeWritesItAndShowsWhatItSays) {
    const std::vector<WalkStep> steps = WalkthroughSteps(ReadFile(fs::path(VORNAK_SOURCE_DIR) / "README.md"));
    ASSERT_GE(steps.size(), 20u) << "the walkthrough's marks are not found";
    testsupport::TempDir top("vornak-shift-");
    fs::create_directory_symlink(VORNAK_BUILD_DIR, top.path() / "build");
    fs::create_directory_symlink(VORNAK_EXAMPLES, top.path() / "examples");
    const fs::path station = top.path() / "shift";
    std::unique_ptr<Terminal> t;
    int starts = 0;
    auto here = [&] { return fs::is_directory(station) ? station : top.path(); };
    for (size_t n = 0; n < steps.size(); ++n) {
        const WalkStep& step = steps[n];
        std::string block;
        for (const std::string& l : step.block) block += l + "\n";
        SCOPED_TRACE("step " + std::to_string(n + 1) + ", " + step.what + ":\n" + block);
        if (step.what == "run") {
            const testsupport::ProcessResult r = testsupport::RunProcess(here(), "/bin/sh", {"-e", "-c", block});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        } else if (step.what == "start") {
            ASSERT_TRUE(!t) << "a terminal is still running";
            ++starts;
            // bash, as the operator's shell: it leaves the terminal to the
            // command, which Ctrl-C then reaches alone.
            t = std::make_unique<Terminal>(station, std::vector<std::string>{"TERM=dumb"},
                                           std::vector<std::string>{"bash", "-c", block});
        } else if (step.what == "shows") {
            ASSERT_TRUE(t) << "no terminal";
            for (const std::string& l : step.block) {
                if (l.empty() || l == "...") continue;
                ASSERT_TRUE(t->WaitFor(l)) << "not shown: \"" << l << "\"; after it:\n" << t->Unseen();
            }
        } else if (step.what == "press Enter" || step.what == "press Ctrl-C") {
            ASSERT_TRUE(t) << "no terminal";
            t->Type(step.what == "press Enter" ? "\n" : "\x03");
        } else if (step.what.rfind("ends ", 0) == 0) {
            ASSERT_TRUE(t) << "no terminal";
            EXPECT_EQ(t->Status(), std::stoi(step.what.substr(5))) << t->Output();
            t.reset();
        } else if (step.what.rfind("file ", 0) == 0) {
            const std::vector<std::string> got = FileLines(here() / step.what.substr(5));
            ASSERT_EQ(got.size(), step.block.size()) << ReadFile(here() / step.what.substr(5));
            for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameLine(step.block[i], got[i])) << got[i];
        } else if (step.what.rfind("in ", 0) == 0) {
            const std::vector<std::string> got = FileLines(here() / step.what.substr(3));
            size_t at = 0;
            for (const std::string& l : step.block) {
                if (l == "...") continue;
                while (at < got.size() && !SameLine(l, got[at])) ++at;
                ASSERT_LT(at, got.size()) << "not in the file after what came before: \"" << l << "\"\n"
                                          << ReadFile(here() / step.what.substr(3));
                ++at;
            }
        } else {
            ADD_FAILURE() << "a mark this test does not know";
        }
    }
    EXPECT_FALSE(t) << "the terminal's end is not told";
    EXPECT_EQ(starts, 2);
}

}  // namespace
