// The exit handlers: one registered step, run on the client's exit thread,
// bounded, at exit() and at quick_exit(); again for a session that starts
// after it ran.

#include "core/util/process_exit.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/util/client_thread.h"
#include "core/util/debug_logger.h"
#include "core/util/sigpipe.h"

namespace mervo {

namespace {

// Room for the final device synchronisation, the last flushes and the upload
// sink's own drain bound.
constexpr auto kExitBound = std::chrono::seconds(10);

std::atomic<void (*)()> g_exitStep{nullptr};
std::once_flag g_registered;

// Set on a thread that runs the step itself (exit() without an exit thread).
thread_local bool t_exiting = false;
// The thread running an exit handler now (its tid): no thread-local storage,
// which a handler called from a signal handler must not touch.
std::atomic<pid_t> g_exitingTid{0};

pid_t ThisTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Which exit paths have run the step, and whether a registration of it is
// still ahead on each. Atomics: the handlers read and write them, and a handler
// may run inside a signal handler that interrupted a thread holding any lock.
std::atomic<bool> g_exitBegan{false}, g_exitStepAhead{false};
std::atomic<bool> g_quickBegan{false}, g_quickStepAhead{false};
// Serialises the registrations made by init (never by a handler). Never
// destroyed: init may take it during exit.
std::mutex& g_registerMutex = *new std::mutex();

// The thread that runs the step when the process exits. It exists while a
// session is open, before it is needed, so an exit handler only wakes it and
// waits a bounded time on a futex: no allocation and no lock, which quick_exit
// from a signal handler needs (the interrupted thread may hold malloc's lock,
// or any of the session's). Its own thread-local state is intact, unlike that
// of a thread in exit(). The end of the session lets it go, so the program is
// left with its own threads as before the session.
struct ExitThread {
    std::atomic<uint32_t> bell{0};      // rung for every request and for the end; its futex word
    std::atomic<uint32_t> asked{0};     // requests made, by the handlers
    std::atomic<uint32_t> answered{0};  // requests served, by the thread
    std::atomic<uint32_t> quit{0};
    std::atomic<uint32_t> gone{0};      // the thread has left its loop
    std::atomic<pid_t> tid{0};
    pid_t pid = 0;
    ClientThread thread;
    ExitThread* made_before = nullptr;  // every one made stays reachable
};
// The running one, for the handlers. Never destroyed (a handler may hold it):
// one that ended is kept for the next session, one that did not end in its
// bound is left as it is.
std::atomic<ExitThread*> g_exitThread{nullptr};
ExitThread* g_spareExitThread = nullptr;  // under g_exitThreadStart
ExitThread* g_exitThreadsMade = nullptr;  // under g_exitThreadStart
std::mutex& g_exitThreadStart = *new std::mutex();
// The process whose session wants an exit thread (0: none).
std::atomic<pid_t> g_exitThreadWanted{0};
// A fork child has no exit thread and no holder of the start lock or of the
// registrations' (an init on another parent thread); the parent's records
// stay as they are (their handles name no thread here).
[[maybe_unused]] const int g_exitForkHook = pthread_atfork(nullptr, nullptr, [] {
    new (&g_registerMutex) std::mutex();
    new (&g_exitThreadStart) std::mutex();
    g_exitThread.store(nullptr);
    g_spareExitThread = nullptr;
    g_exitThreadWanted.store(0);
});

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "a futex word");

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

void Ring(ExitThread& t) {
    t.bell.fetch_add(1, std::memory_order_acq_rel);
    Futex(t.bell, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

constexpr timespec kProgramCheck{1, 0};

void ExitThreadLoop(ExitThread* t) {
    t->tid.store(ThisTid());
    uint32_t served = 0;
    for (;;) {
        // The bell first: a request or the end that comes after it wakes the wait below.
        const uint32_t bell = t->bell.load(std::memory_order_acquire);
        const uint32_t asked = t->asked.load(std::memory_order_acquire);
        if (asked != served) {
            if (void (*step)() = g_exitStep.load()) {
                try {
                    step();
                } catch (...) {
                }
            }
            served = asked;
            t->answered.store(served, std::memory_order_release);
            Futex(t->answered, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
            continue;
        }
        if (t->quit.load(std::memory_order_acquire) != 0) break;
        // Woken by its bell, or each kProgramCheck to see whether the program's
        // own threads have all ended (pthread_exit from main, then the others):
        // ours would keep the process alive. It ends the session and the
        // process as glibc does when the program's last thread ends: exit(0).
        if (Futex(t->bell, FUTEX_WAIT_PRIVATE, bell, &kProgramCheck) != 0 && errno == ETIMEDOUT &&
            OnlyClientThreadsLeft()) {
            if (void (*step)() = g_exitStep.load()) {
                try {
                    step();
                } catch (...) {
                }
            }
            std::exit(0);
        }
    }
    t->gone.store(1, std::memory_order_release);
    Futex(t->gone, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

// Waits until `word` is no longer `value` or `deadline` (CLOCK_MONOTONIC) has
// passed; true when it changed. Only what a signal handler may do.
bool WaitWhile(std::atomic<uint32_t>& word, uint32_t value, const timespec& deadline) {
    for (;;) {
        const uint32_t now_value = word.load(std::memory_order_acquire);
        if (now_value != value) return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) return false;
        Futex(word, FUTEX_WAIT_PRIVATE, now_value, &left);
    }
}

timespec DeadlineIn(std::chrono::seconds bound) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += bound.count();
    return deadline;
}

enum class Handed { Finished, TimedOut, NoThread, OnExitThread };

// Wakes the exit thread and waits for it at most kExitBound. Only what a signal
// handler may do: atomics, futex, clock_gettime, getpid, gettid.
Handed HandToExitThread() {
    ExitThread* t = g_exitThread.load(std::memory_order_acquire);
    if (t == nullptr || t->pid != ::getpid()) return Handed::NoThread;
    // The step itself called exit: it is under way already, on this thread.
    if (t->tid.load() == ThisTid()) return Handed::OnExitThread;
    const uint32_t ticket = t->asked.fetch_add(1, std::memory_order_acq_rel) + 1;
    Ring(*t);
    const timespec deadline = DeadlineIn(std::chrono::duration_cast<std::chrono::seconds>(kExitBound));
    for (;;) {
        const uint32_t answered = t->answered.load(std::memory_order_acquire);
        if (static_cast<int32_t>(answered - ticket) >= 0) return Handed::Finished;
        if (!WaitWhile(t->answered, answered, deadline)) return Handed::TimedOut;
    }
}

// What the session still held is lost with the process: said, as nothing else
// can count it. A constant, written without allocating.
constexpr char kTimedOutLine[] =
    "[MERVO] the process exits and monitoring did not end within 10 s: the session's last lines may be missing "
    "from its files, uncounted (its \"shutdown\" line too); call shutdown before the process exits to end it "
    "whole\n";
static_assert(std::chrono::duration_cast<std::chrono::seconds>(kExitBound).count() == 10, "the line's figure");
constexpr char kQuickExitNoThreadLine[] =
    "[MERVO] quick_exit: the session could not be ended (no thread of the client to end it on): its last lines "
    "are missing from its files, uncounted (its \"shutdown\" line too); call shutdown before quick_exit\n";

// The helper that ends the session inside exit() when there is no exit thread.
// It never ends on its own: a thread that returns may be glibc's last, which
// calls exit(0) and would wait there for the exit under way (this one), while
// this one waited to join it. The process's end ends it.
struct ParkedRun {
    std::atomic<uint32_t> done{0};  // a futex word
    void (*step)() = nullptr;
};

void ParkedRunLoop(ParkedRun* run) {
    try {
        run->step();
    } catch (...) {
    }
    run->done.store(1, std::memory_order_release);
    Futex(run->done, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    for (;;) pause();
}

BoundedRun RunOnParkedThread(void (*step)()) {
    // Never freed: the helper holds it until the process ends.
    ParkedRun* run = new (std::nothrow) ParkedRun();
    if (run == nullptr) return BoundedRun::NotStarted;
    run->step = step;
    try {
        StartClientThread(ClientStack::Deep, ParkedRunLoop, run).detach();
    } catch (...) {
        delete run;
        return BoundedRun::NotStarted;
    }
    return WaitWhile(run->done, 0, DeadlineIn(std::chrono::duration_cast<std::chrono::seconds>(kExitBound)))
               ? BoundedRun::Finished
               : BoundedRun::TimedOut;
}

// exit(): besides the exit thread, a new thread or this one may end the session,
// as exit() is not called from a signal handler. The calling thread may be the
// process's last (returning from its start function, as a fork child's worker
// does): the step never waits for a thread to end.
void RunExitStepHere(void (*step)()) {
    t_exiting = true;
    const BoundedRun run = RunOnParkedThread(step);
    if (run == BoundedRun::NotStarted) {
        try {
            step();
        } catch (...) {
        }
    } else if (run == BoundedRun::TimedOut) {
        WriteStderrConstant(kTimedOutLine, sizeof kTimedOutLine - 1);
    }
}

void RunExitStep() {
    g_exitingTid.store(ThisTid());
    g_exitBegan.store(true);
    g_exitStepAhead.store(false);
    void (*step)() = g_exitStep.load();
    if (step == nullptr) return;
    switch (HandToExitThread()) {
        case Handed::Finished:
        case Handed::OnExitThread: return;
        case Handed::TimedOut: WriteStderrConstant(kTimedOutLine, sizeof kTimedOutLine - 1); return;
        case Handed::NoThread: RunExitStepHere(step); return;
    }
}

// quick_exit runs neither atexit handlers nor destructors: only this ends the
// session. It may run in a signal handler (C and C++ allow quick_exit there),
// so without an exit thread it does nothing rather than anything unsafe.
void RunQuickExitStep() {
    g_exitingTid.store(ThisTid());
    g_quickBegan.store(true);
    g_quickStepAhead.store(false);
    if (g_exitStep.load() == nullptr) return;
    switch (HandToExitThread()) {
        case Handed::Finished:
        case Handed::OnExitThread: return;
        case Handed::TimedOut: WriteStderrConstant(kTimedOutLine, sizeof kTimedOutLine - 1); return;
        case Handed::NoThread:
            // A fork child's copy of the parent's step ends nothing of its own.
            if (g_exitThreadWanted.load() == ::getpid())
                WriteStderrConstant(kQuickExitNoThreadLine, sizeof kQuickExitNoThreadLine - 1);
            return;
    }
}

// Registered just before RunExitStep, so they are the next handlers. glibc
// hands each handler to one thread, and threads in exit() at the same time
// walk (and free) its handler list together, which crashes. A further thread
// in exit() therefore stops at one of these and stays there; the thread that
// ran the step goes on alone and ends the process with its status.
constexpr int kExitWaiters = 8;

void WaitForQuickExitStep() {
    if (g_exitingTid.load() == ThisTid()) return;
    for (;;) pause();  // no object of ours to destroy under it
}

// A thread of the client's comes here when it was glibc's last to end (its
// exit(0)) while the exit under way may be joining it: it ends itself alone,
// which a join sees as its end.
void WaitForExitStep() {
    if (g_exitingTid.load() == ThisTid()) return;
    if (OnClientThread()) ::syscall(SYS_exit, 0);
    for (;;) pause();
}

void Register() {
    std::call_once(g_registered, [] {
        for (int i = 0; i < kExitWaiters; ++i) std::atexit(WaitForExitStep);
        for (int i = 0; i < kExitWaiters; ++i) std::at_quick_exit(WaitForQuickExitStep);
        std::lock_guard<std::mutex> lock(g_registerMutex);
        g_exitStepAhead.store(std::atexit(RunExitStep) == 0);
        g_quickStepAhead.store(std::at_quick_exit(RunQuickExitStep) == 0);
    });
}

struct RunState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

BoundedRun RunOnNewThread(std::function<void()> fn, std::chrono::milliseconds bound) {
    std::shared_ptr<RunState> state;
    try {
        state = std::make_shared<RunState>();
    } catch (const std::bad_alloc&) {
        return BoundedRun::NotStarted;
    }
    ClientThread worker;
    try {
        worker = StartClientThread(ClientStack::Deep, [state, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return BoundedRun::NotStarted;
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        done = state->cv.wait_for(lock, bound, [&] { return state->done; });
    }
    if (done) {
        worker.join();
        return BoundedRun::Finished;
    }
    worker.detach();
    return BoundedRun::TimedOut;
}

void SetExitStep(void (*step)()) {
    g_exitStep.store(step);
    Register();
}

void SetExitStepIfUnset(void (*step)()) {
    void (*expected)() = nullptr;
    g_exitStep.compare_exchange_strong(expected, step);
    Register();
}

bool ExitStepAhead() {
    Register();
    std::lock_guard<std::mutex> lock(g_registerMutex);
    // A handler registered while the handlers run comes right after the one
    // running now (glibc goes back for those registered meanwhile).
    if (g_exitBegan.load() && !g_exitStepAhead.load()) g_exitStepAhead.store(std::atexit(RunExitStep) == 0);
    if (g_quickBegan.load() && !g_quickStepAhead.load())
        g_quickStepAhead.store(std::at_quick_exit(RunQuickExitStep) == 0);
    return (!g_exitBegan.load() || g_exitStepAhead.load()) && (!g_quickBegan.load() || g_quickStepAhead.load());
}

bool StartExitThread() {
    const pid_t self = ::getpid();
    g_exitThreadWanted.store(self);
    std::lock_guard<std::mutex> lock(g_exitThreadStart);
    if (ExitThread* running = g_exitThread.load(); running != nullptr && running->pid == self) return true;
    ExitThread* t = g_spareExitThread;
    if (t == nullptr) {
        t = new ExitThread();
        t->made_before = g_exitThreadsMade;
        g_exitThreadsMade = t;
    }
    g_spareExitThread = nullptr;
    t->bell.store(0);
    t->asked.store(0);
    t->answered.store(0);
    t->quit.store(0);
    t->gone.store(0);
    t->tid.store(0);
    t->pid = self;
    try {
        t->thread = StartClientThread(ClientStack::Deep, ExitThreadLoop, t);
    } catch (const std::system_error&) {
        g_spareExitThread = t;
        return false;
    }
    g_exitThread.store(t, std::memory_order_release);
    return true;
}

void StopExitThread() {
    std::lock_guard<std::mutex> lock(g_exitThreadStart);
    g_exitThreadWanted.store(0);
    ExitThread* t = g_exitThread.load();
    if (t == nullptr || t->pid != ::getpid()) return;
    // The step ending the session at exit: the thread stays until the process ends.
    if (t->tid.load() == ThisTid()) return;
    g_exitThread.store(nullptr, std::memory_order_release);
    t->quit.store(1, std::memory_order_release);
    Ring(*t);
    // Idle, it ends at once; one busy with a step (exit on another thread
    // meanwhile) is left to it.
    if (WaitWhile(t->gone, 0, DeadlineIn(std::chrono::seconds(1)))) {
        t->thread.join();
        g_spareExitThread = t;
    } else {
        t->thread.detach();
    }
}

bool OnExitingThread() { return t_exiting; }

}  // namespace mervo
