// The simulated PC: vornak-sim's own command line, the machine file, the run
// of the program against the simulated machine, and the write-back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine_file.h"

namespace sim {

using ProgramEntry = int (*)(int argc, char** argv);

// The whole of vornak-sim: parses its own options, loads (or creates) the
// machine, runs `program` with VORNAK's command line, writes the machine back.
// Returns the exit status.
int RunSimulator(int argc, char** argv, ProgramEntry program);

class Machine;

// In-process use by tests and benchmarks: the machine described by `json`
// (machine-file text, validated as a machine file is) becomes the machine
// that plat:: calls act on, as at the start of a run (power-on state from
// the file, virtual time 0), until the Session is destroyed.
class Session {
public:
    explicit Session(const std::string& json);  // throws std::runtime_error(message) when invalid
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    std::string Json() const;  // the machine as it would be written back now, with last_run
    uint64_t NowNs() const;    // virtual time
    std::vector<std::string> ProtocolErrors() const;
    void SetTrace(std::FILE* out);  // trace lines to `out` (nullptr: off)

private:
    std::unique_ptr<Machine> machine_;
    Machine* previous_ = nullptr;
    std::optional<PowerCut> power_cut_;  // written back as it was read: a Session never cuts the power
};

// The default machine as machine-file text.
std::string DefaultMachineJson();

}  // namespace sim
