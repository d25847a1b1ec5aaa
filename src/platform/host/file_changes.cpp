// The changes to the file system, each kind in one function (see the header).
#include "platform/host/file_changes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/host/disk_at_cut.h"
#include "platform/host/host.h"

namespace {

// A file size limit (ulimit -f) must make a write fail, so that the program
// reports it as it reports a full disk, rather than end the process with
// SIGXFSZ half way through.  Set once, when the program is loaded, before any
// file, console or trace output can meet the limit.
[[maybe_unused]] const bool g_file_size_signal_ignored = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}();

// The simulated power cut: the change it falls on (0: none), and how many
// changes have been made since it was set.
uint64_t g_cut_at_change = 0;
uint64_t g_changes = 0;

host::FileChangeWatch g_watch;

// Whether the change about to be made may be made: not while the power is
// off; and the power fails just before the change a cut falls on.
bool Powered() {
    if (host::PowerIsOff()) {
        errno = EIO;
        return false;
    }
    if (g_cut_at_change != 0 && ++g_changes == g_cut_at_change) host::CutPower();
    return true;
}

host::FileSystemFaults g_faults;
uint64_t g_operations = 0;  // reads, writes, flushes and renames since the faults were set

// The disk fails this read, write, flush or rename, as a test set it to.
bool DiskFails() {
    ++g_operations;
    if (g_faults.fail_at == 0 || g_operations != g_faults.fail_at) return false;
    errno = g_faults.fail_errno;
    return true;
}

// A new, renamed or removed name in a folder a test made read-only.
bool FolderRefuses() {
    if (!g_faults.read_only_folder) return false;
    errno = EACCES;
    return true;
}

}  // namespace

namespace host {

void SetFileSystemFaults(const FileSystemFaults& faults) {
    g_faults = faults;
    g_operations = 0;
}

uint64_t FileOperationCount() { return g_operations; }

void WatchFileChanges(const FileChangeWatch& watch) { g_watch = watch; }

void CutPowerBeforeFileChange(uint64_t k) {
    g_cut_at_change = k;
    g_changes = 0;
}

}  // namespace host

namespace host::change {

int OpenCreating(const char* name, int flags, mode_t mode) {
    if (g_watch.named) g_watch.named(name);
    if (!Powered()) return -1;
    if ((flags & O_CREAT) && ::access(name, F_OK) != 0 && FolderRefuses()) return -1;
    bool existed = true;
    if (host::disk::Kept()) {
        host::disk::NoteName(name);
        struct stat st;
        existed = ::lstat(name, &st) == 0;
    }
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (host::disk::Kept() && fd >= 0) {
        const int saved = errno;
        host::disk::NoteFile(fd, !existed);
        if (!existed)
            host::disk::NamesChanged(name);
        else if (flags & O_TRUNC)
            host::disk::Truncated(fd, 0);
        errno = saved;
    }
    return fd;
}

int CreateTemporary(std::string& name_template, int flags) {
    if (!Powered() || FolderRefuses()) return -1;
    const int fd = ::mkostemp(name_template.data(), flags);
    if (fd >= 0) {
        host::disk::NoteName(name_template, true);
        host::disk::NoteFile(fd, true);
        host::disk::NamesChanged(name_template);
    }
    return fd;
}

bool Write(int fd, const char* data, size_t n) {
    host::disk::NoteFile(fd);
    while (n > 0) {
        if (!Powered() || DiskFails()) return false;
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        host::disk::Wrote(fd, data, static_cast<size_t>(w));
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SyncFile(int fd) {
    if (g_watch.leave_out_file_flush && g_watch.leave_out_file_flush(fd)) return true;
    if (!Powered() || DiskFails()) return false;
    if (::fsync(fd) != 0) return false;
    host::disk::FileFlushed(fd);
    return true;
}

bool SyncDirectory(const std::string& dir) {
    if (g_watch.leave_out_folder_flush && g_watch.leave_out_folder_flush(dir)) return true;
    if (!Powered() || DiskFails()) return false;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (ok) host::disk::FolderFlushed(dir);
    errno = saved;
    return ok;
}

bool Rename(const std::string& from, const std::string& to) {
    if (g_watch.named) g_watch.named(to);
    if (!Powered() || FolderRefuses() || DiskFails()) return false;
    host::disk::NoteName(from);
    host::disk::NoteName(to);
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    host::disk::NamesChanged(from, to);
    return true;
}

bool Remove(const std::string& name) {
    if (!Powered() || FolderRefuses()) return false;
    host::disk::NoteName(name);
    if (::unlink(name.c_str()) != 0) return false;
    host::disk::NamesChanged(name);
    return true;
}

bool SetOwner(int fd, uid_t uid, gid_t gid) {
    if (!Powered()) return false;
    host::disk::NoteFile(fd);
    return ::fchown(fd, uid, gid) == 0;
}

bool SetMode(int fd, mode_t mode) {
    if (!Powered()) return false;
    host::disk::NoteFile(fd);
    return ::fchmod(fd, mode) == 0;
}

bool Empty(int fd) {
    if (!Powered()) return false;
    host::disk::NoteFile(fd);
    if (::ftruncate(fd, 0) != 0) return false;
    host::disk::Truncated(fd, 0);
    return true;
}

ssize_t Read(int fd, void* buf, size_t n) {
    if (DiskFails()) return -1;
    return ::read(fd, buf, n);
}

bool FreeSpace(const std::string& dir, uint64_t& bytes) {
    if (g_faults.free_bytes >= 0) {
        bytes = static_cast<uint64_t>(g_faults.free_bytes);
        return true;
    }
    struct statvfs vfs;
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return false;
    bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

uint64_t FileSizeLimit() {
    if (g_faults.file_size_limit >= 0) return static_cast<uint64_t>(g_faults.file_size_limit);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace host::change
