// The host layer: console capture, DOS text conventions, replacements that
// never lose the old file, and held interrupts.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/host_services.h"
#include "support/files.h"
#include "support/file_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives each test a directory of its own. The table of open files is shared by the whole process,
// so TearDown empties it: a handle left by a failed assertion would otherwise take a slot from the
// next test. This happens before dir_ is destroyed.
class HostFiles : public ::testing::Test {
protected:
    void TearDown() override { host::CloseAllFiles(); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    testsupport::TempDir dir_{"vornak_host_"};
};

// Putc, Write and Printf each have to translate the line feed, since a caller may mix them on one
// handle. In binary mode an existing CR LF passes through and gains no second CR.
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
    WriteFile(dir_ / "f", std::string("a\r\nb\r\r\nc\x1A"
                                      "after\n",
                                      13));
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
    // Room for four characters and the terminating NUL, so the ten digits come as 4, 4 and 2 plus
    // the line feed. The CR is dropped before it can take up room.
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
    // The last line has no line feed and is still returned; the call after it is the one that
    // fails.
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
    // Appending and the non-standard "rw" are refused by the mode alone, whether or not the file
    // exists.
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
    // Renaming over a link would replace the link itself, so the replacement is refused at the
    // open and the link stays.
    EXPECT_EQ(plat::FileOpenReplacement(Path("link").c_str(), "w"), plat::kNoFile);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));

    // "r+" reads and writes in place; writing after reading lands where the
    // reader stands.
    WriteFile(dir_ / "rw", "abcdef");
    plat::FileHandle h = plat::FileOpen(Path("rw").c_str(), "r+b");
    ASSERT_NE(h, plat::kNoFile);
    // The read moves to offset 1, the X lands there, and the next read continues at offset 2 with
    // c.
    EXPECT_EQ(plat::FileGetc(h), 'a');
    EXPECT_TRUE(plat::FilePutc(h, 'X'));
    EXPECT_EQ(plat::FileGetc(h), 'c');
    EXPECT_TRUE(plat::FileClose(h));
    EXPECT_EQ(ReadFile(dir_ / "rw"), "aXcdef");
}

TEST_F(HostFiles, HandleTableIsBoundedAndCloseAllFreesIt) {
    std::vector<plat::FileHandle> open;
    // 64 is just a stop for the loop. The test fixes no exact table size: at least 8 handles must
    // fit, and fewer than 64.
    for (int i = 0; i < 64; ++i) {
        plat::FileHandle h = plat::FileOpen(Path(("f" + std::to_string(i)).c_str()).c_str(), "w");
        if (h == plat::kNoFile) break;
        open.push_back(h);
    }
    EXPECT_GE(open.size(), 8u);
    EXPECT_LT(open.size(), 64u);
    // A replacement takes its slot from the same table, so it has to fail once ordinary files have
    // filled it.
    plat::FileHandle r = plat::FileOpenReplacement(Path("r").c_str(), "w");
    EXPECT_EQ(r, plat::kNoFile);
    host::CloseAllFiles();
    r = plat::FileOpenReplacement(Path("r").c_str(), "w");
    ASSERT_NE(r, plat::kNoFile);
    plat::FileWrite(r, "never committed");
    // Closing all files drops an uncommitted replacement together with its temporary and does not
    // commit it.
    host::CloseAllFiles();
    // Uncommitted: neither the name nor a temporary is left.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.');
    EXPECT_FALSE(fs::exists(dir_ / "r"));
}

TEST_F(HostFiles, ReplacementLeavesNameAloneUntilCommitThenKeepsModeBits) {
    WriteFile(dir_ / "cfg", "old\r\n");
    // 0640 differs from what the usual umask of 022 gives a new file, so the check after the
    // commit shows that the bits were carried over.
    ASSERT_EQ(chmod((dir_ / "cfg").c_str(), 0640), 0);
    plat::FileHandle h = plat::FileOpenReplacement(Path("cfg").c_str(), "w+t");
    ASSERT_NE(h, plat::kNoFile);
    EXPECT_TRUE(plat::FileWrite(h, "new\n"));
    // Until the commit, readers of the name see the old content.
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "old\r\n");
    EXPECT_TRUE(plat::FileCommitReplacement(h));
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "new\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ / "cfg").c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // One entry means that the temporary has become the file, with nothing left beside it.
    EXPECT_EQ(testsupport::EntriesIn(dir_), 1);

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
    // Gives up the handle as well; it must not be committed or closed afterwards.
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
    struct sigaction ign {
    }, old_sa{};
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
    // The length is that on disk in bytes, with the CR counted and no text translation.
    EXPECT_EQ(plat::FileLength(Path("f").c_str()), 7);
    WriteFile(dir_ / "e", "");
    EXPECT_EQ(plat::FileLength(Path("e").c_str()), 0);
    EXPECT_EQ(plat::FileLength(Path("none").c_str()), -1);
}

// ---------------------------------------------------------------------------
// Only regular files.

// A FIFO, a directory and a device, directly and behind a symbolic link.  A
// FIFO that were opened would block the open or the first read for good.
class NotRegular : public HostFiles {
protected:
    // The links cover the indirect way to each kind: a check on the name alone would see a link,
    // and opening it would reach the FIFO or the device.
    void SetUp() override {
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
        fs::create_directory(dir_ / "dir");
        fs::create_symlink(dir_ / "fifo", dir_ / "to_fifo");
        fs::create_symlink("/dev/null", dir_ / "to_null");
    }
    // The order matters to a later check, which reads the error left by the last name: /dev/null
    // comes last and is a device, not a link or a directory.
    std::vector<std::string> Names() const {
        return {Path("fifo"), Path("dir"), Path("to_fifo"), Path("to_null"), "/dev/null"};
    }
};

TEST_F(NotRegular, EveryOpenRefusesItAtOnce) {
    for (const std::string& name : Names()) {
        SCOPED_TRACE(name);
        for (const char* mode : {"r", "rb", "r+t", "r+b", "w", "w+b"}) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(plat::FileOpen(name.c_str(), mode), plat::kNoFile);
        }
        EXPECT_EQ(plat::FileLength(name.c_str()), -1);
        EXPECT_EQ(host::OpenRegular(name.c_str(), O_RDONLY), -1);
        // O_CREAT must not change the answer for a name that exists but is not a regular file.
        EXPECT_EQ(host::OpenRegular(name.c_str(), O_RDWR | O_CREAT), -1);
        // Filled beforehand so that the check below proves a failed read clears the caller's
        // string.
        std::string text = "left";
        EXPECT_EQ(host::ReadWholeFile(name, text), host::ReadResult::kFailed);
        EXPECT_EQ(text, "");
        EXPECT_EQ(plat::FileOpenReplacement(name.c_str(), "wb"), plat::kNoFile);
    }
    // The last call was for /dev/null itself. Links and directories get messages of their own in a
    // replacement.
    EXPECT_EQ(host::LastFileError(), "it is not a regular file");
    // The refusals must also leave the objects as they were, neither removed nor replaced.
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "to_fifo"));
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_F(NotRegular, ReasonsForMessages) {
    EXPECT_EQ(plat::FileOpenReplacement(Path("to_null").c_str(), "wb"), plat::kNoFile);
    EXPECT_EQ(host::LastFileError(), "it is a symbolic link");
    EXPECT_EQ(plat::FileOpenReplacement(Path("dir").c_str(), "wb"), plat::kNoFile);
    EXPECT_EQ(host::LastFileError(), "it is a directory");
    std::string text;
    EXPECT_EQ(host::ReadWholeFile(Path("none"), text), host::ReadResult::kMissing);
    // A missing directory on the way counts as a missing file, not as a failed read.
    EXPECT_EQ(host::ReadWholeFile(Path("none/x"), text), host::ReadResult::kMissing);
    // The explicit length carries the NUL into the file. Reading a whole file is binary, so the
    // NUL and the CR come back unchanged.
    WriteFile(dir_ / "f", std::string("a\0b\r\n", 5));
    EXPECT_EQ(host::ReadWholeFile(Path("f"), text), host::ReadResult::kOk);
    EXPECT_EQ(text, std::string("a\0b\r\n", 5));
}

// ---------------------------------------------------------------------------
// One way to replace a file.

// The names in `dir` other than those given.
std::set<std::string> Others(const fs::path& dir, std::initializer_list<std::string> known) {
    std::set<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) r.insert(e.path().filename().string());
    // Erasing a name that is not there does nothing, so an empty result does not prove that the
    // known files exist; the tests check those separately.
    for (const std::string& k : known) r.erase(k);
    return r;
}

// An hour before now.
void MakeOld(const fs::path& p) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    // Entry 0 is the access time and entry 1 the modification time; both are set to the same
    // moment.
    times[1] = times[0];
    // Without the flag a link would pass the new time on to its target. A failed assertion here
    // leaves this helper but not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(HostFiles, TemporaryIsPrivateBesideItsTargetAndNamedAfterIt) {
    fs::create_directory(dir_ / "sub");
    WriteFile(dir_ / "sub" / "machine.json", "{}");
    ASSERT_EQ(chmod((dir_ / "sub" / "machine.json").c_str(), 0644), 0);
    // With no umask in force, the 0600 seen below must come from the program's own choice of mode.
    const mode_t old_mask = umask(0);
    plat::FileHandle h = plat::FileOpenReplacement(Path("sub/machine.json").c_str(), "wb");
    umask(old_mask);
    ASSERT_NE(h, plat::kNoFile);
    EXPECT_TRUE(plat::FileWrite(h, std::string(10000, 'j')));  // more than one buffer reaches the file
    const std::set<std::string> temps = Others(dir_ / "sub", {"machine.json"});
    ASSERT_EQ(temps.size(), 1u);
    // Safe to dereference because the assertion above ended the test unless there was exactly one
    // name.
    const std::string temp = *temps.begin();
    // A dot, the target's name, the program's mark and six letters or digits. The clean-up of
    // stale temporaries goes by this same pattern.
    EXPECT_TRUE(std::regex_match(temp, std::regex(R"(\.machine\.json\.vornak-[A-Za-z0-9]{6})"))) << temp;
    struct stat st;
    ASSERT_EQ(lstat((dir_ / "sub" / temp).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "private while it is written";
    EXPECT_EQ(ReadFile(dir_ / "sub" / "machine.json"), "{}");
    EXPECT_TRUE(plat::FileCommitReplacement(h));
    // The ten thousand bytes are complete only after the commit, which has to write out what was
    // still buffered.
    EXPECT_EQ(ReadFile(dir_ / "sub" / "machine.json"), std::string(10000, 'j'));
    EXPECT_TRUE(Others(dir_ / "sub", {"machine.json"}).empty());
}

// As root: the file replaced keeps an owner other than the process's; a file
// given takes precedence; a new file is the process's with the umask's bits.
TEST_F(HostFiles, OwnerAndModeOfTheReplacedFileOrOfTheFileGiven) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    WriteFile(dir_ / "cfg", "old");
    ASSERT_EQ(chown((dir_ / "cfg").c_str(), 4321, 4322), 0);
    // An unusual mode, so that neither a default nor the 0644 of the other file could match it by
    // chance.
    ASSERT_EQ(chmod((dir_ / "cfg").c_str(), 0604), 0);
    WriteFile(dir_ / "bak", "older");  // root's, 0644: not what the new one gets
    ASSERT_EQ(chmod((dir_ / "bak").c_str(), 0644), 0);

    plat::FileHandle cfg = plat::FileOpen(Path("cfg").c_str(), "rb");
    ASSERT_NE(cfg, plat::kNoFile);
    // With cfg given as the third argument, the new file takes its owner and mode from there and
    // not from the bak it replaces.
    plat::FileHandle bak = plat::FileOpenReplacement(Path("bak").c_str(), "w+b", cfg);
    ASSERT_NE(bak, plat::kNoFile);
    plat::FileClose(cfg);  // owner and mode were taken at the open
    plat::FileHandle rep = plat::FileOpenReplacement(Path("cfg").c_str(), "wb");
    ASSERT_NE(rep, plat::kNoFile);
    plat::FileWrite(bak, "old");
    plat::FileWrite(rep, "new");
    EXPECT_TRUE(plat::FileCommitReplacement(bak));
    EXPECT_TRUE(plat::FileCommitReplacement(rep));

    // The umask is back at its old value before the commit, so the expected 0640, which is 0666
    // without 027, shows that the bits are settled at the open.
    const mode_t old_mask = umask(027);
    plat::FileHandle fresh = plat::FileOpenReplacement(Path("fresh").c_str(), "wb");
    umask(old_mask);
    ASSERT_NE(fresh, plat::kNoFile);
    EXPECT_TRUE(plat::FileCommitReplacement(fresh));

    struct Want {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // The process runs as root here, so a new file belongs to user and group 0, while the other
    // two carry the owner given to cfg.
    for (const Want& w : {Want{"cfg", 4321, 4322, 0604}, Want{"bak", 4321, 4322, 0604}, Want{"fresh", 0, 0, 0640}}) {
        SCOPED_TRACE(w.name);
        struct stat st;
        ASSERT_EQ(lstat(Path(w.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, w.uid);
        EXPECT_EQ(st.st_gid, w.gid);
        EXPECT_EQ(st.st_mode & 07777, w.mode);
    }
    EXPECT_EQ(ReadFile(dir_ / "bak"), "old");
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "new");
}

// A name turned into a link between the open and the commit is not replaced.
TEST_F(HostFiles, TargetTurnedIntoALinkBeforeTheCommitIsKept) {
    WriteFile(dir_ / "cfg", "old");
    WriteFile(dir_ / "elsewhere", "keep");
    plat::FileHandle h = plat::FileOpenReplacement(Path("cfg").c_str(), "wb");
    ASSERT_NE(h, plat::kNoFile);
    plat::FileWrite(h, "new");
    // Stands in for another program changing the name while the replacement is being written; the
    // check at the open has already passed.
    fs::remove(dir_ / "cfg");
    fs::create_symlink("elsewhere", dir_ / "cfg");
    EXPECT_FALSE(plat::FileCommitReplacement(h));
    EXPECT_EQ(host::LastFileError(), "it is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(dir_ / "cfg"));
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "keep");
    // The refused commit must remove its temporary too.
    EXPECT_TRUE(Others(dir_, {"cfg", "elsewhere"}).empty());
}

// Only regular files of the program's own naming for the same file, older
// than the run, are taken for what a killed run left.
TEST_F(HostFiles, StaleTemporariesOfTheSameFileGoWhenItIsNextReplaced) {
    WriteFile(dir_ / "cfg", "old");
    const std::vector<std::string> stale = {".cfg.vornak-a1B2c3", ".cfg.vornak-ZZZZZZ"};
    const std::vector<std::string> kept = {
        ".cfg.vornak-fresh1",   // a run now at work
        ".cfg.vornak-notes",    // not six characters
        ".cfg.vornak-ab_cd!",   // not of mkstemp's letters
        ".cfgx.vornak-AAAAAA",  // another file's
        "cfg.vornak-AAAAAA",    // no leading dot
        ".cfg.vornak-LINK00",   // a link
        ".cfg.vornak-DIR000",   // a directory
    };
    for (const std::string& n : stale) WriteFile(dir_ / n, "left by a killed run");
    for (const std::string& n : kept) {
        if (n == ".cfg.vornak-LINK00")
            fs::create_symlink("cfg", dir_ / n);
        else if (n == ".cfg.vornak-DIR000")
            fs::create_directory(dir_ / n);
        else
            WriteFile(dir_ / n, "someone's");
    }
    for (const std::string& n : stale) MakeOld(dir_ / n);
    for (const std::string& n : kept)
        if (n != ".cfg.vornak-fresh1") MakeOld(dir_ / n);

    plat::FileHandle h = plat::FileOpenReplacement(Path("cfg").c_str(), "wb");
    ASSERT_NE(h, plat::kNoFile);
    plat::FileWrite(h, "new");
    EXPECT_TRUE(plat::FileCommitReplacement(h));
    std::set<std::string> want(kept.begin(), kept.end());
    EXPECT_EQ(Others(dir_, {"cfg"}), want);
    EXPECT_EQ(ReadFile(dir_ / "cfg"), "new");
}

// The machine file's replacement (binary, by a path with a directory): at
// every write limit it holds its old or its new text, never a part, and no
// temporary is left.
TEST_F(HostFiles, BinaryReplacementAtEveryWriteLimitIsOldOrNew) {
    // The directory in the path makes sure that the temporary is created beside the target and not
    // in the working directory.
    fs::create_directory(dir_ / "m");
    const std::string old_text = "{\"adapters\": []}\n";
    std::string new_text = "{\n  \"adapters\": [\n";
    // Makes the new text much longer than the old, so a limit can allow the old file to be set up
    // and still cut the new one short.
    for (int i = 0; i < 20; ++i) new_text += "    {\"bus\": " + std::to_string(i) + "},\n";
    new_text += "  ]\n}\n";
    bool ok = false;
    // The callbacks put the old file back, try the replacement, and check the outcome. They share
    // ok, which the last one returns to the sweep.
    testsupport::SweepFileSizeLimits(
        new_text.size() + 1, [&] { WriteFile(dir_ / "m" / "machine.json", old_text); },
        [&] {
            plat::FileHandle h = plat::FileOpenReplacement(Path("m/machine.json").c_str(), "wb");
            // Tracks the first step that fails. A failed write still leaves an open handle that
            // has to be abandoned, while a commit ends the handle whether it succeeds or not.
            ok = h != plat::kNoFile;
            if (ok) ok = plat::FileWrite(h, new_text);
            if (ok) {
                ok = plat::FileCommitReplacement(h);
            } else if (h != plat::kNoFile) {
                plat::FileAbandonReplacement(h);
            }
        },
        [&] {
            const std::string got = ReadFile(dir_ / "m" / "machine.json");
            EXPECT_TRUE(Others(dir_ / "m", {"machine.json"}).empty());
            if (ok) {
                EXPECT_EQ(got, new_text);
            } else {
                EXPECT_EQ(got, old_text);
                // The reason of the first failure must survive the abandoning and the removal of
                // the temporary, so that a message can name it.
                EXPECT_EQ(host::LastFileError(), std::strerror(EFBIG));
            }
            return ok;
        });
}

// Lengths beyond 32 bits are no length at all, not a wrapped one (sparse
// files: nothing is written).
TEST_F(HostFiles, LengthThatDoesNotFitIsMinusOne) {
    struct Case {
        off_t size;
        int32_t want;
    };
    // The first size is the largest that fits into 32 bits with a sign. Cut to 32 bits, the second
    // would turn negative and the third would come out as 16, a believable but wrong length.
    for (const Case& c : {Case{0x7FFFFFFF, 0x7FFFFFFF}, Case{0x80000000LL, -1}, Case{0x100000010LL, -1}}) {
        SCOPED_TRACE(c.size);
        WriteFile(dir_ / "big", "x");
        // Extending with truncate leaves a hole, so no room on the disk is needed, but a file
        // system may refuse the size.
        if (truncate(Path("big").c_str(), c.size) != 0) GTEST_SKIP() << "no sparse file of that size here";
        EXPECT_EQ(plat::FileLength(Path("big").c_str()), c.want);
    }
}

// ---------------------------------------------------------------------------

TEST(HostConsole, WritesGoToTheSetStreamAndReadsComeFromIt) {
    std::FILE* out = std::tmpfile();
    std::FILE* in = std::tmpfile();
    std::fputs("yz", in);
    // The position has to go back to the start, or the console would read from the end of what was
    // just written.
    std::rewind(in);
    host::SetConsoleStreams(out, in);
    plat::ConsoleWrite("ab");
    plat::ConsolePrintf("%d-%s", 7, "x");
    EXPECT_EQ(plat::ConsoleReadChar(), 'y');
    EXPECT_EQ(plat::ConsoleReadChar(), 'z');
    EXPECT_EQ(plat::ConsoleReadChar(), -1);
    plat::ConsoleClearScreen();  // not a terminal: nothing
    // The console lets go of the streams before they are closed below.
    host::SetConsoleStreams(nullptr, nullptr);
    // Besides moving to the start, this makes the change from writing to reading that the C
    // library requires on one stream.
    std::rewind(out);
    // Zero-filled and read one byte short, so the text is terminated whatever its length.
    char buf[32] = {};
    std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_STREQ(buf, "ab7-x");
    std::fclose(out);
    std::fclose(in);
}

// ---------------------------------------------------------------------------

TEST(HostConsole, ClearScreenOnTerminal) {
    // A pseudo-terminal gives the console a stream that counts as a terminal, and the master side
    // lets the test read what was sent. O_NOCTTY keeps it from becoming the test's controlling
    // terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave has to be granted and unlocked before it can be opened.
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
    // Term is still open and unflushed by the test, so the sequence must have been flushed
    // already; with nothing sent, this read would block.
    const ssize_t n = read(master, buf, sizeof buf - 1);
    // The ANSI sequences that erase the display and move the cursor to the top left corner.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "\x1b[2J\x1b[H");
    // Closes the slave descriptor too, which fdopen handed over to the stream.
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
        // Keeps the runner's disposition for TearDown. An ignored signal would be discarded when
        // raised, and there would be nothing to report.
        sigaction(GetParam(), &dfl, &old_);
    }
    void TearDown() override {
        // Held signals are dropped first, so a test that failed between hold and release leaves
        // nothing pending for the next one.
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
    // The second round proves that the release took the signal away: it must report 0 and not the
    // same signal again.
    plat::HoldInterrupts();
    EXPECT_EQ(plat::ReleaseInterrupts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInterrupts, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT));

TEST(HostInterruptsReset, DropsHeldSignalsAndUnblocks) {
    struct sigaction dfl {
    }, old{};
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
