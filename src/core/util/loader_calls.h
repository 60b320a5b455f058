#pragma once
// Our calls that take the dynamic loader's write lock: dl_iterate_phdr, and
// dlopen of an object not loaded yet. glibc makes its other loader locks anew
// in a fork child, not this one: a fork taken while any thread is inside such
// a call leaves the lock held for good in the child, whose every later
// dl_iterate_phdr and dlopen of a new object never return (the child of a
// program launching with call stacks on, in the init of its own session).
//
// So a fork waits, in its prepare step and a bounded time, for the calls of
// ours under way to end, and none begins until the fork is done: no child
// finds the lock held by a thread that was running our code. A thread of the
// program inside the loader at the fork is the program's own hazard.

namespace mervo::core {

class LoaderCall {
public:
    enum class WhileForking {
        // The call is left out (entered() is false): for a launch's stack
        // walk, which must not wait on a fork another thread prepares
        // while it holds a library's lock the fork also takes.
        Skip,
        // The call waits for the fork to end, a bounded time: for the one
        // dlopen of a library, away from the program's calls.
        Wait,
    };
    explicit LoaderCall(WhileForking mode);
    ~LoaderCall();
    LoaderCall(const LoaderCall&) = delete;
    LoaderCall& operator=(const LoaderCall&) = delete;

    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

}  // namespace mervo::core
