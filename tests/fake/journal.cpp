// The station journal: each line as a CSV library reads it back, the header
// of a new or empty journal, the line break a torn journal gets, a journal
// that cannot be written, and the look at its last lines that the recovery
// makes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fake/platform/fake_platform.h"
#include "hw/hw.h"
#include "image/run_status.h"
#include "image/image.h"
#include "platform/host/host.h"
#include "platform/host_services.h"
#include "station/journal.h"
#include "support/console.h"
#include "support/csv.h"
#include "support/files.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Node = NodeId;
using testsupport::ParseCsv;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The two IDs differ only in the last byte, so a test can tell which call wrote a line from the
// node_id column alone.
const Node kE4{{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}};
const Node kE5{{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5}};
// The column order is also the index order used below: records[n][1] is the station, [5] the node
// ID, [6] the result.
const std::vector<std::string> kHeader = {"time",    "station", "run",   "pci",    "part",
                                          "node_id", "result",  "image", "version"};

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        InitHwState();
        InitResult();
        InitOptions();
        InitImage();
        adapter_ = AdapterDefine{};
        adapter_.bus = 0x1A;
        adapter_.dev = 0x1F;
        adapter_.fun = 0;
        Adapter = &adapter_;
        table_9346_size = 128;
        for (int i = 0; i < 1024; ++i) table_9346[i] = static_cast<uint8_t>(i * 7 + 3);
        const char* old = std::getenv("VORNAK_STATION");
        had_station_ = old != nullptr;
        if (had_station_) old_station_ = old;
        ::setenv("VORNAK_STATION", "bench-7", 1);
    }
    void TearDown() override {
        host::CloseAllFiles();
        Adapter = nullptr;
        if (had_station_)
            ::setenv("VORNAK_STATION", old_station_.c_str(), 1);
        else
            ::unsetenv("VORNAK_STATION");
    }
    // The journal's records as the CSV library reads them; the file must be
    // strict CSV with CR LF line ends, ending in a line break.
    static std::vector<std::vector<std::string>> Records(const std::string& name = "5823.log") {
        const testsupport::CsvFile csv = ParseCsv(ReadFile(name));
        EXPECT_TRUE(csv.parsed) << ReadFile(name);
        EXPECT_TRUE(csv.crlf) << ReadFile(name);
        EXPECT_TRUE(csv.ends_with_line_break) << ReadFile(name);
        return csv.records;
    }

    AdapterDefine adapter_{};
    bool had_station_ = false;
    std::string old_station_;
    testsupport::WorkingDir dir_{"vornak-journal-"};
    testsupport::CapturedConsole console_;
};

// A quote inside a field is doubled and the whole field is then wrapped in quotes, so a field of
// one quote becomes four. A lone CR or a lone LF counts as a line break too, and an empty field
// stays empty without quotes.
TEST(JournalPieces, FieldsAreQuotedOnlyWhenTheyHoldACommaAQuoteOrALineBreak) {
    const struct {
        const char* field;
        const char* csv;
    } cases[] = {
        {"", ""},
        {"bench-7", "bench-7"},
        {"line 1, bench 7", "\"line 1, bench 7\""},
        {"the \"big\" one", "\"the \"\"big\"\" one\""},
        {"\"", "\"\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"lf\nonly", "\"lf\nonly\""},
    };
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.field), c.csv) << c.field;
}

// One sign covers both hours and minutes: -(9 * 3600 + 30 * 60) is -34200 seconds and must print
// as -09:30, although dividing a negative number gives a negative remainder for the minutes as
// well. An offset of zero prints as +00:00.
TEST(JournalPieces, LocalTimeCarriesItsOffsetToTheMinute) {
    const struct {
        int32_t offset;
        const char* text;
    } cases[] = {
        {3600, "2026-12-24T09:10:01+01:00"},
        {0, "2026-12-24T09:10:01+00:00"},
        {-5 * 3600, "2026-12-24T09:10:01-05:00"},
        {5 * 3600 + 45 * 60, "2026-12-24T09:10:01+05:45"},
        {-(9 * 3600 + 30 * 60), "2026-12-24T09:10:01-09:30"},
    };
    for (const auto& c : cases) {
        plat::LocalTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 24;
        t.hour = 9;
        t.minute = 10;
        t.second = 1;
        t.utc_offset_seconds = c.offset;
        EXPECT_EQ(IsoLocalTime(t), c.text);
    }
}

TEST(JournalPieces, ImageDigestIsSha256) {
    const std::string abc = "abc";
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null pointer is accepted when the length is 0; the result is the digest of the empty
    // message.
    EXPECT_EQ(Sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Journal, NewJournalGetsTheHeaderAndOneLinePerBoard) {
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    table_9346_size = 256;
    ASSERT_EQ(AppendJournalLine(JournalResult::kFail, kE5, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    EXPECT_EQ(console_.Output(), "");
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], kHeader);
    const std::string run = std::to_string(::getpid());
    const std::string image128 =
        testsupport::Sha256Hex(std::string(reinterpret_cast<const char*>(table_9346.data()), 128));
    const std::string image256 =
        testsupport::Sha256Hex(std::string(reinterpret_cast<const char*>(table_9346.data()), 256));
    ASSERT_EQ(records[1].size(), 9u);
    EXPECT_EQ(std::vector<std::string>(records[1].begin() + 1, records[1].end()),
              (std::vector<std::string>{"bench-7", run, "1A:1F.0", "93C46", "02:A0:B1:C2:D3:E4", "PASS", image128,
                                        VORNAK_TEST_VERSION}));
    EXPECT_EQ(std::vector<std::string>(records[2].begin() + 1, records[2].end()),
              (std::vector<std::string>{"bench-7", run, "1A:1F.0", "93C56", "02:A0:B1:C2:D3:E5", "FAIL", image256,
                                        VORNAK_TEST_VERSION}));
    // Local time to the second with its offset.
    EXPECT_TRUE(std::regex_match(records[1][0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << records[1][0];
    struct stat st;
    ASSERT_EQ(::stat("5823.log", &st), 0);
    EXPECT_EQ(
        st.st_mode & 07777, 0644 & ~[] {
            const mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

// kIdOnly leaves pci, part and image empty, while kPosition fills pci and part and leaves only the
// image empty. Neither call passes an image pointer. The ranges compared run from column 3, pci,
// to column 7, image.
TEST_F(Journal, LinesWithoutTheBoardOrTheImageLeaveThoseColumnsEmpty) {
    ASSERT_EQ(AppendJournalLine(JournalResult::kInterrupted, kE4, JournalBoard::kIdOnly), 1);
    ASSERT_EQ(AppendJournalLine(JournalResult::kSet, kE5, JournalBoard::kPosition), 1);
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(records[1].begin() + 3, records[1].end() - 1),
              (std::vector<std::string>{"", "", "02:A0:B1:C2:D3:E4", "INTERRUPTED", ""}));
    EXPECT_EQ(std::vector<std::string>(records[2].begin() + 3, records[2].end() - 1),
              (std::vector<std::string>{"1A:1F.0", "93C46", "02:A0:B1:C2:D3:E5", "SET", ""}));
}

// An empty VORNAK_STATION counts as unset, so the second line carries the host name. The first
// line is checked twice: as parsed, and as raw text to see the doubled quotes in the file itself.
TEST_F(Journal, StationComesFromTheEnvironmentQuotedAsNeededElseTheHostName) {
    ::setenv("VORNAK_STATION", "Line 3, \"east\" bench", 1);
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    ::setenv("VORNAK_STATION", "", 1);
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE5, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1][1], "Line 3, \"east\" bench");
    EXPECT_NE(ReadFile("5823.log").find(",\"Line 3, \"\"east\"\" bench\","), std::string::npos);
    // gethostname need not terminate a name it had to cut, so the buffer is zeroed and its last
    // byte is kept out of the call.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(records[2][1], host);
    EXPECT_EQ(records[2][5], "02:A0:B1:C2:D3:E5");
}

TEST_F(Journal, EmptyJournalGetsTheHeaderAndATornOneALineBreakFirst) {
    WriteFile("5823.log", "");
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    EXPECT_EQ(Records().size(), 2u);

    // A write cut short: the last line ends in the middle of its image.
    const std::string whole = ReadFile("5823.log");
    // Cutting 20 bytes takes away the line break as well. Without a new one, the next line would
    // be glued to the torn one and both would be lost as records.
    WriteFile("5823.log", whole.substr(0, whole.size() - 20));
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE5, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    const std::string after = ReadFile("5823.log");
    EXPECT_EQ(after.substr(0, whole.size() - 20), whole.substr(0, whole.size() - 20));  // every byte kept
    const auto records = Records();
    // The header, the torn line and the new line. The torn record stays in the journal, and the
    // new one must have all nine columns.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], kHeader);
    EXPECT_EQ(records[2][5], "02:A0:B1:C2:D3:E5");
    EXPECT_EQ(records[2][6], "PASS");
    EXPECT_EQ(records[2].size(), 9u);
}

// A line torn at every byte short of its line break, inside the quoted
// station name too: the torn piece stays one record, every byte kept, and the
// line added after it is read whole, by a CSV reader from the start and by
// the recovery from the end.
TEST_F(Journal, ALineTornAnywhereStaysOneRecordAndTheNextLineIsReadWhole) {
    ::setenv("VORNAK_STATION", "Line 3, \"east\" bench", 1);
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    const std::string before = ReadFile("5823.log");
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE5, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    const std::string torn_line = ReadFile("5823.log").substr(before.size());
    ASSERT_NE(torn_line.find(",\"Line 3, \"\"east\"\" bench\","), std::string::npos);
    const Node e6{{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE6}};
    for (size_t cut = 1; cut + 2 <= torn_line.size(); ++cut) {
        SCOPED_TRACE("torn after " + torn_line.substr(0, cut));
        const std::string torn = before + torn_line.substr(0, cut);
        WriteFile("5823.log", torn);
        ASSERT_EQ(AppendJournalLine(JournalResult::kPass, e6, JournalBoard::kPositionAndImage, table_9346.data()), 1);
        EXPECT_EQ(ReadFile("5823.log").substr(0, torn.size()), torn);
        const auto records = Records();
        ASSERT_EQ(records.size(), 4u);
        EXPECT_LE(records[2].size(), 9u);
        EXPECT_EQ(records[3].size(), 9u);
        EXPECT_EQ(records[3][1], "Line 3, \"east\" bench");
        EXPECT_EQ(records[3][5], "02:A0:B1:C2:D3:E6");
        EXPECT_EQ(JournalHasBoardLine(e6), 1);
    }
}

// The option bit alone moves the line to 5823cb.log, and that file gets its own header. SetUp
// calls InitOptions, so the bit does not carry over into other tests.
TEST_F(Journal, CardBusStationsKeepTheirOwnJournal) {
    g_ulOptions |= OptionCardBus;
    ASSERT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 1);
    EXPECT_FALSE(fs::exists("5823.log"));
    EXPECT_EQ(Records("5823cb.log").size(), 2u);
}

// Each way a journal cannot be written: the message, status 1, and what
// was there is left as it was.
TEST_F(Journal, UnwritableJournalIsReportedAndLeftAsItWas) {
    const std::string kept = std::string(kJournalHeader) + "x\r\n";
    // clang-format off
    const struct {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    } cases[] = {
        {"a symbolic link", [&] { WriteFile("real.log", kept); fs::create_symlink("real.log", "5823.log"); }, [] {}},
        {"a dangling symbolic link", [] { fs::create_symlink("gone.log", "5823.log"); }, [] {}},
        {"a second hard link", [&] { WriteFile("5823.log", kept); fs::create_hard_link("5823.log", "other.log"); },
         [] {}},
        {"a directory", [] { fs::create_directory("5823.log"); }, [] {}},
        {"a file size limit", [&] {
             WriteFile("5823.log", kept);
             // The soft limit equals the size of the file, so the first byte appended is already
             // too much. The hard limit stays infinite, which lets undo raise the soft one again.
             // A write past the limit also raises SIGXFSZ, whose default action ends the process,
             // so the append has to get through that signal too.
             rlimit small{static_cast<rlim_t>(kept.size()), RLIM_INFINITY};
             // ASSERT_EQ returns from the enclosing function, here the lambda, which must
             // therefore return void. A failure does not leave the test itself.
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [] {
             rlimit none{RLIM_INFINITY, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &none);
         }},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the current directory, since the cases reuse the same names and creating a link
        // over an existing one would throw. This relies on dir_ having made the temporary
        // directory the current one.
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        c.make();
        // is_regular_file follows links, so in the symbolic link case this is the content of
        // real.log. For the dangling link and the directory it is false and nothing is read.
        const std::string before = fs::is_regular_file("5823.log") ? ReadFile("5823.log") : "";
        // Reset for each case, so that the 1 expected below comes from this append and not from an
        // earlier one.
        Result = 0;
        console_.Clear();
        EXPECT_EQ(AppendJournalLine(JournalResult::kPass, kE4, JournalBoard::kPositionAndImage, table_9346.data()), 0);
        // Runs before the checks, so that the limit no longer affects anything they or gtest
        // write.
        c.undo();
        EXPECT_EQ(console_.Output(), "write file 5823.log fail\n");
        EXPECT_EQ(Result, 1);
        if (fs::is_regular_file("5823.log")) {
            EXPECT_EQ(ReadFile("5823.log"), before);
        }
        if (fs::exists("real.log")) {
            EXPECT_EQ(ReadFile("real.log"), kept);
        }
        // Appending through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists("gone.log"));
    }
}

// The recovery's question: has the board with this node ID its line?
TEST_F(Journal, LastLinesTellWhetherABoardHasItsLine) {
    const std::string h(kJournalHeader);
    auto line = [](const std::string& station, const std::string& id, const std::string& result) {
        return "2026-12-24T09:10:01+01:00," + station + ",4242,01:00.0,93C46," + id + "," + result + ",ab,1.17\r\n";
    };
    const struct {
        const char* what;
        std::string journal;  // nullptr-like: "-" for none
        int16_t want;
    } cases[] = {
        {"no journal", "-", 0},
        {"an empty journal", "", 0},
        {"a PASS line", h + line("s", "02:A0:B1:C2:D3:E4", "PASS"), 1},
        {"a FAIL line", h + line("s", "02:A0:B1:C2:D3:E4", "FAIL"), 1},
        {"an INTERRUPTED line", h + line("s", "02:A0:B1:C2:D3:E4", "INTERRUPTED"), 1},
        {"a line of another ID", h + line("s", "02:A0:B1:C2:D3:E3", "PASS"), 0},
        {"a SET line only", h + line("s", "02:A0:B1:C2:D3:E4", "SET"), 0},
        {"SET lines after it", h + line("s", "02:A0:B1:C2:D3:E4", "PASS") + line("s", "02:A0:B1:00:00:01", "SET"), 1},
        {"a station holding a comma, quotes and a line break",
         h + line("\"a,\"\"b\"\"\r\nc\"", "02:A0:B1:C2:D3:E4", "PASS"), 1},
        {"a station that holds the columns of a line",
         h + line("\"x,1,01:00.0,93C46,02:A0:B1:C2:D3:E4,PASS,,1.17\"", "02:A0:B1:C2:D3:E3", "PASS"), 0},
        {"the line torn", h + line("s", "02:A0:B1:C2:D3:E4", "PASS").substr(0, 60), 0},
        {"a torn piece after it", h + line("s", "02:A0:B1:C2:D3:E4", "PASS") + "2026-12-24T09:1", 1},
        {"a mended torn piece before it", h + "2026-12-24,\"x\r\n" + line("s", "02:A0:B1:C2:D3:E4", "PASS"), 1},
        {"long history before it",
         h +
             [&] {
                 std::string s;
                 for (int i = 0; i < 2000; ++i) s += line("s", "02:A0:B1:00:00:01", "PASS");
                 return s;
             }() +
             line("s", "02:A0:B1:C2:D3:E4", "PASS"),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("5823.log");
        if (c.journal != "-") WriteFile("5823.log", c.journal);
        console_.Clear();
        EXPECT_EQ(JournalHasBoardLine(kE4), c.want);
        EXPECT_EQ(console_.Output(), "");
        if (c.journal != "-") {
            EXPECT_EQ(ReadFile("5823.log"), c.journal);
        }
    }
}

// -1 is kept apart from 0, which means that the journal has no line for the board. Even a link to
// nothing gives -1, not the 0 of a missing journal. The message is the one that a failed append
// prints.
TEST_F(Journal, UnreadableJournalStopsTheRecovery) {
    fs::create_symlink("elsewhere.log", "5823.log");
    EXPECT_EQ(JournalHasBoardLine(kE4), -1);
    EXPECT_EQ(console_.Output(), "write file 5823.log fail\n");
    EXPECT_EQ(Result, 1);
}

// Read from its end, CSV reads as the library reads it from its start,
// whatever the fields hold.
TEST(JournalPieces, RecordsReadFromTheEndAreTheLibrarysRecords) {
    // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
    // Plain remainders are used below, as the standard library's distributions may differ between
    // implementations.
    std::mt19937 random(5823);
    // Four of the seven characters force quoting, so fields with commas, quotes and line breaks
    // inside them are common.
    const std::string alphabet = "ab,\"\r\n ";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::vector<std::string>> written;
        std::string text;
        const int rows = 1 + static_cast<int>(random() % 6);
        for (int r = 0; r < rows; ++r) {
            std::vector<std::string> row;
            const int fields = 1 + static_cast<int>(random() % 5);
            for (int f = 0; f < fields; ++f) {
                std::string field;
                // The random length, 0 to 5, is drawn once when the loop starts; each pass then
                // draws one character.
                for (int n = static_cast<int>(random() % 6); n > 0; --n) field += alphabet[random() % alphabet.size()];
                if (fields == 1 && field.empty()) field = "z";  // an empty line is no record
                if (f > 0) text += ',';
                text += CsvField(field);
                row.push_back(field);
            }
            text += "\r\n";
            written.push_back(row);
        }
        const testsupport::CsvFile csv = ParseCsv(text);
        ASSERT_TRUE(csv.parsed) << text;
        // First makes sure that the library reads back exactly what was written, so that a
        // difference further down can only come from LastCsvRecords.
        ASSERT_EQ(csv.records, written) << text;
        // A round has at most 6 rows, so a limit of 100 returns them all. They come newest first
        // and are reversed to compare them with the written order.
        auto last_first = LastCsvRecords(text, true, 100);
        std::reverse(last_first.begin(), last_first.end());
        EXPECT_EQ(last_first, written) << text;
        // With a limit of 2, a round of one row gives one record and longer rounds give two.
        EXPECT_EQ(LastCsvRecords(text, true, 2).size(), std::min<size_t>(2, written.size()));
    }
}

}  // namespace
