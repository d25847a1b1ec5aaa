// What every backend on a POSIX host shares: the console on the process's
// standard streams, files in the current directory with the DOS text
// conventions, and the holding of interrupt signals.  Backends and tests
// include this; the program does not.
#pragma once

#include <cstdio>

namespace host {

// Where the console goes; stdout and stdin unless set.  Tests point these at
// temporary files to capture what a run prints.
void SetConsoleStreams(std::FILE* out, std::FILE* in);

// Closes every file the program left open (a run that ended from inside), and
// removes replacements that were never committed.  Called at the end of a run.
// `keep` (a plat::FileHandle) is left open: the simulator's own replacement
// of its machine file, made before the run and committed after it.
void CloseAllFiles(int keep = -1);

// The name of the temporary file of the uncommitted replacement `file` (a
// plat::FileHandle), or nullptr: for removing it from a signal handler.
const char* ReplacementTemporary(int file);

// Puts the interrupt signals back to their default handling, dropping any
// that are held.  Called at the start and the end of a run.
void ResetInterrupts();

}  // namespace host
