// The simulated disk of a power cut, at the host layer: the station lock
// stays held through every file change the disk takes note of and through
// the putting back at the cut, until the run's files are closed; and what the
// "mixed" disk keeps of what was not flushed (a prefix of each file's writes,
// the last one possibly cut at a 512-byte boundary, each folder change on its
// own) is, for every seed, one of the states such a disk may be left in,
// between what the "flushed" disk keeps and what was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/host/file_changes.h"
#include "platform/host/host.h"
#include "platform/host_services.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using host::DiskAtCut;
using testsupport::OtherProcessCanLock;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The cut as the simulator makes it: the files put back as the disk keeps
// them, the program stopped.
void Cut() {
    try {
        host::CutPower();
    } catch (const host::PowerFailure&) {
    }
}

// The end of the run as the simulator makes it: the program's files closed,
// then the disk's own bookkeeping, and the power back for the next run.
void EndRun() {
    host::CloseAllFiles();
    host::KeepAtCut(DiskAtCut::kWritten);
    host::RestorePower();
}

// ---------------------------------------------------------------------------
// The lock.

struct LockCase {
    const char* name;
    DiskAtCut disk;
    bool lock_file_there;  // at the run's start (else the run creates it)
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockThroughTheDisk : public ::testing::TestWithParam<LockCase> {
protected:
    void TearDown() override { EndRun(); }
    testsupport::WorkingDir dir_{"vornak-cutdisk-"};
};

TEST_P(LockThroughTheDisk, StaysHeldThroughEveryChangeAndThePuttingBackUntilTheRunHasEnded) {
    const LockCase& c = GetParam();
    if (c.lock_file_there) WriteFile("x.lck", "");
    WriteFile("a.cfg", "old\n");
    host::KeepAtCut(c.disk, 3);
    const plat::FileHandle lock = plat::FileOpenLock("x.lck");
    ASSERT_EQ(plat::FileTryLock(lock), plat::kLockTaken);
    EXPECT_FALSE(OtherProcessCanLock("x.lck")) << "taken";
    // The record, written and flushed.
    ASSERT_TRUE(plat::FileWrite(lock, "NODEID = 02 A0 B1 C2 D3 E4\n") && plat::FileSync(lock));
    EXPECT_FALSE(OtherProcessCanLock("x.lck")) << "after the record's flush";
    // A file of the folder replaced, and the folder flushed: the lock file's
    // name is looked at again.
    const plat::FileHandle cfg = plat::FileOpenReplacement("a.cfg", "w");
    ASSERT_TRUE(plat::FileWrite(cfg, "new\n") && plat::FileCommitReplacement(cfg));
    EXPECT_FALSE(OtherProcessCanLock("x.lck")) << "after the folder's flush";
    // The record emptied and not flushed: the cut puts it back.
    ASSERT_TRUE(plat::FileEmpty(lock));
    EXPECT_FALSE(OtherProcessCanLock("x.lck")) << "after the emptying";
    struct stat before;
    ASSERT_EQ(::fstat(host::FileDescriptor(lock), &before), 0);

    Cut();
    EXPECT_FALSE(OtherProcessCanLock("x.lck")) << "after the cut, before the run has ended";
    // Put back in place: the program's lock is on that very file.
    struct stat after;
    ASSERT_EQ(::stat("x.lck", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const std::string record = ReadFile("x.lck");
    if (c.disk == DiskAtCut::kFlushed) {
        EXPECT_EQ(record, "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    }
    EXPECT_TRUE(record == "" || record == "NODEID = 02 A0 B1 C2 D3 E4\r\n") << record;

    EndRun();
    EXPECT_TRUE(OtherProcessCanLock("x.lck")) << "once the run has ended";
}

INSTANTIATE_TEST_SUITE_P(Disks, LockThroughTheDisk,
                         ::testing::Values(LockCase{"Flushed", DiskAtCut::kFlushed, true},
                                           LockCase{"FlushedLockFileCreated", DiskAtCut::kFlushed, false},
                                           LockCase{"Mixed", DiskAtCut::kMixed, true},
                                           LockCase{"MixedLockFileCreated", DiskAtCut::kMixed, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock on a file the process has open for writing only: the disk reads it
// through a descriptor of its own, which must stay open while that lock may
// matter.
TEST(LockThroughTheDiskWriteOnly, StaysHeldWhenTheDiskMustOpenTheFileItself) {
    const testsupport::WorkingDir dir("vornak-cutdisk-");
    host::KeepAtCut(DiskAtCut::kFlushed);
    const int fd = host::change::OpenCreating("w.lck", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(host::change::SyncDirectory(""));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &whole), 0);
    ASSERT_TRUE(host::change::Write(fd, "record\n", 7) && host::change::SyncFile(fd));
    EXPECT_FALSE(OtherProcessCanLock("w.lck")) << "after the flush";
    ASSERT_TRUE(host::change::Write(fd, "more\n", 5));
    Cut();
    EXPECT_FALSE(OtherProcessCanLock("w.lck")) << "after the cut";
    EXPECT_EQ(ReadFile("w.lck"), "record\n");
    ::close(fd);
    EndRun();
}

// ---------------------------------------------------------------------------
// What the disk keeps.
//
// Contents are written as runs of a letter: "A4o6" is "AAAAoooooo", "" an
// empty file, and a file that is not there is "-".

std::string Expand(const std::string& runs) {
    std::string bytes;
    for (size_t i = 0; i < runs.size();) {
        const char c = runs[i++];
        size_t n = 0;
        while (i < runs.size() && std::isdigit(static_cast<unsigned char>(runs[i]))) n = n * 10 + (runs[i++] - '0');
        bytes.append(n == 0 ? 1 : n, c);
    }
    return bytes;
}

std::string Runs(const std::string& bytes) {
    std::string runs;
    for (size_t i = 0; i < bytes.size();) {
        size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
        runs += bytes[i];
        if (j - i > 1) runs += std::to_string(j - i);
        i = j;
    }
    return runs;
}

// The program of a case, through the file changes on descriptors of its
// own, which stay open until the run has ended.
std::vector<int> g_open;

int Open(const char* name, int flags) {
    const int fd = host::change::OpenCreating(name, flags | O_WRONLY | O_CLOEXEC, 0644);
    g_open.push_back(fd);
    return fd;
}

void WriteAt(int fd, off_t at, const std::string& runs) {
    const std::string bytes = Expand(runs);
    ASSERT_EQ(::lseek(fd, at, SEEK_SET), at);
    ASSERT_TRUE(host::change::Write(fd, bytes.data(), bytes.size()));
}

struct DiskCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> start;  // the files at the run's start
    void (*program)();
    std::vector<const char*> names;  // the files looked at after the cut
    const char* flushed;             // what the "flushed" disk keeps
    const char* written;             // what was written
    std::set<std::string> mixed;     // all that the "mixed" disk may keep
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

std::string Outcome(const DiskCase& c) {
    std::string s;
    for (const char* name : c.names) {
        if (!s.empty()) s += " ";
        s += std::string(name) + "=" + (fs::exists(name) ? Runs(ReadFile(name)) : "-");
    }
    return s;
}

std::string RunCase(const DiskCase& c, DiskAtCut disk, uint64_t seed) {
    const testsupport::WorkingDir dir("vornak-cutdisk-");
    fs::create_directory("sub");
    for (const auto& file : c.start) WriteFile(file.first, Expand(file.second));
    host::KeepAtCut(disk, seed);
    c.program();
    Cut();
    for (const int fd : g_open) ::close(fd);
    g_open.clear();
    EndRun();
    return Outcome(c);
}

class DiskKeeps : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskKeeps, WhatWasFlushedAndForEverySeedOfMixedOnlyAStateTheDiskMayBeLeftIn) {
    const DiskCase& c = GetParam();
    EXPECT_EQ(RunCase(c, DiskAtCut::kFlushed, 1), c.flushed);
    EXPECT_EQ(RunCase(c, DiskAtCut::kWritten, 1), c.written);
    ASSERT_TRUE(c.mixed.count(c.flushed) && c.mixed.count(c.written)) << "the table's case";
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 200; ++seed) {
        const std::string outcome = RunCase(c, DiskAtCut::kMixed, seed);
        EXPECT_TRUE(c.mixed.count(outcome)) << "seed " << seed << ": " << outcome;
        seen.insert(outcome);
    }
    // None, some and all of it: every state the disk may keep comes up.
    EXPECT_EQ(seen, c.mixed);
    // A case can be run again.
    EXPECT_EQ(RunCase(c, DiskAtCut::kMixed, 77), RunCase(c, DiskAtCut::kMixed, 77));
}

// A file written three times and never flushed; the last write, from byte
// 100 to 1100, spans the boundaries at 512 and 1024 and takes the file
// beyond its old end.
void ThreeWrites() {
    const int fd = Open("f", O_CREAT);
    WriteAt(fd, 0, "A4");
    WriteAt(fd, 10, "B4");
    WriteAt(fd, 100, "C1000");
}

// Written, flushed, written over.
void WrittenOverAfterTheFlush() {
    const int fd = Open("f", O_CREAT);
    WriteAt(fd, 0, "A6");
    ASSERT_TRUE(host::change::SyncFile(fd));
    WriteAt(fd, 0, "B2");
}

void EmptiedThenWritten() {
    const int fd = Open("f", O_CREAT);
    ASSERT_TRUE(host::change::Empty(fd));
    WriteAt(fd, 0, "N3");
}

void OpenedEmptyThenWritten() { WriteAt(Open("f", O_TRUNC), 0, "N3"); }

// A new file written, flushed and renamed over the old; `flush_file` and
// `flush_folder` say which of the two flushes comes.
void Replace(bool flush_file, bool flush_folder) {
    const int fd = Open("n", O_CREAT | O_EXCL);
    WriteAt(fd, 0, "N3");
    if (flush_file) {
        ASSERT_TRUE(host::change::SyncFile(fd));
    }
    ASSERT_TRUE(host::change::Rename("n", "t"));
    if (flush_folder) {
        ASSERT_TRUE(host::change::SyncDirectory(""));
    }
}

void Removed(bool flush_folder) {
    ASSERT_TRUE(host::change::Remove("f"));
    if (flush_folder) {
        ASSERT_TRUE(host::change::SyncDirectory(""));
    }
}

// One name made, removed and made again: it leads to the file of the last
// change to it that stays.
void OneNameInTurn() {
    int fd = Open("n", O_CREAT | O_EXCL);
    WriteAt(fd, 0, "N3");
    ASSERT_TRUE(host::change::SyncFile(fd));
    ASSERT_TRUE(host::change::Remove("n"));
    fd = Open("n", O_CREAT | O_EXCL);
    WriteAt(fd, 0, "M3");
    ASSERT_TRUE(host::change::SyncFile(fd));
}

// New files in two folders, only one of them flushed.
void TwoFolders() {
    for (const char* name : {"n", "sub/m"}) {
        const int fd = Open(name, O_CREAT | O_EXCL);
        WriteAt(fd, 0, "x");
        ASSERT_TRUE(host::change::SyncFile(fd));
    }
    ASSERT_TRUE(host::change::SyncDirectory("sub"));
}

std::vector<DiskCase> DiskCases() {
    // clang-format off
    return {
        {"PrefixOfTheWritesTheLastCutAtA512ByteBoundary", {{"f", "o600"}}, ThreeWrites, {"f"}, "f=o600",
         "f=A4o6B4o86C1000",
         {"f=o600", "f=A4o596", "f=A4o6B4o586", "f=A4o6B4o86C412o88", "f=A4o6B4o86C924", "f=A4o6B4o86C1000"}},
        {"WhatWasFlushedStays", {{"f", "old"}}, WrittenOverAfterTheFlush, {"f"}, "f=A6", "f=B2A4", {"f=A6", "f=B2A4"}},
        {"TheLengthSetIsAWriteInTurn", {{"f", "o8"}}, EmptiedThenWritten, {"f"}, "f=o8", "f=N3",
         {"f=o8", "f=", "f=N3"}},
        {"AnOpenThatEmptiesIsAWriteInTurn", {{"f", "o8"}}, OpenedEmptyThenWritten, {"f"}, "f=o8", "f=N3",
         {"f=o8", "f=", "f=N3"}},
        {"RenameBeforeTheFolderFlush", {{"t", "o3"}}, [] { Replace(true, false); }, {"n", "t"}, "n=- t=o3",
         "n=- t=N3", {"n=- t=o3", "n=N3 t=o3", "n=- t=N3"}},
        {"RenameBeforeTheFileFlushAndTheFolderFlush", {{"t", "o3"}}, [] { Replace(false, false); }, {"n", "t"},
         "n=- t=o3", "n=- t=N3", {"n=- t=o3", "n= t=o3", "n=N3 t=o3", "n=- t=", "n=- t=N3"}},
        {"RenameFlushedWithItsFolder", {{"t", "o3"}}, [] { Replace(true, true); }, {"n", "t"}, "n=- t=N3",
         "n=- t=N3", {"n=- t=N3"}},
        {"RenameBeforeTheFileFlushAfterTheFolderFlush", {{"t", "o3"}}, [] { Replace(false, true); }, {"n", "t"},
         "n=- t=", "n=- t=N3", {"n=- t=", "n=- t=N3"}},
        {"RemovalBeforeTheFolderFlush", {{"f", "o3"}}, [] { Removed(false); }, {"f"}, "f=o3", "f=-",
         {"f=o3", "f=-"}},
        {"RemovalFlushedWithItsFolder", {{"f", "o3"}}, [] { Removed(true); }, {"f"}, "f=-", "f=-", {"f=-"}},
        {"EachNameAsAtTheLastChangeToItThatStays", {}, OneNameInTurn, {"n"}, "n=-", "n=M3", {"n=-", "n=N3", "n=M3"}},
        {"EachFolderOnItsOwn", {}, TwoFolders, {"n", "sub/m"}, "n=- sub/m=x", "n=x sub/m=x",
         {"n=- sub/m=x", "n=x sub/m=x"}},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskKeeps, ::testing::ValuesIn(DiskCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
