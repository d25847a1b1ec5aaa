// Files in the current directory, with the DOS text conventions the program
// was written for: CR LF line ends on disk and Ctrl-Z as the end of a file.
//
// Streams sit directly on POSIX descriptors with a small buffer each way, so
// that every write failure is seen and kept, and replacements can be put in
// place in one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool FlushWrites(Stream& s) {
    if (s.wlen == 0) return !s.failed;
    if (!WriteAll(s.fd, s.wbuf.data(), s.wlen)) s.failed = true;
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

void SyncDirectoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is done; a file system without directory sync is no failure
    ::close(fd);
}

}  // namespace

namespace plat {

FileHandle FileOpen(const char* name, const char* mode) {
    const Mode m = ParseMode(mode);
    if (!m.ok || !name || !*name) return kNoFile;
    if (FreeSlot() == kNoFile) return kNoFile;
    int fd;
    do {
        fd = ::open(name, OpenFlags(m), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kNoFile;
    }
    return Install(fd, m);
}

FileHandle FileOpenReplacement(const char* name, const char* mode) {
    Mode m = ParseMode(mode);
    if (!m.ok || !name || !*name) return kNoFile;
    if (FreeSlot() == kNoFile) return kNoFile;
    // The name itself must be a plain file or absent: a link or a directory in
    // its place is not replaced.
    struct stat st;
    if (::lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) return kNoFile;
    const std::string final_name(name);
    const size_t slash = final_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_name : final_name.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return kNoFile;
    // The temporary file is opened for reading and writing whatever the mode.
    m.read = true;
    m.write = true;
    const FileHandle h = Install(fd, m);
    if (h == kNoFile) {
        ::unlink(temp.c_str());
        return kNoFile;
    }
    Stream& s = g_files[h];
    s.replacement = true;
    s.temp_name = std::move(temp);
    s.final_name = final_name;
    return h;
}

bool FileCommitReplacement(FileHandle file) {
    Stream* s = Get(file);
    if (!s) return false;
    if (!s->replacement) return FileClose(file);
    bool ok = FlushWrites(*s);
    if (ok && ::fsync(s->fd) != 0) ok = false;
    if (ok) {
        struct stat st;
        if (::lstat(s->final_name.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) ok = false;
            // Owner first: a change of owner may clear the set-ID bits.
            if (ok && ::fchown(s->fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ok = false;
            if (ok && ::fchmod(s->fd, st.st_mode & 07777) != 0) ok = false;
        } else if (errno == ENOENT) {
            if (::fchmod(s->fd, 0666 & ~CurrentUmask()) != 0) ok = false;
        } else {
            ok = false;
        }
    }
    if (::close(s->fd) != 0) ok = false;
    s->fd = -1;
    if (ok && ::rename(s->temp_name.c_str(), s->final_name.c_str()) != 0) ok = false;
    if (ok)
        SyncDirectoryOf(s->final_name);
    else
        ::unlink(s->temp_name.c_str());
    Release(*s);
    return ok;
}

void FileAbandonReplacement(FileHandle file) {
    Stream* s = Get(file);
    if (!s) return;
    if (s->replacement) ::unlink(s->temp_name.c_str());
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
    if (s->can_write && ::fsync(s->fd) != 0) {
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
    if (::close(s->fd) != 0) ok = false;
    s->fd = -1;
    Release(*s);
    return ok;
}

int32_t FileLength(const char* name) {
    if (!name) return -1;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int32_t len = -1;
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
        len = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    ::close(fd);
    return len;
}

// Opened without following a link, created only where nothing is (not even
// a dangling link); a new file's directory entry is put on disk at once, so
// that a record written into it later cannot vanish with it.
FileHandle FileOpenLock(const char* name) {
    if (!name || !*name) return kNoFile;
    if (FreeSlot() == kNoFile) return kNoFile;
    int fd = -1;
    bool created = false;
    for (;;) {
        fd = ::open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return kNoFile;  // a link gives ELOOP
        fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            created = true;
            break;
        }
        // EEXIST: another station created it meanwhile; open that one.
        if (errno != EEXIST && errno != EINTR) return kNoFile;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNoFile;
    }
    if (created) SyncDirectoryOf(name);
    Mode m;
    m.ok = m.read = m.write = true;
    m.text = true;
    return Install(fd, m);
}

bool FileEmpty(FileHandle file) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    s->wlen = 0;  // what was not yet written goes with the rest
    s->rpos = s->rlen = 0;
    s->pushed = -1;
    s->eof = false;
    s->ended = false;
    if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) != 0) s->failed = true;
    return !s->failed;
}

}  // namespace plat

namespace host {

int FileDescriptor(plat::FileHandle file) {
    const Stream* s = Get(file);
    return s ? s->fd : -1;
}

void CloseAllFiles() {
    for (int i = 0; i < kMaxFiles; ++i) {
        if (!g_files[i].used) continue;
        if (g_files[i].replacement)
            plat::FileAbandonReplacement(static_cast<plat::FileHandle>(i));
        else
            plat::FileClose(static_cast<plat::FileHandle>(i));
    }
}

}  // namespace host
