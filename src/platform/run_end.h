// How a run of VORNAK ends, for the program and for every backend.
//
// The platform interface is three headers of src/platform, the only ones the
// program includes: this one, machine.h (what each backend implements its own
// way) and host_services.h (what src/platform/host implements once for both
// POSIX backends).  The executable picks a backend at link time.
#pragma once

namespace plat {

// ---------------------------------------------------------------------------
// Ending a run.
//
// A run ends from deep inside (a configuration file error, a refused port
// access) by throwing RunEnd; the program's entry point catches it and returns
// its status, so that the simulator can save its machine and tests can run the
// program again in the same process.
struct RunEnd {
    int status;
};
[[noreturn]] inline void EndRun(int status) { throw RunEnd{status}; }

}  // namespace plat
