// Files in the current directory, with the DOS text conventions the program
// was written for: CR LF line ends on disk and Ctrl-Z as the end of a file.
//
// Streams sit directly on POSIX descriptors with a small buffer each way, so
// that every write failure is seen and kept, and replacements can be put in
// place in one rename.  Only regular files are opened; every change to the
// file system goes through host::change (file_changes.h).
//
// The replacement of a whole file is replacement.cpp's, the station lock
// file's open lock_file.cpp's, the journal's journal_file.cpp's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/file_changes.h"
#include "platform/host/files_internal.h"
#include "platform/host/host.h"
#include "platform/host_services.h"

// The stream table and the opens (files_internal.h).
using namespace host::files;

namespace host::files {

std::array<Stream, kMaxFiles> g_files;

Stream* Get(plat::FileHandle h) {
    if (h < 0 || h >= kMaxFiles || !g_files[h].used) return nullptr;
    return &g_files[h];
}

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

namespace {

constexpr char kCtrlZ = 0x1A;

// Why the last failure failed, for host::LastFileError.
std::string g_last_error;

}  // namespace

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

namespace {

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
            r = host::change::Read(s.fd, s.rbuf.data(), s.rbuf.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            // Not the end: what a reader took for the whole file is not.
            NoteErrno();
            s.failed = true;
        }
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

}  // namespace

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
// The descriptor `fd` (opened non-blocking) made blocking when it is a
// regular file; otherwise it is closed and the answer is -1, the reason noted.
int KeepIfRegular(int fd) {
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
    return fd;
}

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
    return KeepIfRegular(fd);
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
int OpenOrCreatePlain(const char* name, int flags, bool create, bool* missing) {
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
    fd = KeepIfRegular(fd);
    if (fd >= 0 && created) host::change::SyncDirectory(FolderPart(name));
    return fd;
}

}  // namespace host::files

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
    if (host::files::IsMountPoint(name, st)) return FileNameKind::kMountPoint;
    return st.st_nlink > 1 ? FileNameKind::kLinked : FileNameKind::kPlainOneName;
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

}  // namespace plat

namespace host {

int FileDescriptor(plat::FileHandle file) {
    const Stream* s = Get(file);
    return s ? s->fd : -1;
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
