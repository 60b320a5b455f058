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
//
// Each thread has a stack sized to what it runs, not the program's default
// (8 MB of address space each under the usual `ulimit -s`), and is known as
// the client's while it runs (ClientThreadCount, IsClientThread), so the end
// of the program's own threads can be told apart from the end of ours.

#include <signal.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <tuple>
#include <type_traits>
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

// A thread's stack. Light: waits, queues and file writes. Deep: code of
// others with stacks of their own making (CUDA and CUPTI calls and their
// callbacks, the unwinder, elfutils, the disassembler, compression, TLS and
// name look-ups, the whole end of a session at exit).
enum class ClientStack : std::size_t { Light = 256 * 1024, Deep = 1024 * 1024 };

// A thread of the client's, as std::thread without the terminate: one still
// joinable when destroyed or replaced is detached.
class ClientThread {
public:
    ClientThread() = default;
    ClientThread(ClientThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
        other.joinable_ = false;
    }
    ClientThread& operator=(ClientThread&& other) noexcept {
        if (this != &other) {
            detach();
            handle_ = other.handle_;
            joinable_ = other.joinable_;
            other.joinable_ = false;
        }
        return *this;
    }
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
    ~ClientThread() { detach(); }

    bool joinable() const { return joinable_; }
    // True when this is the calling thread's handle.
    bool isCallingThread() const { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }
    void join();
    void detach();

private:
    friend ClientThread StartThreadWith(ClientStack, void (*)(void*), void*);
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts run(arg) on a new thread with the signals blocked and the given
// stack. Throws std::system_error when no thread can be had; `run` has not
// run then.
ClientThread StartThreadWith(ClientStack stack, void (*run)(void*), void* arg);

namespace detail {
template <class Task>
void RunClientTask(void* p) {
    Task* task = static_cast<Task*>(p);
    try {
        std::apply(std::move(std::get<0>(*task)), std::move(std::get<1>(*task)));
    } catch (...) {
        // No exception leaves a thread of the client's.
    }
    delete task;
}
}  // namespace detail

// The one way the client starts a thread: as std::thread(f, args...), with
// the asynchronous signals blocked in it from the start. Throws
// std::system_error when no thread (or no room for its arguments) can be had.
template <class F, class... Args>
ClientThread StartClientThread(ClientStack stack, F&& f, Args&&... args) {
    using Task = std::tuple<std::decay_t<F>, std::tuple<std::decay_t<Args>...>>;
    Task* task = nullptr;
    try {
        task = new Task(std::forward<F>(f), std::make_tuple(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    }
    try {
        return StartThreadWith(stack, &detail::RunClientTask<Task>, task);
    } catch (...) {
        delete task;
        throw;
    }
}

template <class F, class... Args>
ClientThread StartClientThread(F&& f, Args&&... args) {
    return StartClientThread(ClientStack::Light, std::forward<F>(f), std::forward<Args>(args)...);
}

// Threads of the client running now, in this process.
int ClientThreadCount();
// True when `tid` is a thread of the client's running now.
bool IsClientThread(pid_t tid);
// True on a thread the client started (also once its work is done).
bool OnClientThread();

// Notes the threads a library starts inside a call of ours (CUPTI's and the
// driver's, inside init) as the session's: they started with our signals
// blocked, and they are not the program's.
class LibraryThreadsNoted {
public:
    LibraryThreadsNoted();
    ~LibraryThreadsNoted();
    LibraryThreadsNoted(const LibraryThreadsNoted&) = delete;
    LibraryThreadsNoted& operator=(const LibraryThreadsNoted&) = delete;

private:
    static constexpr int kBefore = 256;
    pid_t before_[kBefore] = {};
    int count_ = -1;  // -1: the threads could not be listed
};

// True when every thread of the program has ended (its first thread by
// pthread_exit, the others by their end): the threads left are the client's
// and those noted above. Reads /proc; for a thread that can wait.
bool OnlyClientThreadsLeft();

}  // namespace mervo
