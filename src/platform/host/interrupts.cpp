// Holding back Ctrl-C, hang-up, termination and quit while the EEPROM is
// written, waiting with them held, and catching them elsewhere for a run
// that must end at its next step rather than at once.
#include <signal.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "platform/host/host.h"
#include "platform/host_services.h"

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

// The first signal caught since CatchEndSignals, and what to tell.
volatile sig_atomic_t g_caught = 0;
void (*g_notify)() = nullptr;
host::EndSignalActions g_previous{};
bool g_catching = false;

void Catch(int signo) {
    if (g_caught == 0) g_caught = signo;
    if (g_notify) g_notify();
}

// A signal caught before the signals were blocked is made pending again, so
// that whoever holds or waits for them now takes it as one that arrived
// meanwhile.  The signals must be blocked.
void PendCaught() {
    const int signo = g_caught;
    if (signo == 0) return;
    g_caught = 0;
    raise(signo);
}

// One of the signals taken out of the pending set (they must be blocked),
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
    PendCaught();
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
    PendCaught();
    const timespec step{0, kWaitStepNs};
    int signo = 0;
    while (!done(context)) {
        signo = TakeOne(step);
        if (signo != 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return signo;
}

static_assert(std::tuple_size<EndSignalActions>::value == kSignals.size());

namespace {

constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// `handler` for each of `signals`, the end signals held while it runs.
template <size_t N>
void HandleSignals(const std::array<int, N>& signals, void (*handler)(int), std::array<struct sigaction, N>& previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (size_t i = 0; i < N; ++i) sigaction(signals[i], &action, &previous[i]);
}

template <size_t N>
void RestoreSignals(const std::array<int, N>& signals, const std::array<struct sigaction, N>& previous) {
    for (size_t i = 0; i < N; ++i) sigaction(signals[i], &previous[i], nullptr);
}

}  // namespace

void HandleEndSignals(void (*handler)(int), EndSignalActions& previous) { HandleSignals(kSignals, handler, previous); }
void RestoreEndSignalActions(const EndSignalActions& previous) { RestoreSignals(kSignals, previous); }
void HandleCrashSignals(void (*handler)(int), CrashSignalActions& previous) {
    HandleSignals(kCrashSignals, handler, previous);
}
void RestoreCrashSignalActions(const CrashSignalActions& previous) { RestoreSignals(kCrashSignals, previous); }

void CatchEndSignals(void (*notify)()) {
    g_caught = 0;
    g_notify = notify;
    HandleEndSignals(Catch, g_previous);
    g_catching = true;
}

void UncatchEndSignals() {
    if (g_catching) RestoreEndSignalActions(g_previous);
    g_catching = false;
    g_notify = nullptr;
}

int CaughtEndSignal() { return g_caught; }

}  // namespace host
