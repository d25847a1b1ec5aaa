// Files in the current directory, with the DOS text conventions the program
// was written for: CR LF line ends on disk and Ctrl-Z as the end of a file.
//
// Streams sit directly on POSIX descriptors with a small buffer each way, so
// that every write failure is seen and kept, and replacements can be put in
// place in one rename.  Only regular files are opened; every change to the
// file system goes through host::change (file_changes.h).
//
// One way to replace a file, for every file the program or the simulator
// writes whole: a temporary file created exclusively beside the target, with
// permission bits 0600 and named after it (".NAME.vornak-XXXXXX"), is
// written; given the owner and permission bits the file is to have; flushed
// to disk; renamed over the target; and the directory is flushed after the
// rename.  A target that is a symbolic link or anything but a regular file is
// refused.  Temporaries of that naming that a killed run left behind are
// removed when the same file is next replaced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/host/file_changes.h"
#include "platform/host/host.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxFiles = 16;
constexpr size_t kBufferSize = 4096;
constexpr char kCtrlZ = 0x1A;

struct Stream {
    bool used = false;
    int fd = -1;
    bool text = true;
    bool can_read = false;
    bool can_write = false;
    bool failed = false;  // a write, flush or sync failed since the open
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
    std::string dir;  // of both, "" for the current directory, else ending in "/"
    bool owner_given = false;  // owner and mode from `owner`, not from the file replaced
    struct stat owner {};
    mode_t fresh_mode = 0;     // the bits of a file created at the open
};

std::array<Stream, kMaxFiles> g_files;

Stream* Get(plat::FileHandle h) {
    if (h < 0 || h >= kMaxFiles || !g_files[h].used) return nullptr;
    return &g_files[h];
}

struct Mode {
    bool ok = false;
    bool read = false;
    bool write = false;
    bool create = false;  // "w": create or truncate
    bool text = true;
};

// "r", "w", "r+", "w+", with "t" or "b" either after the letter or after "+".
Mode ParseMode(const char* mode) {
    Mode m;
    if (!mode) return m;
    std::string_view s(mode);
    if (s.empty()) return m;
    const char kind = s[0];
    if (kind != 'r' && kind != 'w') return m;
    bool plus = false, seen_tb = false;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && !plus) {
            plus = true;
        } else if ((c == 't' || c == 'b') && !seen_tb) {
            seen_tb = true;
            m.text = c == 't';
        } else {
            return m;
        }
    }
    m.ok = true;
    m.read = kind == 'r' || plus;
    m.write = kind == 'w' || plus;
    m.create = kind == 'w';
    return m;
}

int OpenFlags(const Mode& m) {
    int flags = O_CLOEXEC;
    flags |= m.read && m.write ? O_RDWR : (m.write ? O_WRONLY : O_RDONLY);
    if (m.create) flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
    return flags;
}

plat::FileHandle FreeSlot() {
    for (int i = 0; i < kMaxFiles; ++i)
        if (!g_files[i].used) return static_cast<plat::FileHandle>(i);
    return plat::kNoFile;
}

plat::FileHandle Install(int fd, const Mode& m) {
    const plat::FileHandle h = FreeSlot();
    if (h == plat::kNoFile) {
        ::close(fd);
        return plat::kNoFile;
    }
    Stream& s = g_files[h];
    s = Stream{};
    s.used = true;
    s.fd = fd;
    s.text = m.text;
    s.can_read = m.read;
    s.can_write = m.write;
    return h;
}

// Why the last failure failed, for host::LastFileError.
std::string g_last_error;

void NoteErrno() { g_last_error = std::strerror(errno); }
void Note(const char* why) { g_last_error = why; }

bool FlushWrites(Stream& s) {
    if (s.wlen == 0) return !s.failed;
    if (!host::change::Write(s.fd, s.wbuf.data(), s.wlen)) {
        NoteErrno();
        s.failed = true;
    }
    s.wlen = 0;
    return !s.failed;
}

// Before writing after reading: put the file position back to where the
// reader stands, dropping what was read ahead.
void DropReadAhead(Stream& s) {
    if (s.rpos < s.rlen) ::lseek(s.fd, -static_cast<off_t>(s.rlen - s.rpos), SEEK_CUR);
    s.rpos = s.rlen = 0;
    s.pushed = -1;
}

bool PutRaw(Stream& s, char c) {
    if (s.wlen == s.wbuf.size() && !FlushWrites(s)) return false;
    s.wbuf[s.wlen++] = c;
    return !s.failed;
}

bool PutChar(Stream& s, char c) {
    if (!s.can_write) return false;
    DropReadAhead(s);
    if (s.text && c == '\n' && !PutRaw(s, '\r')) return false;
    return PutRaw(s, c);
}

// One byte from the file, -1 at its end or on an error.
int GetRaw(Stream& s) {
    if (s.rpos == s.rlen) {
        ssize_t r;
        do {
            r = ::read(s.fd, s.rbuf.data(), s.rbuf.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) NoteErrno();
        if (r <= 0) return -1;
        s.rpos = 0;
        s.rlen = static_cast<size_t>(r);
    }
    return static_cast<unsigned char>(s.rbuf[s.rpos++]);
}

int GetChar(Stream& s) {
    if (!s.can_read) return -1;
    if (s.pushed >= 0) {
        const int c = s.pushed;
        s.pushed = -1;
        return c;
    }
    if (s.ended) {
        s.eof = true;
        return -1;
    }
    if (s.wlen > 0) FlushWrites(s);
    for (;;) {
        const int c = GetRaw(s);
        if (c < 0) {
            s.eof = true;
            return -1;
        }
        if (s.text) {
            if (c == '\r') continue;
            if (c == kCtrlZ) {
                s.ended = true;
                s.eof = true;
                return -1;
            }
        }
        return c;
    }
}

void Release(Stream& s) {
    if (s.fd >= 0) ::close(s.fd);
    s = Stream{};
}

mode_t CurrentUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The stat of a name that is not a regular file, as the reason for refusing it.
void NoteNotRegular(const struct stat& st) {
    Note(S_ISLNK(st.st_mode) ? "it is a symbolic link"
                             : (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
}

// The one open of the host layer.  The name is looked at first, so that a
// FIFO or a device is never opened at all; the open itself does not block
// (a FIFO put in place meanwhile), and what was opened is looked at again.
int OpenRegularFile(const char* name, int flags, mode_t mode) {
    if (!name || !*name) {
        Note("no file name");
        return -1;
    }
    struct stat st;
    if (::stat(name, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            NoteNotRegular(st);
            return -1;
        }
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        NoteErrno();
        return -1;
    }
    flags |= O_CLOEXEC | O_NONBLOCK;
    int fd;
    if (flags & (O_CREAT | O_TRUNC)) {
        fd = host::change::OpenCreating(name, flags, mode);
    } else {
        do {
            fd = ::open(name, flags);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        NoteErrno();
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        NoteErrno();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        NoteNotRegular(st);
        ::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// ---------------------------------------------------------------------------
// Replacements.

constexpr char kTempMark[] = ".vornak-";  // ".NAME.vornak-XXXXXX"
constexpr size_t kTempUnique = 6;         // the XXXXXX

// When the current run began (the program's start, then the end of each run
// in the same process).  A temporary older than that is no run's work in
// progress.  The margin covers the coarser clock of file times.
timespec g_run_start = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();
constexpr time_t kStaleMarginSeconds = 1;

bool OlderThanRun(const struct stat& st) {
    const time_t limit = g_run_start.tv_sec - kStaleMarginSeconds;
    return st.st_mtim.tv_sec < limit ||
           (st.st_mtim.tv_sec == limit && st.st_mtim.tv_nsec < g_run_start.tv_nsec);
}

// While this process holds a station lock, no other run can be replacing a
// file of that station: every temporary of the program's naming is then left
// over from a run that was stopped, whatever its age.
bool g_station_locked = false;

bool IsUniquePart(std::string_view s) {
    if (s.size() != kTempUnique) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Removes the temporaries for `base` in `dir` that an earlier run, killed
// before it could commit or abandon them, left behind.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
    // Closed however this is left: a power cut may fall on a removal.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
    DIR* d = listing.get();
    if (!d) return;
    const std::string prefix = "." + base + kTempMark;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n.size() != prefix.size() + kTempUnique || n.compare(0, prefix.size(), prefix) != 0) continue;
        if (!IsUniquePart(n.substr(prefix.size()))) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || !(g_station_locked || OlderThanRun(st))) continue;
        host::change::Remove(dir + e->d_name);
    }
}

// The new file gets the owner and permission bits of `from` (nullptr: the
// process's, and `fresh_mode`).  Without the right to give a file away, the
// owner stays the process's: that is no failure.
bool TakeOwnerAndMode(int fd, const struct stat* from, mode_t fresh_mode) {
    if (!from) {
        if (host::change::SetMode(fd, fresh_mode)) return true;
        NoteErrno();
        return false;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0) {
        NoteErrno();
        return false;
    }
    // Owner first: a change of owner may clear the set-ID bits.
    if ((now.st_uid != from->st_uid || now.st_gid != from->st_gid) &&
        !host::change::SetOwner(fd, from->st_uid, from->st_gid) && errno != EPERM) {
        NoteErrno();
        return false;
    }
    if (!host::change::SetMode(fd, from->st_mode & 07777)) {
        NoteErrno();
        return false;
    }
    return true;
}

// The target of a replacement: a regular file or nothing.  false (with the
// reason noted) for a link, anything else, or a name that cannot be looked at.
bool TargetAcceptable(const std::string& name, struct stat& st, bool& exists) {
    if (::lstat(name.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            NoteNotRegular(st);
            return false;
        }
        exists = true;
        return true;
    }
    if (errno != ENOENT) {
        NoteErrno();
        return false;
    }
    exists = false;
    return true;
}

// A mode that can be opened, a name, and a free handle for the stream.
bool CanOpen(const Mode& m, const char* name) {
    if (!m.ok || !name || !*name) {
        Note("no such mode or name");
        return false;
    }
    if (FreeSlot() == plat::kNoFile) {
        Note("too many open files");
        return false;
    }
    return true;
}

// Opens `name` with `flags` (O_RDWR, say), never through a link, or creates
// it where nothing is (not even a dangling link) with permission bits 0644
// less the umask; a new file's directory entry is put on disk at once, so
// that what is written into it later cannot vanish with it.  Only a regular
// file.  The descriptor (blocking, close-on-exec), or -1.  With `create`
// false nothing is created: a missing file is -1 with `*missing` set.
int OpenOrCreatePlain(const char* name, int flags, bool create = true, bool* missing = nullptr) {
    int fd = -1;
    bool created = false;
    if (missing) *missing = false;
    for (;;) {
        // Non-blocking, so that a FIFO in its place cannot hold the run up.
        fd = ::open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != ENOENT) {  // a link gives ELOOP
            NoteErrno();
            return -1;
        }
        if (!create) {
            NoteErrno();
            if (missing) *missing = true;
            return -1;
        }
        fd = host::change::OpenCreating(name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            created = true;
            break;
        }
        // EEXIST: another station created it meanwhile; open that one.
        if (errno != EEXIST && errno != EINTR) {
            NoteErrno();
            return -1;
        }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        NoteErrno();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        NoteNotRegular(st);
        ::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (created) {
        const std::string path = name;
        const size_t slash = path.rfind('/');
        host::change::SyncDirectory(slash == std::string::npos ? "" : path.substr(0, slash + 1));
    }
    return fd;
}

}  // namespace

namespace plat {

FileHandle FileOpen(const char* name, const char* mode) {
    const Mode m = ParseMode(mode);
    if (!CanOpen(m, name)) return kNoFile;
    const int fd = OpenRegularFile(name, OpenFlags(m), 0666);
    if (fd < 0) return kNoFile;
    return Install(fd, m);
}

FileNameKind FileNameKindOf(const char* name) {
    if (!name || !*name) return FileNameKind::kUnknown;
    struct stat st;
    if (::lstat(name, &st) != 0) return errno == ENOENT ? FileNameKind::kMissing : FileNameKind::kUnknown;
    if (S_ISLNK(st.st_mode)) return FileNameKind::kLinked;
    if (!S_ISREG(st.st_mode)) return FileNameKind::kOther;
    return st.st_nlink > 1 ? FileNameKind::kLinked : FileNameKind::kPlainOneName;
}

bool FileReplaceable(const char* name, int64_t size, int copies) {
    if (!name || !*name || size < 0 || copies < 1) {
        Note("no such name or size");
        return false;
    }
    const std::string final_name(name);
    const size_t slash = final_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_name : final_name.substr(slash + 1);
    std::string temp = dir + "." + base + kTempMark + std::string(kTempUnique, 'X');
    const int fd = host::change::CreateTemporary(temp, O_CLOEXEC);
    if (fd < 0) {
        NoteErrno();
        return false;
    }
    ::close(fd);
    if (!host::change::Remove(temp)) {
        NoteErrno();
        return false;
    }
    return FileRoomFor(name, size, copies);
}

bool FileRoomFor(const char* name, int64_t size, int copies) {
    if (!name || !*name || size < 0 || copies < 1) {
        Note("no such name or size");
        return false;
    }
    const std::string final_name(name);
    const size_t slash = final_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_name.substr(0, slash + 1);
    uint64_t free_bytes = 0;
    if (!host::change::FreeSpace(dir, free_bytes)) {
        NoteErrno();
        return false;
    }
    const uint64_t one = static_cast<uint64_t>(size);
    if (free_bytes / static_cast<uint64_t>(copies) < one) {
        Note(std::strerror(ENOSPC));
        return false;
    }
    if (host::change::FileSizeLimit() < one) {
        Note(std::strerror(EFBIG));
        return false;
    }
    return true;
}

bool FileAppendable(const char* name, int64_t bytes) {
    if (!name || !*name || bytes < 0) {
        Note("no such name or size");
        return false;
    }
    const std::string path(name);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    uint64_t length = 0;
    struct stat st;
    if (::lstat(name, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            NoteNotRegular(st);
            return false;
        }
        if (st.st_nlink != 1) {
            Note("it has more than one name (a hard link)");
            return false;
        }
        // Opened as the append opens it, without creating anything.
        const int fd = ::open(name, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            NoteErrno();
            return false;
        }
        ::close(fd);
        length = static_cast<uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
        NoteErrno();
        return false;
    }
    uint64_t free_bytes = 0;
    if (!host::change::FreeSpace(dir, free_bytes)) {
        NoteErrno();
        return false;
    }
    if (free_bytes < static_cast<uint64_t>(bytes)) {
        Note(std::strerror(ENOSPC));
        return false;
    }
    if (host::change::FileSizeLimit() < length + static_cast<uint64_t>(bytes)) {
        Note(std::strerror(EFBIG));
        return false;
    }
    return true;
}

FileHandle FileOpenReplacement(const char* name, const char* mode, FileHandle owner_and_mode_of) {
    Mode m = ParseMode(mode);
    if (!CanOpen(m, name)) return kNoFile;
    const std::string final_name(name);
    struct stat target;
    bool exists = false;
    if (!TargetAcceptable(final_name, target, exists)) return kNoFile;
    struct stat owner {};
    if (owner_and_mode_of != kNoFile) {
        Stream* o = Get(owner_and_mode_of);
        if (!o || ::fstat(o->fd, &owner) != 0) {
            Note("the file to take owner and mode from is not open");
            return kNoFile;
        }
    }

    const size_t slash = final_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_name : final_name.substr(slash + 1);
    RemoveStaleTemporaries(dir, base);
    std::string temp = dir + "." + base + kTempMark + std::string(kTempUnique, 'X');
    const int fd = host::change::CreateTemporary(temp, O_CLOEXEC);
    if (fd < 0) {
        NoteErrno();
        return kNoFile;
    }
    // The temporary file is opened for reading and writing whatever the mode.
    m.read = true;
    m.write = true;
    const FileHandle h = Install(fd, m);
    if (h == kNoFile) {
        host::change::Remove(temp);
        return kNoFile;
    }
    Stream& s = g_files[h];
    s.replacement = true;
    s.temp_name = std::move(temp);
    s.final_name = final_name;
    s.dir = dir;
    s.owner_given = owner_and_mode_of != kNoFile;
    s.owner = owner;
    s.fresh_mode = 0666 & ~CurrentUmask();
    return h;
}

bool FileCommitReplacement(FileHandle file, FolderFlush folder) {
    Stream* s = Get(file);
    if (!s) return false;
    if (!s->replacement) return FileClose(file);
    // Owner and permission bits first, so that they reach the disk with the
    // data: the file in place never has other ones, even after a power cut.
    // The name may have been turned into a link or a directory meanwhile.
    struct stat target;
    bool exists = false;
    bool ok = TargetAcceptable(s->final_name, target, exists);
    if (ok) ok = TakeOwnerAndMode(s->fd, s->owner_given ? &s->owner : (exists ? &target : nullptr), s->fresh_mode);
    if (ok && !FlushWrites(*s)) ok = false;
    if (ok && !host::change::SyncFile(s->fd)) {
        NoteErrno();
        ok = false;
    }
    if (::close(s->fd) != 0 && ok) {
        NoteErrno();
        ok = false;
    }
    s->fd = -1;
    if (ok && !host::change::Rename(s->temp_name, s->final_name)) {
        NoteErrno();
        ok = false;
    }
    if (!ok) {
        host::change::Remove(s->temp_name);
    } else if (folder == FolderFlush::kNow && !host::change::SyncDirectory(s->dir) && errno != EINVAL &&
               errno != ENOTSUP) {
        // The new file is in place but may not survive a power failure: a
        // failure all the same (a file system without directory sync is none).
        NoteErrno();
        ok = false;
    }
    Release(*s);
    return ok;
}

void FileAbandonReplacement(FileHandle file) {
    Stream* s = Get(file);
    if (!s) return;
    if (s->replacement) {
        ::close(s->fd);
        s->fd = -1;
        host::change::Remove(s->temp_name);
    }
    Release(*s);
}

int FileGetc(FileHandle file) {
    Stream* s = Get(file);
    return s ? GetChar(*s) : -1;
}

void FileUngetc(FileHandle file, int c) {
    Stream* s = Get(file);
    if (!s || c < 0) return;
    s->pushed = c & 0xFF;
    s->eof = false;
}

bool FileGets(FileHandle file, char* buffer, int size) {
    Stream* s = Get(file);
    if (!s || !buffer || size <= 0) return false;
    int n = 0;
    while (n < size - 1) {
        const int c = GetChar(*s);
        if (c < 0) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n > 0;
}

bool FileEof(FileHandle file) {
    Stream* s = Get(file);
    return !s || s->eof;
}

bool FilePutc(FileHandle file, int c) {
    Stream* s = Get(file);
    return s && PutChar(*s, static_cast<char>(c));
}

bool FileWrite(FileHandle file, std::string_view text) {
    Stream* s = Get(file);
    if (!s) return false;
    bool ok = true;
    for (char c : text) ok = PutChar(*s, c) && ok;
    return ok && !s->failed;
}

bool FilePrintf(FileHandle file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return false;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
    return FileWrite(file, text);
}

bool FileSync(FileHandle file) {
    Stream* s = Get(file);
    if (!s) return false;
    bool ok = FlushWrites(*s);
    if (s->can_write && !host::change::SyncFile(s->fd)) {
        NoteErrno();
        s->failed = true;
        ok = false;
    }
    return ok;
}

bool FileClose(FileHandle file) {
    Stream* s = Get(file);
    if (!s) return false;
    if (s->replacement) {
        // Closing a replacement without committing it keeps the old file.
        FileAbandonReplacement(file);
        return false;
    }
    bool ok = FlushWrites(*s);
    if (::close(s->fd) != 0) {
        NoteErrno();
        ok = false;
    }
    s->fd = -1;
    Release(*s);
    return ok;
}

bool FileExists(const char* name) {
    struct stat st;
    if (::lstat(name, &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

int32_t FileLength(const char* name) {
    const int fd = OpenRegularFile(name, O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st;
    int32_t len = -1;
    if (::fstat(fd, &st) != 0)
        NoteErrno();
    else if (st.st_size > INT32_MAX)
        Note("it is too long");
    else
        len = static_cast<int32_t>(st.st_size);
    ::close(fd);
    return len;
}

FileHandle FileOpenLock(const char* name) {
    if (!name || !*name) return kNoFile;
    if (FreeSlot() == kNoFile) return kNoFile;
    const int fd = OpenOrCreatePlain(name, O_RDWR);
    if (fd < 0) return kNoFile;
    Mode m;
    m.ok = m.read = m.write = true;
    m.text = true;
    return Install(fd, m);
}

FileHandle FileOpenExistingLock(const char* name, bool* missing) {
    if (missing) *missing = false;
    if (!name || !*name) return kNoFile;
    if (FreeSlot() == kNoFile) return kNoFile;
    const int fd = OpenOrCreatePlain(name, O_RDWR, false, missing);
    if (fd < 0) return kNoFile;
    Mode m;
    m.ok = m.read = m.write = true;
    m.text = true;
    return Install(fd, m);
}

FileHandle FileOpenJournal(const char* name) {
    if (!name || !*name) {
        Note("no file name");
        return kNoFile;
    }
    if (FreeSlot() == kNoFile) {
        Note("too many open files");
        return kNoFile;
    }
    const int fd = OpenOrCreatePlain(name, O_RDWR | O_APPEND);
    if (fd < 0) return kNoFile;
    // A second name would be a second journal to every station that writes
    // through it, and neither would be whole.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        NoteErrno();
        ::close(fd);
        return kNoFile;
    }
    if (st.st_nlink != 1) {
        Note("it has more than one name (a hard link)");
        ::close(fd);
        return kNoFile;
    }
    Mode m;
    m.ok = m.read = m.write = true;
    m.text = false;
    return Install(fd, m);
}

int32_t FileReadEnd(FileHandle file, char* buffer, int32_t size) {
    Stream* s = Get(file);
    if (!s || !buffer || size < 0) return -1;
    if (s->wlen > 0 && !FlushWrites(*s)) return -1;
    struct stat st;
    if (::fstat(s->fd, &st) != 0) {
        NoteErrno();
        return -1;
    }
    const off_t from = st.st_size > size ? st.st_size - size : 0;
    int32_t got = 0;
    while (got < size) {
        const ssize_t r = ::pread(s->fd, buffer + got, static_cast<size_t>(size - got), from + got);
        if (r < 0) {
            if (errno == EINTR) continue;
            NoteErrno();
            return -1;
        }
        if (r == 0) break;
        got += static_cast<int32_t>(r);
    }
    return got;
}

bool FileAppend(FileHandle file, std::string_view text) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    if (!FlushWrites(*s)) return false;
    if (!host::change::Write(s->fd, text.data(), text.size()) || !host::change::SyncFile(s->fd)) {
        NoteErrno();
        s->failed = true;
        return false;
    }
    return true;
}

bool FileEmpty(FileHandle file) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    s->wlen = 0;  // what was not yet written goes with the rest
    s->rpos = s->rlen = 0;
    s->pushed = -1;
    s->eof = false;
    s->ended = false;
    if (!host::change::Empty(s->fd) || ::lseek(s->fd, 0, SEEK_SET) != 0) s->failed = true;
    return !s->failed;
}

}  // namespace plat

namespace host {

void NoteStationLockTaken() { g_station_locked = true; }

int FileDescriptor(plat::FileHandle file) {
    const Stream* s = Get(file);
    return s ? s->fd : -1;
}

void CloseAllFiles(int keep) {
    for (int i = 0; i < kMaxFiles; ++i) {
        if (!g_files[i].used || i == keep) continue;
        if (PowerIsOff())
            Release(g_files[i]);  // the descriptor only: nothing more reaches the disk
        else if (g_files[i].replacement)
            plat::FileAbandonReplacement(static_cast<plat::FileHandle>(i));
        else
            plat::FileClose(static_cast<plat::FileHandle>(i));
    }
    // The next run begins.
    g_station_locked = false;
    ::clock_gettime(CLOCK_REALTIME, &g_run_start);
}

const char* ReplacementTemporary(int file) {
    const Stream* s = Get(static_cast<plat::FileHandle>(file));
    return s && s->replacement ? s->temp_name.c_str() : nullptr;
}

int OpenRegular(const char* name, int flags, mode_t mode) { return OpenRegularFile(name, flags, mode); }

ReadResult ReadWholeFile(const std::string& name, std::string& text) {
    text.clear();
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
        NoteErrno();
        return ReadResult::kMissing;
    }
    const int fd = OpenRegularFile(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return ReadResult::kFailed;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            NoteErrno();
            ::close(fd);
            text.clear();
            return ReadResult::kFailed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::kOk;
}

std::string LastFileError() { return g_last_error.empty() ? "unknown error" : g_last_error; }

}  // namespace host
