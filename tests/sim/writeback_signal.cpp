// A Ctrl-C at any instant of the machine file's write-back takes effect only
// once the file holds the machine after the run: exit status 128 + N, the new
// file whole, no temporary file left.  The system calls of the write-back are
// wrapped at link time (see tests/CMakeLists.txt) so that the signal can be
// raised before each one in turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/sim/simulator.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Counts the wrapped calls once armed; raises SIGINT just before call number
// g_raise_at (0: never).
bool g_armed = false;
int g_calls = 0;
int g_raise_at = 0;

void Point() {
    if (!g_armed) return;
    if (++g_calls == g_raise_at) raise(SIGINT);
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* data, size_t n);
int __real_fsync(int fd);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t uid, gid_t gid);
int __real_close(int fd);
int __real_rename(const char* from, const char* to);

ssize_t __wrap_write(int fd, const void* data, size_t n) {
    Point();
    return __real_write(fd, data, n);
}
int __wrap_fsync(int fd) {
    Point();
    return __real_fsync(fd);
}
int __wrap_fchmod(int fd, mode_t mode) {
    Point();
    return __real_fchmod(fd, mode);
}
int __wrap_fchown(int fd, uid_t uid, gid_t gid) {
    Point();
    return __real_fchown(fd, uid, gid);
}
int __wrap_close(int fd) {
    Point();
    return __real_close(fd);
}
int __wrap_rename(const char* from, const char* to) {
    Point();
    return __real_rename(from, to);
}
}

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kMachine[] = R"({"adapters": [{"bus": 1, "device": 0}]})";

// Changes the machine, then arms the counter: what follows is the write-back.
int ChangingProgram(int, char**) {
    plat::PortOut32(0xE07C, 0x0007FF00);
    g_armed = true;
    return 0;
}

// Changes the machine and is interrupted outside any held section: the run
// ends at the next access, which does not happen.
int InterruptedProgram(int, char**) {
    plat::PortOut32(0xE07C, 0x0007FF00);
    raise(SIGINT);
    plat::PortOut32(0xE07C, 0x00000001);
    return 0;
}

struct Child {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
};

// vornak-sim --machine m.json in `dir`, in a child process.
Child RunInChild(const fs::path& dir, sim::ProgramEntry program, int raise_at, bool report_calls = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        g_raise_at = raise_at;
        std::vector<std::string> args{"vornak-sim", "--machine", "m.json"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = sim::RunSimulator(static_cast<int>(args.size()), argv.data(), program);
        _exit(report_calls ? g_calls : status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Child c;
    c.exited = WIFEXITED(wstatus);
    c.status = c.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    return c;
}

std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(WriteBackSignal, CtrlCBeforeEveryCallOfTheWriteBackTakesEffectAfterIt) {
    const testsupport::TempDir dir("vornak-writeback-signal-");
    WriteFile(dir / "m.json", kMachine);
    const Child count = RunInChild(dir, ChangingProgram, 0, true);
    ASSERT_TRUE(count.exited);
    const int points = count.status;
    ASSERT_GE(points, 4) << "write, fsync, close, rename at least";

    for (int k = 1; k <= points; ++k) {
        WriteFile(dir / "m.json", kMachine);
        const Child c = RunInChild(dir, ChangingProgram, k);
        ASSERT_TRUE(c.exited) << "point " << k << ": ended by signal " << c.status;
        EXPECT_EQ(c.status, 128 + SIGINT) << "point " << k;
        const nlohmann::json written = nlohmann::json::parse(ReadFile(dir / "m.json"));
        EXPECT_EQ(written["adapters"][0]["state"]["register_7c"], "0x0007FF00") << "point " << k;
        EXPECT_EQ(Entries(dir), std::vector<std::string>{"m.json"}) << "point " << k;
    }
    std::printf("signal raised before each of %d calls of the write-back\n", points);
}

TEST(WriteBackSignal, CtrlCOutsideTheHeldSectionsEndsTheRunAtItsNextAccessAndSavesTheMachine) {
    const testsupport::TempDir dir("vornak-writeback-signal-");
    WriteFile(dir / "m.json", kMachine);
    const Child c = RunInChild(dir, InterruptedProgram, 0);
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.status, 128 + SIGINT);
    const auto m = nlohmann::json::parse(ReadFile(dir / "m.json"));
    EXPECT_EQ(m["adapters"][0]["state"]["register_7c"], "0x0007FF00") << "the access before the signal, and no other";
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"m.json"});
}

}  // namespace
