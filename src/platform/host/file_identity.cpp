// A file read whole, and which file a name or an open file is: what the
// advance of the configuration file checks before it rewrites it, and the
// station lock before a board is written; and who may change an open file,
// what the pool file is checked for.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/host/file_changes.h"
#include "platform/host/files_internal.h"
#include "platform/host_services.h"

// The stream table (files_internal.h).
using namespace host::files;

namespace plat {

bool FileReadRest(FileHandle file, std::string& bytes) {
    Stream* s = Get(file);
    if (!s || !s->can_read || s->text) return false;
    if (s->wlen > 0 && !FlushWrites(*s)) return false;
    if (s->pushed >= 0) bytes.push_back(static_cast<char>(s->pushed));
    s->pushed = -1;
    bytes.append(s->rbuf.data() + s->rpos, s->rlen - s->rpos);
    s->rpos = s->rlen = 0;
    for (;;) {
        const ssize_t r = host::change::Read(s->fd, s->rbuf.data(), s->rbuf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            NoteErrno();
            return false;
        }
        if (r == 0) break;
        bytes.append(s->rbuf.data(), static_cast<size_t>(r));
    }
    s->eof = true;
    return true;
}

bool FileIdentityOf(FileHandle file, FileIdentity& id) {
    const Stream* s = Get(file);
    struct stat st;
    if (!s || s->fd < 0 || ::fstat(s->fd, &st) != 0) return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool NamedFileIdentity(const char* name, FileIdentity& id) {
    struct stat st;
    if (!name || !*name || ::lstat(name, &st) != 0) return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool FileAccessOf(FileHandle file, FileAccess& access) {
    const Stream* s = Get(file);
    struct stat st;
    if (!s || s->fd < 0 || ::fstat(s->fd, &st) != 0) return false;
    access = {static_cast<uint32_t>(st.st_uid), (st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
              static_cast<uint64_t>(st.st_nlink)};
    return true;
}

}  // namespace plat
