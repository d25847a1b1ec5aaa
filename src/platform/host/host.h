// What every backend on a POSIX host shares: the console on the process's
// standard streams, files in the current directory with the DOS text
// conventions, and the holding of interrupt signals.  Backends and tests
// include this; the program does not.
#pragma once

#include <cstdio>

#include "platform/platform.h"

namespace host {

// Where the console goes; stdout and stdin unless set.  Tests point these at
// temporary files to capture what a run prints.
void SetConsoleStreams(std::FILE* out, std::FILE* in);

// Closes every file the program left open (a run that ended from inside), and
// removes replacements that were never committed.  Called at the end of a run.
void CloseAllFiles();

// Puts the interrupt signals back to their default handling, dropping any
// that are held, and ignores SIGPIPE: a console that has gone away must not
// end a run between a programmed board and its record.  Called at the start
// and the end of a run.
void ResetInterrupts();

// The descriptor under a file handle, or -1.
int FileDescriptor(plat::FileHandle file);

// Calls `done` now and then, every few milliseconds, until it returns true,
// with Ctrl-C, hang-up and termination held meanwhile.  Returns 0 then, or the
// number of such a signal when one arrives first (it is consumed).  Signals
// that were held before stay held.
int WaitInterruptibly(bool (*done)(void* context), void* context);

}  // namespace host
