// The services of the host VORNAK runs on, as the program sees them: the
// console, text and binary files with the DOS conventions, station locks,
// journals, facts of the run and the holding of interruptions.  They have one
// implementation, src/platform/host, that both POSIX backends link; the
// machine itself (PCI BIOS, ports, delay) is machine.h's.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// ---------------------------------------------------------------------------
// Console: standard output and standard input.
void ConsoleWrite(std::string_view text);
// While `into` is given, what ConsoleWrite and ConsolePrintf print is
// appended to it instead: a board of a gang keeps its text until its turn
// comes.  nullptr: printed again.
void ConsoleCapture(std::string* into);
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One character from standard input; -1 at end of input.
int ConsoleReadChar();
// One line on standard error, for a warning that is no part of the
// program's console text.
void ConsoleError(std::string_view line);
// Clears the screen and puts the cursor top left.  Does nothing when standard
// output is not a terminal.
void ConsoleClearScreen();
// For a run whose standard output carries a document (/r --json): while on,
// every console text goes to standard error instead, and DocumentWrite
// writes to standard output.  Off until turned on in a run.
void ConsoleToStandardError(bool on);
void DocumentWrite(std::string_view text);
// The last line of console text with more than blanks in it, without the
// blanks at its ends ("" when none), since ConsoleForgetLines: the reason a
// run ended, for a document to name.
std::string ConsoleLastLine();
void ConsoleForgetLines();

// ---------------------------------------------------------------------------
// Files, by name, relative to the current directory.
//
// Modes are those of the C library: "r", "w", "r+", "w+", each optionally
// followed by "t" (text, the default) or "b" (binary).  Text streams follow
// the DOS conventions: a line feed written becomes CR LF; on reading every CR
// is dropped and a Ctrl-Z (0x1A) ends the file.  Modes that create or truncate
// never follow a symbolic link.  Only regular files are opened: a FIFO, a
// directory or a device is an open failure, found without waiting.
//
// A handle is a small non-negative number; -1 means the open failed.
using FileHandle = int16_t;
constexpr FileHandle kNoFile = -1;

FileHandle FileOpen(const char* name, const char* mode);
// A replacement of an existing or new file `name`: written to a temporary file
// in the same directory, and put in place of `name` in one step by
// FileCommitReplacement.  Until then `name` is untouched.  A `name` that is a
// symbolic link or not a regular file is refused.  The new file gets the
// owner (where allowed) and permission bits of the open file
// `owner_and_mode_of` when given, else those of the file it replaces, else
// those of a file created now.
FileHandle FileOpenReplacement(const char* name, const char* mode, FileHandle owner_and_mode_of = kNoFile);
// Flushes the replacement to disk, renames it over `name`, flushes the
// directory and closes it.  false when any step (or any earlier write)
// failed; unless only the last step failed, the temporary file is then
// removed and `name` is as it was.  With FolderFlush::kWithTheNext the
// directory is not flushed: the new name reaches the disk with the next
// flush of that directory (another replacement's there), and a power failure
// before it leaves the file that was replaced.
enum class FolderFlush { kNow, kWithTheNext };
bool FileCommitReplacement(FileHandle file, FolderFlush folder = FolderFlush::kNow);
// Closes a replacement without putting it in place; the temporary file goes.
void FileAbandonReplacement(FileHandle file);
// Puts a replacement on disk whole (what was written, then the owner and
// permission bits, flushed) without putting it in place yet, so that two
// files can both be written whole before either is renamed:
// FileCommitReplacement then only renames it and flushes the folder.  false
// when a step failed; the replacement then stays open, to be abandoned.
bool FilePrepareReplacement(FileHandle file);

// -1 at end of file (and when the file cannot be read).
int FileGetc(FileHandle file);
// Everything from the position to the end of a file opened in binary mode,
// appended to `bytes`.  false when the file cannot be read (an I/O error),
// which FileGetc would take for its end.
bool FileReadRest(FileHandle file, std::string& bytes);
// Pushes one character back (at most one).
void FileUngetc(FileHandle file, int c);
// Like fgets: reads at most size - 1 characters, up to and including a line
// feed, and terminates them.  false when nothing could be read.
bool FileGets(FileHandle file, char* buffer, int size);
bool FileEof(FileHandle file);
// false when the write failed.
bool FilePutc(FileHandle file, int c);
bool FileWrite(FileHandle file, std::string_view text);
bool FilePrintf(FileHandle file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Flushes to disk (fsync).  false when that or any earlier write failed.
bool FileSync(FileHandle file);
// false when the close, or any read or write since the open, failed.
bool FileClose(FileHandle file);
// Length in bytes of a file opened read-only by handle, or -1 when it cannot
// be opened or its length does not fit.
int32_t FileLength(const char* name);
// true when the current directory holds an entry `name` of any kind (a
// dangling symbolic link included), or when that cannot be told.
bool FileExists(const char* name);

// What a name is, looked at without following a symbolic link.
enum class FileNameKind {
    kMissing,       // nothing of that name
    kPlainOneName,  // a regular file with this one name
    kLinked,        // a symbolic link, or a regular file with more than one name (hard links)
    kMountPoint,    // a regular file mounted over this name (a bind mount): its file may have names elsewhere
    kOther,         // a directory, a FIFO, a device
    kUnknown,       // it cannot be looked at
};
FileNameKind FileNameKindOf(const char* name);

// Which file a name or an open file is: its file system's device and its
// inode number.  Two names, or a name and an open file, are one file when
// they have the same identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};
// false when the file is not open or cannot be looked at.
bool FileIdentityOf(FileHandle file, FileIdentity& id);
// The name itself, not following a symbolic link: false when nothing of that
// name exists or it cannot be looked at.
bool NamedFileIdentity(const char* name, FileIdentity& id);

// Who may change an open file: its owner's user ID, whether anyone but the
// owner may write it (the group's or others' write permission), and how many
// names (hard links) it has.  false when it cannot be looked at.
struct FileAccess {
    uint32_t owner = 0;
    bool others_may_write = false;
    uint64_t names = 0;
};
bool FileAccessOf(FileHandle file, FileAccess& access);

// Whether `name` (an existing or a new file) can be replaced by a file of
// `size` bytes, looked at before anything is written: a temporary named as
// FileOpenReplacement names its temporaries can be created beside it (it is
// removed at once), its file system has room for `copies` files of that
// size, and the process's file-size limit allows one.
bool FileReplaceable(const char* name, int64_t size, int copies);
// The part of that look which creates nothing: the file system's room for
// `copies` files of `size` bytes and the file-size limit.  Whether the folder
// takes a new name is not known without making one.
bool FileRoomFor(const char* name, int64_t size, int copies);
// Whether `bytes` can be added to the journal `name` (an existing or a new
// one), looked at before anything is written: when it exists it is a plain
// file with one name that opens for writing, its file system has room for
// them, and the file-size limit allows its length and them.
bool FileAppendable(const char* name, int64_t bytes);

// ---------------------------------------------------------------------------
// Station locks: an exclusive advisory record lock (POSIX fcntl) over a whole
// file, honoured by every process that locks the same file, on local and on
// network file systems.
//
// FileOpenLock opens `name` for reading and writing as a text stream, never
// through a symbolic link, and creates it when missing (mode 0644 less the
// umask); it is never removed or replaced, so that every process locks the
// same file.  Only a plain file is opened.  Closing the handle releases the
// lock.
FileHandle FileOpenLock(const char* name);
// The same lock file for a look that changes nothing: opened as FileOpenLock
// opens it, but never created.  kNoFile when it cannot be opened, and then
// `*missing` tells whether that is because nothing of that name exists.
FileHandle FileOpenExistingLock(const char* name, bool* missing);
constexpr int kLockTaken = 0;
constexpr int kLockFailed = -1;  // the file cannot be locked
constexpr int kLockHeld = -2;    // another process holds it
// kLockTaken, kLockHeld or kLockFailed, at once.
int FileTryLock(FileHandle file);
// Waits until the lock is taken: kLockTaken or kLockFailed.  Ctrl-C, hang-up,
// termination or quit while waiting ends the wait without the lock: the
// signal's number is returned.
int FileWaitLock(FileHandle file);
// Empties a file open for writing and puts its position back at the start.
// Not yet on disk: FileSync.  false when that or any earlier write failed.
bool FileEmpty(FileHandle file);
// A file open for writing rewritten in place so that it is never shorter than
// either text on the way: FileRewriteFromStart puts the position back at the
// start, keeping what the file holds; what is written then goes over it, and
// FileCutHere cuts the file where the writes have reached.  Not yet on disk:
// FileSync.  false when that or any earlier write failed.
bool FileRewriteFromStart(FileHandle file);
bool FileCutHere(FileHandle file);

// Whether a lock on the file system of the current folder reaches the
// processes of other PCs.  kThisPcOnly for a network file system mounted so
// that its locks stay on this PC (NFS "nolock", "local_lock=posix" or
// "local_lock=all"; SMB/CIFS "nobrl"), `option` then naming the option found;
// kUnchecked when the mount table cannot be read.  A folder whose device the
// table does not name is taken for a local one.
enum class LockReach { kEveryPc, kThisPcOnly, kUnchecked };
LockReach FolderLockReach(const char** option);

// ---------------------------------------------------------------------------
// Journals: files that lines are only ever added to.
//
// FileOpenJournal opens `name` for reading and appending as a binary stream,
// never through a symbolic link, and creates it when missing as FileOpenLock
// creates a lock file (mode 0644 less the umask, its name put on disk at
// once).  Only a plain file with one name is opened: a symbolic link, a file
// with a second hard link, or anything but a regular file is an open failure.
FileHandle FileOpenJournal(const char* name);
// The last `size` bytes of the file (all of it when shorter) into `buffer`:
// how many, or -1 when it cannot be read.
int32_t FileReadEnd(FileHandle file, char* buffer, int32_t size);
// Adds `text` at the end of the file in one write and puts it on disk
// (fsync).  false when that, or any earlier write, failed.
bool FileAppend(FileHandle file, std::string_view text);

// ---------------------------------------------------------------------------
// The run and the station it runs at.

// The value of the environment variable `name`, or nullptr when it is unset.
const char* EnvironmentValue(const char* name);
// The machine's host name, or "" when it cannot be had.
std::string HostName();
// The process ID of the run.
int32_t RunId();
// The user ID the run runs as (its real user).
uint32_t RunningUser();
// `size` bytes from the kernel's random source; false when it gives none.
bool RandomBytes(uint8_t* bytes, size_t size);
// The local time now, to the second, and its offset from UTC.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int32_t utc_offset_seconds = 0;  // east of UTC positive
};
LocalTime LocalTimeNow();

// ---------------------------------------------------------------------------
// Interruptions (Ctrl-C, hang-up, termination, quit).
//
// Between HoldInterrupts and ReleaseInterrupts such signals are held back.
// ReleaseInterrupts returns the number of the first one that arrived in the
// meantime (0 when none did); the caller then ends the run.
void HoldInterrupts();
int ReleaseInterrupts();

}  // namespace plat
