// The simulated disk at a power cut (see disk_at_cut.h, and host.h for the
// models).
//
// Every file and name that a change is about to touch is noted first as the
// disk holds it: a file's contents, owner and mode as at its last flush in
// the run (or as first seen, or empty when the run created it), a name's file
// as at its folder's last flush (or as first seen, or none).  What the run
// did since is kept beside that: for each file the pieces written to it (and
// the lengths set) since its last flush, in order; for each folder the
// changes to its names since its last flush, in order.  At the cut every
// noted name is put back to what the model keeps of all that.
#include "platform/host/disk_at_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/host/host.h"

namespace {

// A file is known by its device and inode number while it exists; as the
// number of a removed file may be given to a new one, each file noted gets a
// serial number of its own, and the disk's view is kept by that.
using FileKey = std::pair<dev_t, ino_t>;
using FileId = uint64_t;
using Names = std::map<std::string, std::optional<FileId>>;  // by absolute name

struct OnDisk {
    std::string data;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A change to a file's bytes: `bytes` written at `offset`, or (length_set)
// the file's length set to `offset`.
struct Piece {
    bool length_set = false;
    off_t offset = 0;
    std::string bytes;
};

struct File {
    OnDisk flushed;            // as at its last flush in the run, or as first seen
    std::vector<Piece> since;  // what the run did to its bytes since, in order
};

// One change to the names of one folder: each of its names that the change
// touched, and the file that name leads to after it.
struct NameChange {
    std::string folder;
    Names names;
};

host::DiskAtCut g_model = host::DiskAtCut::kWritten;
uint64_t g_seed = 1;
FileId g_next_id = 0;
std::map<FileKey, FileId> g_file_ids;  // the files that exist now
std::map<FileId, File> g_files;
Names g_names_on_disk;                   // as at their folder's last flush, or as first seen
std::vector<NameChange> g_name_changes;  // since their folder's last flush, in order
// The descriptors the model opened and could not close at once, because
// the process had their file open otherwise: closing any descriptor of a
// file ends the process's record locks on it, the program's station lock
// among them.  They are closed when the run has ended (the next
// host::KeepAtCut, after the program's own descriptors).
std::vector<int> g_kept;

bool Modelled() { return g_model != host::DiskAtCut::kWritten; }

void Forget() {
    for (const int fd : g_kept) ::close(fd);
    g_kept.clear();
    g_file_ids.clear();
    g_files.clear();
    g_names_on_disk.clear();
    g_name_changes.clear();
}

// The whole contents of the open file `fd`, read where it lies (no offset
// moves); "" when it cannot be read.
std::string Contents(int fd) {
    std::string data;
    if (fd < 0) return data;
    char buf[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return data;
}

OnDisk Meta(const struct stat& st) { return {"", st.st_mode & 07777, st.st_uid, st.st_gid}; }

bool IsKept(int fd) { return std::find(g_kept.begin(), g_kept.end(), fd) != g_kept.end(); }

// A descriptor open on the file `key` that reads, or (`write`) that writes
// in place (not O_APPEND), or -1.  `open_otherwise` tells whether a
// descriptor of the process other than `besides` and the model's own is open
// on it at all (true when that cannot be known): then the process may hold a
// record lock on the file.
int DescriptorOn(const FileKey& key, bool write, bool* open_otherwise = nullptr, int besides = -1) {
    if (open_otherwise) *open_otherwise = false;
    // Closed however this is left; a directory, on which no lock is held.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), ::closedir);
    if (!listing) {
        if (open_otherwise) *open_otherwise = true;
        return -1;
    }
    int found = -1;
    while (const dirent* e = ::readdir(listing.get())) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || *end != '\0') continue;
        const int fd = static_cast<int>(n);
        struct stat st;
        if (fd == ::dirfd(listing.get()) || fd == besides || ::fstat(fd, &st) != 0) continue;
        if (st.st_dev != key.first || st.st_ino != key.second) continue;
        if (open_otherwise && !IsKept(fd)) *open_otherwise = true;
        const int flags = ::fcntl(fd, F_GETFL);
        const int access = flags & O_ACCMODE;
        const bool fits = write ? access != O_RDONLY && !(flags & O_APPEND) : access != O_WRONLY;
        if (flags >= 0 && fits && found < 0) found = fd;
    }
    return found;
}

// Done with a descriptor the model opened: closed, unless the process has
// its file open otherwise.
void Release(int fd) {
    struct stat st;
    bool open_otherwise = true;
    if (::fstat(fd, &st) == 0) DescriptorOn(FileKey{st.st_dev, st.st_ino}, false, &open_otherwise, fd);
    if (open_otherwise)
        g_kept.push_back(fd);
    else
        ::close(fd);
}

// The whole contents of the file `st` describes: through a descriptor the
// process has open on it, else through one opened on `path` (with `extra`
// flags) for the purpose; "" when it cannot be read.
std::string ContentsOf(const struct stat& st, const std::string& path, int extra) {
    const int open = DescriptorOn(FileKey{st.st_dev, st.st_ino}, false);
    if (open >= 0) return Contents(open);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra);
    if (fd < 0) return "";
    // The name may have come to lead elsewhere meanwhile.
    struct stat now;
    std::string data;
    if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) data = Contents(fd);
    Release(fd);
    return data;
}

// The serial number of the file `st` describes; a new one when the file was
// not noted before, or when `created` (the run has just made it, so the disk
// holds it empty).  A file noted anew is read through `path` (and `extra`)
// when the process has no descriptor that reads it.
FileId IdOf(const struct stat& st, bool created, const std::string& path, int extra) {
    const FileKey key{st.st_dev, st.st_ino};
    const auto found = g_file_ids.find(key);
    if (found != g_file_ids.end() && !created) return found->second;
    const FileId id = ++g_next_id;
    g_file_ids[key] = id;
    File& f = g_files[id];
    f.flushed = Meta(st);
    if (!created) f.flushed.data = ContentsOf(st, path, extra);
    return id;
}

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

// The regular file the absolute name leads to now, noted when first seen.
std::optional<FileId> FileNamed(const std::string& abs) {
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdOf(st, false, abs, O_NOFOLLOW);
}

// The noted file that `fd` is open on, or nullptr.
File* NotedFile(int fd) {
    struct stat st;
    if (!Modelled() || ::fstat(fd, &st) != 0) return nullptr;
    const auto found = g_file_ids.find(FileKey{st.st_dev, st.st_ino});
    return found == g_file_ids.end() ? nullptr : &g_files[found->second];
}

// ---------------------------------------------------------------------------
// What stays at the cut.

// The draws of the "mixed" disk: splitmix64 from the seed, so that a seed
// gives one outcome wherever it runs.  The "flushed" disk draws nothing and
// keeps nothing of what was not flushed.
struct Draws {
    bool mixed = false;
    uint64_t state = 0;
};

// A whole number below `n` (1 or more); 0 on the "flushed" disk.
uint64_t Below(Draws& d, uint64_t n) {
    if (!d.mixed) return 0;
    uint64_t z = (d.state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return (z ^ (z >> 31)) % n;
}

constexpr uint64_t kSector = 512;

// How many of the bytes of `p` stay when it is the last piece that does:
// all, or those up to one of the file's 512-byte boundaries inside it.
size_t BytesKept(const Piece& p, Draws& d) {
    if (p.length_set || p.bytes.empty()) return p.bytes.size();
    const uint64_t start = static_cast<uint64_t>(p.offset);
    const uint64_t boundaries = (start + p.bytes.size() - 1) / kSector - start / kSector;
    const uint64_t at = Below(d, boundaries + 1);
    return at == 0 ? p.bytes.size() : static_cast<size_t>((start / kSector + at) * kSector - start);
}

// `data` after the first `length` bytes of `p` (or the length it sets).
void Apply(std::string& data, const Piece& p, size_t length) {
    const size_t at = static_cast<size_t>(p.offset);
    if (p.length_set) {
        data.resize(at, '\0');
        return;
    }
    if (data.size() < at + length) data.resize(at + length, '\0');
    data.replace(at, length, p.bytes, 0, length);
}

// What the disk keeps of `f`: as flushed, and a prefix of what came since.
OnDisk AfterCut(const File& f, Draws& d) {
    OnDisk disk = f.flushed;
    if (f.since.empty()) return disk;
    const size_t kept = static_cast<size_t>(Below(d, f.since.size() + 1));
    for (size_t i = 0; i < kept; ++i) {
        const Piece& p = f.since[i];
        Apply(disk.data, p, i + 1 == kept ? BytesKept(p, d) : p.bytes.size());
    }
    return disk;
}

// Puts `name` back as the disk keeps it: the same file rewritten in place
// when the name still leads to it, else a new one.
void PutBack(const std::string& name, const std::optional<FileId>& id, const std::map<FileId, OnDisk>& files) {
    struct stat st;
    const bool exists = ::lstat(name.c_str(), &st) == 0;
    if (!id) {
        if (exists) ::unlink(name.c_str());
        return;
    }
    const auto file = files.find(*id);
    if (file == files.end()) return;
    const OnDisk& d = file->second;
    const auto now = exists ? g_file_ids.find(FileKey{st.st_dev, st.st_ino}) : g_file_ids.end();
    int fd = -1;
    bool opened = true;
    if (exists && S_ISREG(st.st_mode) && now != g_file_ids.end() && now->second == *id) {
        // In place, through a descriptor of the program's where it has one:
        // it may hold its lock on this file, and the run has not ended.
        fd = DescriptorOn(now->first, true);
        opened = fd < 0;
        if (opened) fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
            if (opened) Release(fd);
            return;
        }
    } else {
        if (exists) ::unlink(name.c_str());
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return;
    for (size_t at = 0; at < d.data.size();) {
        const ssize_t n = ::pwrite(fd, d.data.data() + at, d.data.size() - at, static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    if (::fchown(fd, d.uid, d.gid) != 0) {
        // not allowed: the owner stays the simulator's
    }
    ::fchmod(fd, d.mode);
    if (opened) Release(fd);
}

}  // namespace

namespace host::disk {

void NoteName(const std::string& name, bool free_until_now) {
    if (!Modelled()) return;
    const std::string abs = Absolute(name);
    if (abs.empty() || g_names_on_disk.count(abs)) return;
    g_names_on_disk[abs] = free_until_now ? std::nullopt : FileNamed(abs);
}

void NoteFile(int fd, bool created) {
    struct stat st;
    if (!Modelled() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    IdOf(st, created, self, 0);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return;
    const std::string name(path, static_cast<size_t>(n));
    if (name.size() > 10 && name.compare(name.size() - 10, 10, " (deleted)") == 0) return;
    NoteName(name);
}

void NamesChanged(const std::string& first, const std::string& second) {
    if (!Modelled()) return;
    std::vector<NameChange> changes;  // one for each folder concerned
    for (const std::string* name : {&first, &second}) {
        const std::string abs = name->empty() ? "" : Absolute(*name);
        if (abs.empty()) continue;
        const std::string folder = FolderOf(abs);
        if (changes.empty() || changes.back().folder != folder) changes.push_back(NameChange{folder, {}});
        changes.back().names[abs] = FileNamed(abs);
    }
    g_name_changes.insert(g_name_changes.end(), changes.begin(), changes.end());
}

void Wrote(int fd, const char* data, size_t n) {
    File* f = NotedFile(fd);
    if (!f || n == 0) return;
    // Where write(2) put them: the offset it moved on from, which O_APPEND
    // first set to the end.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < static_cast<off_t>(n)) return;
    f->since.push_back(Piece{false, end - static_cast<off_t>(n), std::string(data, n)});
}

void Truncated(int fd, off_t length) {
    if (File* f = NotedFile(fd)) f->since.push_back(Piece{true, length, ""});
}

void FileFlushed(int fd) {
    NoteFile(fd);
    File* f = NotedFile(fd);
    struct stat st;
    if (!f || ::fstat(fd, &st) != 0) return;
    f->flushed = Meta(st);
    f->flushed.data = ContentsOf(st, "/proc/self/fd/" + std::to_string(fd), 0);
    f->since.clear();
}

void FolderFlushed(const std::string& dir) {
    if (!Modelled()) return;
    char real[PATH_MAX];
    if (!::realpath(dir.empty() ? "." : dir.c_str(), real)) return;
    const std::string folder = real;
    for (auto& entry : g_names_on_disk)
        if (FolderOf(entry.first) == folder) entry.second = FileNamed(entry.first);
    std::erase_if(g_name_changes, [&folder](const NameChange& c) { return c.folder == folder; });
}

bool Kept() { return Modelled(); }

}  // namespace host::disk

namespace host {

void KeepAtCut(DiskAtCut disk, uint64_t seed) {
    Forget();
    g_model = disk;
    g_seed = seed;
}

void KeepOnlyFlushedAtCut(bool keep) { KeepAtCut(keep ? DiskAtCut::kFlushed : DiskAtCut::kWritten); }

void LoseWhatWasNotFlushed() {
    if (!Modelled()) return;
    Draws draws{g_model == DiskAtCut::kMixed, g_seed};
    std::map<FileId, OnDisk> files;
    for (const auto& entry : g_files) files[entry.first] = AfterCut(entry.second, draws);
    // A name leads to its file as at the last change to it that stays, else
    // as at its folder's last flush; a file no name leads to is gone.
    Names names = g_names_on_disk;
    for (const NameChange& change : g_name_changes)
        if (Below(draws, 2) == 1)
            for (const auto& name : change.names) names[name.first] = name.second;
    for (const auto& name : names) PutBack(name.first, name.second, files);
    // Nothing more is noted; the model's descriptors stay open until the run
    // has ended and the program's own are closed.
    g_model = DiskAtCut::kWritten;
}

}  // namespace host
