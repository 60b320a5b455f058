#pragma once
// Every thread the client starts. The signals a program sends itself or is
// sent (SIGTERM from kill, SIGINT, SIGCHLD, a timer's signal, ...) are the
// program's: a thread of ours that accepted one would run the program's
// handler, or the default action, where the program blocks them to take them
// with sigwait or signalfd on a thread of its own. So each thread of ours has
// the asynchronous signals blocked from its first instruction: they are
// blocked on the creating thread around the creation (the new thread starts
// with the creator's mask), and the creator's mask comes back right after.
// The signals a fault raises on the thread itself stay as they are.

#include <signal.h>

#include <thread>
#include <utility>

namespace mervo {

// The signals that threads of the client keep blocked: all but the ones a
// thread raises on itself by a fault or an abort (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS). Made once; safe to read anywhere.
const sigset_t& ClientThreadSignals();

// Blocks ClientThreadSignals() on the calling thread while it lives; the
// thread's own mask comes back at its end. For the creation of a thread,
// ours or one a library starts inside a call of ours.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// The one way the client starts a thread: as std::thread(f, args...), with
// the asynchronous signals blocked in it from the start. Throws what
// std::thread throws (std::system_error when no thread can be had).
template <class F, class... Args>
std::thread StartClientThread(F&& f, Args&&... args) {
    const AsyncSignalsBlocked blocked;
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace mervo
