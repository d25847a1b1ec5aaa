// Runs vornak-sim once for every folder of cases/ and compares what a user
// would see and keep: the whole standard output, the exit status, and the
// files left in the working directory (the machine file included).
//
// A case folder holds:
//   args              the arguments, one per line (may be empty)
//   stdin             optional: standard input (otherwise /dev/null)
//   input/            files copied into a fresh working directory
//   expected/stdout   the whole standard output
//   expected/status   the exit status
//   expected/stderr   optional: the whole standard error (otherwise it must be empty)
//   expected/files/   files that must exist afterwards with exactly this content
//   expected/absent   optional: names of files that must not exist afterwards
//   expected/unchecked optional: names of files that must exist afterwards but
//                     whose content is not compared (a long trace, say)
//
// With VORNAK_E2E_UPDATE=1 in the environment the expected files are written
// from the run instead (review them before committing).
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> CaseNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(VORNAK_E2E_CASES))
        if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome RunSim(const fs::path& work, const std::vector<std::string>& args, const fs::path& stdin_file) {
    const testsupport::ProcessResult r = testsupport::RunProcess(work, VORNAK_SIM_PATH, args, stdin_file);
    return {r.status >= 1000 ? 128 + (r.status - 1000) : r.status, r.out, r.err};
}

class Case : public ::testing::TestWithParam<std::string> {};

TEST_P(Case, MatchesExpected) {
    const fs::path dir = fs::path(VORNAK_E2E_CASES) / GetParam();
    const bool update = std::getenv("VORNAK_E2E_UPDATE") != nullptr;

    const testsupport::TempDir work("vornak-e2e-" + GetParam() + "-");
    if (fs::exists(dir / "input"))
        fs::copy(dir / "input", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    std::vector<std::string> args = Lines(ReadFile(dir / "args"));
    fs::path stdin_file = fs::exists(dir / "stdin") ? dir / "stdin" : fs::path();
    Outcome o = RunSim(work, args, stdin_file);

    const fs::path exp = dir / "expected";
    std::vector<std::string> unchecked;
    if (fs::exists(exp / "unchecked")) unchecked = Lines(ReadFile(exp / "unchecked"));
    for (const std::string& name : unchecked) {
        if (!name.empty()) {
            EXPECT_TRUE(fs::exists(work / name)) << name << " missing after " << GetParam();
        }
    }
    if (update) {
        fs::create_directories(exp);
        WriteFile(exp / "stdout", o.out);
        WriteFile(exp / "status", std::to_string(o.status) + "\n");
        if (!o.err.empty()) {
            WriteFile(exp / "stderr", o.err);
        } else {
            fs::remove(exp / "stderr");
        }
        fs::remove_all(exp / "files");
        for (const auto& e : fs::directory_iterator(work)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && std::find(unchecked.begin(), unchecked.end(), name) == unchecked.end()) {
                fs::create_directories(exp / "files");
                WriteFile(exp / "files" / e.path().filename(), ReadFile(e.path()));
            }
        }
    } else {
        EXPECT_EQ(o.out, ReadFile(exp / "stdout")) << "standard output of " << GetParam();
        EXPECT_EQ(o.status, std::stoi(ReadFile(exp / "status"))) << "exit status of " << GetParam();
        std::string want_err = fs::exists(exp / "stderr") ? ReadFile(exp / "stderr") : "";
        EXPECT_EQ(o.err, want_err) << "standard error of " << GetParam();
        if (fs::exists(exp / "files")) {
            for (const auto& e : fs::directory_iterator(exp / "files")) {
                fs::path got = work / e.path().filename();
                ASSERT_TRUE(fs::exists(got)) << e.path().filename() << " missing after " << GetParam();
                EXPECT_EQ(ReadFile(got), ReadFile(e.path())) << e.path().filename() << " after " << GetParam();
            }
        }
        if (fs::exists(exp / "absent")) {
            for (const std::string& name : Lines(ReadFile(exp / "absent"))) {
                if (!name.empty()) {
                    EXPECT_FALSE(fs::exists(work / name)) << name << " exists after " << GetParam();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Case, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return testsupport::ParamName(info.param);
                         });

}  // namespace
