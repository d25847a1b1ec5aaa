// Station locks: an exclusive POSIX record lock over the whole file.  Such
// locks belong to the process: they end with it, however it ends, and the
// lock manager of a network file system knows them.
#include <fcntl.h>

#include <cerrno>

#include "platform/host/host.h"
#include "platform/host_services.h"
#include "platform/run_end.h"

namespace {

int Lock(int fd, int command) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end, however long the file becomes
    return ::fcntl(fd, command, &whole);
}

struct Attempt {
    plat::FileHandle file;
    int result;
};

bool Settled(void* context) {
    Attempt& a = *static_cast<Attempt*>(context);
    a.result = plat::FileTryLock(a.file);
    return a.result != plat::kLockHeld;
}

}  // namespace

namespace plat {

int FileTryLock(FileHandle file) {
    // A signal caught on the way here ends the run before the lock is taken.
    if (const int signo = host::CaughtEndSignal(); signo != 0) EndRun(128 + signo);
    const int fd = host::FileDescriptor(file);
    if (fd < 0) return kLockFailed;
    for (;;) {
        if (Lock(fd, F_SETLK) == 0) {
            host::NoteStationLockTaken();
            return kLockTaken;
        }
        if (errno == EACCES || errno == EAGAIN) return kLockHeld;
        if (errno != EINTR) return kLockFailed;
    }
}

// The lock is tried every few milliseconds rather than waited for inside
// fcntl, which could only be left on a signal through a handler, with a
// signal that comes just before the call lost; here the signals are held and
// taken between the tries.
int FileWaitLock(FileHandle file) {
    Attempt a{file, kLockHeld};
    const int signo = host::WaitInterruptibly(Settled, &a);
    return signo != 0 ? signo : a.result;
}

}  // namespace plat
