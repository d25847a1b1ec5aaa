// Journals: the look before a line is added, the open, the read of the end
// and the append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/file_changes.h"
#include "platform/host/files_internal.h"
#include "platform/host_services.h"

// The stream table and the opens (files_internal.h).
using namespace host::files;

namespace plat {

// Predicts whether FileOpenJournal and an append of `bytes` would succeed, changing nothing on
// disk. The answer holds only for the moment of the look, so the later calls still need their own
// checks. A file that does not exist yet counts as length 0.
bool FileAppendable(const char* name, int64_t bytes) {
    if (!NameAndSizeOk(name, bytes)) return false;
    const std::string dir = FolderPart(name);
    uint64_t length = 0;
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails the regular-file test even when it
    // points to a regular file.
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
    // Neither operand is negative, so the unsigned sum cannot wrap. With 1000 bytes there and 24
    // to add, a limit of 1024 passes and 1023 is refused.
    if (host::change::FileSizeLimit() < length + static_cast<uint64_t>(bytes)) {
        Note(std::strerror(EFBIG));
        return false;
    }
    return true;
}

FileHandle FileOpenJournal(const char* name) {
    if (!name || !*name) {
        Note("no file name");
        return kNoFile;
    }
    // Asked before the open, which may create the file: a full table must not leave a new empty
    // journal behind.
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
    // Buffered text must reach the file first, or the size taken below would miss it.
    if (s->wlen > 0 && !FlushWrites(*s)) return -1;
    struct stat st;
    if (::fstat(s->fd, &st) != 0) {
        NoteErrno();
        return -1;
    }
    // For a size of 256, a file of 1000 bytes is read from 744; one of 100 bytes is read from 0,
    // and the loop ends at its end with 100. pread leaves the descriptor's offset alone.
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

// Writes past the stream's buffer and returns true only once the sync has succeeded.
bool FileAppend(FileHandle file, std::string_view text) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    // Earlier buffered text goes out first to keep the order. This also fails after an earlier
    // failed write, so `failed`, set below, makes later appends on this handle fail too.
    if (!FlushWrites(*s)) return false;
    if (!host::change::Write(s->fd, text.data(), text.size()) || !host::change::SyncFile(s->fd)) {
        NoteErrno();
        s->failed = true;
        return false;
    }
    return true;
}

}  // namespace plat
