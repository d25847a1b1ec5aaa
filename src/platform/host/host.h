// What every backend on a POSIX host shares: the console on the process's
// standard streams, files in the current directory with the DOS text
// conventions, and the holding of interrupt signals.  Backends and tests
// include this; the program does not.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/host_services.h"

namespace host {

// Where the console goes; stdout and stdin unless set, and stderr (unless
// set) while a document holds standard output.  Tests point these at
// temporary files to capture what a run prints.
void SetConsoleStreams(std::FILE* out, std::FILE* in, std::FILE* err = nullptr);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.  The
// first thing an executable does, before any file is opened.
void OpenStandardStreams();

// Closes every file the program left open (a run that ended from inside), and
// removes replacements that were never committed.  Called at the end of a run.
// `keep` (a plat::FileHandle) is left open: the simulator's own replacement
// of its machine file, made before the run and committed after it.  While
// the power is off (below) it only closes the descriptors: what is still
// buffered is lost and uncommitted replacements stay on disk, as a power
// failure leaves them.
void CloseAllFiles(int keep = -1);

// The name of the temporary file of the uncommitted replacement `file` (a
// plat::FileHandle), or nullptr: for removing it from a signal handler.
const char* ReplacementTemporary(int file);

// Puts the interrupt signals back to their default handling, dropping any
// that are held, and ignores SIGPIPE: a console that has gone away must not
// end a run between a programmed board and its record.  Called at the start
// and the end of a run.
void ResetInterrupts();

// ---------------------------------------------------------------------------
// Files for the backends, with the rules of plat::FileOpen.

// open(2) of a regular file only: anything else (a FIFO, a directory, a
// device) is refused before it could block or do harm, as an open failure.
// `flags` as for open(2); O_CLOEXEC is added.  The descriptor, or -1.
int OpenRegular(const char* name, int flags, mode_t mode = 0666);

enum class ReadResult { kOk, kMissing, kFailed };
// The whole of the regular file `name` into `text`.  kMissing when there is
// no such file, kFailed (LastFileError tells why) when it cannot be read.
ReadResult ReadWholeFile(const std::string& name, std::string& text);

// Why the last file operation that failed (an open, a replacement, a commit,
// a read or a write) failed, as a short text for a message: "No space left on
// device", "it is a symbolic link", ...
std::string LastFileError();

// ---------------------------------------------------------------------------
// What tests make of the file system.

// The mount table plat::FolderLockReach reads: /proc/self/mountinfo, or the
// file `path` (empty: back to /proc/self/mountinfo).
void SetMountTable(const std::string& path);

// Conditions of the file system that a test machine cannot be made to have
// (root ignores permission bits), imposed where the file-change functions and
// the look before a replacement meet the system: a folder that refuses new,
// renamed and removed names (EACCES), the free space left, and the file-size
// limit (negative: as the system has them).  Until set again.
//
// A fault of the disk itself: with `fail_at` K (from 1), the K-th read,
// write, flush (of a file or a folder) or rename counted from the setting
// fails with `fail_errno` (EIO, ENOSPC, EROFS, ...); the others succeed.
// How many such operations were made since the setting: FileOperationCount.
struct FileSystemFaults {
    bool read_only_folder = false;
    int64_t free_bytes = -1;
    int64_t file_size_limit = -1;
    uint64_t fail_at = 0;
    int fail_errno = 0;
};
void SetFileSystemFaults(const FileSystemFaults& faults);
uint64_t FileOperationCount();

// A watch on the file changes, for a build of vornak-sim that leaves one of
// the program's flushes out to show what it protects (the power-cut sweep's).
// `named` is told, before the change is tried, the name that an open which
// may create a file, or a rename, puts in place; `leave_out_file_flush` and
// `leave_out_folder_flush` are asked before a flush of a file or of a folder
// is tried, and a true answer leaves that flush out as if it had been done
// (it reports success).  Nothing is watched until a watch is set; the
// program never sets one.
struct FileChangeWatch {
    void (*named)(const std::string& name) = nullptr;
    bool (*leave_out_file_flush)(int fd) = nullptr;
    bool (*leave_out_folder_flush)(const std::string& dir) = nullptr;
};
void WatchFileChanges(const FileChangeWatch& watch);

// ---------------------------------------------------------------------------
// Locks.

// Called when a station lock has been taken: until the end of the run, the
// temporaries that a replacement finds of its own file's naming are left
// over from a stopped run and go, however young.
void NoteStationLockTaken();

// The descriptor under a file handle, or -1.
int FileDescriptor(plat::FileHandle file);

// Calls `done` now and then, every few milliseconds, until it returns true,
// with Ctrl-C, hang-up, termination and quit held meanwhile.  Returns 0 then, or the
// number of such a signal when one arrives first (it is consumed).  Signals
// that were held before stay held.
int WaitInterruptibly(bool (*done)(void* context), void* context);

// Catching the interrupt signals (Ctrl-C, hang-up, termination, quit) instead
// of dying of them, for a run that must end at its next step with its state
// saved (vornak-sim).  From CatchEndSignals to UncatchEndSignals, such a
// signal that arrives while the signals are not held is recorded (the first
// one counts) and `notify` is called from the handler; CaughtEndSignal then
// returns its number (0: none).  Where the signals are held or waited for
// (plat::HoldInterrupts, WaitInterruptibly), a signal caught before is taken
// as one that arrived meanwhile, and CaughtEndSignal returns 0 again.
void CatchEndSignals(void (*notify)());
void UncatchEndSignals();
int CaughtEndSignal();

// ---------------------------------------------------------------------------
// The simulated power failure (vornak-sim).
//
// At the cut the program stops dead.  CutPower turns the power off, leaving
// on the console what was printed, and throws PowerFailure, which derives
// from no standard exception: nothing in the program catches it, and the
// simulator catches it where it called the program.  While the power is off
// the console prints nothing (and reads the end of its input), and every
// change to the file system (through host::change) does nothing and fails
// (errno EIO), so that the unwinding cannot add to what reaches the disk;
// CloseAllFiles then only closes the descriptors, and the record locks of the
// process go with them.
struct PowerFailure {};
[[noreturn]] void CutPower();
bool PowerIsOff();
// The power is back: for the simulator's own files after the run.
void RestorePower();

// The power fails just before the `k`-th change to the file system from now
// on (counting from 1; the kinds of change are those of host::change), and
// that change does not happen.  0: no such cut, and nothing is counted.
void CutPowerBeforeFileChange(uint64_t k);

// What the files hold after the cut (the machine file's power_cut.disk):
//   kWritten  everything the program handed to the file system stays (a
//             crashed process);
//   kFlushed  only what the disk holds: each file as at its last flush in the
//             run (fsync, with its owner and mode) or as at the run's start,
//             each name in a folder as at that folder's last flush in the run
//             or as at the run's start; a file created whose folder was never
//             flushed is gone, a rename whose folder was not flushed is
//             undone;
//   kMixed    what was flushed stays, as with kFlushed; of each file's
//             writes since its last flush (the lengths it was cut to among
//             them) a prefix of drawn length stays, none, some or all, the
//             last write that stays possibly cut at a 512-byte boundary of
//             the file; each change to a folder's names since that folder's
//             last flush stays or is undone on a draw of its own.  A name
//             then leads to its file as at the last change to it that stays
//             (else as at its folder's last flush); a file no name leads to
//             is gone.  The draws come from `seed` alone (the same seed, the
//             same run: the same outcome).
// KeepAtCut sets the model from now on, for the run about to start; it first
// forgets what was noted for the run before and closes the descriptors the
// model kept for it, so the simulator calls it again once the program's own
// descriptors are closed at the run's end (until then none of the model's is
// closed: that would end the program's record locks).  CutPower applies the
// model (LoseWhatWasNotFlushed), once, while the program's descriptors and
// locks are all still held.
enum class DiskAtCut { kWritten, kFlushed, kMixed };
void KeepAtCut(DiskAtCut disk, uint64_t seed = 1);
// KeepAtCut(kFlushed) when `keep`, else KeepAtCut(kWritten).
void KeepOnlyFlushedAtCut(bool keep);
void LoseWhatWasNotFlushed();

// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT): `handler`
// for each, the others held while it runs, each one's earlier action kept in
// `previous`; and those earlier actions put back.
using EndSignalActions = std::array<struct sigaction, 4>;
void HandleEndSignals(void (*handler)(int), EndSignalActions& previous);
void RestoreEndSignalActions(const EndSignalActions& previous);

// The signals of a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) in the
// same way: `handler` for each, the end signals held while it runs, each
// one's earlier action kept; and those put back.  A handler that returns after
// putting the default action back dies of the signal as if it had not been
// caught (the fault comes again, or the re-raised one is delivered).
using CrashSignalActions = std::array<struct sigaction, 5>;
void HandleCrashSignals(void (*handler)(int), CrashSignalActions& previous);
void RestoreCrashSignalActions(const CrashSignalActions& previous);

}  // namespace host
