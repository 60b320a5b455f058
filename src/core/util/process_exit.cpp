// The exit handlers: one registered step, run on a fresh thread, bounded, at
// exit() and at quick_exit(); again for a session that starts after it ran.

#include "core/util/process_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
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

thread_local bool t_exiting = false;

// Which exit paths have run the step, and whether a registration of it is
// still ahead on each. Never destroyed: init may take it during exit.
struct ExitPaths {
    std::mutex mutex;
    bool exit_began = false, exit_step_ahead = false;
    bool quick_began = false, quick_step_ahead = false;
};
ExitPaths& g_paths = *new ExitPaths();

void RunStep() {
    t_exiting = true;
    void (*step)() = g_exitStep.load();
    if (step != nullptr) {
        // A new thread has intact thread-local state; without one, run here
        // (the step then avoids CUDA, OnExitingThread()).
        const BoundedRun run = RunOnNewThread(step, kExitBound);
        if (run == BoundedRun::NotStarted) {
            try {
                step();
            } catch (...) {
            }
        } else if (run == BoundedRun::TimedOut) {
            // What the session still held is lost with the process: said, as nothing else can count it.
            WriteStderrLine("[MERVO] the process exits and monitoring did not end within " +
                            std::to_string(kExitBound.count()) +
                            " s: the session's last lines may be missing from its files, uncounted (its "
                            "\"shutdown\" line too); call shutdown before the process exits to end it whole");
        }
    }
}

void RunExitStep() {
    {
        std::lock_guard<std::mutex> lock(g_paths.mutex);
        g_paths.exit_began = true;
        g_paths.exit_step_ahead = false;
    }
    RunStep();
}

// quick_exit runs neither atexit handlers nor destructors: only this ends the session.
void RunQuickExitStep() {
    {
        std::lock_guard<std::mutex> lock(g_paths.mutex);
        g_paths.quick_began = true;
        g_paths.quick_step_ahead = false;
    }
    RunStep();
}

// Registered just before RunExitStep, so they are the next handlers. glibc
// hands each handler to one thread, and threads in exit() at the same time
// walk (and free) its handler list together, which crashes. A further thread
// in exit() therefore stops at one of these and stays there; the thread that
// ran the step goes on alone and ends the process with its status.
constexpr int kExitWaiters = 8;

void WaitForExitStep() {
    if (t_exiting) return;
    for (;;) pause();  // no object of ours to destroy under it
}

void Register() {
    std::call_once(g_registered, [] {
        for (int i = 0; i < kExitWaiters; ++i) std::atexit(WaitForExitStep);
        for (int i = 0; i < kExitWaiters; ++i) std::at_quick_exit(WaitForExitStep);
        std::lock_guard<std::mutex> lock(g_paths.mutex);
        g_paths.exit_step_ahead = std::atexit(RunExitStep) == 0;
        g_paths.quick_step_ahead = std::at_quick_exit(RunQuickExitStep) == 0;
    });
}

struct RunState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

BoundedRun RunOnNewThread(std::function<void()> fn, std::chrono::milliseconds bound) {
    auto state = std::make_shared<RunState>();
    std::thread worker;
    try {
        worker = StartClientThread([state, fn = std::move(fn)] {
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
    std::lock_guard<std::mutex> lock(g_paths.mutex);
    // A handler registered while the handlers run comes right after the one
    // running now (glibc goes back for those registered meanwhile).
    if (g_paths.exit_began && !g_paths.exit_step_ahead) g_paths.exit_step_ahead = std::atexit(RunExitStep) == 0;
    if (g_paths.quick_began && !g_paths.quick_step_ahead)
        g_paths.quick_step_ahead = std::at_quick_exit(RunQuickExitStep) == 0;
    return (!g_paths.exit_began || g_paths.exit_step_ahead) && (!g_paths.quick_began || g_paths.quick_step_ahead);
}

bool OnExitingThread() { return t_exiting; }

}  // namespace mervo
