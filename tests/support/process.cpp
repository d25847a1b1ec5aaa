/*
 * Starts a program by its path, waits for it to end, then reads back what it printed. Each call
 * makes its own pair of memory files and its own child, so concurrent calls share no buffers.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// What was written to the memory file `fd`, which is then closed.
std::string Drain(int fd) {
    // The child wrote through the same open file and left its offset at the end; without the
    // rewind, the read would find nothing.
    std::string text;
    char buf[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            // An interrupted read is retried; another error ends the loop and keeps the text read
            // so far.
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// posix_spawn, not fork: with other threads running, the child must not
// allocate before it execs.  The output goes to memory files, which need no
// reading while the child runs.
ProcessResult RunProcess(const std::filesystem::path& dir, const std::string& program,
                         const std::vector<std::string>& args, const std::filesystem::path& input) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into words, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of children that other threads start; the copies
    // at 1 and 2 survive the exec.
    const int out = ::memfd_create("stdout", MFD_CLOEXEC);
    const int err = ::memfd_create("stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0) {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
        throw std::runtime_error("memfd_create failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = input.empty() ? "/dev/null" : std::filesystem::absolute(input).string();
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    const std::string where = dir.string();
    // The actions run in order before the exec, so a relative program path is looked up from dir.
    posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ::close(out);
        ::close(err);
        throw std::runtime_error("cannot start " + program);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessResult r;
    // Exit status 3 stays 3; signal 9 gives 1009, clear of the exit statuses 0 to 255.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    r.out = Drain(out);
    r.err = Drain(err);
    return r;
}

}  // namespace testsupport
