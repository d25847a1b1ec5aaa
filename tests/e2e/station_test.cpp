// Whole vornak-sim processes around the station lock and the console: a run
// that finds the lock held waits for it, Ctrl-C while waiting ends the run
// with nothing touched, and a console that has gone away (a pipe whose reader
// closed) does not keep a programmed board from being recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kConfig = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n";

// vornak-sim in `work` with `args`, standard output on `out_fd`.
pid_t Start(const fs::path& work, const std::vector<std::string>& args, int out_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0) _exit(127);
        std::vector<std::string> words = {VORNAK_SIM_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(VORNAK_SIM_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, or 128 + N for a process that signal N ended.
int Wait(pid_t pid) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
}

bool AppearsIn(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (ReadFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

struct LockCase {
    const char* name;
    std::vector<std::string> args;
    const char* lock;
    const char* cfg;
    const char* machine;
};

class WaitForLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(WaitForLock, WaitsOnceWhileAnotherRunHoldsItThenProgramsTheBoard) {
    const LockCase& c = GetParam();
    const testsupport::TempDir work("vornak-lockwait-");
    WriteFile(work / c.cfg, kConfig);
    WriteFile(work / "vornak-sim.json", c.machine);
    testsupport::LockHolder other(work / c.lock);

    const fs::path out = work / "out.txt";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const pid_t pid = Start(work, c.args, fd);
    close(fd);
    const std::string message = std::string("\n Waiting for another run to finish with ") + c.cfg + " ...\n";
    ASSERT_TRUE(AppearsIn(out, message)) << ReadFile(out);
    EXPECT_EQ(ReadFile(work / c.cfg), kConfig);  // waiting: the file is not read yet, let alone changed
    other.Release();

    EXPECT_EQ(Wait(pid), 0);
    const std::string text = ReadFile(out);
    EXPECT_EQ(Count(text, message), 1u) << text;
    EXPECT_LT(text.find(message), text.find("BUS=01")) << text;
    EXPECT_EQ(ReadFile(work / c.cfg).substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForLock,
    ::testing::Values(LockCase{"Plain", {}, "5823.lck", "5823.cfg", R"({"adapters": [{"bus": 1, "device": 0}]})"},
                      LockCase{"CardBus",
                               {"/w", "/cb"},
                               "5823cb.lck",
                               "5823cb.cfg",
                               R"({"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "93C56"}}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

class InterruptWhileWaiting : public ::testing::TestWithParam<int> {};

TEST_P(InterruptWhileWaiting, EndsTheRunWithTheSignalsStatusAndNothingTouched) {
    const int signo = GetParam();
    const testsupport::TempDir work("vornak-lockint-");
    WriteFile(work / "5823.cfg", kConfig);
    const std::string machine = R"({"adapters": [{"bus": 1, "device": 0}]})";
    WriteFile(work / "vornak-sim.json", machine);
    testsupport::LockHolder other(work / "5823.lck");

    const fs::path out = work / "out.txt";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const pid_t pid = Start(work, {}, fd);
    close(fd);
    ASSERT_TRUE(AppearsIn(out, "Waiting for another run")) << ReadFile(out);
    kill(pid, signo);
    EXPECT_EQ(Wait(pid), 128 + signo);
    other.Release();

    EXPECT_EQ(ReadFile(work / "5823.cfg"), kConfig);
    EXPECT_FALSE(fs::exists(work / "5823.bak"));
    EXPECT_EQ(ReadFile(work / "5823.lck"), "");
    const std::string after = ReadFile(work / "vornak-sim.json");
    EXPECT_NE(after.find(R"("port_accesses": 0,)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("config_accesses": 0,)"), std::string::npos) << after;
    EXPECT_EQ(after.find("10 58"), std::string::npos) << after;  // the part is still blank
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptWhileWaiting, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT));

// A machine file with a power cut that the run never reaches, so that the
// simulated disk takes note of every file change: the station lock stays the
// run's.  Eight boards, the console a pipe of one page that the test reads
// byte by byte up to the second board's listing and then leaves: the run
// gets at most a page of text (about four boards) further before it waits
// for the reader, so the look at the lock falls inside the run, after the
// first board's advance and the second board's record.
class LockUnderTheSimulatedDisk : public ::testing::TestWithParam<const char*> {};

TEST_P(LockUnderTheSimulatedDisk, IsHeldBetweenBoardsWithAPowerCutTheRunNeverReaches) {
    constexpr int kBoards = 8;
    const testsupport::TempDir work("vornak-lockdisk-");
    WriteFile(work / "5823.cfg", kConfig);
    std::string adapters;
    for (int b = 0; b < kBoards; ++b) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x1000 * b);
        adapters += std::string(b == 0 ? "" : ", ") + R"({"bus": )" + std::to_string(b + 1) +
                    R"(, "device": 0, "io_base": ")" + io + R"("})";
    }
    WriteFile(work / "vornak-sim.json", R"({"adapters": [)" + adapters +
                                            R"(], "power_cut": {"before_file_change": 1000000, "disk": ")" +
                                            GetParam() + R"("}})");

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096), 0);
    const pid_t pid = Start(work, {}, pipe_fds[1]);
    close(pipe_fds[1]);
    const std::string listing = "Programming the following data";
    std::string text;
    char c;
    while (Count(text, listing) < 2 && read(pipe_fds[0], &c, 1) == 1) text += c;
    ASSERT_EQ(Count(text, listing), 2u) << text;

    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int lock = open((work / "5823.lck").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(fcntl(lock, F_GETLK, &probe), 0);
    close(lock);
    EXPECT_EQ(probe.l_type, F_WRLCK) << "no lock on 5823.lck during the run";
    EXPECT_EQ(probe.l_pid, pid);

    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    EXPECT_EQ(Wait(pid), 0) << text;
    EXPECT_EQ(Count(text, listing), static_cast<size_t>(kBoards)) << text;
    EXPECT_EQ(ReadFile(work / "5823.cfg").substr(0, 28), "NODEID = 02 A0 B1 C2 D3 EC\r\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, LockUnderTheSimulatedDisk, ::testing::Values("flushed", "mixed", "written"),
                         [](const auto& info) { return std::string(info.param); });

// The console a pipe whose reader has gone: before the run starts, or after
// the first byte (as `vornak-sim | head -c 1`).  The writes then fail; the
// run goes on as it would have, the board's node ID is recorded, and the exit
// status is the run's own.
class ClosedConsole : public ::testing::TestWithParam<int> {};

TEST_P(ClosedConsole, DoesNotKeepTheBoardFromBeingRecorded) {
    const int bytes_read = GetParam();
    const testsupport::TempDir work("vornak-sigpipe-");
    WriteFile(work / "5823.cfg", kConfig);
    WriteFile(work / "vornak-sim.json",
              R"({"adapters": [{"bus": 1, "device": 0}, {"bus": 2, "device": 0, "io_base": "0xD000"}]})");

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    if (bytes_read == 0) close(pipe_fds[0]);
    const pid_t pid = Start(work, {}, pipe_fds[1]);
    close(pipe_fds[1]);
    if (bytes_read > 0) {
        char c;
        EXPECT_EQ(read(pipe_fds[0], &c, 1), 1);
        close(pipe_fds[0]);
    }
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(ReadFile(work / "5823.cfg").substr(0, 28), "NODEID = 02 A0 B1 C2 D3 E6\r\n");
    EXPECT_EQ(ReadFile(work / "5823.lck"), "");
    const std::string machine = ReadFile(work / "vornak-sim.json");
    EXPECT_NE(machine.find(R"(02 A0 B1 C2 D3 E4)"), std::string::npos);
    EXPECT_NE(machine.find(R"(02 A0 B1 C2 D3 E5)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ReaderGone, ClosedConsole, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "BeforeTheRun" : "AfterOneByte"; });

}  // namespace
