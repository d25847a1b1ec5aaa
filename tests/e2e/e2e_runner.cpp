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
//                     (a machine file here is one of the few cases kept whole)
//   expected/machine.keys  optional: for machine files (*.json), the keys the
//                     case is about and their values, or "unchanged" (the
//                     format is in machine_keys.h)
//   expected/absent   optional: names of files that must not exist afterwards
//   expected/unchecked optional: names of files that must exist afterwards but
//                     whose content is not compared (a long trace, say)
//
// With VORNAK_E2E_UPDATE=1 in the environment the expected files are written
// from the run instead (review them before committing): a machine file kept
// whole stays whole, a keys section keeps its keys and takes the new values, a
// machine file the run left as given becomes "unchanged", and any other one
// gets the keys the run changed (machine_keys.h says which).  A new case's machine
// file goes to keys when it is not in expected/files before regenerating; keep
// it whole only for the few cases about the whole machine.  Pin the counts
// (last_run.port_accesses and the like) by hand, and only in a case about
// them: every other case would change with each poll loop.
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
#include "machine_keys.h"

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
        std::vector<std::string> whole;
        if (fs::exists(exp / "files"))
            for (const auto& e : fs::directory_iterator(exp / "files")) whole.push_back(e.path().filename().string());
        machinekeys::Keys keys;
        if (fs::exists(exp / "machine.keys")) keys = machinekeys::Parse(ReadFile(exp / "machine.keys"));
        machinekeys::Keys fresh;
        fresh.preamble = keys.preamble;
        fs::remove_all(exp / "files");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (std::find(unchecked.begin(), unchecked.end(), name) != unchecked.end()) continue;
            const std::string data = ReadFile(work / name);
            const bool machine =
                fs::path(name).extension() == ".json" && std::find(whole.begin(), whole.end(), name) == whole.end();
            if (!machine) {
                fs::create_directories(exp / "files");
                WriteFile(exp / "files" / name, data);
                continue;
            }
            const bool as_given = fs::exists(dir / "input" / name) && ReadFile(dir / "input" / name) == data;
            auto old = std::find_if(keys.sections.begin(), keys.sections.end(),
                                    [&](const machinekeys::Section& s) { return s.file == name; });
            if (old != keys.sections.end() && !old->unchanged) {
                machinekeys::Refresh(*old, machinekeys::Json::parse(data));
                fresh.sections.push_back(*old);
            } else if (as_given) {
                machinekeys::Section s;
                s.file = name;
                s.unchanged = true;
                fresh.sections.push_back(s);
            } else {
                const machinekeys::Json before = fs::exists(dir / "input" / name)
                                                     ? machinekeys::Json::parse(ReadFile(dir / "input" / name))
                                                     : machinekeys::Json();
                fresh.sections.push_back(machinekeys::Propose(name, before, machinekeys::Json::parse(data)));
            }
        }
        if (fresh.sections.empty()) {
            fs::remove(exp / "machine.keys");
        } else {
            WriteFile(exp / "machine.keys", machinekeys::Format(fresh));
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
        if (fs::exists(exp / "machine.keys")) {
            for (const machinekeys::Section& section : machinekeys::Parse(ReadFile(exp / "machine.keys")).sections) {
                const fs::path got = work / section.file;
                if (!fs::exists(got)) {
                    ADD_FAILURE() << section.file << " missing after " << GetParam();
                } else if (section.unchanged) {
                    EXPECT_EQ(ReadFile(got), ReadFile(dir / "input" / section.file))
                        << section.file << " is not as the case gave it after " << GetParam();
                } else {
                    const machinekeys::Json machine = machinekeys::Json::parse(ReadFile(got), nullptr, false);
                    if (machine.is_discarded()) {
                        ADD_FAILURE() << section.file << " is not JSON after " << GetParam();
                        continue;
                    }
                    for (const std::string& f : machinekeys::Compare(section, machine))
                        ADD_FAILURE() << f << " after " << GetParam();
                }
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
