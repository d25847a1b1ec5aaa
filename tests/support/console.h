// The program's console captured for a test (host::SetConsoleStreams).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace testsupport {

// While it lives, what the program prints on the console is kept here and
// what it reads from the console comes from here (nothing, unless given with
// Input).  Afterwards the console is on the standard streams again.
class CapturedConsole {
public:
    enum class Store {
        kTempFile,  // a temporary file
        kMemory,    // memory: not cut by a file size limit the test sets
    };

    explicit CapturedConsole(Store store = Store::kTempFile);
    ~CapturedConsole();
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    // Everything printed since the start or the last Take or Clear.
    std::string Output();
    // The same, and forgets it.
    std::string Take();
    // Forgets what was printed so far.
    void Clear();

    // What the console reads from now on.
    void Input(const std::string& text);
    // What of it has not been read.
    std::string UnreadInput();

private:
    Store store_;
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
    char* buf_ = nullptr;  // kMemory
    size_t len_ = 0;
};

}  // namespace testsupport
