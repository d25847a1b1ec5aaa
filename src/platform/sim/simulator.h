// The simulated PC: vornak-sim's own command line, the machine file, the run
// of the program against the simulated machine, and the write-back.
#pragma once

#include <string>

namespace sim {

using ProgramEntry = int (*)(int argc, char** argv);

// The whole of vornak-sim: parses its own options, loads (or creates) the
// machine, runs `program` with VORNAK's command line, writes the machine back.
// Returns the exit status.
int RunSimulator(int argc, char** argv, ProgramEntry program);

}  // namespace sim
