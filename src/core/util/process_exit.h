#pragma once
// The end of a process that exits with monitoring still on. exit() runs the
// calling thread's thread-local destructors (the CUDA runtime's among them)
// before the exit handlers, and the CUDA runtime may already have run its own
// teardown; so the exit handler does its work on a thread of the client's that
// waits for it (started with the first step), for a bounded time, and lets a
// second thread calling exit() wait for it. quick_exit() gets the same step
// through at_quick_exit; as quick_exit may be called from a signal handler,
// the handlers only wake that thread and wait on a futex, or do nothing.

#include <chrono>
#include <functional>

namespace mervo {

enum class BoundedRun { Finished, TimedOut, NotStarted };

// Runs `fn` on a new thread and waits at most `bound` for it. NotStarted: no
// thread could be made and `fn` did not run. TimedOut: `fn` goes on, detached.
BoundedRun RunOnNewThread(std::function<void()> fn, std::chrono::milliseconds bound);

// What ends monitoring at exit. The first call registers the exit handler;
// every call replaces the step (init installs the session's end).
void SetExitStep(void (*step)());
// As SetExitStep, but keeps a step that is already set.
void SetExitStepIfUnset(void (*step)());

// For a session about to start: true when an end step is still ahead of it on
// every exit path the process may take. Once exit() or quick_exit() has run
// the step, it is registered again, to run after the handler running now;
// false when that registration failed (nothing would end the session).
bool ExitStepAhead();

// The thread that runs the step at exit, while a session is open: started by
// init once the session will be (false when no thread could be had; exit()
// then ends the session on a new thread, quick_exit does not), and let go when
// the session has ended, so no thread of the client's outlives the session.
bool StartExitThread();
void StopExitThread();

// True on a thread that runs the step inside exit() itself (no other thread
// could be had): its own thread-local state may be gone, so it must not call
// into CUDA.
bool OnExitingThread();

}  // namespace mervo
