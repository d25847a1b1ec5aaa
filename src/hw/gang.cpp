// The gang's tasks: coroutines on stacks of their own (ucontext), one running
// at a time, switched only where a task waits, so that a gang's run is as
// deterministic as a board's.
#include "hw/gang.h"

#include <signal.h>
#include <ucontext.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/machine.h"

// The address sanitizer keeps a shadow of the stack it runs on; each switch
// to another task's stack is announced to it, or it takes the task's frames
// for an overflow of the stack it knows and warns on standard error.
#if defined(__SANITIZE_ADDRESS__)
#define VORNAK_GANG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNAK_GANG_ASAN 1
#endif
#endif
#ifdef VORNAK_GANG_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Stack of a task: the program's deepest call chain (the journal's and the
// configuration file's rewrite) with room to spare.
constexpr size_t kStackBytes = 1u << 20;
constexpr uint64_t kNsPerMs = 1000000;

// Unwinds a task where it waits, once the gang ends early.
struct GangCancel {};

struct Task {
    ucontext_t context{};
    std::unique_ptr<char[]> stack;
    bool started = false;
    bool ended = false;
    bool waited = false;                // has waited at least once
    uint64_t wake_ns = 0;               // a timed wait: not before this instant
    bool may_wake_early = false;        // the task polls the hardware itself
    bool (*ready)(int task) = nullptr;  // a wait for a condition
};

std::vector<std::unique_ptr<Task>> g_tasks;  // a task stays where it is: its context points into itself
const GangHooks* g_hooks = nullptr;
ucontext_t g_main{};
int g_current = -1;
int g_run_next = -1;
bool g_cancel = false;
std::exception_ptr g_thrown;

// The gang loop's stack, as the sanitizer saw it when a task first ran.
const void* g_main_stack = nullptr;
size_t g_main_stack_bytes = 0;

// Before a switch to the stack at `bottom`: the stack left keeps its fake
// frames in `*keep`, or gives them up with `keep` null (a task that ended).
void SwitchingTo(void** keep, const void* bottom, size_t bytes) {
#ifdef VORNAK_GANG_ASAN
    __sanitizer_start_switch_fiber(keep, bottom, bytes);
#else
    (void)keep, (void)bottom, (void)bytes;
#endif
}

// Back on a stack after a switch: its fake frames (null on a task's first
// run) in place again; `from`, when given, learns the stack left.
void SwitchedBack(void* kept, const void** from, size_t* from_bytes) {
#ifdef VORNAK_GANG_ASAN
    __sanitizer_finish_switch_fiber(kept, from, from_bytes);
#else
    (void)kept, (void)from, (void)from_bytes;
#endif
}

// A switch of context also sets the signal mask the context was saved with:
// the one in force now goes along, so that interruptions held by one task
// stay held in all of them (and in the gang's loop).
void KeepSignalMask(ucontext_t& to) { pthread_sigmask(SIG_SETMASK, nullptr, &to.uc_sigmask); }

// Keeps the running context in `from` and runs `to`, whose stack starts at
// `bottom`; returns once `from` runs again.
void Switch(ucontext_t& from, ucontext_t& to, const void* bottom, size_t bytes) {
    void* kept = nullptr;
    SwitchingTo(&kept, bottom, bytes);
#ifdef VORNAK_GANG_ASAN
    // The sanitizer's own swapcontext warns on standard error that it does
    // not follow the switch, announced or not; the same switch made of
    // getcontext and setcontext it leaves alone.
    volatile bool resumed = false;
    getcontext(&from);
    if (!resumed) {
        resumed = true;
        setcontext(&to);
    }
#else
    swapcontext(&from, &to);
#endif
    SwitchedBack(kept, nullptr, nullptr);
}

void Yield() {
    Task& t = *g_tasks[static_cast<size_t>(g_current)];
    t.waited = true;
    KeepSignalMask(g_main);
    Switch(t.context, g_main, g_main_stack, g_main_stack_bytes);
    if (g_cancel) throw GangCancel{};
}

void TaskEntry(int task) {
    SwitchedBack(nullptr, &g_main_stack, &g_main_stack_bytes);
    try {
        g_hooks->body(task);
    } catch (const GangCancel&) {
    } catch (...) {
        if (!g_thrown) g_thrown = std::current_exception();
    }
    g_tasks[static_cast<size_t>(task)]->ended = true;
    // Back to the gang's loop, never to return here.
    KeepSignalMask(g_main);
    SwitchingTo(nullptr, g_main_stack, g_main_stack_bytes);
    setcontext(&g_main);
}

void Resume(int k) {
    g_hooks->enter(k);
    g_current = k;
    Task& t = *g_tasks[static_cast<size_t>(k)];
    KeepSignalMask(t.context);
    Switch(g_main, t.context, t.stack.get(), kStackBytes);
    g_current = -1;
    g_hooks->leave(k);
}

bool Eligible(const Task& t, int k) { return t.started && !t.ended && (t.ready == nullptr || t.ready(k)); }

// The task to run next: the one whose wait ends first (a condition met ends
// its wait now), the lowest number among equals.  -1 when none can run.
int Next() {
    int best = -1;
    uint64_t best_ns = 0;
    for (size_t k = 0; k < g_tasks.size(); ++k) {
        const Task& t = *g_tasks[k];
        if (!Eligible(t, static_cast<int>(k))) continue;
        const uint64_t ns = t.ready ? 0 : t.wake_ns;
        if (best < 0 || ns < best_ns) {
            best = static_cast<int>(k);
            best_ns = ns;
        }
    }
    return best;
}

// Of the tasks that may wake early, the one whose wait ends first.
int NextPoller() {
    int best = -1;
    for (size_t k = 0; k < g_tasks.size(); ++k) {
        const Task& t = *g_tasks[k];
        if (!t.started || t.ended || t.ready || !t.may_wake_early) continue;
        if (best < 0 || t.wake_ns < g_tasks[static_cast<size_t>(best)]->wake_ns) best = static_cast<int>(k);
    }
    return best;
}

void Cancel() {
    g_cancel = true;
    for (size_t k = 0; k < g_tasks.size(); ++k) {
        if (!g_tasks[k]->started || g_tasks[k]->ended) continue;
        if (g_tasks[k]->waited)
            Resume(static_cast<int>(k));
        else
            g_tasks[k]->ended = true;  // it never ran
    }
}

}  // namespace

bool InGang() { return g_current >= 0; }

uint64_t GangPollGapNs() { return 100000u + 4000u * g_tasks.size(); }

void GangWaitUntil(uint64_t ns) {
    if (!InGang()) return;
    Task& t = *g_tasks[static_cast<size_t>(g_current)];
    t.wake_ns = ns;
    t.may_wake_early = true;
    Yield();
}

void WaitMs(uint16_t ms) {
    if (!InGang()) {
        plat::DelayMs(ms);
        return;
    }
    Task& t = *g_tasks[static_cast<size_t>(g_current)];
    t.wake_ns = plat::MonotonicNs() + ms * kNsPerMs;
    t.may_wake_early = false;
    while (plat::MonotonicNs() < t.wake_ns) Yield();
}

void GangWaitFor(bool (*ready)(int task)) {
    if (!InGang() || ready(g_current)) return;
    Task& t = *g_tasks[static_cast<size_t>(g_current)];
    t.ready = ready;
    Yield();
    t.ready = nullptr;
}

int StartGangTask() {
    const int task = static_cast<int>(g_tasks.size());
    g_tasks.push_back(std::make_unique<Task>());
    Task& t = *g_tasks.back();
    t.stack.reset(new char[kStackBytes]);
    getcontext(&t.context);
    t.context.uc_stack.ss_sp = t.stack.get();
    t.context.uc_stack.ss_size = kStackBytes;
    t.context.uc_link = nullptr;
    makecontext(&t.context, reinterpret_cast<void (*)()>(TaskEntry), 1, task);
    t.started = true;
    t.wake_ns = plat::MonotonicNs();
    if (!InGang()) return task;
    // The started task runs first, up to its first wait.
    g_run_next = task;
    Task& self = *g_tasks[static_cast<size_t>(g_current)];
    self.wake_ns = plat::MonotonicNs();
    self.may_wake_early = false;
    Yield();
    return task;
}

void RunGang(const GangHooks& hooks) {
    g_tasks.clear();
    g_hooks = &hooks;
    g_cancel = false;
    g_thrown = nullptr;
    g_run_next = -1;
    StartGangTask();
    for (;;) {
        if (g_thrown) break;
        int k = g_run_next;
        g_run_next = -1;
        if (k < 0) k = Next();
        if (k < 0) {
            bool any = false;
            for (const auto& t : g_tasks) any = any || (t->started && !t->ended);
            if (!any) break;
            g_thrown = std::make_exception_ptr(std::logic_error("gang: every task waits for another"));
            break;
        }
        Task& t = *g_tasks[static_cast<size_t>(k)];
        const uint64_t now = plat::MonotonicNs();
        if (!t.ready && t.wake_ns > now && !t.may_wake_early) {
            // A wait that must last its time: another task polls meanwhile,
            // else the machine waits.
            const int poller = NextPoller();
            if (poller >= 0) {
                k = poller;
            } else {
                const uint64_t ms = (t.wake_ns - now + kNsPerMs - 1) / kNsPerMs;
                plat::DelayMs(static_cast<uint16_t>(ms > 60000 ? 60000 : ms));
                continue;
            }
        }
        Resume(k);
    }
    if (g_thrown) Cancel();
    g_tasks.clear();
    g_hooks = nullptr;
    if (g_thrown) {
        std::exception_ptr e = g_thrown;
        g_thrown = nullptr;
        std::rethrow_exception(e);
    }
}
