// The node-ID advance: the image, the station address, the backup and the
// rewritten configuration file, and that no failure ever leaves either file
// half written.
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "fake/platform/fake_platform.h"
#include "hw/hw.h"
#include "image/run_status.h"
#include "image/image.h"
#include "platform/host/host.h"
#include "platform/host_services.h"
#include "platform/run_end.h"
#include "support/console.h"
#include "support/files.h"
#include "support/file_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Node = std::array<uint8_t, 6>;
using namespace std::string_literals;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Each test in its own temporary directory with the console captured.
class CfgUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        InitHwState();
        InitResult();
        adapter_ = AdapterDefine{};
        adapter_.ioaddr = 0xE000;
        Adapter = &adapter_;
        InitOptions();
        InitImage();
        settable();
    }
    void TearDown() override {
        host::CloseAllFiles();
        Adapter = nullptr;
    }
    static void SetNode(const Node& n) {
        for (int k = 0; k < 6; ++k) table_9346[14 + k] = n[k];
    }
    static Node GetNode() {
        Node n;
        for (int k = 0; k < 6; ++k) n[k] = table_9346[14 + k];
        return n;
    }
    // The advance of the file as the reader has just read it.
    static int16_t Advance() {
        NoteConfigFileAsRead();
        return Advance_5823CFG(ImageNodeId());
    }
    std::string Output() { return console_.Output(); }
    void ClearOutput() { console_.Clear(); }
    // Names in the directory other than the ones given: leftover temporaries.
    std::vector<std::string> Strays(std::initializer_list<std::string> known) {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (std::find(known.begin(), known.end(), n) == known.end()) r.push_back(n);
        }
        return r;
    }
    testsupport::WorkingDir dir_{"vornak_upd_"};
    // In memory: the file size limits set below must not cut the console.
    testsupport::CapturedConsole console_{testsupport::CapturedConsole::Store::kMemory};
    AdapterDefine adapter_{};
};

// ---------------------------------------------------------------------------

struct UpdateCase {
    const char* name;
    Node node;
    std::string cfg;
    Node want_node;
    std::string want_cfg;
    std::string output;  // "" when all went well
};

std::ostream& operator<<(std::ostream& os, const UpdateCase& c) { return os << c.name; }

class UpdateTable : public CfgUpdate, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTable, ImageFileBackupAndResult) {
    const UpdateCase& c = GetParam();
    SetNode(c.node);
    WriteFile("5823.cfg", c.cfg);
    const int16_t recorded = Advance();
    EXPECT_EQ(recorded, c.output.empty() ? 1 : 0);
    EXPECT_EQ(GetNode(), c.want_node);
    EXPECT_EQ(ReadFile("5823.cfg"), c.want_cfg);
    // Byte for byte; none when the first line cannot take the node ID, for
    // then nothing changes.
    if (c.output.empty())
        EXPECT_EQ(ReadFile("5823.bak"), c.cfg);
    else
        EXPECT_FALSE(fs::exists("5823.bak"));
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(Result, c.output.empty() ? 0 : 1);
    EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
}

const Node kE4{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
const std::string kOldCfgForStrays = "NODEID = 02 A0 B1 C2 D3 E4\r\n";
const Node kE5{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5};
const std::string kNoNodeLine = "The first line should be the NODEID line\n";
const std::string kNoEquals = "This character should be '='\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateTable,
    ::testing::Values(
        UpdateCase{"Plain", kE4, "NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\r\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\n", ""},
        UpdateCase{"CarryTwoBytes", {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF}, "NODEID = 12 34 56 78 FF FF\r\n",
                   {0x12, 0x34, 0x56, 0x79, 0x00, 0x00}, "NODEID = 12 34 56 79 00 00\r\n", ""},
        UpdateCase{"CounterWrapsBelowFirstThree", {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF},
                   "NODEID = 12 34 56 FF FF FF\r\n", {0x12, 0x34, 0x56, 0x00, 0x00, 0x00},
                   "NODEID = 12 34 56 00 00 00\r\n", ""},
        UpdateCase{"UpperCaseDigits", {0x00, 0x00, 0x00, 0x9F, 0x0F, 0x0A}, "nodeid = 00 00 00 9f 0f 0a\n",
                   {0x00, 0x00, 0x00, 0x9F, 0x0F, 0x0B}, "nodeid = 00 00 00 9F 0F 0B\r\n", ""},
        UpdateCase{"NineteenCarriesToA0", {0, 0, 0, 0x00, 0x9F, 0xFF}, "NODEID = 00 00 00 00 9F FF\n",
                   {0, 0, 0, 0x00, 0xA0, 0x00}, "NODEID = 00 00 00 00 A0 00\r\n", ""},
        UpdateCase{"BlanksAroundEquals", kE4, "   NODEID   =   02 A0 B1 C2 D3 E4\n", kE5,
                   "   NODEID   =   02 A0 B1 C2 D3 E5\r\n", ""},
        UpdateCase{"TabBeforeEquals", kE4, "NODEID\t= 02 A0 B1 C2 D3 E4\n", kE5, "NODEID\t= 02 A0 B1 C2 D3 E4\n",
                   kNoEquals},
        UpdateCase{"NoEqualsAtAll", kE4, "NODEID\n", kE5, "NODEID\n", kNoEquals},
        UpdateCase{"KeywordOnlyAtEnd", kE4, "NODEID", kE5, "NODEID", kNoEquals},
        UpdateCase{"CommentBehindValue", kE4, "NODEID = 02 A0 B1 C2 D3 E4 ; next\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n; next\r\n", ""},
        // A comment right behind the sixth group stays on the line; a blank
        // or a tab there still becomes the line break.
        UpdateCase{"SemicolonRightBehindValue", kE4, "NODEID = 02 A0 B1 C2 D3 E4;station 3\nVID = 12 34\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5;station 3\r\nVID = 12 34\r\n", ""},
        UpdateCase{"SemicolonAfterABlank", kE4, "NODEID = 02 A0 B1 C2 D3 E4 ;station 3\nVID = 12 34\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n;station 3\r\nVID = 12 34\r\n", ""},
        UpdateCase{"SemicolonAfterATab", kE4, "NODEID = 02 A0 B1 C2 D3 E4\t;station 3\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n;station 3\r\n", ""},
        UpdateCase{"SemicolonRightBehindShortValue", kE4, "NODEID = 02 A0 B1;x\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n", ""},
        // NUL bytes are characters like any other, in the first line and later.
        UpdateCase{"NulBehindNodeIdInFirstLine", kE4,
                   "NODEID = 02 A0 B1 C2 D3 E4 ;c\0cc\nVID = 12 34\n"s, kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n;c\0cc\r\nVID = 12 34\r\n"s, ""},
        UpdateCase{"NulRightBehindNodeId", kE4, "NODEID = 02 A0 B1 C2 D3 E4\0x\nVID = 12 34\n"s,
                   kE5, "NODEID = 02 A0 B1 C2 D3 E5\0x\r\nVID = 12 34\r\n"s, ""},
        UpdateCase{"NulInALaterLine", kE4, "NODEID = 02 A0 B1 C2 D3 E4\n;a\0b\nVID = 12 34\n"s,
                   kE5, "NODEID = 02 A0 B1 C2 D3 E5\r\n;a\0b\r\nVID = 12 34\r\n"s, ""},
        // Blanks before a comment or the line's end that the reader would
        // not skip as a line of their own stay on the line: six or more
        // before a ";", five or more before the line feed, a NUL with more
        // behind it, the file's end.  Fewer still go to a line of their own.
        UpdateCase{"SixBlanksBeforeACommentGoToTheirLine", kE4, "NODEID = 02 A0 B1 C2 D3 E4      ;x\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n     ;x\r\n", ""},
        UpdateCase{"SevenBlanksBeforeACommentStay", kE4, "NODEID = 02 A0 B1 C2 D3 E4       ;x\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5       ;x\r\n", ""},
        UpdateCase{"SevenTabsBeforeACommentStay", kE4, "NODEID = 02 A0 B1 C2 D3 E4\t\t\t\t\t\t\t;x\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\t\t\t\t\t\t\t;x\r\n", ""},
        UpdateCase{"FiveTrailingBlanksGoToTheirLine", kE4, "NODEID = 02 A0 B1 C2 D3 E4     \nVID = 12 34\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n    \r\nVID = 12 34\r\n", ""},
        UpdateCase{"SixTrailingBlanksStay", kE4, "NODEID = 02 A0 B1 C2 D3 E4      \nVID = 12 34\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5      \r\nVID = 12 34\r\n", ""},
        UpdateCase{"BlankThenNulThenTextStays", kE4, "NODEID = 02 A0 B1 C2 D3 E4 \0old notes\n"s, kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5 \0old notes\r\n"s, ""},
        UpdateCase{"BlankThenNulThenCommentGoesToItsLine", kE4, "NODEID = 02 A0 B1 C2 D3 E4 \0;old\n"s, kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n\0;old\r\n"s, ""},
        UpdateCase{"TrailingBlanksAtTheFilesEndStay", kE4, "NODEID = 02 A0 B1 C2 D3 E4  ", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5  ", ""},
        // The character after the new groups is a digit: it and the rest stay.
        UpdateCase{"WiderSpacingKeepsTail", kE4, "NODEID = 02  A0  B1 C2 D3 E4\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5E4\r\n", ""},
        UpdateCase{"ShortOldValueEndsAtNewLineBreak", kE4, "NODEID = 02 A0\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n", ""},
        UpdateCase{"LineFeedOnlyComesBackCrLf", kE4, "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\n\nDID = 58 23\n",
                   kE5, "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\n\r\nDID = 58 23\r\n", ""},
        UpdateCase{"CtrlZKeepsWhatFollows", kE4,
                   std::string("NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\r\n\x1A" "rest\nx\r\r\x1A" "\n"), kE5,
                   std::string("NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\n\x1A" "rest\nx\r\r\x1A" "\n"), ""},
        UpdateCase{"LongLineInPieces", kE4, "NODEID = 02 A0 B1 C2 D3 E4 " + std::string(200, 'x') + "\n", kE5,
                   "NODEID = 02 A0 B1 C2 D3 E5\r\n" + std::string(200, 'x') + "\r\n", ""},
        UpdateCase{"EmptyFile", kE4, "", kE5, "", kNoNodeLine},
        UpdateCase{"CommentFirst", kE4, "; boards\r\nNODEID = 02 A0 B1 C2 D3 E4\r\n", kE5,
                   "; boards\r\nNODEID = 02 A0 B1 C2 D3 E4\r\n", kNoNodeLine},
        UpdateCase{"EndIdFirstIsNotRewritten", kE4, "ENDID  = 02 A0 B1 C2 D4 00\r\n", kE5,
                   "ENDID  = 02 A0 B1 C2 D4 00\r\n", kNoNodeLine},
        UpdateCase{"SevenLetterKeywordFirst", kE4, "CONFIG0 = 01\r\n", kE5, "CONFIG0 = 01\r\n", kNoNodeLine}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(CfgUpdate, ChecksumFollowsTheAdvanceAndNoPortIsTouched) {
    SetNode(kE4);
    SetImageWord(25, GetChecksumFromTable(table_9346.data(), 25));
    const uint16_t before = ImageWord(25);
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    Advance();
    // E4 to E5 is the high byte of word 9.  The station address is the
    // board's business, not the advance's.
    EXPECT_TRUE(fake::ToPort(0xE000).empty());
    EXPECT_TRUE(fake::ToPort(0xE004).empty());
    EXPECT_EQ(ImageWord(25), static_cast<uint16_t>(before - 0x100));
    uint16_t sum = 0;
    for (uint16_t k = 0; k <= 25; ++k) sum = static_cast<uint16_t>(sum + ImageWord(k));
    EXPECT_EQ(sum, 0);
}

TEST_F(CfgUpdate, CardBusNamesAndRepeatedAdvance) {
    g_ulOptions = OptionCardBus;
    SetNode({0, 0, 0, 0, 0, 0xFE});
    WriteFile("5823cb.cfg", "NODEID = 00 00 00 00 00 FE\r\n");
    WriteFile("5823.cfg", "untouched");
    Advance();
    Advance();
    EXPECT_EQ(ReadFile("5823cb.cfg"), "NODEID = 00 00 00 00 01 00\r\n");
    EXPECT_EQ(ReadFile("5823cb.bak"), "NODEID = 00 00 00 00 00 FF\r\n");
    EXPECT_EQ(ReadFile("5823.cfg"), "untouched");
    EXPECT_FALSE(fs::exists("5823.bak"));
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(Result, 0);
}

// Both files keep the configuration file's permission bits: the backup is a
// copy of it, whatever an older backup had.
TEST_F(CfgUpdate, PermissionBitsAreKept) {
    SetNode(kE4);
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    WriteFile("5823.bak", "older");
    ASSERT_EQ(chmod("5823.cfg", 0640), 0);
    ASSERT_EQ(chmod("5823.bak", 0604), 0);
    Advance();
    struct stat st;
    ASSERT_EQ(stat("5823.cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat("5823.bak", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Result, 0);
}

// A technician's private configuration file, the program run as root: the
// new backup is the technician's and private too, with or without an older
// one (which was root's and world-readable).
TEST_F(CfgUpdate, BackupTakesOwnerAndModeOfTheConfigurationFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    for (bool older_backup : {false, true}) {
        SCOPED_TRACE(older_backup);
        fs::remove("5823.bak");
        WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
        ASSERT_EQ(chown("5823.cfg", 4321, 4322), 0);
        ASSERT_EQ(chmod("5823.cfg", 0600), 0);
        if (older_backup) {
            WriteFile("5823.bak", "older");
            ASSERT_EQ(chmod("5823.bak", 0644), 0);
        }
        SetNode(kE4);
        const mode_t old_mask = umask(022);
        Advance();
        umask(old_mask);
        EXPECT_EQ(Output(), "");
        for (const char* name : {"5823.cfg", "5823.bak"}) {
            SCOPED_TRACE(name);
            struct stat st;
            ASSERT_EQ(lstat(name, &st), 0);
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        EXPECT_EQ(ReadFile("5823.bak"), "NODEID = 02 A0 B1 C2 D3 E4\r\n");
    }
}

// What a killed run left beside either file goes with the next advance.
TEST_F(CfgUpdate, TemporariesLeftByAKilledRunAreRemoved) {
    SetNode(kE4);
    WriteFile("5823.cfg", kOldCfgForStrays);
    for (const char* name : {".5823.cfg.vornak-Qw3rTy", ".5823.bak.vornak-000000"}) {
        WriteFile(name, "half a file");
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 600;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, name, times, 0), 0);
    }
    Advance();
    EXPECT_EQ(Output(), "");
    EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
}

// ---------------------------------------------------------------------------
// Failures: each must leave the configuration file and the backup whole,
// holding either their old or their new content.

const std::string kOldCfg = "NODEID = 02 A0 B1 C2 D3 E4\nVID = 1D 4F\nDID = 58 23\n";
const std::string kNewCfg = "NODEID = 02 A0 B1 C2 D3 E5\r\nVID = 1D 4F\r\nDID = 58 23\r\n";
const std::string kOldBak = "the backup of the board before\r\n";

// A configuration file gone since the reader read it has changed.
TEST_F(CfgUpdate, MissingConfigurationFile) {
    SetNode(kE4);
    EXPECT_EQ(Advance(), 0);
    EXPECT_EQ(Output(),
              "\n Error: 5823.cfg was changed during this run; this board is not programmed. Start the run again.\n");
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(GetNode(), kE5);  // the image advances all the same
    EXPECT_TRUE(Strays({}).empty());
}

// A read of the configuration file that fails (the disk's I/O error) is no
// end of the file: the backup is not made of the part read, and nothing
// changes.  The file is longer than one read takes, so the error comes half
// way.
TEST_F(CfgUpdate, ReadErrorHalfWayLeavesBothFilesAsTheyWere) {
    const std::string cfg = kOldCfg + std::string(8000, ';') + "\n";
    for (uint64_t failing_read : {1, 2}) {
        SCOPED_TRACE(failing_read);
        SetNode(kE4);
        WriteFile("5823.cfg", cfg);
        WriteFile("5823.bak", kOldBak);
        ClearOutput();
        Result = 0;
        NoteConfigFileAsRead();
        host::FileSystemFaults faults;
        faults.fail_at = failing_read;
        faults.fail_errno = EIO;
        host::SetFileSystemFaults(faults);
        EXPECT_EQ(Advance_5823CFG(ImageNodeId()), 0);
        host::SetFileSystemFaults({});
        EXPECT_EQ(Output(), "open file 5823.bak fail\n");
        EXPECT_EQ(ReadFile("5823.cfg"), cfg);
        EXPECT_EQ(ReadFile("5823.bak"), kOldBak);
        EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
    }
}

TEST_F(CfgUpdate, BackupIsADirectory) {
    SetNode(kE4);
    WriteFile("5823.cfg", kOldCfg);
    fs::create_directory("5823.bak");
    EXPECT_EQ(Advance(), 0);
    EXPECT_EQ(Output(), "open file 5823.bak fail\n");
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(ReadFile("5823.cfg"), kOldCfg);
    EXPECT_TRUE(fs::is_directory("5823.bak"));
    EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
}

TEST_F(CfgUpdate, BackupIsALink) {
    SetNode(kE4);
    WriteFile("5823.cfg", kOldCfg);
    WriteFile("elsewhere", kOldBak);
    fs::create_symlink("elsewhere", "5823.bak");
    EXPECT_EQ(Advance(), 0);
    EXPECT_EQ(Output(), "open file 5823.bak fail\n");
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(ReadFile("5823.cfg"), kOldCfg);
    EXPECT_EQ(ReadFile("elsewhere"), kOldBak);
    EXPECT_TRUE(fs::is_symlink("5823.bak"));
}

TEST_F(CfgUpdate, ConfigurationFileIsALink) {
    // The linked file is not replaced, and so the backup is not made either.
    SetNode(kE4);
    WriteFile("real.cfg", kOldCfg);
    fs::create_symlink("real.cfg", "5823.cfg");
    EXPECT_EQ(Advance(), 0);
    EXPECT_EQ(Output(), "open file 5823.cfg fail\n");
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(ReadFile("real.cfg"), kOldCfg);
    EXPECT_TRUE(fs::is_symlink("5823.cfg"));
    EXPECT_FALSE(fs::exists("5823.bak"));
}

// Neither file is ever anything but a regular file: a FIFO (which would hold
// the run for good) or a directory in the place of either is an open failure
// of that file, and nothing changes.
struct KindCase {
    const char* name;
    const char* path;  // made a FIFO or a directory
    bool fifo;
    const char* output;
};

std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

class NotRegularFile : public CfgUpdate, public ::testing::WithParamInterface<KindCase> {};

TEST_P(NotRegularFile, IsAnOpenFailureAndNothingChanges) {
    const KindCase& c = GetParam();
    SetNode(kE4);
    if (std::string(c.path) != "5823.cfg") WriteFile("5823.cfg", kOldCfg);
    if (c.fifo)
        ASSERT_EQ(mkfifo(c.path, 0644), 0);
    else
        ASSERT_TRUE(fs::create_directory(c.path));
    const bool cfg_kind = std::string(c.path) == "5823.cfg";
    Advance();
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(Result, 1);
    EXPECT_TRUE(c.fifo ? fs::is_fifo(c.path) : fs::is_directory(c.path));
    if (!cfg_kind) {
        EXPECT_EQ(ReadFile("5823.cfg"), kOldCfg);
    }
    // No backup made, no temporary left.
    EXPECT_TRUE(Strays({"5823.cfg", cfg_kind ? "" : "5823.bak"}).empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, NotRegularFile,
    ::testing::Values(KindCase{"ConfigurationFifo", "5823.cfg", true, "open file 5823.cfg fail\n"},
                      KindCase{"ConfigurationDirectory", "5823.cfg", false, "open file 5823.cfg fail\n"},
                      KindCase{"BackupFifo", "5823.bak", true, "open file 5823.bak fail\n"},
                      KindCase{"BackupDirectory", "5823.bak", false, "open file 5823.bak fail\n"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });
// clang-format on

// A configuration file whose length does not fit 32 bits is not backed up
// nor rewritten cut short (or, past 4 GiB, as the few bytes its length
// wraps to): it is an open failure, and nothing changes.  Sparse files, so
// nothing is written to disk.
// The bytes this process has read so far (read(2) and its kin).
uint64_t BytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST_F(CfgUpdate, ConfigurationFileLongerThanTwoGibIsAnOpenFailure) {
    for (const off_t size : {off_t{0x80000000LL}, off_t{0x100000000LL + 28}}) {
        SCOPED_TRACE(size);
        WriteFile("5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\r\n");
        if (truncate("5823.cfg", size) != 0) GTEST_SKIP() << "no sparse file of that size here";
        WriteFile("5823.bak", kOldBak);
        ClearOutput();
        Result = 0;
        SetNode(kE4);
        const uint64_t read_before = BytesReadByThisProcess();
        Advance();
        EXPECT_LT(BytesReadByThisProcess() - read_before, uint64_t{1} << 20) << "the file was read, not refused";
        EXPECT_EQ(Output(), "open file 5823.cfg fail\n");
        EXPECT_EQ(Result, 1);
        EXPECT_EQ(fs::file_size("5823.cfg"), static_cast<uintmax_t>(size));
        EXPECT_EQ(ReadFile("5823.bak"), kOldBak);
        EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
    }
}

// Every file size limit from nothing to more than both new files need: the
// writes fail at every possible byte, and each time both files are whole.
TEST_F(CfgUpdate, WriteLimitAtEveryByteNeverTruncates) {
    bool saw_bak_fail = false, saw_cfg_fail = false;
    int16_t recorded = 0;
    testsupport::SweepFileSizeLimits(
        kNewCfg.size() + 1,
        [&] {
            fs::remove("5823.cfg");
            fs::remove("5823.bak");
            WriteFile("5823.cfg", kOldCfg);
            WriteFile("5823.bak", kOldBak);
            ClearOutput();
            SetNode(kE4);
            Result = 0;
        },
        [&] { recorded = Advance(); },
        [&] {
            const std::string cfg = ReadFile("5823.cfg"), bak = ReadFile("5823.bak"), out = Output();
            // What it reports is what the file holds.
            EXPECT_EQ(recorded == 1, cfg == kNewCfg) << recorded;
            EXPECT_TRUE(cfg == kOldCfg || cfg == kNewCfg) << cfg;
            EXPECT_TRUE(bak == kOldBak || bak == kOldCfg) << bak;
            // The configuration file is replaced only over a written backup.
            if (cfg == kNewCfg) {
                EXPECT_EQ(bak, kOldCfg);
            }
            EXPECT_EQ(Result, out.empty() ? 0 : 1);
            EXPECT_TRUE(Strays({"5823.cfg", "5823.bak"}).empty());
            if (out == "open file 5823.bak fail\n") {
                saw_bak_fail = true;
                EXPECT_EQ(bak, kOldBak);
                EXPECT_EQ(cfg, kOldCfg);
            } else if (out == "open file 5823.cfg fail\n") {
                // Both copies are written whole before either is renamed:
                // the backup stays as it was too.
                saw_cfg_fail = true;
                EXPECT_EQ(bak, kOldBak);
                EXPECT_EQ(cfg, kOldCfg);
            } else {
                EXPECT_EQ(out, "");
                EXPECT_EQ(cfg, kNewCfg);
                return true;
            }
            return false;
        });
    EXPECT_TRUE(saw_bak_fail);
    EXPECT_TRUE(saw_cfg_fail);
}

// ---------------------------------------------------------------------------
// The first lines the advance can keep: six groups of two hexadecimal digits
// where it writes them, and behind them nothing the reader would take.

struct FirstLineCase {
    const char* name;
    std::string line;
    bool kept;
};

class FirstLineKept : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLineKept, AsTheRewriteKeepsIt) {
    const FirstLineCase& c = GetParam();
    std::array<char, 160> line{};
    std::copy(c.line.begin(), c.line.end(), line.begin());
    EXPECT_EQ(NodeIdLineKept(line.data()), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FirstLineKept,
    ::testing::Values(FirstLineCase{"Plain", "NODEID = 02 A0 B1 C2 D3 E4\n", true},
                      FirstLineCase{"AtTheFilesEnd", "NODEID = 02 A0 B1 C2 D3 E4", true},
                      FirstLineCase{"LowerCaseAndBlanks", "  nodeid  =  02 a0 b1 c2 d3 e4\n", true},
                      FirstLineCase{"TabsBetweenTheGroups", "NODEID = 02\tA0\tB1 C2\tD3 E4\n", true},
                      FirstLineCase{"CommentRightBehind", "NODEID = 02 A0 B1 C2 D3 E4;x\n", true},
                      FirstLineCase{"CommentBehindBlanksAndTabs", "NODEID = 02 A0 B1 C2 D3 E4 \t  ; # next\n", true},
                      FirstLineCase{"TrailingBlanks", "NODEID = 02 A0 B1 C2 D3 E4   \t\n", true},
                      FirstLineCase{"NulRightBehind", "NODEID = 02 A0 B1 C2 D3 E4\0# x\n"s, true},
                      FirstLineCase{"NulBehindABlank", "NODEID = 02 A0 B1 C2 D3 E4 \0# x\n"s, true},
                      FirstLineCase{"HashComment", "NODEID = 02 A0 B1 C2 D3 E4 # NEXT\n", false},
                      FirstLineCase{"HashRightBehind", "NODEID = 02 A0 B1 C2 D3 E4#\n", false},
                      FirstLineCase{"ThreeDigitLastGroup", "NODEID = 02 A0 B1 C2 D3 0E4\n", false},
                      FirstLineCase{"SeventhGroup", "NODEID = 02 A0 B1 C2 D3 E4 F5\n", false},
                      FirstLineCase{"OneDigitLastGroup", "NODEID = 02 A0 B1 C2 D3 E\n", false},
                      FirstLineCase{"OneDigitFirstGroup", "NODEID = 2 A0 B1 C2 D3 E4\n", false},
                      FirstLineCase{"TwoBlanksBetweenThreeGroups", "NODEID = 02  A0  B1 C2 D3 E4\n", false},
                      FirstLineCase{"HyphenBetweenGroups", "NODEID = 02-A0 B1 C2 D3 E4\n", false},
                      FirstLineCase{"NotAHexDigit", "NODEID = 02 A0 B1 C2 D3 EG\n", false},
                      FirstLineCase{"LineEndsInTheGroups", "NODEID = 02 A0 B1 C2 D3\n", false},
                      FirstLineCase{"NulInTheGroups", "NODEID = 02 A0 B1\0C2 D3 E4\n"s, false},
                      FirstLineCase{"TabBeforeTheEquals", "NODEID\t= 02 A0 B1 C2 D3 E4\n", false},
                      FirstLineCase{"NotTheNodeIdLine", "VID = 1D 4F\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every first line the check lets pass, advanced, reads as it read, node ID
// aside: the groups at tabs or blanks and in either case, then up to seven
// blanks and tabs before a comment, a line feed, a NUL or the file's end.
TEST_F(CfgUpdate, EveryFirstLineKeptReadsTheSameAfterTheAdvance) {
    const std::string groups[] = {"02 A0 B1 C2 D3 E4", "02\tA0\tB1\tC2\tD3\te4"};
    const std::string ends[] = {"\n", ";x\n", "; next = 1\n", "\0old\n"s, "\0old notes\n"s, "\0;old\n"s, ""};
    int lines = 0;
    for (const std::string& g : groups)
        for (int blanks = 0; blanks <= 7; ++blanks)
            for (const char* fill : {" ", "\t", " \t"})
                for (const std::string& end : ends) {
                    std::string tail;
                    for (int k = 0; k < blanks; ++k) tail += fill[k % std::strlen(fill)];
                    const std::string first = "NODEID = " + g + tail + end;
                    SCOPED_TRACE(testing::PrintToString(first));
                    const std::string rest = end.empty() ? "" : "VID = 1D 4F\nDID = 58 23\n";
                    fs::remove("5823.bak");
                    WriteFile("5823.cfg", first + rest);
                    ++lines;
                    for (const uint8_t node : {0xE4, 0xE5}) {
                        InitImage();
                        settable();
                        Result = 0;
                        const int read = [] {
                            try {
                                return static_cast<int>(readtxt());
                            } catch (const plat::RunEnd& end) {
                                return 100 + end.status;  // the reader refused the file
                            }
                        }();
                        ASSERT_EQ(read, 0) << Output() << ReadFile("5823.cfg");
                        ASSERT_EQ(CheckNodeIdReading(), 0) << Output();
                        ASSERT_EQ(table_9346[19], node);
                        ASSERT_EQ(ImageWord(1), rest.empty() ? 0 : 0x1D4F);
                        if (node == 0xE4) {
                            ASSERT_EQ(Advance_5823CFG(ImageNodeId()), 1) << Output();
                        }
                    }
                }
    EXPECT_EQ(lines, 2 * 8 * 3 * 7);
    EXPECT_EQ(Output(), "");
}

// ---------------------------------------------------------------------------

TEST(FLength, SizeOrMinusOne) {
    char tmpl[] = "/tmp/vornak_len_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);
    EXPECT_EQ(flength(tmpl), 5);
    unlink(tmpl);
    EXPECT_EQ(flength(tmpl), -1);
}

}  // namespace
