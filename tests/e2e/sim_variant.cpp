// vornak-sim with two things that only the power-cut sweep needs:
//
//   --power-fails-after-the-run   (first argument, taken off before the
//       simulator's own) the power fails right after the program's last
//       change to a file, when VORNAK has returned: the files are left as
//       the disk holds them then.  The machine file must hold a power cut
//       that the run does not reach (its "disk" says what the disk keeps).
//   VORNAK_TEST_LEAVE_OUT_FLUSH=SITE   in the environment: the program's
//       flush SITE does not happen (it reports success), so that the sweep
//       shows what that flush protects.  SITE is one of
//         record                        the lock file's fsync with the
//                                       record in it
//         lock-folder                   the folder's, after the lock file
//                                       was created
//         backup, backup-folder         5823.bak's replacement: its fsync,
//                                       and the folder's after the rename
//         config, config-folder         the same for 5823.cfg
//         journal, journal-folder       the journal's fsync after a line,
//                                       and the folder's after it was
//                                       created
//
// The host layer's change functions are wrapped at link time (see
// CMakeLists.txt); the flush is told by the file it falls on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"

namespace {

// The name the last rename put in place, or the lock file just created: the
// folder flush that follows is for it.
std::string g_last_named;

bool LeftOut(const std::string& site) {
    const char* leave_out = std::getenv("VORNAK_TEST_LEAVE_OUT_FLUSH");
    return leave_out && site == leave_out;
}

std::string Base(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool StartsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

std::string FileSite(int fd) {
    char path[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return "";
    const std::string base = Base(std::string(path, static_cast<size_t>(n)));
    struct stat st;
    if (EndsWith(base, ".lck") && ::fstat(fd, &st) == 0 && st.st_size > 0) return "record";
    if (StartsWith(base, ".5823.bak.") || StartsWith(base, ".5823cb.bak.")) return "backup";
    if (StartsWith(base, ".5823.cfg.") || StartsWith(base, ".5823cb.cfg.")) return "config";
    if (EndsWith(base, ".log")) return "journal";
    return "";
}

std::string FolderSite() {
    if (EndsWith(g_last_named, ".lck")) return "lock-folder";
    if (EndsWith(g_last_named, ".bak")) return "backup-folder";
    if (EndsWith(g_last_named, ".cfg")) return "config-folder";
    if (EndsWith(g_last_named, ".log")) return "journal-folder";
    return "";
}

int PowerFailsAfterTheRun(int argc, char** argv) {
    VornakMain(argc, argv);
    host::CutPower();
}

}  // namespace

extern "C" {
bool __real__ZN4host6change8SyncFileEi(int fd);
bool __real__ZN4host6change13SyncDirectoryERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string& dir);
bool __real__ZN4host6change6RenameERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_(const std::string& from,
                                                                                              const std::string& to);
int __real__ZN4host6change12OpenCreatingEPKcij(const char* name, int flags, mode_t mode);

bool __wrap__ZN4host6change8SyncFileEi(int fd) {
    if (LeftOut(FileSite(fd))) return true;
    return __real__ZN4host6change8SyncFileEi(fd);
}

bool __wrap__ZN4host6change13SyncDirectoryERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string& dir) {
    const std::string site = FolderSite();
    g_last_named.clear();
    if (LeftOut(site)) return true;
    return __real__ZN4host6change13SyncDirectoryERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(dir);
}

bool __wrap__ZN4host6change6RenameERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_(const std::string& from,
                                                                                              const std::string& to) {
    g_last_named = Base(to);
    return __real__ZN4host6change6RenameERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_(from, to);
}

int __wrap__ZN4host6change12OpenCreatingEPKcij(const char* name, int flags, mode_t mode) {
    g_last_named = Base(name);
    return __real__ZN4host6change12OpenCreatingEPKcij(name, flags, mode);
}
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--power-fails-after-the-run") == 0) {
        argv[1] = argv[0];
        return sim::RunSimulator(argc - 1, argv + 1, PowerFailsAfterTheRun);
    }
    return sim::RunSimulator(argc, argv, VornakMain);
}
