// Another process holding a station lock: a child that takes the exclusive
// record lock on a file and keeps it until told to let go.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace testsupport {

class LockHolder {
public:
    // Returns once the child holds the lock on `path` (created when missing).
    // Throws std::runtime_error when it cannot.
    explicit LockHolder(const std::filesystem::path& path);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // The child lets go and ends; returns once it has.
    void Release();

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// Whether a process other than this one could take the exclusive record lock
// on `path` right now, without waiting.
bool OtherProcessCanLock(const char* path);

}  // namespace testsupport
