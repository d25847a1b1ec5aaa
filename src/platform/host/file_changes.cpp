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

// A new, renamed or removed name in a folder a test made read-only.
bool FolderRefuses() {
    if (!g_faults.read_only_folder) return false;
    errno = EACCES;
    return true;
}

}  // namespace

namespace host {

void SetFileSystemFaults(const FileSystemFaults& faults) { g_faults = faults; }

void CutPowerBeforeFileChange(uint64_t k) {
    g_cut_at_change = k;
    g_changes = 0;
}

}  // namespace host

namespace host::change {

int OpenCreating(const char* name, int flags, mode_t mode) {
    if (!Powered()) return -1;
    if ((flags & O_CREAT) && ::access(name, F_OK) != 0 && FolderRefuses()) return -1;
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int CreateTemporary(std::string& name_template, int flags) {
    if (!Powered() || FolderRefuses()) return -1;
    return ::mkostemp(name_template.data(), flags);
}

bool Write(int fd, const char* data, size_t n) {
    while (n > 0) {
        if (!Powered()) return false;
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SyncFile(int fd) { return Powered() && ::fsync(fd) == 0; }

bool SyncDirectory(const std::string& dir) {
    if (!Powered()) return false;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool Rename(const std::string& from, const std::string& to) {
    return Powered() && !FolderRefuses() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool Remove(const std::string& name) { return Powered() && !FolderRefuses() && ::unlink(name.c_str()) == 0; }

bool SetOwner(int fd, uid_t uid, gid_t gid) { return Powered() && ::fchown(fd, uid, gid) == 0; }

bool SetMode(int fd, mode_t mode) { return Powered() && ::fchmod(fd, mode) == 0; }

bool Empty(int fd) { return Powered() && ::ftruncate(fd, 0) == 0; }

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
