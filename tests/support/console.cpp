/*
 * Swaps the console's two streams for its own while the object lives. Output goes to a temporary
 * file or a memory buffer, and the methods that read or clear it branch on store_. Input is a
 * temporary file in both cases.
 */
#include "support/console.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/host/host.h"
#include "support/files.h"

namespace testsupport {

CapturedConsole::CapturedConsole(Store store) : store_(store) {
    out_ = store_ == Store::kMemory ? open_memstream(&buf_, &len_) : std::tmpfile();
    in_ = std::tmpfile();
    // No destructor runs when a constructor throws, so whatever was opened is released here.
    if (!out_ || !in_) {
        if (out_) std::fclose(out_);
        if (in_) std::fclose(in_);
        std::free(buf_);
        throw std::runtime_error("cannot make the files for the console");
    }
    host::SetConsoleStreams(out_, in_);
}

CapturedConsole::~CapturedConsole() {
    host::SetConsoleStreams(nullptr, nullptr);
    std::fclose(out_);
    std::fclose(in_);
    // The memory stream uses this buffer until fclose, so it is freed last.
    std::free(buf_);
}

std::string CapturedConsole::Output() {
    if (store_ == Store::kMemory) {
        std::fflush(out_);
        return std::string(buf_, len_);
    }
    return ReadStream(out_);
}

std::string CapturedConsole::Take() {
    std::string s = Output();
    Clear();
    return s;
}

void CapturedConsole::Clear() {
    if (store_ == Store::kMemory) {
        std::fflush(out_);
        std::rewind(out_);
        // A memory stream updates len_ on a flush; this one, at position 0, sets it to 0.
        std::fflush(out_);
    } else {
        DrainStream(out_);
    }
}

void CapturedConsole::Input(const std::string& text) {
    std::fputs(text.c_str(), in_);
    std::rewind(in_);
}

std::string CapturedConsole::UnreadInput() {
    std::string s;
    for (int c; (c = std::fgetc(in_)) != EOF;) s += static_cast<char>(c);
    return s;
}

}  // namespace testsupport
