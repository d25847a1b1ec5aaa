// Every change the program makes to the file system goes through one of these
// functions, one per kind of change: an open that creates or empties a file,
// a write, a flush of a file or of a directory to disk, a rename, a removal,
// and a change of owner or of permission bits.  Nothing else in the host
// layer calls the corresponding system calls, so that what reaches the disk
// can be counted, and cut short, in one place.
//
// Each returns as the system call does; on failure errno tells why.  While
// the simulated power is off each does nothing and fails with EIO; the cut
// set by host::CutPowerBeforeFileChange falls on the change it counts to.
// While the simulated disk is kept (host::KeepAtCut), each tells it
// beforehand the files and names it is about to change, and afterwards what
// it did (disk_at_cut.h); at the cut the noted names are put back as the
// disk keeps them.
// Host layer only: neither the program nor the backends include this.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::change {

// open(2) with O_CREAT or O_TRUNC among `flags`: the file may be created or
// emptied.  The descriptor, or -1.
int OpenCreating(const char* name, int flags, mode_t mode);

// A new file of a unique name: `name_template` ends with "XXXXXX", which is
// replaced in place.  Created exclusively, with permission bits 0600.  The
// descriptor (opened for reading and writing), or -1.
int CreateTemporary(std::string& name_template, int flags);

// All `n` bytes, in as many write(2) calls as it takes (each one a change of
// its own).  false on the first failure.
bool Write(int fd, const char* data, size_t n);

// fsync(2) of a file.
bool SyncFile(int fd);

// fsync(2) of the directory `dir` ("" for the current one).
bool SyncDirectory(const std::string& dir);

bool Rename(const std::string& from, const std::string& to);
bool Remove(const std::string& name);
bool SetOwner(int fd, uid_t uid, gid_t gid);
bool SetMode(int fd, mode_t mode);
// ftruncate(2) to nothing.
bool Empty(int fd);

// Not a change, but a read(2) of a file's bytes, here so that the faults a
// test injects (host::SetFileSystemFaults) meet the reads as they meet the
// writes, flushes and renames.  As read(2).
ssize_t Read(int fd, void* buf, size_t n);

// Not changes, but the look before a replacement, here beside them so that
// the conditions a test imposes (host::SetFileSystemFaults) meet the changes
// and the look alike.
//
// The bytes an unprivileged process may still write on the file system of
// the folder `dir` ("" for the current one), from statvfs(2); false when
// they cannot be known.
bool FreeSpace(const std::string& dir, uint64_t& bytes);
// The longest file this process may write (the soft RLIMIT_FSIZE), or
// UINT64_MAX for no limit.
uint64_t FileSizeLimit();

}  // namespace host::change
