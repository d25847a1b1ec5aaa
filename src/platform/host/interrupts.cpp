// Holding back Ctrl-C, hang-up and termination while the EEPROM is written.
#include <signal.h>

#include <array>
#include <ctime>

#include "platform/host/host.h"
#include "platform/platform.h"

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// Takes every pending one of the three out of the pending set (they must be
// blocked).  Returns the first found, in the order of kSignals, or 0.
int ConsumePending() {
    int first = 0;
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    const sigset_t set = SignalSet();
    const timespec zero{0, 0};
    for (int s : kSignals) {
        if (sigismember(&pending, s) != 1) continue;
        if (first == 0) first = s;
    }
    // Drain: a signal may be queued more than once only for real-time
    // signals, but loop until none of ours is left to be safe.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    return first;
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
}

}  // namespace host
