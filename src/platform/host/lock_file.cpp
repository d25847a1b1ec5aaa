// The station lock file's open and its emptying; the lock itself is
// lock.cpp's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/file_changes.h"
#include "platform/host/files_internal.h"
#include "platform/host_services.h"

// The stream table and the opens (files_internal.h).
using namespace host::files;

namespace plat {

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

bool FileRewriteFromStart(FileHandle file) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    if (!FlushWrites(*s)) return false;
    s->rpos = s->rlen = 0;
    s->pushed = -1;
    s->eof = false;
    s->ended = false;
    if (::lseek(s->fd, 0, SEEK_SET) != 0) s->failed = true;
    return !s->failed;
}

bool FileCutHere(FileHandle file) {
    Stream* s = Get(file);
    if (!s || !s->can_write || s->replacement) return false;
    if (!FlushWrites(*s)) return false;
    const off_t here = ::lseek(s->fd, 0, SEEK_CUR);
    if (here < 0 || !host::change::Cut(s->fd, here)) s->failed = true;
    return !s->failed;
}

}  // namespace plat
