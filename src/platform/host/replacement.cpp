// The replacement of a whole file.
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

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/file_changes.h"
#include "platform/host/files_internal.h"
#include "platform/host/host.h"
#include "platform/host_services.h"

// The stream table and the opens (files_internal.h).
using namespace host::files;

namespace {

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
    return st.st_mtim.tv_sec < limit || (st.st_mtim.tv_sec == limit && st.st_mtim.tv_nsec < g_run_start.tv_nsec);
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

}  // namespace

namespace plat {

bool FileReplaceable(const char* name, int64_t size, int copies) {
    if (!NameAndSizeOk(name, size, copies)) return false;
    const std::string final_name(name);
    const std::string dir = FolderPart(final_name);
    const std::string base = LeafPart(final_name);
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
    if (!NameAndSizeOk(name, size, copies)) return false;
    const std::string dir = FolderPart(name);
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

    const std::string dir = FolderPart(final_name);
    const std::string base = LeafPart(final_name);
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

bool FilePrepareReplacement(FileHandle file) {
    Stream* s = Get(file);
    if (!s || !s->replacement) return false;
    if (s->prepared) return true;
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
    s->prepared = ok;
    return ok;
}

bool FileCommitReplacement(FileHandle file, FolderFlush folder) {
    Stream* s = Get(file);
    if (!s) return false;
    if (!s->replacement) return FileClose(file);
    bool ok = FilePrepareReplacement(file);
    if (::close(s->fd) != 0 && ok) {
        NoteErrno();
        ok = false;
    }
    s->fd = -1;
    // The name may have been turned into a link or a directory since.
    struct stat target;
    bool exists = false;
    if (ok) ok = TargetAcceptable(s->final_name, target, exists);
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
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        host::change::Remove(s->temp_name);
    }
    Release(*s);
}

}  // namespace plat

namespace host {

void NoteStationLockTaken() { g_station_locked = true; }

// Every stream closed, as at the end of a run; the replacements' state of the
// run (its start, the station lock) begins again.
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

}  // namespace host
