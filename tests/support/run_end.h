// The status a run ended with from deep inside (plat::EndRun), for tests
// that call a piece of the program which must end the run.
#pragma once

#include <gtest/gtest.h>

#include "platform/run_end.h"

namespace testsupport {

// Runs f, which must end the run; returns the status it ended with.
template <class F>
int EndStatus(F f) {
    try {
        f();
    } catch (const plat::RunEnd& end) {
        return end.status;
    }
    ADD_FAILURE() << "the run did not end";
    return -1;
}

}  // namespace testsupport
