#pragma once
// A process a test starts belongs to the test: ChildProcess kills and reaps it
// on every path out of the test, a failed assertion included, and the child
// itself ends when the test process ends (killed by ctest at its time limit,
// crashed) or at its own alarm, so none keeps running after the test command.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace mervo::testing {

// Longer than any test may run: a child still alive then was forgotten.
constexpr unsigned kChildLifetimeSeconds = 900;

// First thing in a forked child: it dies with the process that forked it
// (kept across exec), and its alarm ends it at the latest after `seconds`
// (SIGALRM's default action; the alarm is kept across exec too).
inline void BindChildToTest(pid_t parent, unsigned seconds = kChildLifetimeSeconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the test ended before the bind
    ::alarm(seconds);
}

class ChildProcess {
public:
    // Forks. In the child (isChild()) the bind is made already; the child
    // must end with _exit or exec, never return into the test.
    static ChildProcess Fork(unsigned lifetime_seconds = kChildLifetimeSeconds) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) BindChildToTest(parent, lifetime_seconds);
        return ChildProcess(pid);
    }

    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = other.pid_;
            status_ = other.status_;
            other.pid_ = -1;
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { end(); }

    bool isChild() const { return pid_ == 0; }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits at most `bound` for the child to end; one still running then is
    // killed. The wait status (as waitpid gives it); `ended_itself` tells a
    // child that ended before the bound.
    int wait(std::chrono::steady_clock::duration bound, bool* ended_itself = nullptr) {
        bool itself = true;
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    got = ::waitpid(pid_, &status, 0);
                    itself = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            status_ = got == pid_ ? status : -1;
            pid_ = -1;
        }
        if (ended_itself != nullptr) *ended_itself = itself;
        return status_;
    }

    // Kills the child if it still runs, and reaps it.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace mervo::testing
