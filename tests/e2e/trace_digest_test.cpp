// Whole vornak-sim runs whose every access is pinned down: the trace of each
// run has a known SHA-256, and the machine file written back (the EEPROM, the
// chip state and last_run with its counts and protocol errors) is exactly the
// expected one, with the trace on and with it off.  The digests were taken
// from the simulator before its access path was made fast, and taken again
// when the whole-image write moved the signature word to its end and a
// failed board came to lose its signature and its node ID (the traces then
// differed by exactly those accesses); any other change in what the
// simulated PC does, or when, changes them.
#include <gtest/gtest.h>


#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::Sha256Hex;

struct Row {
    const char* name;     // expected/NAME.json is the machine file after the run
    const char* machine;  // the machine file before the run
    std::vector<std::string> args;
    int status;
    const char* trace_sha256;
};

const Row kRows[] = {
    // The default job's write on the default machine (one blank 93C46) and
    // on the same machine with a blank 93C56.
    {"c46_w", "93c46.json", {"/w"}, 0, "b40fe9c005f24142e393ec0ae00359d9427f12d8314c08f971d3153c238b8268"},
    {"c56_w", "93c56.json", {"/w"}, 0, "e41aaaa21b72b9e793aa539a426f407673da4d26b3183dd88d38227b8ba4592e"},
    // Two boards (the first fails its verify on a stuck bit, the second runs
    // its timer at three times the rate) among other PCI functions.
    {"two_boards", "two_boards.json", {}, 1, "650ac238b9f04967f7f206b747256ba3c03719d4ad60d4b3d568bd0c2fea18bb"},
    // The configuration window: writes on two boards, a read of a programmed one.
    {"window_hw", "window.json", {"/hw"}, 0, "b7b55a4c87ca7466556680cac5498101126f479d2daa1d6fdad46f774b038c76"},
    {"programmed_hr", "programmed.json", {"/hr"}, 0, "35830b121a78c3eeb99f8faa834369fbe8c64d987edbc944f192cd601dde36e6"},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

int RunSim(const fs::path& work, const std::vector<std::string>& args) {
    return testsupport::RunProcess(work, VORNAK_SIM_PATH, args).status;
}

class TraceDigest : public ::testing::TestWithParam<Row> {};

TEST_P(TraceDigest, TraceAndWriteBackAreTheRecordedOnes) {
    const Row& row = GetParam();
    const fs::path fixtures = VORNAK_TRACE_DIGEST_DIR;
    const std::string want_machine = ReadFile(fixtures / "expected" / (std::string(row.name) + ".json"));
    ASSERT_FALSE(want_machine.empty());

    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "with --trace" : "without --trace");
        const testsupport::TempDir work(std::string("vornak-digest-") + row.name + "-");
        fs::copy_file(fixtures / "5823.cfg", work / "5823.cfg");
        fs::copy_file(fixtures / row.machine, work / "vornak-sim.json");
        std::vector<std::string> args;
        if (traced) args = {"--trace", "run.trace"};
        args.insert(args.end(), row.args.begin(), row.args.end());

        EXPECT_EQ(RunSim(work, args), row.status);
        EXPECT_EQ(ReadFile(work / "vornak-sim.json"), want_machine);
        if (traced) {
            EXPECT_EQ(Sha256Hex(ReadFile(work / "run.trace")), row.trace_sha256);
        }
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
