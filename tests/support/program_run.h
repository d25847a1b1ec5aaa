// Whole runs in-process, with what they print captured: VORNAK on a
// simulated machine as vornak-sim makes it, and vornak-sim itself.  Header only: it needs the program and
// the simulator, which only the program/ and sim/ executables link.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"
#include "support/console.h"

namespace testsupport {

struct ProgramRun {
    int status = -1;
    std::string out;         // what the run printed
    nlohmann::json machine;  // the machine as it would be written back
};

// VORNAK's command line `args` (without its name) on the machine described by
// `machine_json`; the trace, when `trace` is given, goes there.
inline ProgramRun RunProgram(const std::string& machine_json, std::vector<std::string> args,
                             std::FILE* trace = nullptr) {
    ProgramRun r;
    CapturedConsole console;
    sim::Session session(machine_json);
    if (trace) session.SetTrace(trace);
    args.insert(args.begin(), "vornak");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    r.status = VornakMain(static_cast<int>(args.size()), argv.data());
    host::CloseAllFiles();
    session.SetTrace(nullptr);
    r.machine = nlohmann::json::parse(session.Json());
    r.out = console.Output();
    return r;
}

// The whole of vornak-sim in-process: `args` after its name, `program` in
// place of VORNAK; what it prints on standard output and standard error goes
// to `out` and `err`.  Returns the exit status.
inline int RunSimulatorCaptured(std::vector<std::string> args, sim::ProgramEntry program, std::string& out,
                                std::string& err) {
    args.insert(args.begin(), "vornak-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = sim::RunSimulator(static_cast<int>(args.size()), argv.data(), program);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
}

}  // namespace testsupport
