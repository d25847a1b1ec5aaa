// What the fuzz targets share: a private working folder, the console caught
// in memory, whole files as strings, and the report of a finding.
//
// Every target runs the real program in-process, input after input, in one
// folder of its own (made under $TMPDIR at the first input), so the files it
// reads and writes are the program's usual bare names.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/host.h"

namespace fuzzsupport {

// Prints what went wrong, with the input's size, and stops the process: for
// libFuzzer a crash, so the input is kept as a finding.
[[noreturn]] inline void Finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void Finding(const char* format, ...) {
    std::fputs("\n*** FINDING: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    std::abort();
}

// A text shown on one line, control characters and bytes above 0x7E as \xNN.
inline std::string Shown(std::string_view s, size_t limit = 400) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

// Makes a new folder under $TMPDIR (or /tmp) the current directory, once.
inline void EnterScratchFolder() {
    static bool done = false;
    if (done) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornak_fuzz_XXXXXX";
    if (!::mkdtemp(templ.data()) || ::chdir(templ.c_str()) != 0) {
        std::perror("vornak fuzz: scratch folder");
        std::exit(2);
    }
    done = true;
}

inline void WriteWhole(const char* name, std::string_view data) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Finding("cannot create %s", name);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w <= 0) Finding("cannot write %s", name);
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

// The bytes of a file; `exists` false when it cannot be opened.
inline std::string ReadWhole(const char* name, bool* exists = nullptr) {
    std::string data;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (exists) *exists = fd >= 0;
    if (fd < 0) return data;
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(r));
    ::close(fd);
    return data;
}

inline void Remove(const char* name) { ::unlink(name); }

// The descriptors the process holds: a file the program leaves open shows.
inline int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// While it lives the program's console goes to memory and reads nothing.
class Console {
public:
    Console() {
        out_ = ::open_memstream(&buf_, &len_);
        in_ = std::fopen("/dev/null", "r");
        if (!out_ || !in_) Finding("cannot catch the console");
        host::SetConsoleStreams(out_, in_);
    }
    ~Console() {
        host::SetConsoleStreams(nullptr, nullptr);
        std::fclose(out_);
        std::fclose(in_);
        std::free(buf_);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::string Text() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }

private:
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
};

}  // namespace fuzzsupport
