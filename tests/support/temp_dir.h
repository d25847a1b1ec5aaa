// Temporary folders for tests, removed with everything in them at the end.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A new, empty folder in the system's temporary folder, named `prefix`
// followed by a unique suffix; removed with its contents when destroyed.
// Throws std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A TempDir that is the current directory while it lives: the one before it
// is current again when it is destroyed, before the folder is removed.
class WorkingDir : public TempDir {
public:
    explicit WorkingDir(const std::string& prefix);
    ~WorkingDir();

private:
    std::filesystem::path previous_;
};

}  // namespace testsupport
