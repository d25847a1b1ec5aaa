// The changes to the file system, each kind in one function (see the header).
#include "platform/host/file_changes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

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

// ---------------------------------------------------------------------------
// The simulated disk.  While it is kept (host::KeepOnlyFlushedAtCut), every
// file and name that a change is about to touch is noted first as the disk
// holds it: a file's contents, owner and mode as at its last flush in the run
// (or as first seen, or empty when the run created it), a name's file as at
// its folder's last flush (or as first seen, or none).  At the cut every
// noted name is put back to that.

// A file is known by its device and inode number while it exists; as the
// number of a removed file may be given to a new one, each file noted gets a
// serial number of its own, and the disk's view is kept by that.
using FileKey = std::pair<dev_t, ino_t>;
using FileId = uint64_t;

struct OnDisk {
    std::string data;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

host::FileChangeWatch g_watch;

bool g_keep_flushed = false;
FileId g_next_id = 0;
std::map<FileKey, FileId> g_file_ids;                          // the files that exist now
std::map<FileId, OnDisk> g_files_on_disk;
std::map<std::string, std::optional<FileId>> g_names_on_disk;  // by absolute name

// The serial number of the file `st` describes; a new one, with `as_it_is`
// as what the disk holds of it, when the file was not noted before or when
// `created` (the run has just made it, so the disk holds it empty).
template <typename Contents>
FileId IdOf(const struct stat& st, bool created, Contents as_it_is) {
    const FileKey key{st.st_dev, st.st_ino};
    const auto found = g_file_ids.find(key);
    if (found != g_file_ids.end() && !created) return found->second;
    const FileId id = ++g_next_id;
    g_file_ids[key] = id;
    g_files_on_disk[id] = created ? OnDisk{"", st.st_mode & 07777, st.st_uid, st.st_gid} : as_it_is();
    return id;
}

// The whole contents of the open file `fd`, read through a descriptor of its
// own (fd may be open for writing only).
std::string Contents(int fd) {
    std::string data;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int r = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (r < 0) return data;
    char buf[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(r, buf, sizeof buf, at);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(r);
    return data;
}

OnDisk AsItIs(int fd, const struct stat& st) { return {Contents(fd), st.st_mode & 07777, st.st_uid, st.st_gid}; }

// `name` made absolute through its folder's real path; "" when that folder
// cannot be resolved.
std::string Absolute(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return "";
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return std::string(real) == "/" ? "/" + base : std::string(real) + "/" + base;
}

std::string FolderOf(const std::string& absolute) {
    const size_t slash = absolute.rfind('/');
    return slash == 0 ? "/" : absolute.substr(0, slash);
}

OnDisk ByName(const std::string& name, const struct stat& st) {
    OnDisk d{"", st.st_mode & 07777, st.st_uid, st.st_gid};
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        d = AsItIs(fd, st);
        ::close(fd);
    }
    return d;
}

void NoteName(const std::string& name) {
    const std::string abs = Absolute(name);
    if (abs.empty() || g_names_on_disk.count(abs)) return;
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        g_names_on_disk[abs] = std::nullopt;
        return;
    }
    g_names_on_disk[abs] = IdOf(st, false, [&] { return ByName(abs, st); });
}

// The open file `fd`, and the name it has now.  `created`: the run has just
// made it, so the disk holds it empty.
void NoteFile(int fd, bool created = false) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    IdOf(st, created, [&] { return AsItIs(fd, st); });
    char path[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return;
    const std::string name(path, static_cast<size_t>(n));
    if (name.size() > 10 && name.compare(name.size() - 10, 10, " (deleted)") == 0) return;
    NoteName(name);
}

void Flushed(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    g_files_on_disk[IdOf(st, false, [&] { return AsItIs(fd, st); })] = AsItIs(fd, st);
}

void FolderFlushed(const std::string& dir) {
    char real[PATH_MAX];
    if (!::realpath(dir.empty() ? "." : dir.c_str(), real)) return;
    for (auto& entry : g_names_on_disk) {
        const std::string& name = entry.first;
        std::optional<FileId>& key = entry.second;
        if (FolderOf(name) != real) continue;
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            key = std::nullopt;
            continue;
        }
        key = IdOf(st, false, [&] { return ByName(name, st); });
    }
}

// Puts `name` back as the disk holds it: the same file rewritten in place
// when the name still leads to it, else a new one.
void PutBack(const std::string& name, const std::optional<FileId>& id) {
    struct stat st;
    const bool exists = ::lstat(name.c_str(), &st) == 0;
    if (!id) {
        if (exists) ::unlink(name.c_str());
        return;
    }
    const auto file = g_files_on_disk.find(*id);
    if (file == g_files_on_disk.end()) return;
    const OnDisk& d = file->second;
    const auto now = exists ? g_file_ids.find(FileKey{st.st_dev, st.st_ino}) : g_file_ids.end();
    int fd;
    if (exists && S_ISREG(st.st_mode) && now != g_file_ids.end() && now->second == *id) {
        fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    } else {
        if (exists) ::unlink(name.c_str());
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return;
    for (size_t at = 0; at < d.data.size();) {
        const ssize_t n = ::write(fd, d.data.data() + at, d.data.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    if (::fchown(fd, d.uid, d.gid) != 0) {
        // not allowed: the owner stays the simulator's
    }
    ::fchmod(fd, d.mode);
    ::close(fd);
}

void ForgetDisk() {
    g_file_ids.clear();
    g_files_on_disk.clear();
    g_names_on_disk.clear();
}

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

void KeepOnlyFlushedAtCut(bool keep) {
    g_keep_flushed = keep;
    ForgetDisk();
}

void LoseWhatWasNotFlushed() {
    if (!g_keep_flushed) return;
    for (const auto& [name, key] : g_names_on_disk) PutBack(name, key);
    g_keep_flushed = false;
    ForgetDisk();
}

}  // namespace host

namespace host::change {

int OpenCreating(const char* name, int flags, mode_t mode) {
    if (g_watch.named) g_watch.named(name);
    if (!Powered()) return -1;
    if ((flags & O_CREAT) && ::access(name, F_OK) != 0 && FolderRefuses()) return -1;
    bool existed = true;
    if (g_keep_flushed) {
        NoteName(name);
        struct stat st;
        existed = ::lstat(name, &st) == 0;
    }
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (g_keep_flushed && fd >= 0) {
        const int saved = errno;
        NoteFile(fd, !existed);
        errno = saved;
    }
    return fd;
}

int CreateTemporary(std::string& name_template, int flags) {
    if (!Powered() || FolderRefuses()) return -1;
    const int fd = ::mkostemp(name_template.data(), flags);
    if (g_keep_flushed && fd >= 0) {
        // The name was free until now: the disk holds no such file.
        const std::string abs = Absolute(name_template);
        if (!abs.empty()) g_names_on_disk.emplace(abs, std::nullopt);
        NoteFile(fd, true);
    }
    return fd;
}

bool Write(int fd, const char* data, size_t n) {
    if (g_keep_flushed) NoteFile(fd);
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
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SyncFile(int fd) {
    if (g_watch.leave_out_file_flush && g_watch.leave_out_file_flush(fd)) return true;
    if (!Powered() || DiskFails()) return false;
    if (::fsync(fd) != 0) return false;
    if (g_keep_flushed) {
        NoteFile(fd);
        Flushed(fd);
    }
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
    if (ok && g_keep_flushed) FolderFlushed(dir);
    errno = saved;
    return ok;
}

bool Rename(const std::string& from, const std::string& to) {
    if (g_watch.named) g_watch.named(to);
    if (!Powered() || FolderRefuses() || DiskFails()) return false;
    if (g_keep_flushed) {
        NoteName(from);
        NoteName(to);
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Remove(const std::string& name) {
    if (!Powered() || FolderRefuses()) return false;
    if (g_keep_flushed) NoteName(name);
    return ::unlink(name.c_str()) == 0;
}

bool SetOwner(int fd, uid_t uid, gid_t gid) {
    if (!Powered()) return false;
    if (g_keep_flushed) NoteFile(fd);
    return ::fchown(fd, uid, gid) == 0;
}

bool SetMode(int fd, mode_t mode) {
    if (!Powered()) return false;
    if (g_keep_flushed) NoteFile(fd);
    return ::fchmod(fd, mode) == 0;
}

bool Empty(int fd) {
    if (!Powered()) return false;
    if (g_keep_flushed) NoteFile(fd);
    return ::ftruncate(fd, 0) == 0;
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
