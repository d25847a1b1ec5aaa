// Whole files and whole streams as strings, for tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace testsupport {

// The bytes of the file at `path`, unchanged; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file at `path` with exactly `data` (its folder must exist).
void WriteFile(const std::filesystem::path& path, const std::string& data);

// Writes `data` over the bytes of the file at `path` from `offset`, in place,
// the rest of the file kept (as a device's config file changes under its
// readers).
void PatchFile(const std::filesystem::path& path, long offset, const std::string& data);

// Everything written to `f` from its start; `f` is left at its end, so that
// later writes add to it.
std::string ReadStream(std::FILE* f);

// Everything written to `f`, after which `f` is emptied: the next call
// returns only what was written in between.  Throws std::runtime_error when
// the file cannot be emptied.
std::string DrainStream(std::FILE* f);

// How many entries the folder `dir` holds (files, folders, links alike).
int EntriesIn(const std::filesystem::path& dir);

// A test parameter's description as a test name: every character that is
// not a letter or a digit becomes "_".
std::string ParamName(std::string what);

}  // namespace testsupport
