// The run's exit status.  The main flow sets it to 0 at start-up and returns
// it at the end of the run.  It is declared and defined here, in the lowest
// layer that sets it (the configuration file's node-ID advance), so that the
// image, the station and the actions can mark the run failed without using
// anything above them.
#pragma once

#include <cstdint>

// Exit status of the run after the scan: 0 at start; set to 1 by a failure
// that is the run's, never set back to 0 during the run.
extern int16_t Result;

// Sets Result to its value at program start.
void InitResult();
