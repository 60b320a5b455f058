#pragma once
// Writes into pipes the program did not ask us to guard. A write to a pipe
// whose reader has gone raises SIGPIPE, which by default ends the process; the
// client writes its channel files, reports, uploads and notices into such
// pipes, but never changes the signal's disposition behind the program's back.

#include <signal.h>

#include <string>

namespace mervo {

// Keeps the SIGPIPE that a write on this thread raises away from the process:
// blocked in this thread while the shield lives, and a SIGPIPE raised meanwhile
// is taken before the thread's own mask returns. The disposition is never
// touched, and a SIGPIPE that was pending before stays pending.
class SigpipeShield {
public:
    SigpipeShield();
    ~SigpipeShield();
    SigpipeShield(const SigpipeShield&) = delete;
    SigpipeShield& operator=(const SigpipeShield&) = delete;
    // Takes a SIGPIPE raised since the shield went up.
    void consume();

private:
    sigset_t old_mask_;
    bool was_pending_ = false;
};

// One line on standard error, written whether or not debug output is on: for
// what the user must never miss (lost records, files that cannot be written).
void WriteStderrLine(std::string line);

}  // namespace mervo
