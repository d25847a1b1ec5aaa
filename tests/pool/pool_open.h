// Opening the pool in-process, as the tests of its client do.
#pragma once

#include <string>

#include "station/pool.h"
#include "support/console.h"

namespace poolopen {

// Opens the pool; false with what it printed.
inline bool Open(std::string& said) {
    testsupport::CapturedConsole console;
    const bool ok = OpenPool();
    said = console.Output();
    return ok;
}

}  // namespace poolopen
