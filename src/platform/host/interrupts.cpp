// Holding back Ctrl-C, hang-up, termination and quit (Ctrl-\) while the
// EEPROM is written, and waiting with them held.
#include <signal.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "platform/host/host.h"
#include "platform/platform.h"

namespace {

constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How often a wait looks again.
constexpr long kWaitStepNs = 20L * 1000 * 1000;

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// One of them taken out of the pending set (they must be blocked),
// waiting at most `timeout` for one to arrive; 0 when none did.
int TakeOne(const timespec& timeout) {
    const sigset_t set = SignalSet();
    for (;;) {
        const int s = sigtimedwait(&set, nullptr, &timeout);
        if (s > 0) return s;
        if (errno != EINTR) return 0;  // EAGAIN: none came
    }
}

// Takes every pending one of them out of the pending set (they must be
// blocked).  Returns the first of those taken in the order of kSignals, or 0.
// The number comes from what was actually taken: a signal that arrives while
// this runs is either taken and reported here, or stays pending.
int ConsumePending() {
    const timespec zero{0, 0};
    std::array<bool, kSignals.size()> taken{};
    for (int s; (s = TakeOne(zero)) != 0;) {
        for (size_t i = 0; i < kSignals.size(); ++i)
            if (kSignals[i] == s) taken[i] = true;
    }
    for (size_t i = 0; i < kSignals.size(); ++i)
        if (taken[i]) return kSignals[i];
    return 0;
}

}  // namespace

namespace plat {

void HoldInterrupts() {
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ReleaseInterrupts() {
    const int signo = ConsumePending();
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return signo;
}

}  // namespace plat

namespace host {

void ResetInterrupts() {
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ConsumePending();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A write to a closed pipe then fails with EPIPE, which the console
    // disregards, instead of ending the process.  It stays so after the run:
    // what is still buffered for standard output is written at exit.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int WaitInterruptibly(bool (*done)(void* context), void* context) {
    const sigset_t set = SignalSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    const timespec step{0, kWaitStepNs};
    int signo = 0;
    while (!done(context)) {
        signo = TakeOne(step);
        if (signo != 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return signo;
}

}  // namespace host
