// Another program run to its end, as a user would run it: for tests that run
// whole vornak-sim processes, several at once from threads if need be.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1;  // the exit status, or 1000 + N for a process that signal N ended
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program` with `args` in the folder `dir`, standard input from
// `input` (/dev/null when empty), and waits for it.  Safe to call from several
// threads at once.  Throws std::runtime_error when the process cannot be
// started.
ProcessResult RunProcess(const std::filesystem::path& dir, const std::string& program,
                         const std::vector<std::string>& args, const std::filesystem::path& input = {});

}  // namespace testsupport
