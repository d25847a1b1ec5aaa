// The file-size-limit sweep: an operation that writes files, cut at every
// byte it could write, as a full disk would cut it.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// For every file size limit from 0 to `most` bytes: `prepare()` sets the
// files up with no limit, `act()` runs under the limit (SIGXFSZ ignored, so
// that a write past the limit fails with EFBIG instead of ending the
// process), and `check()` looks at what is left with the limit lifted again,
// returning true when the operation completed.  Each step is traced with its
// limit, and a fatal failure in one ends the sweep.  The sweep must have seen
// the operation both fail and complete: a `most` too small for it, or a
// limit that cuts nothing, fails the test.
inline void SweepFileSizeLimits(size_t most, const std::function<void()>& prepare, const std::function<void()>& act,
                                const std::function<bool()>& check) {
    struct Restore {
        struct sigaction action {};
        rlimit limit{};
        bool have_action = false, have_limit = false;
        ~Restore() {
            if (have_limit) ::setrlimit(RLIMIT_FSIZE, &limit);
            if (have_action) ::sigaction(SIGXFSZ, &action, nullptr);
        }
    } old;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old.action), 0);
    old.have_action = true;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old.limit), 0);
    old.have_limit = true;

    bool failed = false, completed = false;
    for (size_t limit = 0; limit <= most; ++limit) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        prepare();
        if (::testing::Test::HasFatalFailure()) return;
        rlimit small = old.limit;
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        act();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old.limit), 0);
        if (::testing::Test::HasFatalFailure()) return;
        (check() ? completed : failed) = true;
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(failed) << "no limit up to " << most << " bytes made the operation fail";
    EXPECT_TRUE(completed) << "the operation never completed within " << most << " bytes";
}

}  // namespace testsupport
