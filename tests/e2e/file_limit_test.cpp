// A file size limit (ulimit -f) too low for the advance: found before the
// first board is written, as a configuration file that cannot be written, with
// status 1; no board is programmed, and the process is not killed by SIGXFSZ.
// And a descriptor limit (ulimit -n) too low for the files a production write
// opens, which no look beforehand can tell: whatever the limit, a board is
// programmed only with a node ID the configuration file has already passed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

struct LimitCase {
    const char* name;
    long extra;  // the limit, in bytes beyond the configuration file's length
    const char* message;
};

class FileLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileLimit, IsAnOpenFailureWithStatusOne) {
    const LimitCase& c = GetParam();
    const testsupport::TempDir work("vornak-limit-");
    // Line-feed lines: the rewrite, with CR LF, is longer than the backup.
    std::string cfg = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
    for (int i = 0; i < 200; ++i) cfg += "; board series 4711-" + std::to_string(i) + "\n";
    WriteFile(work / "5823.cfg", cfg);
    const rlim_t limit = static_cast<rlim_t>(static_cast<long>(cfg.size()) + c.extra);

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.path().c_str()) != 0) _exit(127);
        if (!freopen("out.txt", "w", stdout)) _exit(127);
        signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it
        struct rlimit lim;
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
        execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    const std::string out = ReadFile(work / "out.txt");
    EXPECT_NE(out.find(std::string("93C46 is selected.") + c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("Programming the following"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(work / "5823.cfg"), cfg);
    EXPECT_EQ(ReadFile(work / "5823.lck"), "");
    // The machine is written back, its board untouched.
    EXPECT_NE(ReadFile(work / "vornak-sim.json").find(R"("bytes": "FF FF FF FF)"), std::string::npos);
    for (const auto& e : fs::directory_iterator(work)) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "5823.cfg" || n == "5823.bak" || n == "out.txt" || n == "vornak-sim.json" || n == "5823.lck")
            << n;
        EXPECT_NE(n, "5823.bak");
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, FileLimit,
    ::testing::Values(LimitCase{"BelowTheFile", -10, "open file 5823.cfg fail\n"},
                      LimitCase{"BelowTheRewrittenFile", 100, "open file 5823.cfg fail\n"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });
// clang-format on

// Two boards under every descriptor limit from none to more than enough:
// each board with a signature carries a node ID the file has passed, the
// files are whole, and the next run (without the limit) gives no board's
// node ID again.
TEST(DescriptorLimit, NoBoardIsProgrammedWithANodeIdTheFileHasNotPassed) {
    const std::string cfg = "NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\r\n";
    const std::string machine = R"({"adapters": [{"bus": 1, "device": 0},
        {"bus": 2, "device": 0, "io_base": "0xD000"}]})";
    int programmed_runs = 0, refused_runs = 0;
    for (rlim_t limit = 3; limit <= 16; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const testsupport::TempDir work("vornak-nofile-");
        WriteFile(work / "5823.cfg", cfg);
        WriteFile(work / "vornak-sim.json", machine);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work.path().c_str()) != 0) _exit(127);
            if (!freopen("out.txt", "w", stdout)) _exit(127);
            struct rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = limit;
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
            execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, "/w", static_cast<char*>(nullptr));
            _exit(127);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
        const std::string out = ReadFile(work / "out.txt");
        const std::string now = ReadFile(work / "5823.cfg");
        const int next = std::stoi(now.substr(24, 2), nullptr, 16);
        EXPECT_TRUE(now.rfind("NODEID = 02 A0 B1 C2 D3 E", 0) == 0 && now.substr(26) == "\r\nVID = 1D 4F\r\n") << now;
        // The machine file is vornak-sim's own: with too few descriptors for
        // it nothing was run at all.
        const std::string written = ReadFile(work / "vornak-sim.json");
        std::vector<int> on_boards;
        for (size_t at = 0; (at = written.find(R"("bytes": "10 58)", at)) != std::string::npos; ++at) {
            const int id = std::stoi(written.substr(at + 10 + 19 * 3, 2), nullptr, 16);
            EXPECT_LT(id, next) << "a board carries a node ID the file still gives out:\n" << out;
            on_boards.push_back(id);
        }
        programmed_runs += !on_boards.empty();
        refused_runs += WEXITSTATUS(wstatus) != 0;

        const testsupport::ProcessResult again =
            testsupport::RunProcess(work, VORNAK_SIM_PATH, {"--machine", "vornak-sim.json", "/w"});
        EXPECT_EQ(again.status, 0) << again.out;
        for (int id : on_boards)
            EXPECT_EQ(again.out.find(" NodeID = 02 A0 B1 C2 D3 " +
                                     [id] {
                                         char hex[3];
                                         std::snprintf(hex, sizeof hex, "%02X", id);
                                         return std::string(hex);
                                     }() +
                                     "\n"),
                      std::string::npos);
    }
    EXPECT_GT(programmed_runs, 0);
    EXPECT_GT(refused_runs, 0);
}

}  // namespace
