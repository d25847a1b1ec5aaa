// The program's entry point: one run of VORNAK.
#pragma once

// Returns the exit status.  Every program-wide variable is set to its initial
// value first, so runs can follow each other in one process.
int VornakMain(int argc, char** argv);
