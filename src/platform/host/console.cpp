// The console on the process's standard streams (or streams set by tests).
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/host/host.h"
#include "platform/host_services.h"

namespace {

std::FILE* g_out = nullptr;
std::FILE* g_in = nullptr;
std::FILE* g_err = nullptr;
bool g_console_to_err = false;
std::string* g_capture = nullptr;
// The last line of console text that holds more than blanks, without them
// at either end, and the line being written.
std::string g_last_line;
std::string g_open_line;

void NoteLines(std::string_view text) {
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            g_open_line.clear();
            continue;
        }
        g_open_line += c;
        const size_t first = g_open_line.find_first_not_of(" \t");
        if (first == std::string::npos || c == ' ' || c == '\t') continue;
        g_last_line = g_open_line.substr(first);
    }
}

// Standard output, unless a document holds it.
std::FILE* Document() { return g_out ? g_out : stdout; }
std::FILE* Out() {
    if (g_console_to_err) return g_err ? g_err : stderr;
    return Document();
}
std::FILE* In() { return g_in ? g_in : stdin; }

// A console that cannot be written (a closed pipe, a full disk) is no
// failure of the run: what could not be written is dropped, and the run goes
// on as it would have.
void Flush(std::FILE* out) {
    if (std::fflush(out) != 0 || std::ferror(out)) {
        __fpurge(out);
        std::clearerr(out);
    }
}

}  // namespace

namespace host {

void SetConsoleStreams(std::FILE* out, std::FILE* in, std::FILE* err) {
    if (g_out) std::fflush(g_out);
    if (g_err) std::fflush(g_err);
    g_out = out;
    g_in = in;
    g_err = err;
}

}  // namespace host

namespace plat {

// Every write is flushed at once: the output then interleaves properly with
// standard error and is not lost when the process is killed.  With the
// simulated power off nothing more is printed or read.
void ConsoleWrite(std::string_view text) {
    if (host::PowerIsOff()) return;
    if (g_capture) {
        g_capture->append(text);
        return;
    }
    std::FILE* out = Out();
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    Flush(out);
    NoteLines(text);
}

void ConsolePrintf(const char* format, ...) {
    if (host::PowerIsOff()) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    ConsoleWrite(text);
}

std::string ConsoleLastLine() { return g_last_line; }

void ConsoleForgetLines() {
    g_last_line.clear();
    g_open_line.clear();
}

void ConsoleCapture(std::string* into) { g_capture = into; }

void ConsoleToStandardError(bool on) {
    Flush(Out());
    g_console_to_err = on;
}

void DocumentWrite(std::string_view text) {
    if (host::PowerIsOff()) return;
    std::FILE* out = Document();
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    Flush(out);
}

int ConsoleReadChar() {
    if (host::PowerIsOff()) return -1;
    Flush(Out());
    int c = std::fgetc(In());
    return c == EOF ? -1 : c;
}

void ConsoleClearScreen() {
    if (host::PowerIsOff()) return;
    std::FILE* out = Out();
    Flush(out);
    int fd = fileno(out);
    if (fd < 0 || !isatty(fd)) return;
    std::fputs("\x1b[2J\x1b[H", out);
    Flush(out);
}

}  // namespace plat

namespace plat {

void ConsoleError(std::string_view line) {
    if (host::PowerIsOff()) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace plat

namespace host {

// Descriptors 0, 1 and 2 are the standard streams whatever the process
// inherited.  One of them closed would be handed to the next file opened
// (the lock file, a replacement's temporary), and console text would land in
// it.
void OpenStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) ::_exit(127);  // no /dev/null: nothing can be trusted
        if (null != fd) {            // cannot be: the lower ones are open by now
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace host
