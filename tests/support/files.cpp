#include "support/files.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

void PatchFile(const std::filesystem::path& path, long offset, const std::string& data) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file << data;
}

std::string ReadStream(std::FILE* f) {
    // Buffered output must reach the file before it is read back.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

std::string DrainStream(std::FILE* f) {
    std::string s = ReadStream(f);
    // Truncating does not move the position: without the rewind, the next write would land at the
    // old offset and leave a gap of zero bytes before it.
    std::rewind(f);
    if (ftruncate(fileno(f), 0) != 0) throw std::runtime_error("a captured stream could not be emptied");
    return s;
}

int EntriesIn(const std::filesystem::path& dir) {
    int n = 0;
    // Subfolders count as one entry each; their contents are not visited.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

std::string ParamName(std::string what) {
    for (char& c : what)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return what;
}

}  // namespace testsupport
