// The simulated disk behind the file changes (file_changes.cpp): what a disk
// that loses its power keeps of what the program handed to the file system
// (host::KeepAtCut sets the model, host::LoseWhatWasNotFlushed applies it).
//
// While the disk is kept, the file changes tell it, beforehand, the files
// and names they are about to change, so that it notes them as the disk holds
// them (as first seen in the run, or empty when the run creates them); and
// afterwards what they did: the bytes written where, the lengths set, the
// flushes, and each change to a folder's names.  While it is not kept, each
// of these does nothing.
//
// The model never closes a descriptor of a file that the process has open
// otherwise: closing any descriptor of a file ends the process's record
// locks on it, the program's station lock among them.  It reads and rewrites
// a file through a descriptor of the program's where there is one; one that
// it opens itself on a file the process has open otherwise stays open until
// the run has ended (the next host::KeepAtCut, after the program's own
// descriptors are closed).  So it takes no descriptor from the program for
// longer than a change lasts, in the usual case none at all.
// Host layer only: only file_changes.cpp includes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace host::disk {

// Whether the disk is kept (a model other than "written" is set).
bool Kept();

// Before a change that may create, replace or remove what `name` leads to;
// `free_until_now`: the change has just made the name (an exclusive
// creation), so the disk holds no such name.
void NoteName(const std::string& name, bool free_until_now = false);
// The open file `fd` (and the name it has now), before a change to it;
// `created`: the run has just made it, so the disk holds it empty.
void NoteFile(int fd, bool created = false);

// After the change to the names `first` and `second` ("" for none; a
// rename's source and target) has been made: what they lead to now is one
// change to the names of each folder concerned.
void NamesChanged(const std::string& first, const std::string& second = "");
// After write(2) has written `n` bytes of `data` through `fd`, wherever the
// file's offset put them.
void Wrote(int fd, const char* data, size_t n);
// After `fd`'s file was cut to `length` bytes (ftruncate(2), O_TRUNC).
void Truncated(int fd, off_t length);
// After fsync(2) of the file `fd`, and of the directory `dir` ("" for the
// current one).
void FileFlushed(int fd);
void FolderFlushed(const std::string& dir);

}  // namespace host::disk
