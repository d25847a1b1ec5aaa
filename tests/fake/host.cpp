// The host layer: console capture, DOS text conventions, replacements that
// never lose the old file, and held interrupts.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class HostFiles : public ::testing::Test {
protected:
    void TearDown() override { host::CloseAllFiles(); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    testsupport::TempDir dir_{"vornak_host_"};
};

TEST_F(HostFiles, TextWriteTurnsLineFeedIntoCrLfBinaryDoesNot) {
    plat::FileHandle t = plat::FileOpen(Path("t").c_str(), "w");
    ASSERT_NE(t, plat::kNoFile);
    EXPECT_TRUE(plat::FilePutc(t, 'a'));
    EXPECT_TRUE(plat::FilePutc(t, '\n'));
    EXPECT_TRUE(plat::FileWrite(t, "b\nc"));
    EXPECT_TRUE(plat::FilePrintf(t, "%02X\n", 0x4F));
    EXPECT_TRUE(plat::FileClose(t));
    EXPECT_EQ(ReadFile(dir_ / "t"), "a\r\nb\r\nc4F\r\n");

    plat::FileHandle b = plat::FileOpen(Path("b").c_str(), "wb");
    ASSERT_NE(b, plat::kNoFile);
    EXPECT_TRUE(plat::FileWrite(b, "a\nb\r\n"));
    EXPECT_TRUE(plat::FileClose(b));
    EXPECT_EQ(ReadFile(dir_ / "b"), "a\nb\r\n");
}

TEST_F(HostFiles, TextReadDropsEveryCrAndStopsAtCtrlZ) {
    WriteFile(dir_ / "f", std::string("a\r\nb\r\r\nc\x1A" "after\n", 13));
    plat::FileHandle h = plat::FileOpen(Path("f").c_str(), "rt");
    ASSERT_NE(h, plat::kNoFile);
    std::string got;
    for (int c; (c = plat::FileGetc(h)) != -1;) got += static_cast<char>(c);
    EXPECT_EQ(got, "a\nb\nc");
    EXPECT_TRUE(plat::FileEof(h));
    EXPECT_EQ(plat::FileGetc(h), -1);  // the end stays the end
    char buf[16];
    EXPECT_FALSE(plat::FileGets(h, buf, sizeof buf));
    plat::FileClose(h);

    h = plat::FileOpen(Path("f").c_str(), "rb");
    ASSERT_NE(h, plat::kNoFile);
    got.clear();
    for (int c; (c = plat::FileGetc(h)) != -1;) got += static_cast<char>(c);
    EXPECT_EQ(got.size(), 13u);
    plat::FileClose(h);
}

TEST_F(HostFiles, GetsReturnsLongLinesInPiecesAndUngetcGivesBackOne) {
    WriteFile(dir_ / "f", "0123456789\r\nxy");
    plat::FileHandle h = plat::FileOpen(Path("f").c_str(), "r");
    ASSERT_NE(h, plat::kNoFile);
    char buf[5];
    ASSERT_TRUE(plat::FileGets(h, buf, sizeof buf));
    EXPECT_STREQ(buf, "0123");
    ASSERT_TRUE(plat::FileGets(h, buf, sizeof buf));
    EXPECT_STREQ(buf, "4567");
    ASSERT_TRUE(plat::FileGets(h, buf, sizeof buf));
    EXPECT_STREQ(buf, "89\n");
    EXPECT_EQ(plat::FileGetc(h), 'x');
    plat::FileUngetc(h, 'x');
    ASSERT_TRUE(plat::FileGets(h, buf, sizeof buf));
    EXPECT_STREQ(buf, "xy");
    EXPECT_FALSE(plat::FileGets(h, buf, sizeof buf));
    EXPECT_TRUE(plat::FileEof(h));
    plat::FileClose(h);
}

TEST_F(HostFiles, ModesAndRefusals) {
    // "r" and "r+" need the file; "w" creates it.
    EXPECT_EQ(plat::FileOpen(Path("none").c_str(), "r"), plat::kNoFile);
    EXPECT_EQ(plat::FileOpen(Path("none").c_str(), "r+t"), plat::kNoFile);
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    EXPECT_EQ(plat::FileOpen(Path("x").c_str(), "a"), plat::kNoFile);
    EXPECT_EQ(plat::FileOpen(Path("x").c_str(), "rw"), plat::kNoFile);
    EXPECT_EQ(plat::FileOpen(dir_.path().c_str(), "r"), plat::kNoFile);
    EXPECT_EQ(plat::FileOpen(Path("nodir/x").c_str(), "w"), plat::kNoFile);

    // A write mode never follows a link: the target keeps its content.
    WriteFile(dir_ / "target", "keep");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(plat::FileOpen(Path("link").c_str(), "w"), plat::kNoFile);
    EXPECT_EQ(plat::FileOpen(Path("link").c_str(), "w+b"), plat::kNoFile);
    EXPECT_EQ(ReadFile(dir_ / "target"), "keep");
    EXPECT_EQ(plat::FileOpenReplacement(Path("link").c_str(), "w"), plat::kNoFile);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));

    // "r+" reads and writes in place; writing after reading lands where the
    // reader stands.
    WriteFile(dir_ / "rw", "abcdef");
    plat::FileHandle h = plat::FileOpen(Path("rw").c_str(), "r+b");
    ASSERT_NE(h, plat::kNoFile);
    EXPECT_EQ(plat::FileGetc(h), 'a');
    EXPECT_TRUE(plat::FilePutc(h, 'X'));
    EXPECT_EQ(plat::FileGetc(h), 'c');
    EXPECT_TRUE(plat::FileClose(h));
    EXPECT_EQ(ReadFile(dir_ / "rw"), "aXcdef");
}

TEST_F(HostFiles, HandleTableIsBoundedAndCloseAllFreesIt) {
    std::vector<plat::FileHandle> open;
    for (int i = 0; i < 64; ++i) {
        plat::FileHandle h = plat::FileOpen(Path(("f" + std::to_string(i)).c_str()).c_str(), "w");
        if (h == plat::kNoFile) break;
        open.push_back(h);
    }
    EXPECT_GE(open.size(), 8u);
    EXPECT_LT(open.size(), 64u);
    plat::FileHandle r = plat::FileOpenReplacement(Path("r").c_str(), "w");
    EXPECT_EQ(r, plat::kNoFile);
    host::CloseAllFiles();
    r = plat::FileOpenReplacement(Path("r").c_str(), "w");
    ASSERT_NE(r, plat::kNoFile);
    plat::FileWrite(r, "never committed");
    host::CloseAllFiles();
    // Uncommitted: neither the name nor a temporary is left.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.');
    EXPECT_FALSE(fs::exists(dir_ / "r"));
}

TEST_F(HostFiles, ReplacementLeavesNameAloneUntilCommitThenKeepsModeBits) {
    WriteFile(dir_ / "cfg", "old\r\n");
    ASSERT_EQ(chmod((dir_ / "cfg").c_str(), 0640), 0);
    plat::FileHandle h = plat::FileOpenReplacement(Path("cfg").c_str(), "w+t");
    ASSERT_NE(h, plat::kNoFile);
    EXPECT_TRUE(plat::FileWrite(h, "new\n"));
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "old\r\n");
    EXPECT_TRUE(plat::FileCommitReplacement(h));
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "new\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ / "cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    // A new name gets the ordinary permissions of a created file.
    const mode_t old = umask(022);
    h = plat::FileOpenReplacement(Path("fresh").c_str(), "wb");
    ASSERT_NE(h, plat::kNoFile);
    EXPECT_TRUE(plat::FileCommitReplacement(h));
    umask(old);
    ASSERT_EQ(stat((dir_ / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Abandoned: the old file stays.
    h = plat::FileOpenReplacement(Path("cfg").c_str(), "w");
    ASSERT_NE(h, plat::kNoFile);
    plat::FileWrite(h, "lost");
    plat::FileAbandonReplacement(h);
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "new\r\n");
}

TEST_F(HostFiles, ReplacementInMissingDirectoryFailsToOpen) {
    EXPECT_EQ(plat::FileOpenReplacement(Path("nodir/cfg").c_str(), "w"), plat::kNoFile);
}

// Writes past the file size limit fail (SIGXFSZ ignored): the failure is
// reported by Sync, Close and Commit, and a failed commit leaves the old file.
TEST_F(HostFiles, WriteFailureIsReportedAndOldFileSurvives) {
    const std::string big(10000, 'z');
    WriteFile(dir_ / "cfg", "old content");
    struct sigaction ign {}, old_sa{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_sa);
    struct rlimit old_lim;
    getrlimit(RLIMIT_FSIZE, &old_lim);
    struct rlimit lim = old_lim;
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    plat::FileHandle h = plat::FileOpenReplacement(Path("cfg").c_str(), "wb");
    ASSERT_NE(h, plat::kNoFile);
    plat::FileWrite(h, big);
    EXPECT_FALSE(plat::FileCommitReplacement(h));

    plat::FileHandle w = plat::FileOpen(Path("plain").c_str(), "wb");
    ASSERT_NE(w, plat::kNoFile);
    plat::FileWrite(w, big);
    EXPECT_FALSE(plat::FileSync(w));
    EXPECT_FALSE(plat::FileClose(w));

    setrlimit(RLIMIT_FSIZE, &old_lim);
    sigaction(SIGXFSZ, &old_sa, nullptr);
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "old content");
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_F(HostFiles, LengthOfFiles) {
    WriteFile(dir_ / "f", "12345\r\n");
    EXPECT_EQ(plat::FileLength(Path("f").c_str()), 7);
    WriteFile(dir_ / "e", "");
    EXPECT_EQ(plat::FileLength(Path("e").c_str()), 0);
    EXPECT_EQ(plat::FileLength(Path("none").c_str()), -1);
}

// ---------------------------------------------------------------------------

TEST(HostConsole, WritesGoToTheSetStreamAndReadsComeFromIt) {
    std::FILE* out = std::tmpfile();
    std::FILE* in = std::tmpfile();
    std::fputs("yz", in);
    std::rewind(in);
    host::SetConsoleStreams(out, in);
    plat::ConsoleWrite("ab");
    plat::ConsolePrintf("%d-%s", 7, "x");
    EXPECT_EQ(plat::ConsoleReadChar(), 'y');
    EXPECT_EQ(plat::ConsoleReadChar(), 'z');
    EXPECT_EQ(plat::ConsoleReadChar(), -1);
    plat::ConsoleClearScreen();  // not a terminal: nothing
    host::SetConsoleStreams(nullptr, nullptr);
    std::rewind(out);
    char buf[32] = {};
    std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_STREQ(buf, "ab7-x");
    std::fclose(out);
    std::fclose(in);
}

// ---------------------------------------------------------------------------

TEST(HostConsole, ClearScreenOnTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::FILE* term = fdopen(slave, "w");
    ASSERT_NE(term, nullptr);
    host::SetConsoleStreams(term, nullptr);
    plat::ConsoleClearScreen();
    host::SetConsoleStreams(nullptr, nullptr);
    char buf[16] = {};
    const ssize_t n = read(master, buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "\x1b[2J\x1b[H");
    std::fclose(term);
    close(master);
}

// The default disposition during the test, even when the test runner was
// started with these signals ignored (as background jobs are).
class HostInterrupts : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(GetParam(), &dfl, &old_);
    }
    void TearDown() override {
        host::ResetInterrupts();
        sigaction(GetParam(), &old_, nullptr);
    }
    struct sigaction old_ {};
};

TEST_P(HostInterrupts, HeldSignalIsReportedOnceAndConsumed) {
    const int signo = GetParam();
    plat::HoldInterrupts();
    ASSERT_EQ(raise(signo), 0);  // would end the process were it not held
    EXPECT_EQ(plat::ReleaseInterrupts(), signo);
    plat::HoldInterrupts();
    EXPECT_EQ(plat::ReleaseInterrupts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInterrupts, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(HostInterruptsReset, DropsHeldSignalsAndUnblocks) {
    struct sigaction dfl {}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &dfl, &old);
    plat::HoldInterrupts();
    raise(SIGTERM);
    host::ResetInterrupts();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0);
    plat::HoldInterrupts();
    EXPECT_EQ(plat::ReleaseInterrupts(), 0);
    sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
