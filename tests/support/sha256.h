// SHA-256 of a byte string, for tests that hold a digest of a long output
// (a trace of a whole run) instead of the output itself.
#pragma once

#include <string>

namespace testsupport {

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string Sha256Hex(const std::string& data);

}  // namespace testsupport
