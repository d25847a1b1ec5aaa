// A file size limit (ulimit -f) too low for the advance: found before the
// first board is written, as a configuration file that cannot be written, with
// status 1; no board is programmed, and the process is not killed by SIGXFSZ.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.h"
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
        EXPECT_TRUE(n == "5823.cfg" || n == "5823.bak" || n == "out.txt" || n == "vornak-sim.json" ||
                    n == "5823.lck") << n;
        EXPECT_NE(n, "5823.bak");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileLimit,
    ::testing::Values(LimitCase{"BelowTheFile", -10, "open file 5823.cfg fail\n"},
                      LimitCase{"BelowTheRewrittenFile", 100, "open file 5823.cfg fail\n"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
