// The inside of the host layer's files, shared by its files: the table of
// streams, the modes, and the opens that every kind of file goes through.
// streams.cpp holds the streams and the opens, replacement.cpp the
// replacement of a whole file, lock_file.cpp the station lock file's open,
// journal_file.cpp the journal's, file_identity.cpp a file read whole and
// which file a name is.  Host layer only: only the files of this
// folder include it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host_services.h"

namespace host::files {

constexpr int kMaxFiles = 16;
constexpr size_t kBufferSize = 4096;

struct Stream {
    bool used = false;
    int fd = -1;
    bool text = true;
    bool can_read = false;
    bool can_write = false;
    bool failed = false;  // a read, write, flush or sync failed since the open
    bool eof = false;     // the last read hit the end (cleared by an unget)
    bool ended = false;   // a Ctrl-Z was read in text mode: the end for good
    int pushed = -1;      // the character given back, or -1

    std::array<char, kBufferSize> rbuf{};
    size_t rpos = 0;
    size_t rlen = 0;

    std::array<char, kBufferSize> wbuf{};
    size_t wlen = 0;

    // Replacements: the temporary file and the name it will take.
    bool replacement = false;
    std::string temp_name;
    std::string final_name;
    std::string dir;           // of both, "" for the current directory, else ending in "/"
    bool owner_given = false;  // owner and mode from `owner`, not from the file replaced
    struct stat owner {};
    mode_t fresh_mode = 0;  // the bits of a file created at the open
    bool prepared = false;  // on disk whole (FilePrepareReplacement), only its rename to come
};

extern std::array<Stream, kMaxFiles> g_files;

// The stream of an open handle, or nullptr.
Stream* Get(plat::FileHandle h);

struct Mode {
    bool ok = false;
    bool read = false;
    bool write = false;
    bool create = false;  // "w": create or truncate
    bool text = true;
};

// "r", "w", "r+", "w+", with "t" or "b" either after the letter or after "+".
Mode ParseMode(const char* mode);
int OpenFlags(const Mode& m);
plat::FileHandle FreeSlot();
// A stream of mode `m` on `fd`; kNoFile (and `fd` closed) when none is free.
plat::FileHandle Install(int fd, const Mode& m);

// The reason of the last failure, for host::LastFileError: errno's, or `why`.
void NoteErrno();
void Note(const char* why);

// Writes out what the stream holds; false when that or an earlier write failed.
bool FlushWrites(Stream& s);
// Closes the descriptor and frees the stream.
void Release(Stream& s);
mode_t CurrentUmask();
// The stat of a name that is not a regular file, as the reason for refusing it.
void NoteNotRegular(const struct stat& st);

// The folder of `name` with its trailing slash ("" for a bare name), and the
// name within that folder.
inline std::string FolderPart(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

inline std::string LeafPart(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name that is there and a size and count of copies that make sense;
// otherwise false, with the reason noted.
inline bool NameAndSizeOk(const char* name, int64_t size, int copies = 1) {
    if (!name || !*name || size < 0 || copies < 1) {
        Note("no such name or size");
        return false;
    }
    return true;
}

// Whether the file `name`, whose lstat is `st`, is a mount point (mounts.cpp):
// its device is not its folder's, or the mount table lists its real path as
// one (a bind mount of a file of the same file system shows only there).
bool IsMountPoint(const std::string& name, const struct stat& st);

// `fd` kept, made blocking, when it is a regular file; else closed and -1.
int KeepIfRegular(int fd);

// The one open of the host layer (see streams.cpp).
int OpenRegularFile(const char* name, int flags, mode_t mode);
// A mode that can be opened, a name, and a free handle for the stream.
bool CanOpen(const Mode& m, const char* name);
// Opens `name` with `flags` (O_RDWR, say), never through a link, or creates
// it where nothing is (not even a dangling link) with permission bits 0644
// less the umask; a new file's directory entry is put on disk at once, so
// that what is written into it later cannot vanish with it.  Only a regular
// file.  The descriptor (blocking, close-on-exec), or -1.
int OpenOrCreatePlain(const char* name, int flags, bool create = true, bool* missing = nullptr);

}  // namespace host::files
