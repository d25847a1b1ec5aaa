// What the mount table tells of the station's folder and files.
//
// Whether the locks of the station folder's file system reach other PCs: a
// record lock on a network file system keeps stations on other PCs out only
// when the server's lock manager knows it.  NFS mounted "nolock" or with
// "local_lock=posix" or "local_lock=all", and SMB/CIFS mounted "nobrl", keep
// fcntl locks on the PC that takes them: two PCs would both hold the lock on
// one file.  The mount is found by the folder's device number in the mount
// table.
//
// Whether a file is a mount point: one file bind-mounted into two station
// folders is one name in each, with a lock in each.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/files_internal.h"
#include "platform/host/host.h"
#include "platform/host_services.h"

namespace {

constexpr char kMountInfo[] = "/proc/self/mountinfo";
std::string g_mount_table;  // empty: kMountInfo

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(sep, start);
        if (end == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// The option of `options` (comma-separated) that keeps locks on this PC for
// a file system of type `type`, or nullptr.
const char* LocalLockOption(std::string_view type, std::string_view options) {
    const bool nfs = type == "nfs" || type == "nfs4";
    const bool smb = type == "cifs" || type == "smb3" || type == "smbfs";
    for (std::string_view o : Split(options, ',')) {
        if (nfs && o == "nolock") return "nolock";
        if (nfs && o == "local_lock=posix") return "local_lock=posix";
        if (nfs && o == "local_lock=all") return "local_lock=all";
        if (smb && o == "nobrl") return "nobrl";
    }
    return nullptr;
}

// The mount table's path field as the path it names: a blank, a tab, a line
// feed and a backslash are written there as \040, \011, \012 and \134.
std::string Unescaped(std::string_view field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// Whether a line of the mount table has `path` as its mount point (field 5).
// A table that cannot be read lists none.
bool ListedAsMountPoint(const std::string& path) {
    std::string table;
    if (host::ReadWholeFile(g_mount_table.empty() ? kMountInfo : g_mount_table, table) != host::ReadResult::kOk)
        return false;
    for (std::string_view line : Split(table, '\n')) {
        const std::vector<std::string_view> f = Split(line, ' ');
        if (f.size() >= 5 && Unescaped(f[4]) == path) return true;
    }
    return false;
}

}  // namespace

namespace host {

void SetMountTable(const std::string& path) { g_mount_table = path; }

}  // namespace host

namespace host::files {

bool IsMountPoint(const std::string& name, const struct stat& st) {
    const std::string folder = FolderPart(name).empty() ? "." : FolderPart(name);
    struct stat dir;
    if (::stat(folder.c_str(), &dir) == 0 && dir.st_dev != st.st_dev) return true;
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return false;
    std::string path = real;
    std::free(real);
    if (path.back() != '/') path += '/';
    return ListedAsMountPoint(path + LeafPart(name));
}

}  // namespace host::files

namespace plat {

// A line of the table: "36 35 0:53 / /srv/line rw,relatime shared:1 - nfs4
// server:/line rw,vers=4.2,local_lock=posix"; the mount's options (field 6)
// and, behind the "-", the file system type, the source and the options of
// the file system itself.
LockReach FolderLockReach(const char** option) {
    *option = nullptr;
    struct stat folder;
    if (::stat(".", &folder) != 0) return LockReach::kUnchecked;
    const std::string device = std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));

    std::string table;
    if (host::ReadWholeFile(g_mount_table.empty() ? kMountInfo : g_mount_table, table) != host::ReadResult::kOk)
        return LockReach::kUnchecked;
    for (std::string_view line : Split(table, '\n')) {
        const std::vector<std::string_view> f = Split(line, ' ');
        if (f.size() < 10 || f[2] != device) continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size()) continue;
        const std::string_view type = f[dash + 1];
        const char* local = LocalLockOption(type, f[5]);
        if (!local) local = LocalLockOption(type, f[dash + 3]);
        if (local) {
            *option = local;
            return LockReach::kThisPcOnly;
        }
    }
    // A folder whose device no line names (a btrfs subvolume that is not
    // mounted of its own) is on a local file system: network file systems
    // are each a mount of their own.
    return LockReach::kEveryPc;
}

}  // namespace plat
