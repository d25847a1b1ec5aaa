// Whole vornak-sim runs whose every access is pinned down.  The trace of each
// run is held as one SHA-256 per region of 65536 lines (expected/NAME.digests),
// so that a run that departs names the first line of the region where it
// does; the machine file written back is the same with the trace on and with
// it off, and holds the keys of expected/NAME.keys: the EEPROM and chip state
// the run leaves, and its counts, which these runs are about.  The digests
// were taken from the simulator before its access path was made fast, and
// taken again when the whole-image write moved the signature word to its end
// and a failed board came to lose its signature and its node ID (the traces
// then differed by exactly those accesses); any other change in what the
// simulated PC does, or when, changes them.  VORNAK_E2E_UPDATE=1 writes both
// files from the run (review them before committing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_keys.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::Sha256Hex;
using testsupport::WriteFile;

constexpr std::size_t kRegionLines = 65536;

struct Row {
    const char* name;     // expected/NAME.digests and expected/NAME.keys
    const char* machine;  // the machine file before the run
    std::vector<std::string> args;
    int status;
};

const Row kRows[] = {
    // The default job's write on the default machine (one blank 93C46) and
    // on the same machine with a blank 93C56.
    {"c46_w", "93c46.json", {"/w"}, 0},
    {"c56_w", "93c56.json", {"/w"}, 0},
    // Two boards (the first fails its verify on a stuck bit, the second runs
    // its timer at three times the rate) among other PCI functions.
    {"two_boards", "two_boards.json", {}, 1},
    // The configuration window: writes on two boards, a read of a programmed one.
    {"window_hw", "window.json", {"/hw"}, 0},
    {"programmed_hr", "programmed.json", {"/hr"}, 0},
    // A configuration window that never completes a cycle: every write and
    // read waits out its whole time-out (some 5 million lines, 5 s of
    // virtual time), and the board fails.
    {"dead_window_hw", "dead_window.json", {"/hw"}, 1},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A trace's regions: the number of its first line and the SHA-256 of its
// kRegionLines lines (fewer in the last).
struct Region {
    std::size_t first_line;
    std::string sha256;
};

struct Digests {
    std::size_t lines = 0;
    std::vector<Region> regions;
};

Digests TakeDigests(const std::string& trace) {
    Digests d;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = start;
        std::size_t n = 0;
        while (end < trace.size() && n < kRegionLines) {
            const std::size_t nl = trace.find('\n', end);
            end = nl == std::string::npos ? trace.size() : nl + 1;
            ++n;
        }
        d.regions.push_back({d.lines + 1, Sha256Hex(trace.substr(start, end - start))});
        d.lines += n;
        start = end;
    }
    return d;
}

// expected/NAME.digests: comment lines, "lines = N", then one line per region,
// its first line's number and its digest.
std::string FormatDigests(const Digests& d) {
    std::ostringstream o;
    o << "# SHA-256 of the trace, one per region of " << kRegionLines << " lines: its first line, its digest.\n";
    o << "lines = " << d.lines << "\n";
    for (const Region& r : d.regions) o << r.first_line << " " << r.sha256 << "\n";
    return o.str();
}

Digests ParseDigests(const std::string& text) {
    Digests d;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("lines = ", 0) == 0) {
            d.lines = std::stoul(line.substr(8));
            continue;
        }
        std::istringstream l(line);
        Region r{};
        l >> r.first_line >> r.sha256;
        d.regions.push_back(r);
    }
    return d;
}

int RunSim(const fs::path& work, const std::vector<std::string>& args) {
    return testsupport::RunProcess(work, VORNAK_SIM_PATH, args).status;
}

class TraceDigest : public ::testing::TestWithParam<Row> {};

TEST_P(TraceDigest, TraceAndWriteBackAreTheRecordedOnes) {
    const Row& row = GetParam();
    const fs::path fixtures = VORNAK_TRACE_DIGEST_DIR;
    const fs::path digests_file = fixtures / "expected" / (std::string(row.name) + ".digests");
    const fs::path keys_file = fixtures / "expected" / (std::string(row.name) + ".keys");
    const bool update = std::getenv("VORNAK_E2E_UPDATE") != nullptr;

    std::string machine_traced;
    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "with --trace" : "without --trace");
        const testsupport::TempDir work(std::string("vornak-digest-") + row.name + "-");
        fs::copy_file(fixtures / "5823.cfg", work / "5823.cfg");
        fs::copy_file(fixtures / row.machine, work / "vornak-sim.json");
        std::vector<std::string> args;
        if (traced) args = {"--trace", "run.trace"};
        args.insert(args.end(), row.args.begin(), row.args.end());

        EXPECT_EQ(RunSim(work, args), row.status);
        const std::string machine = ReadFile(work / "vornak-sim.json");
        if (!traced) {
            // The trace is only watched: the run is the same without it.
            EXPECT_EQ(machine, machine_traced) << "the machine file differs with the trace on and off";
            continue;
        }
        machine_traced = machine;
        const Digests got = TakeDigests(ReadFile(work / "run.trace"));
        const machinekeys::Json after = machinekeys::Json::parse(machine);
        if (update) {
            WriteFile(digests_file, FormatDigests(got));
            machinekeys::Keys keys;
            if (fs::exists(keys_file)) {
                keys = machinekeys::Parse(ReadFile(keys_file));
                for (machinekeys::Section& s : keys.sections) machinekeys::Refresh(s, after);
            } else {
                machinekeys::Section s = machinekeys::Propose(
                    "vornak-sim.json", machinekeys::Json::parse(ReadFile(fixtures / row.machine)), after);
                for (const char* count : {"elapsed_us", "port_accesses", "config_accesses", "delays_ms"})
                    s.entries.push_back({std::string("last_run.") + count, after["last_run"][count].dump(), ""});
                keys.sections.push_back(s);
            }
            WriteFile(keys_file, machinekeys::Format(keys));
            continue;
        }

        const Digests want = ParseDigests(ReadFile(digests_file));
        ASSERT_FALSE(want.regions.empty()) << digests_file;
        EXPECT_EQ(got.lines, want.lines) << "lines in the trace";
        int reported = 0;
        for (std::size_t i = 0; i < std::max(got.regions.size(), want.regions.size()); ++i) {
            const std::string g = i < got.regions.size() ? got.regions[i].sha256 : "(none)";
            const std::string w = i < want.regions.size() ? want.regions[i].sha256 : "(none)";
            if (g == w) continue;
            const std::size_t first = i < want.regions.size() ? want.regions[i].first_line : got.regions[i].first_line;
            ADD_FAILURE() << "trace region " << i + 1 << " (from line " << first << ") differs: " << g << ", expected "
                          << w;
            if (++reported == 3) break;  // the first ones say where the run departs
        }
        const machinekeys::Keys keys = machinekeys::Parse(ReadFile(keys_file));
        ASSERT_FALSE(keys.sections.empty()) << keys_file;
        for (const machinekeys::Section& s : keys.sections)
            for (const std::string& f : machinekeys::Compare(s, after)) ADD_FAILURE() << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, TraceDigest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The digest itself, on the standard's examples and on lengths around the
// padding boundaries.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.data), c.hex) << c.data.size() << " bytes";
}

}  // namespace
