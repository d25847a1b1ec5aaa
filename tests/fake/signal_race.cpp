// A held Ctrl-C is never lost: ReleaseInterrupts is run again and again with
// a signal raised at each instant in turn, before each of the signal calls it
// makes (the pending check, every take from the pending set, the unblocking)
// and after it returns.  The calls are reached through link-time wraps (see
// tests/CMakeLists.txt).  At every instant the signal must be acted on exactly
// once: reported by ReleaseInterrupts, or, when it comes too late for that,
// delivered once the signals are no longer held.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host_services.h"

extern "C" {
int __real_sigpending(sigset_t* set);
int __real_sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout);
int __real_pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
}

namespace {

int g_raise_before = 0;  // raise before this call (counting from 1); 0: never
int g_calls = 0;
int g_signo = 0;
bool g_raised = false;
volatile sig_atomic_t g_delivered = 0;

void BeforeCall() {
    if (g_raise_before != 0 && ++g_calls == g_raise_before) {
        kill(getpid(), g_signo);
        g_raised = true;
    }
}

void Count(int) { g_delivered = g_delivered + 1; }

}  // namespace

extern "C" {
int __wrap_sigpending(sigset_t* set) {
    BeforeCall();
    return __real_sigpending(set);
}
int __wrap_sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    BeforeCall();
    return __real_sigtimedwait(set, info, timeout);
}
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    BeforeCall();
    return __real_pthread_sigmask(how, set, old);
}
}

namespace {

class SignalRace : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        struct sigaction counting {};
        counting.sa_handler = Count;
        sigemptyset(&counting.sa_mask);
        sigaction(GetParam(), &counting, &old_);
    }
    void TearDown() override {
        g_raise_before = 0;
        host::ResetInterrupts();
        sigaction(GetParam(), &old_, nullptr);
    }
    struct sigaction old_ {};
};

TEST_P(SignalRace, ASignalArrivingAtAnyInstantOfTheReleaseIsActedOnExactlyOnce) {
    g_signo = GetParam();
    int instants = 0;
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        plat::HoldInterrupts();
        g_delivered = 0;
        g_raised = false;
        g_calls = 0;
        g_raise_before = point;
        const int reported = plat::ReleaseInterrupts();
        g_raise_before = 0;
        if (!g_raised) {
            // Past the release's last call: the signal comes after it returned.
            kill(getpid(), g_signo);
        }
        EXPECT_EQ((reported == g_signo ? 1 : 0) + g_delivered, 1)
            << "reported " << reported << ", delivered " << g_delivered;
        EXPECT_TRUE(reported == 0 || reported == g_signo) << reported;
        // Nothing of it is left for the next release.
        g_delivered = 0;
        plat::HoldInterrupts();
        EXPECT_EQ(plat::ReleaseInterrupts(), 0);
        EXPECT_EQ(g_delivered, 0);
        ++instants;
        if (!g_raised) break;
    }
    // At least: before the first look at the pending signals, before the
    // unblocking, and after the return.
    EXPECT_GE(instants, 3);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalRace, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT));

}  // namespace
