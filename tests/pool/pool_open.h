// Opening the pool in-process, as the tests of its client do.
#pragma once

#include <cstdio>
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

// A node ID as the pool's macaddr column prints it ("02:a0:b1:00:00:02").
inline std::string Text(const NodeId& id) {
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", id[0], id[1], id[2], id[3], id[4], id[5]);
    return t;
}

}  // namespace poolopen
