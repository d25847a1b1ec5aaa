// Ctrl-C (or Ctrl-\, quit) while a board is being programmed must not split
// the board from its record: the run goes on until the node ID has been
// recorded, then ends with the signal's status, and the machine is still
// written back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, DuringProgrammingTakesEffectAfterTheNodeIdIsRecorded) {
    const int signo = GetParam();
    const testsupport::TempDir work("vornak-interrupt-");
    WriteFile(work / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n");
    // Slow write cycles keep the programming going long enough to be interrupted.
    WriteFile(work / "vornak-sim.json",
              R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "93C56", "write_cycle_us": 90000}}]})");

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.path().c_str()) != 0) _exit(127);
        FILE* out = freopen("out.txt", "w", stdout);
        if (!out) _exit(127);
        execl(VORNAK_SIM_PATH, VORNAK_SIM_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once the listing is out, the writing has begun.
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        started = ReadFile(work / "out.txt").find("Programming the following data") != std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started);
    kill(pid, signo);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + signo);
    std::string out = ReadFile(work / "out.txt");
    EXPECT_NE(out.find("VERIFY EEPROM by Serial Clock SUCCESSED !"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(work / "5823.cfg").substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
    EXPECT_EQ(ReadFile(work / "5823.bak"), "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n");
    std::string machine = ReadFile(work / "vornak-sim.json");
    EXPECT_NE(machine.find(R"("bytes": "10 58 4F 1D)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGQUIT),
                         [](const auto& info) { return info.param == SIGINT ? "CtrlC" : "Quit"; });

}  // namespace
