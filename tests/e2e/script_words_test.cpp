// What a line script reads besides the console: the end-of-run line of a
// production write on standard error (how each board came out, by its
// position, also when Ctrl-C or the range's end stops the run), and the
// journal's run column named by VORNAK_RUN.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/csv.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
// Three boards; the second one's EEPROM has a bit stuck, so it fails.
constexpr char kThreeOneStuck[] = R"({"adapters": [
  {"bus": 1, "device": 0, "io_base": "0xE000"},
  {"bus": 2, "device": 0, "io_base": "0xD000", "eeprom": {"stuck_bits": [{"word": 8, "mask": "0x0001", "value": "0x0000"}]}},
  {"bus": 3, "device": 0, "io_base": "0xC000"}]})";
constexpr char kThree[] = R"({"adapters": [
  {"bus": 1, "device": 0, "io_base": "0xE000"},
  {"bus": 2, "device": 0, "io_base": "0xD000"},
  {"bus": 3, "device": 0, "io_base": "0xC000"}]})";

class ScriptWords : public ::testing::Test {
protected:
    testsupport::ProcessResult Run(const std::string& config, const std::string& machine,
                                   std::vector<std::string> args) {
        WriteFile(work_ / "5823.cfg", config);
        WriteFile(work_ / "m.json", machine);
        fs::remove(work_ / "5823.log");
        args.insert(args.begin(), {"--no-save", "--machine", "m.json", "--"});
        return testsupport::RunProcess(work_, VORNAK_SIM_PATH, args);
    }
    // The run column of every line of the journal.
    std::vector<std::string> Runs() {
        std::vector<std::string> runs;
        const testsupport::CsvFile journal = testsupport::ParseCsv(ReadFile(work_ / "5823.log"));
        for (size_t i = 1; i < journal.records.size(); ++i) runs.push_back(journal.records[i].at(2));
        return runs;
    }
    testsupport::TempDir work_{"vornak-script-words-"};
};

TEST_F(ScriptWords, EndOfRunLineNamesEachBoardsOutcomeByPosition) {
    const std::string range_of_one = std::string(kConfig) + "ENDID = 02 A0 B1 C2 D3 E5\n";
    struct Row {
        std::string config;
        const char* machine;
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {kConfig, kThreeOneStuck, {"/w"}, 1, "vornak: 3 boards: 2 PASS, 1 FAIL (02:00.0)\n"},
        {kConfig, kThreeOneStuck, {"/hw", "--expect-boards=3"}, 1, "vornak: 3 boards: 2 PASS, 1 FAIL (02:00.0)\n"},
        {kConfig, kThree, {"/w"}, 0, "vornak: 3 boards: 3 PASS\n"},
        // The range ends after the first board: the others are named only
        // when the count listed them before the first write.
        {range_of_one,
         kThree,
         {"/w", "--expect-boards=3"},
         1,
         "vornak: 3 boards: 1 PASS, 2 not programmed (02:00.0 03:00.0)\n"},
        {range_of_one, kThree, {"/w"}, 1, "vornak: 1 board: 1 PASS\n"},
        // No board served: no line.
        {kConfig, kThree, {"/w", "--expect-boards=2"}, 1, ""},
        {kConfig, kThree, {"/w", "--dry-run"}, 0, ""},
        {kConfig, kThree, {"/r"}, 0, ""},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += " " + a;
        SCOPED_TRACE(std::string(row.machine == kThree ? "three boards" : "three, one stuck") + line);
        const testsupport::ProcessResult r = Run(row.config, row.machine, row.args);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(ScriptWords, CtrlCNamesTheBoardsNotProgrammed) {
    WriteFile(work_ / "5823.cfg", kConfig);
    // Slow write cycles keep the first board's programming going long enough.
    WriteFile(work_ / "vornak-sim.json", R"({"adapters": [
      {"bus": 1, "device": 0, "io_base": "0xE000", "eeprom": {"write_cycle_us": 90000}},
      {"bus": 2, "device": 0, "io_base": "0xD000"}]})");
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work_.path().c_str()) != 0) _exit(127);
        if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(127);
        execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, "/w", "--expect-boards=2", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        started = ReadFile(work_ / "out.txt").find("Programming the following data") != std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started);
    kill(pid, SIGINT);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGINT);
    EXPECT_EQ(ReadFile(work_ / "err.txt"), "vornak: 2 boards: 1 PASS, 1 not programmed (02:00.0)\n");
}

TEST_F(ScriptWords, VornakRunNamesTheRunInTheJournal) {
    const std::string longest(64, 'r');
    // clang-format off
    struct Row {
        const char* value;  // nullptr: unset
        bool used;
    } rows[] = {
        {"line1-2027.01.03_07:10", true}, {longest.c_str(), true}, {"A", true},
        {"", false}, {"two words", false}, {"semi;colon", false}, {"r\xC3\xA9", false},
    };
    // clang-format on
    const std::string too_long = longest + "r";
    std::vector<Row> all(std::begin(rows), std::end(rows));
    all.push_back({too_long.c_str(), false});
    all.push_back({nullptr, false});
    for (const Row& row : all) {
        SCOPED_TRACE(row.value ? std::string("VORNAK_RUN=") + row.value : "VORNAK_RUN unset");
        if (row.value)
            setenv("VORNAK_RUN", row.value, 1);
        else
            unsetenv("VORNAK_RUN");
        const testsupport::ProcessResult r = Run(kConfig, kThree, {"/w"});
        unsetenv("VORNAK_RUN");
        EXPECT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> runs = Runs();
        ASSERT_EQ(runs.size(), 3u);
        for (const std::string& run : runs) EXPECT_EQ(run, runs[0]);
        const std::string summary = "vornak: 3 boards: 3 PASS\n";
        if (row.used) {
            EXPECT_EQ(runs[0], row.value);
            EXPECT_EQ(r.err, summary);
        } else {
            // The process ID, and one line that says so when a value was set.
            EXPECT_EQ(runs[0].find_first_not_of("0123456789"), std::string::npos) << runs[0];
            const std::string refusal =
                "vornak: VORNAK_RUN is not 1 to 64 characters of A-Z a-z 0-9 . _ - :, the journal's run is " + runs[0] +
                "\n";
            EXPECT_EQ(r.err, (row.value ? refusal : "") + summary);
        }
    }
}

}  // namespace
