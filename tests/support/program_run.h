// One whole run of VORNAK in-process on a simulated machine, as vornak-sim
// makes it, with the console captured.  Header only: it needs the program and
// the simulator, which only the program/ and sim/ executables link.
#pragma once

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
    std::string out;               // what the run printed
    nlohmann::json machine;        // the machine as it would be written back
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

}  // namespace testsupport
