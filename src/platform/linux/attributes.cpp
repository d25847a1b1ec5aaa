// Small text files under sysfs: attributes read whole, written in one call.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/host/host.h"
#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {

// Small helpers that throw nothing of their own and print nothing: a failed read gives nullopt, a
// failed write an errno value, and a path that does not resolve an empty string.
std::optional<std::string> ReadText(const std::string& path) {
    std::string text;
    if (host::ReadWholeFile(path, text) != host::ReadResult::kOk) return std::nullopt;
    return text;
}

int WriteText(const std::string& path, std::string_view text) {
    // Without O_CREAT a missing attribute is an error, never a new file.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // Errno is saved before close can change it; a short write sets none, so it becomes EIO.
    int e = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? EIO : 0);
    ::close(fd);
    return e;
}

std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result = real;
    std::free(real);
    return result;
}

}  // namespace linuxplat::detail
