// The refusals of a production write, on the simulated PC.  A configuration
// file that the reader and the advance would read two ways, a file with two
// names, lines ended by CR alone, the end of the counter, a station folder
// whose locks stay on this PC, and files the advance could not write are
// refused before a board is programmed: nothing is programmed, and every byte
// of the files stays as it was (only the lock file may be created).  The
// order of the checks decides which message a file with several faults gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "support/files.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kBody = "VID = 1D 4F\nDID = 58 23\n";
const std::string kE4 = "NODEID = 02 A0 B1 C2 D3 E4\n";
const std::string kBlank = "FF FF FF FF FF FF";
const std::string kDryRunLine = "\n Dry run: nothing is written to an EEPROM or a file.\n";
const std::string kEndIdOutside = "\n Error: ENDID lies before NODEID or outside its block in 5823.cfg.\n";
const std::string kEndIdMessage = "\nFail: Current NODEID wrap the \nENDID's boundary\nPlease check the ENDID\n";

std::string Machine(int adapters, const char* part = "93C46") {
    json list = json::array();
    for (int i = 0; i < adapters; ++i) {
        char io[8];
        std::snprintf(io, sizeof io, "0x%X", 0xE000 - 0x1000 * i);
        list.push_back({{"bus", i + 1}, {"device", 0}, {"io_base", io}, {"eeprom", {{"part", part}}}});
    }
    return json{{"adapters", list}}.dump();
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every entry of the folder and what it holds (a link: where it points).
std::map<std::string, std::string> Folder(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink())
            entries[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            entries[name] = "<dir>";
        else
            entries[name] = ReadFile(e.path());
    }
    return entries;
}

// A mount table in which the station folder is on `type` from `source` with
// the file system's options `options`, below a local root; `mount_options`
// are the mount's own.
std::string MountTable(const std::string& type, const std::string& options,
                       const std::string& mount_options = "rw,relatime") {
    struct stat st;
    stat(".", &st);
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
           "97 22 " +
           device + " / " + fs::current_path().string() + " " + mount_options + " shared:40 - " + type +
           " server:/line " + options + "\n";
}

// The station folder's files `names`, made where missing, each listed in
// the mount table as a mount point of its own (a file bind-mounted there from
// another folder of the same file system), beside the folder's own line.
// The table is written to `elsewhere`; the folder is on `type` with
// `options`.
std::function<void(const fs::path&)> MountedOver(std::vector<std::string> names, std::string type = "ext4",
                                                 std::string options = "rw") {
    return [names, type, options](const fs::path& elsewhere) {
        struct stat st;
        stat(".", &st);
        const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        std::string table = MountTable(type, options);
        for (const std::string& name : names) {
            if (!fs::exists(name)) WriteFile(name, "");
            table += "98 97 " + device + " " + (elsewhere / name).string() + " " +
                     (fs::canonical(".") / name).string() + " rw,relatime shared:41 - ext4 /dev/sda1 rw\n";
        }
        WriteFile(elsewhere / "mountinfo", table);
        host::SetMountTable((elsewhere / "mountinfo").string());
    };
}

std::string PlainFileWithOneName(const std::string& name) {
    return "\n Error: " + name +
           " must be a plain file with one name (no symbolic or hard link); stations share a folder, not a file.\n";
}

using Outcome = testsupport::ProgramRun;

class Refusals : public ::testing::Test {
protected:
    void SetUp() override { UseMountTable(MountTable("ext4", "rw")); }
    void TearDown() override {
        host::SetMountTable("");
        host::SetFileSystemFaults({});
    }
    void UseMountTable(const std::string& table) {
        WriteFile(mounts_ / "mountinfo", table);
        host::SetMountTable((mounts_ / "mountinfo").string());
    }
    Outcome Run(const std::string& machine, std::vector<std::string> args) {
        testing::internal::CaptureStderr();
        Outcome o = testsupport::RunProgram(machine, std::move(args));
        err_ = testing::internal::GetCapturedStderr();
        return o;
    }
    static std::string NodeOf(const Outcome& o, int i) {
        return o.machine["adapters"][i]["eeprom"]["bytes"].get<std::string>().substr(14 * 3, 17);
    }
    static int ConfigAccesses(const Outcome& o) { return o.machine["last_run"]["config_accesses"].get<int>(); }
    static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

    // Refused before any adapter is looked for: nothing programmed, every
    // file as it was; the lock file, created or not, holds no record unless
    // it held one before.
    void ExpectRefusedBeforeTheScan(const Outcome& o, const std::map<std::string, std::string>& before,
                                    const std::string& message) {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(EndsWith(o.out, "*\n" + message)) << o.out;
        EXPECT_EQ(ConfigAccesses(o), 0) << o.out;
        for (size_t i = 0; i < o.machine["adapters"].size(); ++i) EXPECT_EQ(NodeOf(o, static_cast<int>(i)), kBlank);
        std::map<std::string, std::string> after = Folder(".");
        std::map<std::string, std::string> expected = before;
        for (const char* lock : {"5823.lck", "5823cb.lck"})
            if (after.count(lock) && !expected.count(lock)) expected[lock] = "";
        EXPECT_EQ(after, expected);
    }

    testsupport::TempDir mounts_{"vornak-mounts-"};
    testsupport::WorkingDir dir_{"vornak-refusals-"};
    std::string err_;
};

// ---------------------------------------------------------------------------
// Files the reader and the advance would read two ways, a file with two
// names, lines ended by CR alone, and the end of the counter.

struct BadFile {
    const char* name;
    std::string cfg;
    std::string message;
    // Made in the station folder after the file, with the folder `elsewhere`
    // for a second station or a link target.
    std::function<void(const fs::path& elsewhere)> setup = nullptr;
    std::vector<std::string> args = {"/w"};
};

class BadFileRefused : public Refusals, public ::testing::WithParamInterface<BadFile> {};

// A dry run is refused alike, and creates not even the lock file.
TEST_P(BadFileRefused, BeforeAnyAdapterIsLookedForWithEveryByteKept) {
    const BadFile& c = GetParam();
    for (const bool dry_run : {false, true})
        for (const char* action : {"/w", "/hw"}) {
            SCOPED_TRACE(std::string(action) + (dry_run ? " --dry-run" : ""));
            const testsupport::TempDir elsewhere("vornak-elsewhere-");
            for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
            std::vector<std::string> args = c.args;
            args[0] = action;
            const bool cardbus = args.size() > 1;
            if (dry_run) args.push_back("--dry-run");
            WriteFile(cardbus ? "5823cb.cfg" : "5823.cfg", c.cfg);
            if (c.setup) c.setup(elsewhere);
            const auto before = Folder(".");
            const auto elsewhere_before = Folder(elsewhere);
            Outcome o = Run(Machine(2, cardbus ? "93C56" : "93C46"), args);
            ExpectRefusedBeforeTheScan(o, before, dry_run ? kDryRunLine + c.message : c.message);
            if (dry_run) {
                EXPECT_EQ(Folder("."), before);
            }
            EXPECT_EQ(Folder(elsewhere), elsewhere_before);
        }
}

const std::string kTwoBlanks = "\n Error: Write the first line of 5823.cfg as NODEID = 02 A0 B1 C2 D3 E4.\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, BadFileRefused,
    ::testing::Values(
        // Every run would program the node ID of the last line, and advance the first.
        BadFile{"TwoNodeIdLines", kE4 + kBody + "NODEID = 02 A0 B1 C2 D3 F0\n",
                "\n Error: More than one NODEID line in 5823.cfg.\n"},
        BadFile{"NodeIdsCountsAsNodeId", kE4 + "NODEIDS = 02 A0 B1 C2 D3 F0\n" + kBody,
                "\n Error: More than one NODEID line in 5823.cfg.\n"},
        // The first would be programmed while runs went past it.
        BadFile{"TwoEndIdLines", kE4 + "ENDID = 02 A0 B1 C2 D3 F0\nENDID = 02 A0 B1 C2 D3 E6\n" + kBody,
                "\n Error: More than one ENDID line in 5823.cfg.\n"},
        // The advance writes its groups where they are not.
        BadFile{"TwoBlanksInTheNodeId", "NODEID = 02  A0 B1 C2 D3 E4\n" + kBody, kTwoBlanks},
        BadFile{"KeywordNodeIds", "NODEIDS = 02 A0 B1 C2 D3 E4\n" + kBody, kTwoBlanks},
        BadFile{"TabBeforeTheEquals", "NODEID\t= 02 A0 B1 C2 D3 E4\n" + kBody, kTwoBlanks},
        BadFile{"HyphenAfterTheFirstGroup", "NODEID = 02-A0 B1 C2 D3 E4 F5\n" + kBody,
                "\n Error: Write the first line of 5823.cfg as NODEID = 02 B1 C2 D3 E4 F5.\n"},
        BadFile{"NodeIdOnTheSecondLine", "VID = 1D 4F\n" + kE4, kTwoBlanks},
        BadFile{"CommentLineFirst", "; station 3\n" + kE4 + kBody, kTwoBlanks},
        BadFile{"ShortLineFirst", "\n" + kE4 + kBody, kTwoBlanks},
        BadFile{"LowerCaseValuesWithTwoBlanks", "nodeid = 02 a0 b1 c2  d3 e4\n" + kBody, kTwoBlanks},
        // Read as one line: VID and DID would silently not be programmed.
        BadFile{"CrAlone", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\rDID = 58 23\r",
                "\n Error: 5823.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n"},
        BadFile{"OneCrAloneAmongCrLf", "NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\rDID = 58 23\r\n",
                "\n Error: 5823.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n"},
        BadFile{"CrCrAlone", "NODEID = 02 A0 B1 C2 D3 E4\r\n\r\rVID = 1D 4F\n",
                "\n Error: 5823.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n"},
        BadFile{"CrAloneRightBeforeTheCtrlZ", "NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\r\x1A",
                "\n Error: 5823.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n"},
        // The counter would wrap to an address given long ago.
        BadFile{"CounterAtTheEndOfItsBlock", "NODEID = 02 A0 B1 FF FF FF\n" + kBody, kEndIdMessage},
        // Locked and advanced apart from the other station's name.
        BadFile{"HardLinkIntoAnotherStation", kE4 + kBody,
                "\n Error: 5823.cfg must be a plain file with one name (no symbolic or hard link); stations share a "
                "folder, not a file.\n",
                [](const fs::path& elsewhere) { fs::create_hard_link("5823.cfg", elsewhere / "5823.cfg"); }},
        // Read through, and refused only at the advance.
        BadFile{"SymbolicLink", "",
                "\n Error: 5823.cfg must be a plain file with one name (no symbolic or hard link); stations share a "
                "folder, not a file.\n",
                [](const fs::path& elsewhere) {
                    WriteFile(elsewhere / "line.cfg", kE4 + kBody);
                    fs::remove("5823.cfg");
                    fs::create_symlink(elsewhere / "line.cfg", "5823.cfg");
                }},
        // The rewrite would put what follows on a line of its own, which the
        // next run refuses ("Unknow keyword # NEXT").
        BadFile{"HashCommentAfterTheSixthGroup", "NODEID = 02 A0 B1 C2 D3 E4 # NEXT\n" + kBody, kTwoBlanks},
        // 0E would be programmed, and the file would then read 0F4.
        BadFile{"ThreeDigitLastGroup", "NODEID = 02 A0 B1 C2 D3 0E4\n" + kBody,
                "\n Error: Write the first line of 5823.cfg as NODEID = 02 A0 B1 C2 D3 0E.\n"},
        BadFile{"SeventhGroup", "NODEID = 02 A0 B1 C2 D3 E4 F5\n" + kBody, kTwoBlanks},
        BadFile{"TwoBlanksBetweenThreeGroups", "NODEID = 02  A0  B1 C2 D3 E4\n" + kBody, kTwoBlanks},
        // Addresses no board may carry.
        BadFile{"GroupAddress", "NODEID = 01 00 5E 00 00 01\n" + kBody,
                "\n Error: 01 00 5E 00 00 01 is a group (multicast) address, not one for a board.\n"},
        BadFile{"GroupBitAlone", "NODEID = 03 A0 B1 C2 D3 E4\nENDID = 00 00 00 00 00 00\n" + kBody,
                "\n Error: 03 A0 B1 C2 D3 E4 is a group (multicast) address, not one for a board.\n"},
        BadFile{"AllZeroIsEmpty", "NODEID = 00 00 00 00 00 00\n" + kBody, "The NODEID is empty !!\n"},
        // An ENDID the counter never reaches.
        BadFile{"EndIdBelow", kE4 + "ENDID = 02 A0 B1 C2 D3 E3\n" + kBody,
                kEndIdOutside},
        BadFile{"EndIdInTheNextBlock", kE4 + "ENDID = 02 A0 B2 00 00 10\n" + kBody,
                kEndIdOutside},
        BadFile{"EndIdInAnEarlierBlock", kE4 + "ENDID = 02 A0 B0 FF FF FF\n" + kBody,
                kEndIdOutside},
        BadFile{"EndIdAllZero", kE4 + "ENDID = 00 00 00 00 00 00\n" + kBody,
                kEndIdOutside},
        // A file mounted over its name: one file in several station folders.
        BadFile{"ConfigurationFileMountedOver", kE4 + kBody, PlainFileWithOneName("5823.cfg"),
                MountedOver({"5823.cfg"})},
        BadFile{"BackupMountedOver", kE4 + kBody, PlainFileWithOneName("5823.bak"), MountedOver({"5823.bak"})},
        BadFile{"LockFileMountedOver", kE4 + kBody, PlainFileWithOneName("5823.lck"), MountedOver({"5823.lck"})},
        BadFile{"CardBusNames", kE4 + kBody + kE4, "\n Error: More than one NODEID line in 5823cb.cfg.\n", nullptr,
                {"/w", "/cb"}},
        BadFile{"CardBusFirstLine", "NODEID = 02  A0 B1 C2 D3 E4\n",
                "\n Error: Write the first line of 5823cb.cfg as NODEID = 02 A0 B1 C2 D3 E4.\n", nullptr,
                {"/w", "/cb"}},
        BadFile{"CardBusCrAlone", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\r",
                "\n Error: 5823cb.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n", nullptr,
                {"/w", "/cb"}},
        BadFile{"CardBusThreeDigitLastGroup", "NODEID = 02 A0 B1 C2 D3 0E4\n",
                "\n Error: Write the first line of 5823cb.cfg as NODEID = 02 A0 B1 C2 D3 0E.\n", nullptr,
                {"/w", "/cb"}},
        BadFile{"CardBusEndIdBelow", kE4 + "ENDID = 02 A0 B1 C2 D3 E3\n",
                "\n Error: ENDID lies before NODEID or outside its block in 5823cb.cfg.\n", nullptr, {"/w", "/cb"}},
        BadFile{"CardBusLockFileMountedOver", kE4 + kBody, PlainFileWithOneName("5823cb.lck"),
                MountedOver({"5823cb.lck"}), {"/w", "/cb"}},
        BadFile{"CardBusHardLink", kE4 + kBody,
                "\n Error: 5823cb.cfg must be a plain file with one name (no symbolic or hard link); stations share "
                "a folder, not a file.\n",
                [](const fs::path& elsewhere) { fs::create_hard_link("5823cb.cfg", elsewhere / "5823cb.cfg"); },
                {"/w", "/cb"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// What the advance reads as the reader does passes, and the advance keeps it:
// the next run reads the file it wrote as it read the old one, and programs
// the next node ID.
struct GoodFile {
    const char* name;
    std::string cfg;
    std::string first_line_after;
};

class GoodFileProgrammed : public Refusals, public ::testing::WithParamInterface<GoodFile> {};

TEST_P(GoodFileProgrammed, AndAdvancedToAFileTheNextRunTakes) {
    const GoodFile& c = GetParam();
    WriteFile("5823.cfg", c.cfg);
    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), c.first_line_after);
    EXPECT_EQ(ReadFile("5823.bak"), c.cfg);
    o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E5");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, GoodFileProgrammed,
    ::testing::Values(
        GoodFile{"LeadingBlanks", "   NODEID = 02 A0 B1 C2 D3 E4\n" + kBody, "   NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"BlanksAroundTheEquals", "NODEID   =   02 A0 B1 C2 D3 E4\n" + kBody,
                 "NODEID   =   02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"LowerCase", "nodeid = 02 a0 b1 c2 d3 e4\n" + kBody, "nodeid = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"CommentAfterTheSixthGroup", "NODEID = 02 A0 B1 C2 D3 E4;station 3\n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5;station 3\r\n"},
        GoodFile{"EndIdAhead", kE4 + "ENDID = 02 A0 B1 C2 D3 F0\n" + kBody, "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"CrLf", "NODEID = 02 A0 B1 C2 D3 E4\r\nVID = 1D 4F\r\n", "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"CrCrLf", "NODEID = 02 A0 B1 C2 D3 E4\r\r\nVID = 1D 4F\r\r\n", "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"CrAloneBehindTheCtrlZ", kE4 + kBody + "\x1A" + "old\rnotes\r", "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        GoodFile{"TabsBetweenTheGroups", "NODEID = 02\tA0\tB1 C2\tD3\tE4\n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        // The comment goes to a line of its own, which the reader skips.
        GoodFile{"CommentBehindABlank", "NODEID = 02 A0 B1 C2 D3 E4 ; next\n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5\r\n"},
        // A line of its own would not be skipped: it stays.
        GoodFile{"CommentBehindSevenBlanks", "NODEID = 02 A0 B1 C2 D3 E4       ; next\n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5       ; next\r\n"},
        GoodFile{"SixTrailingBlanks", "NODEID = 02 A0 B1 C2 D3 E4      \n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5      \r\n"},
        GoodFile{"NulRightBehindTheSixthGroup", "NODEID = 02 A0 B1 C2 D3 E4\0# old notes\n"s + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5\0# old notes\r\n"s},
        GoodFile{"NulBehindABlank", "NODEID = 02 A0 B1 C2 D3 E4 \0# old notes\n"s + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5 \0# old notes\r\n"s},
        GoodFile{"EndIdAtTheEndOfTheBlock", kE4 + "ENDID = 02 A0 B1 FF FF FF\n" + kBody,
                 "NODEID = 02 A0 B1 C2 D3 E5\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Every byte behind a Ctrl-Z stays, in the file and in its backup, however
// many advances follow.
TEST_F(Refusals, BytesBehindACtrlZAreKeptThroughEveryAdvance) {
    const std::string tail = std::string("\x1A") + "notes\r\nof the line\n\x1A\r";
    WriteFile("5823.cfg", kE4 + kBody + tail);
    for (const char* node : {"02 A0 B1 C2 D3 E4", "02 A0 B1 C2 D3 E5", "02 A0 B1 C2 D3 E6"}) {
        SCOPED_TRACE(node);
        Outcome o = Run(Machine(1), {"/w"});
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(NodeOf(o, 0), node);
        EXPECT_TRUE(EndsWith(ReadFile("5823.cfg"), "VID = 1D 4F\r\nDID = 58 23\r\n" + tail));
        EXPECT_TRUE(EndsWith(ReadFile("5823.bak"), tail));
    }
}

// The end of the block reached by an advance within a run: that board is
// reported, not programmed, and the next run stops before the scan.
TEST_F(Refusals, CounterReachingTheEndOfItsBlockWithinARunIsNeverProgrammed) {
    WriteFile("5823.cfg", "NODEID = 02 A0 B1 FF FF FE\n" + kBody);
    Outcome o = Run(Machine(2), {"/w"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 FF FF FE");
    EXPECT_EQ(NodeOf(o, 1), kBlank);
    EXPECT_TRUE(EndsWith(o.out, "\n BUS=02,DEV=00,FUN=00\n RCR=0000, 93C46 is selected." + kEndIdMessage)) << o.out;
    EXPECT_EQ(FirstLine(ReadFile("5823.cfg")), "NODEID = 02 A0 B1 FF FF FF\r\n");

    const auto before = Folder(".");
    o = Run(Machine(1), {"/w"});
    ExpectRefusedBeforeTheScan(o, before, kEndIdMessage);
}

// A cut after programming `NODEID = 02-A0 ...` left the record of the node
// ID the reader took; the advance's columns hold another one.  The next run
// must not program the recorded node ID again.
TEST_F(Refusals, RecordLeftForAFileReadTwoWaysIsNotGivenAgain) {
    WriteFile("5823.cfg", "NODEID = 02-A0 B1 C2 D3 E4 F5\n" + kBody);
    WriteFile("5823.lck", "NODEID = 02 B1 C2 D3 E4 F5\r\n");
    const auto before = Folder(".");
    Outcome o = Run(Machine(1), {"/w"});
    ExpectRefusedBeforeTheScan(o, before,
                               "\n Error: Write the first line of 5823.cfg as NODEID = 02 B1 C2 D3 E4 F5.\n");
}

// A node ID given on the command line: a group address or six zero bytes is
// refused after the file is read, before the scan.
TEST_F(Refusals, NodeIdOnTheCommandLineMustBeABoardsAddress) {
    const std::pair<const char*, const char*> refused[] = {
        {"000000000000", "\n Error: 00 00 00 00 00 00 is not an address for a board.\n"},
        {"FFFFFFFFFFFF", "\n Error: FF FF FF FF FF FF is a group (multicast) address, not one for a board.\n"},
        {"01005e000001", "\n Error: 01 00 5E 00 00 01 is a group (multicast) address, not one for a board.\n"},
    };
    WriteFile("5823.cfg", kE4 + kBody);
    const auto before = Folder(".");
    for (const auto& [id, message] : refused) {
        SCOPED_TRACE(id);
        Outcome o = Run(Machine(1), {"/nodeid", id});
        ExpectRefusedBeforeTheScan(o, before, message);
    }
    // A file that gives no node ID is no matter here.
    WriteFile("5823.cfg", kBody);
    Outcome o = Run(Machine(1), {"/nodeid", "02A0B1C2D3F0"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 F0");
    EXPECT_NE(o.out.find("Write NodeID =  02 A0 B1 C2 D3 F0 successfully."), std::string::npos) << o.out;
}

// ---------------------------------------------------------------------------
// The order of the checks: a file with several faults gets the message of
// the first check it fails.

struct SeveralFaults {
    const char* name;
    std::string cfg;
    std::string message;
    std::function<void(const fs::path& elsewhere)> setup = nullptr;
    std::string mount_type = "ext4";
    std::string mount_options = "rw";
};

class OrderOfChecks : public Refusals, public ::testing::WithParamInterface<SeveralFaults> {};

TEST_P(OrderOfChecks, TheFirstCheckFailedSpeaks) {
    const SeveralFaults& c = GetParam();
    const testsupport::TempDir elsewhere("vornak-elsewhere-");
    UseMountTable(MountTable(c.mount_type, c.mount_options));
    WriteFile("5823.cfg", c.cfg);
    if (c.setup) c.setup(elsewhere);
    const auto before = Folder(".");
    Outcome o = Run(Machine(1), {"/w"});
    ExpectRefusedBeforeTheScan(o, before, c.message);
}

const std::string kLocalLocks =
    "\n Error: Locks on the file system of 5823.lck stay on this PC (nolock); stations on other PCs would not be "
    "kept out.\n";
const std::string kLinked =
    "\n Error: 5823.cfg must be a plain file with one name (no symbolic or hard link); stations share a folder, "
    "not a file.\n";
const std::string kCrAlone = "\n Error: 5823.cfg has lines ended by CR alone; save it with CR LF or LF line ends.\n";
const std::string kRecordE4 = "NODEID = 02 A0 B1 C2 D3 E4\r\n";

void HardLink(const fs::path& elsewhere) { fs::create_hard_link("5823.cfg", elsewhere / "5823.cfg"); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, OrderOfChecks,
    ::testing::Values(
        // The mount first, before the lock file is even created.
        SeveralFaults{"MountThenLinkThenCr", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\r", kLocalLocks, HardLink, "nfs",
                      "rw,vers=3,nolock"},
        SeveralFaults{"LinkThenCr", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\r", kLinked, HardLink},
        SeveralFaults{"CrThenReader", kE4 + "SPEED = 1\nVID = 1D 4F\rDID = 58 23\n", kCrAlone},
        SeveralFaults{"ReaderThenTwoNodeIds", kE4 + "SPEED = 1\n" + kE4, "\n Unknow keyword SPEED \n"},
        SeveralFaults{"EmptyNodeIdThenTwoNodeIds", kE4 + "NODEID = 00 00 00 00 00 00\n", "The NODEID is empty !!\n"},
        SeveralFaults{"TwoNodeIdsThenTwoEndIds",
                      kE4 + "ENDID = 02 A0 B1 C2 D3 F0\nENDID = 02 A0 B1 C2 D3 F1\n" + kE4,
                      "\n Error: More than one NODEID line in 5823.cfg.\n"},
        SeveralFaults{"TwoEndIdsThenFirstLine",
                      "VID = 1D 4F\n" + kE4 + "ENDID = 02 A0 B1 C2 D3 F0\nENDID = 02 A0 B1 C2 D3 F1\n",
                      "\n Error: More than one ENDID line in 5823.cfg.\n"},
        SeveralFaults{"FirstLineThenEndOfBlock", "NODEID = 02  A0 B1 FF FF FF\n" + kBody,
                      "\n Error: Write the first line of 5823.cfg as NODEID = 02 A0 B1 FF FF FF.\n"},
        // The end of the block before a record is recovered: the record stays.
        SeveralFaults{"EndOfBlockThenRecord", "NODEID = 02 A0 B1 FF FF FF\n" + kBody, kEndIdMessage,
                      [](const fs::path&) { WriteFile("5823.lck", "NODEID = 02 A0 B1 FF FF FF\r\n"); }},
        // A recovery that cannot advance stops before the scan, where the
        // look before the first write would have spoken.
        SeveralFaults{"RecordThenBackup", kE4 + kBody,
                      "\n The last run stopped while NodeID = 02 A0 B1 C2 D3 E4 was being programmed; it will not be "
                      "given out again.\nopen file 5823.bak fail\n",
                      [](const fs::path&) {
                          WriteFile("5823.lck", kRecordE4);
                          fs::create_directory("5823.bak");
                      }},
        SeveralFaults{"FirstLineThenBackup", "NODEID = 02  A0 B1 C2 D3 E4\n" + kBody, kTwoBlanks,
                      [](const fs::path&) { fs::create_directory("5823.bak"); }},
        // The files mounted over their names in the order configuration file,
        // backup, lock file, after the lock's mount and before the line ends.
        SeveralFaults{"LockMountThenMountedFiles", kE4 + kBody, kLocalLocks,
                      MountedOver({"5823.cfg", "5823.bak", "5823.lck"}, "nfs", "rw,vers=3,nolock")},
        SeveralFaults{"MountedConfigurationFileFirst", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\r", kLinked,
                      MountedOver({"5823.lck", "5823.bak", "5823.cfg"})},
        SeveralFaults{"MountedBackupThenLockFile", kE4 + kBody, PlainFileWithOneName("5823.bak"),
                      MountedOver({"5823.lck", "5823.bak"})},
        SeveralFaults{"MountedLockFileThenCr", "NODEID = 02 A0 B1 C2 D3 E4\rVID = 1D 4F\r",
                      PlainFileWithOneName("5823.lck"), MountedOver({"5823.lck"})},
        // The first line, then the address, then the ENDID, then the end of
        // the block.
        SeveralFaults{"FirstLineThenGroupAddress", "NODEID = 01 00 5E 00 00 01 # x\n" + kBody,
                      "\n Error: Write the first line of 5823.cfg as NODEID = 01 00 5E 00 00 01.\n"},
        SeveralFaults{"GroupAddressThenEndId", "NODEID = 01 00 5E 00 00 01\nENDID = 01 00 5E 00 00 00\n" + kBody,
                      "\n Error: 01 00 5E 00 00 01 is a group (multicast) address, not one for a board.\n"},
        SeveralFaults{"GroupAddressThenEndOfBlock", "NODEID = 01 00 5E FF FF FF\n" + kBody,
                      "\n Error: 01 00 5E FF FF FF is a group (multicast) address, not one for a board.\n"},
        SeveralFaults{"EndIdThenEndOfBlock", "NODEID = 02 A0 B1 FF FF FF\nENDID = 02 A0 B1 FF FF FE\n" + kBody,
                      kEndIdOutside},
        // A record left by a stopped run stays when the ENDID is refused.
        SeveralFaults{"EndIdThenRecord", kE4 + "ENDID = 02 A0 B1 C2 D3 E0\n" + kBody,
                      kEndIdOutside,
                      [](const fs::path&) { WriteFile("5823.lck", kRecordE4); }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// A dry run and a record left by a stopped run: the node ID a real run would
// spend for it is reported, and the boards get the node IDs after it; the
// record stays as it was.

struct RecordCase {
    const char* name;
    std::string record;
    const char* spent;  // nullptr: nothing to spend, the file has moved on
    const char* first;  // the first board's node ID
};

class RecordInADryRun : public Refusals, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordInADryRun, IsReportedAndNotSpent) {
    const RecordCase& c = GetParam();
    WriteFile("5823.cfg", kE4 + kBody);
    WriteFile("5823.lck", c.record);
    const auto before = Folder(".");
    Outcome o = Run(Machine(2), {"/w", "--dry-run"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(Folder("."), before);
    const std::string reported =
        "\n Dry run: the last run stopped while NodeID = " + std::string(c.spent ? c.spent : "") +
        " was being programmed; a write would not give it out again.\n";
    EXPECT_EQ(o.out.find(c.spent ? reported : "the last run stopped") != std::string::npos, c.spent != nullptr)
        << o.out;
    EXPECT_NE(o.out.find(std::string(" NodeID = ") + c.first + " would be given to this board."), std::string::npos)
        << o.out;
    // The real run then spends the same node ID and programs the same first one.
    o = Run(Machine(2), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), c.first);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordInADryRun,
    ::testing::Values(RecordCase{"OfTheFilesNodeId", kRecordE4, "02 A0 B1 C2 D3 E4", "02 A0 B1 C2 D3 E5"},
                      // Counts as the file's node ID, as in a real run.
                      RecordCase{"Unreadable", "NODEID = 02 A0 ??\r\n", "02 A0 B1 C2 D3 E4", "02 A0 B1 C2 D3 E5"},
                      RecordCase{"OfANodeIdTheFileMovedPast", "NODEID = 02 A0 B1 C2 D3 E3\r\n", nullptr,
                                 "02 A0 B1 C2 D3 E4"},
                      RecordCase{"Empty", "", nullptr, "02 A0 B1 C2 D3 E4"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock file that is there but cannot be opened ends a dry run as it ends a
// real one, and stays as it is.
TEST_F(Refusals, ALockFileThatCannotBeOpenedEndsADryRunAsARealOne) {
    const std::vector<std::function<void()>> lock_files = {
        [] { fs::create_directory("5823.lck"); },
        [] { fs::create_symlink("elsewhere.lck", "5823.lck"); },
        [] {
            WriteFile("target.lck", "");
            fs::create_symlink("target.lck", "5823.lck");
        },
    };
    for (size_t i = 0; i < lock_files.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        WriteFile("5823.cfg", kE4 + kBody);
        lock_files[i]();
        const auto before = Folder(".");
        for (const bool dry_run : {true, false}) {
            Outcome o =
                Run(Machine(1), dry_run ? std::vector<std::string>{"/w", "--dry-run"} : std::vector<std::string>{"/w"});
            ExpectRefusedBeforeTheScan(o, before, (dry_run ? kDryRunLine : "") + "open file 5823.lck fail\n");
            EXPECT_EQ(Folder("."), before);
        }
    }
}

// ---------------------------------------------------------------------------
// Locks that stay on this PC.

struct MountCase {
    const char* name;
    std::string type;
    std::string options;
    std::string mount_options;
    const char* option_found;  // nullptr: the run goes on
};

class MountRefused : public Refusals, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountRefused, WhenItsLocksStayOnThisPc) {
    const MountCase& c = GetParam();
    UseMountTable(MountTable(c.type, c.options, c.mount_options));
    WriteFile("5823.cfg", kE4 + kBody);
    const auto before = Folder(".");
    Outcome o = Run(Machine(1), {"/hw"});
    EXPECT_EQ(err_, c.option_found ? "" : "vornak: 1 board: 1 PASS\n");
    if (!c.option_found) {
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
        return;
    }
    const std::string message = std::string("\n Error: Locks on the file system of 5823.lck stay on this PC (") +
                                c.option_found + "); stations on other PCs would not be kept out.\n";
    ExpectRefusedBeforeTheScan(o, before, message);
    EXPECT_FALSE(fs::exists("5823.lck"));
    o = Run(Machine(1), {"/hw", "--dry-run"});
    ExpectRefusedBeforeTheScan(o, before, kDryRunLine + message);
    EXPECT_EQ(Folder("."), before);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountRefused,
    ::testing::Values(
        MountCase{"NfsNolock", "nfs", "rw,vers=3,rsize=1048576,nolock,proto=tcp", "rw,relatime", "nolock"},
        MountCase{"Nfs4LocalLockPosix", "nfs4", "rw,vers=4.2,local_lock=posix,addr=10.0.0.2", "rw", "local_lock=posix"},
        MountCase{"NfsLocalLockAll", "nfs", "rw,vers=3,local_lock=all", "rw", "local_lock=all"},
        MountCase{"CifsNobrl", "cifs", "rw,vers=3.1.1,cache=strict,nobrl,uid=0", "rw", "nobrl"},
        MountCase{"Smb3Nobrl", "smb3", "rw,nobrl", "rw", "nobrl"},
        MountCase{"NolockAmongTheMountsOwnOptions", "nfs", "rw,vers=3", "rw,nolock", "nolock"},
        MountCase{"LocalFileSystem", "ext4", "rw,errors=remount-ro", "rw,relatime", nullptr},
        MountCase{"NfsWithLocks", "nfs4", "rw,vers=4.2,local_lock=none,addr=10.0.0.2", "rw", nullptr},
        MountCase{"CifsWithLocks", "cifs", "rw,vers=3.1.1,cache=strict", "rw", nullptr},
        // The options of a file system that does not know them mean nothing.
        MountCase{"NolockOnAnotherType", "fuse.sshfs", "rw,nolock", "rw", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the station folder's device counts; a device the table does not name
// (a btrfs subvolume) is a local one.
TEST_F(Refusals, MountOfAnotherFolderDoesNotCount) {
    struct stat st;
    stat(".", &st);
    const std::string other = std::to_string(major(st.st_dev) + 1) + ":" + std::to_string(minor(st.st_dev));
    UseMountTable("98 22 " + other + " / /srv/other rw - nfs server:/x rw,nolock\n");
    WriteFile("5823.cfg", kE4 + kBody);
    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(err_, "vornak: 1 board: 1 PASS\n");
}

TEST_F(Refusals, UnreadableMountTableIsOneLineOnStandardErrorAndTheRunGoesOn) {
    host::SetMountTable((mounts_ / "absent").string());
    WriteFile("5823.cfg", kE4 + kBody);
    Outcome o = Run(Machine(1), {"/w"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(err_,
              "vornak: cannot read /proc/self/mountinfo: locks on other PCs unchecked\nvornak: 1 board: 1 PASS\n");
}

// ---------------------------------------------------------------------------
// Files bind-mounted for real, in a mount namespace of a child process of its
// own (as root, or as the root of a user namespace of its own).  Skipped
// where the system gives neither.

constexpr int kNoNamespace = 77;

bool WriteText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool OwnMountNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Nothing mounted here may reach the namespace the tests run in.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// `run` in a child process with a mount namespace of its own, after `mount`
// (false: it could not mount); the child's failures are the test's.  false
// when the child could have no namespace or mount.
bool InMountNamespace(const std::function<bool()>& mounts, const std::function<void()>& run) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!OwnMountNamespace() || !mounts()) _exit(kNoNamespace);
        run();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status: " << status;
    return true;
}

bool BindMount(const fs::path& file, const fs::path& onto) {
    WriteFile(onto, "");
    return mount(file.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// One configuration file bind-mounted into two station folders (a
// container's volume of one file): one name in each folder, one link, a lock
// in each.  The mount table shows it (here /proc/self/mountinfo itself).
TEST_F(Refusals, OneConfigurationFileMountedIntoTwoStationFoldersIsRefusedInBoth) {
    const testsupport::TempDir elsewhere("vornak-elsewhere-");
    const fs::path shared = elsewhere / "line.cfg";
    const fs::path second = elsewhere / "station2";
    fs::create_directory(second);
    WriteFile(shared, kE4 + kBody);
    const bool mounted =
        InMountNamespace([&] { return BindMount(shared, "5823.cfg") && BindMount(shared, second / "5823.cfg"); },
                         [&] {
                             host::SetMountTable("");
                             for (const fs::path& station : {fs::current_path(), second}) {
                                 SCOPED_TRACE(station.string());
                                 fs::current_path(station);
                                 const auto before = Folder(".");
                                 Outcome o = Run(Machine(1), {"/w"});
                                 ExpectRefusedBeforeTheScan(o, before, PlainFileWithOneName("5823.cfg"));
                             }
                         });
    if (!mounted) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(ReadFile(shared), kE4 + kBody);
}

// A folder one may write in on another file system than the working
// folder's (which is under TMPDIR, in memory or on a disk), or "".
std::string FolderOnAnotherFileSystem() {
    struct stat here;
    if (stat(".", &here) != 0) return "";
    for (const char* folder : {"/dev/shm", "/var/tmp", "/tmp"}) {
        struct stat st;
        if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != here.st_dev && access(folder, W_OK) == 0)
            return folder;
    }
    return "";
}

// A file mounted from another file system: its device is not its folder's,
// though the mount table (the fixture's) does not list it.
TEST_F(Refusals, FileMountedFromAnotherFileSystemIsRefusedByItsDevice) {
    const std::string other = FolderOnAnotherFileSystem();
    if (other.empty()) GTEST_SKIP() << "no other file system at /dev/shm, /var/tmp or /tmp";
    const testsupport::TempDir elsewhere(other + "/vornak-elsewhere-");
    WriteFile(elsewhere / "line.bak", "kept\n");
    WriteFile("5823.cfg", kE4 + kBody);
    const bool mounted = InMountNamespace([&] { return BindMount(elsewhere / "line.bak", "5823.bak"); },
                                          [&] {
                                              const auto before = Folder(".");
                                              Outcome o = Run(Machine(1), {"/w"});
                                              ExpectRefusedBeforeTheScan(o, before, PlainFileWithOneName("5823.bak"));
                                          });
    if (!mounted) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(ReadFile(elsewhere / "line.bak"), "kept\n");
}

// ---------------------------------------------------------------------------
// A look before the first write: conditions under which the advance could
// not be written are found before the first board is, and end the scan.

struct RoomCase {
    const char* name;
    host::FileSystemFaults faults;
    std::function<void(const fs::path& elsewhere)> setup;
    std::string message;
    // A dry run finds it too: it looks at the files' kinds, the room and the
    // file-size limit, but makes no temporary file to see whether the
    // folder takes a new name.
    bool dry_run_finds = true;
};

class NoRoomForTheAdvance : public Refusals, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(NoRoomForTheAdvance, IsFoundBeforeTheFirstBoardIsWritten) {
    const RoomCase& c = GetParam();
    const testsupport::TempDir elsewhere("vornak-elsewhere-");
    WriteFile("5823.cfg", kE4 + kBody);
    WriteFile("5823.lck", "");  // a folder that takes no new name has it already
    if (c.setup) c.setup(elsewhere);
    const auto before = Folder(".");
    host::SetFileSystemFaults(c.faults);
    Outcome o = Run(Machine(2), {"/w"});
    host::SetFileSystemFaults({});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(EndsWith(o.out, "\n BUS=01,DEV=00,FUN=00\n RCR=0000, 93C46 is selected." + c.message)) << o.out;
    EXPECT_EQ(NodeOf(o, 0), kBlank);
    EXPECT_EQ(NodeOf(o, 1), kBlank);
    EXPECT_EQ(Folder("."), before);

    host::SetFileSystemFaults(c.faults);
    o = Run(Machine(2), {"/w", "--dry-run"});
    host::SetFileSystemFaults({});
    EXPECT_EQ(Folder("."), before);
    if (c.dry_run_finds) {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(EndsWith(o.out, "\n BUS=01,DEV=00,FUN=00\n RCR=0000, 93C46 is selected." + c.message)) << o.out;
    } else {
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_TRUE(EndsWith(o.out, " NodeID = 02 A0 B1 C2 D3 E5 would be given to this board.\n")) << o.out;
    }
    EXPECT_EQ(NodeOf(o, 0), kBlank);
    EXPECT_EQ(NodeOf(o, 1), kBlank);
}

// The configuration file (51 bytes, 3 lines) as the advance writes it: CR LF
// line ends and room for a longer first line, 51 + 3 + 19 bytes, and two
// copies of it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, NoRoomForTheAdvance,
    ::testing::Values(
        RoomCase{"FullDisk", {false, 0, -1}, nullptr, "open file 5823.cfg fail\n"},
        RoomCase{"RoomForOneCopyOnly", {false, 100, -1}, nullptr, "open file 5823.cfg fail\n"},
        RoomCase{"ReadOnlyFolder", {true, -1, -1}, nullptr, "open file 5823.cfg fail\n", false},
        RoomCase{"FileSizeLimit", {false, -1, 60}, nullptr, "open file 5823.cfg fail\n"},
        RoomCase{"BackupIsASymbolicLink", {},
                 [](const fs::path& elsewhere) {
                     WriteFile(elsewhere / "old.bak", "kept\n");
                     fs::create_symlink(elsewhere / "old.bak", "5823.bak");
                 },
                 "open file 5823.bak fail\n"},
        RoomCase{"BackupIsAHardLink", {},
                 [](const fs::path& elsewhere) {
                     WriteFile("5823.bak", "kept\n");
                     fs::create_hard_link("5823.bak", elsewhere / "5823.bak");
                 },
                 "open file 5823.bak fail\n"},
        RoomCase{"BackupIsADirectory", {}, [](const fs::path&) { fs::create_directory("5823.bak"); },
                 "open file 5823.bak fail\n"},
        // The journal's line: room for the advance, none for the line.
        RoomCase{"NoRoomForTheJournalLine", {false, 200, -1}, nullptr, "write file 5823.log fail\n"},
        RoomCase{"JournalAtTheFileSizeLimit", {false, -1, 1100},
                 [](const fs::path&) {
                     WriteFile("5823.log", "time,station,run,pci,part,node_id,result,image,version\r\n" +
                                               std::string(941, 'x') + "\r\n");
                 },
                 "write file 5823.log fail\n"},
        RoomCase{"JournalIsASymbolicLink", {},
                 [](const fs::path& elsewhere) {
                     WriteFile(elsewhere / "old.log", "kept\r\n");
                     fs::create_symlink(elsewhere / "old.log", "5823.log");
                 },
                 "write file 5823.log fail\n"},
        RoomCase{"JournalIsAHardLink", {},
                 [](const fs::path& elsewhere) {
                     WriteFile("5823.log", "kept\r\n");
                     fs::create_hard_link("5823.log", elsewhere / "5823.log");
                 },
                 "write file 5823.log fail\n"},
        RoomCase{"JournalIsADirectory", {}, [](const fs::path&) { fs::create_directory("5823.log"); },
                 "write file 5823.log fail\n"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Room for both copies, and for the journal's first line with its header
// (under 512 bytes with any host name).
TEST_F(Refusals, RoomForBothCopiesAndTheJournalLineIsEnough) {
    WriteFile("5823.cfg", kE4 + kBody);
    host::SetFileSystemFaults({false, 2 * (51 + 3 + 19) + 512, 512});
    Outcome o = Run(Machine(1), {"/w"});
    host::SetFileSystemFaults({});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(NodeOf(o, 0), "02 A0 B1 C2 D3 E4");
}

}  // namespace
