// A machine file in a folder where its replacement cannot be made: found
// before VORNAK runs, so the configuration file does not advance for a board
// that could not be saved.  Runs as an unprivileged user (nobody, when the
// tests run as root) so that the folder's permissions hold.  That user runs a
// copy of vornak-sim in the test's own folder: the build tree may lie where
// it cannot go (a clone under /root, mode 0700).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr char kConfig[] = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";
constexpr char kMachine[] = R"({"adapters": [{"bus": 1, "device": 0}]})";

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome RunSim(const fs::path& sim, const fs::path& work, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(127);
        if (getuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
        if (!freopen("/dev/null", "r", stdin) || !freopen("../out.txt", "w", stdout) ||
            !freopen("../err.txt", "w", stderr))
            _exit(125);
        std::vector<char*> argv{const_cast<char*>(sim.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(sim.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = ReadFile(work.parent_path() / "out.txt");
    o.err = ReadFile(work.parent_path() / "err.txt");
    return o;
}

class UnwritableMachineFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // top/ (open to all) / work/ (the current directory, the user's) / ro/ (not the user's).
        fs::permissions(top_, fs::perms(0777));
        fs::copy_file(VORNAK_SIM_PATH, sim_);
        fs::permissions(sim_, fs::perms(0755));
        fs::create_directories(work_ / "ro");
        WriteFile(work_ / "5823.cfg", kConfig);
        WriteFile(work_ / "ro" / "m.json", kMachine);
        fs::permissions(work_ / "ro" / "m.json", fs::perms(0666));
        if (getuid() == 0) {
            ASSERT_EQ(chown(work_.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown((work_ / "5823.cfg").c_str(), kNobody, kNobody), 0);
            fs::permissions(work_ / "ro", fs::perms(0755));
        } else {
            fs::permissions(work_ / "ro", fs::perms(0555));
        }
    }
    void TearDown() override { fs::permissions(work_ / "ro", fs::perms(0755)); }

    testsupport::TempDir top_{"vornak-unwritable-"};
    fs::path work_ = top_ / "work";
    fs::path sim_ = top_ / "vornak-sim";
};

TEST_F(UnwritableMachineFolder, IsFoundBeforeVornakRunsAndNothingChanges) {
    const Outcome o = RunSim(sim_, work_, {"--machine", "ro/m.json", "/w"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(
        o.err,
        "vornak-sim: ro/m.json: cannot be written back: no temporary file can be made in ro: Permission denied\n");
    EXPECT_EQ(ReadFile(work_ / "5823.cfg"), kConfig);
    EXPECT_FALSE(fs::exists(work_ / "5823.bak"));
    EXPECT_EQ(ReadFile(work_ / "ro" / "m.json"), kMachine);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(work_ / "ro")) entries += e.is_regular_file() || e.is_directory();
    EXPECT_EQ(entries, 1);
}

TEST_F(UnwritableMachineFolder, WithNoSaveTheRunGoesAhead) {
    // The same set-up lets VORNAK program the board and advance the file.
    const Outcome o = RunSim(sim_, work_, {"--no-save", "--machine", "ro/m.json", "/w"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "vornak: 1 board: 1 PASS\n");
    EXPECT_NE(o.out.find("SUCCESSED"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(work_ / "5823.cfg").substr(0, 26), "NODEID = 02 A0 B1 C2 D3 E5");
    EXPECT_EQ(ReadFile(work_ / "ro" / "m.json"), kMachine);
}

}  // namespace
