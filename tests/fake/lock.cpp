// The station lock primitive of the host layer: which files it opens, that
// it excludes other processes until the handle is closed, and the wait that
// a Ctrl-C ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/host/host.h"
#include "platform/host_services.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using testsupport::OtherProcessCanLock;

// Open handles and the interrupt state belong to the process, so both are reset after each test.
// Otherwise a lock or a held signal would carry over into the next one.
class Lock : public ::testing::Test {
protected:
    void TearDown() override {
        host::CloseAllFiles();
        host::ResetInterrupts();
    }
    testsupport::WorkingDir dir_{"vornak-lock-"};
};

TEST_F(Lock, ExcludesOtherProcessesUntilTheHandleIsClosed) {
    const plat::FileHandle f = plat::FileOpenLock("5823.lck");
    ASSERT_NE(f, plat::kNoFile);
    // Opening alone takes no lock; only FileTryLock or FileWaitLock does.
    EXPECT_TRUE(OtherProcessCanLock("5823.lck"));
    EXPECT_EQ(plat::FileTryLock(f), plat::kLockTaken);
    EXPECT_FALSE(OtherProcessCanLock("5823.lck"));
    EXPECT_TRUE(plat::FileClose(f));
    EXPECT_TRUE(OtherProcessCanLock("5823.lck"));
    EXPECT_TRUE(fs::exists("5823.lck"));  // never removed
}

TEST_F(Lock, HeldByAnotherProcessIsReportedAndWaitedFor) {
    testsupport::LockHolder other(fs::path("5823.lck"));
    const plat::FileHandle f = plat::FileOpenLock("5823.lck");
    ASSERT_NE(f, plat::kNoFile);
    EXPECT_EQ(plat::FileTryLock(f), plat::kLockHeld);
    // The holder lets go after 60 ms, while the main thread normally sits in FileWaitLock. Should
    // the release come first, the wait still ends with the lock taken, so the result does not
    // depend on timing.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        other.Release();
    });
    EXPECT_EQ(plat::FileWaitLock(f), plat::kLockTaken);
    // The thread uses other by reference and must be joined before either is destroyed; destroying
    // a joinable std::thread ends the program.
    release.join();
    EXPECT_FALSE(OtherProcessCanLock("5823.lck"));
}

TEST_F(Lock, InterruptEndsTheWaitWithoutTheLockAndIsConsumed) {
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, &old);
    testsupport::LockHolder other(fs::path("5823.lck"));
    const plat::FileHandle f = plat::FileOpenLock("5823.lck");
    ASSERT_NE(f, plat::kNoFile);
    plat::HoldInterrupts();
    raise(SIGINT);  // arrives while the wait is under way
    EXPECT_EQ(plat::FileWaitLock(f), SIGINT);
    // Still held as before the wait, and taken: nothing left to report.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGINT), 1);
    EXPECT_EQ(plat::ReleaseInterrupts(), 0);
    other.Release();
    EXPECT_TRUE(OtherProcessCanLock("5823.lck"));  // the wait did not take it
    sigaction(SIGINT, &old, nullptr);
}

TEST_F(Lock, OpensOnlyAPlainFileAndCreatesItWithoutFollowingALink) {
    WriteFile("target", "kept\n");
    fs::create_symlink("target", "to_file.lck");
    fs::create_symlink("absent", "dangling.lck");
    fs::create_directory("directory.lck");
    ASSERT_EQ(mkfifo("fifo.lck", 0644), 0);
    // Links are refused whether or not their target exists. The FIFO must be turned down without
    // blocking, as an open that waited for a peer would hang the test.
    for (const char* name : {"to_file.lck", "dangling.lck", "directory.lck", "fifo.lck"})
        EXPECT_EQ(plat::FileOpenLock(name), plat::kNoFile) << name;
    EXPECT_EQ(ReadFile("target"), "kept\n");
    EXPECT_FALSE(fs::exists("absent"));

    // An existing file is opened as it is; a missing one is created 0644 less
    // the umask.
    WriteFile("old.lck", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    const plat::FileHandle old_file = plat::FileOpenLock("old.lck");
    ASSERT_NE(old_file, plat::kNoFile);
    char line[64] = {};
    EXPECT_TRUE(plat::FileGets(old_file, line, sizeof line));
    // The file holds CR LF, but FileGets hands back the line with a plain LF.
    EXPECT_STREQ(line, "NODEID = 02 A0 B1 C2 D3 E4\n");
    for (mode_t mask : {022, 077}) {
        // The umask is process-wide, so it is changed only around the open. Mask 022 gives 0644,
        // mask 077 gives 0600.
        const mode_t before = umask(mask);
        const plat::FileHandle f = plat::FileOpenLock("new.lck");
        umask(before);
        ASSERT_NE(f, plat::kNoFile);
        struct stat st {};
        ASSERT_EQ(lstat("new.lck", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
        plat::FileClose(f);
        // The mode is applied only at creation, so the file has to go before the next mask is
        // tried.
        fs::remove("new.lck");
    }
}

// Emptying must also move the write position back. The first line takes 28 bytes on disk, LF being
// written as CR LF, so a position left at 28 would put 28 zero bytes in front of the second line.
// Each FileSync comes before a ReadFile, which reads the file by name and not through the handle.
TEST_F(Lock, EmptyingPutsTheNextWriteAtTheStart) {
    const plat::FileHandle f = plat::FileOpenLock("5823.lck");
    ASSERT_NE(f, plat::kNoFile);
    ASSERT_TRUE(plat::FileWrite(f, "NODEID = 02 A0 B1 C2 D3 E4\n"));
    ASSERT_TRUE(plat::FileSync(f));
    EXPECT_EQ(ReadFile("5823.lck"), "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    ASSERT_TRUE(plat::FileEmpty(f));
    ASSERT_TRUE(plat::FileSync(f));
    EXPECT_EQ(ReadFile("5823.lck"), "");
    ASSERT_TRUE(plat::FileWrite(f, "NODEID = 02 A0 B1 C2 D3 E5\n"));
    ASSERT_TRUE(plat::FileSync(f));
    EXPECT_EQ(ReadFile("5823.lck"), "NODEID = 02 A0 B1 C2 D3 E5\r\n");
}

// Whether `scenario`, run in a process of its own, returns true within
// `limit`: a scenario that hangs is killed and fails here instead of holding
// the whole run up.
bool EndsWithin(std::chrono::seconds limit, const std::function<bool()>& scenario) {
    const pid_t pid = fork();
    if (pid == 0) _exit(scenario() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The holder's child keeps no descriptor of the process that started it (the
// sweeps start holders from several threads at once): a holder started while
// another is held lets the first one go first, and a pipe's write end closed
// by the test reaches the pipe's reader while a holder is held.
TEST_F(Lock, AHolderKeepsNoneOfTheDescriptorsOfTheProcessThatStartedIt) {
    const struct {
        const char* what;
        std::function<bool()> scenario;
    } cases[] = {
        {"a second holder, the first let go first",
         [] {
             testsupport::LockHolder first(fs::path("a.lck"));
             testsupport::LockHolder second(fs::path("b.lck"));
             first.Release();
             const bool first_gone = OtherProcessCanLock("a.lck");
             second.Release();
             return first_gone && OtherProcessCanLock("b.lck");
         }},
        {"a pipe of the test's own",
         [] {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0) return false;
             testsupport::LockHolder holder(fs::path("5823.lck"));
             close(p[1]);
             char c;
             const bool end = read(p[0], &c, 1) == 0;
             holder.Release();
             return end;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(EndsWithin(std::chrono::seconds(30), c.scenario));
    }
}

}  // namespace
