#include "support/lock_holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

// In a child right after fork: closes every descriptor from 3 up but `a` and
// `b`, the child's own.  The sweeps start holders from several threads, and
// a fork without exec keeps every descriptor, close-on-exec or not: a child
// that kept another holder's release pipe would keep that holder's child
// from seeing its release, and two such children would wait for each other
// for ever.  Async-signal-safe, as a child of a threaded process must be.
bool CloseAllBut(int a, int b) {
    unsigned from = 3;
    for (const int keep : {std::min(a, b), std::max(a, b)}) {
        const auto k = static_cast<unsigned>(keep);
        if (k < from) continue;
        if (k > from && close_range(from, k - 1, 0) != 0) return false;
        from = k + 1;
    }
    return close_range(from, ~0U, 0) == 0;
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& path) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        throw std::runtime_error("pipe");
    }
    const std::string name = path.string();
    pid_ = fork();
    if (pid_ == 0) {
        if (!CloseAllBut(ready[1], release[0])) _exit(1);
        const int fd = open(name.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &whole) != 0) _exit(1);
        const char c = 'L';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        char ignored;
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    const ssize_t n = pid_ > 0 ? read(ready[0], &c, 1) : -1;
    close(ready[0]);
    if (n != 1) {
        Release();
        throw std::runtime_error("the lock holder could not lock " + name);
    }
}

LockHolder::~LockHolder() { Release(); }

// The pipe must close before the wait, or the child would never end. Resetting both members makes
// a second call harmless.
void LockHolder::Release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

bool OtherProcessCanLock(const char* path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path, O_RDWR);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // F_SETLK fails at once on a conflict. The exit drops a lock that was obtained; a file
        // that cannot be opened counts as not lockable.
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
