#pragma once
// Writes the program did not ask us to guard. A write to a pipe whose reader
// has gone raises SIGPIPE, and one past the file size limit (ulimit -f) raises
// SIGXFSZ; by default both end the process. The client writes its channel
// files, reports, uploads and notices into such places, but never changes a
// signal's disposition behind the program's back.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mervo {

// Keeps the signal that a write on this thread raises (SIGPIPE for a pipe
// without reader, SIGXFSZ past the file size limit) away from the process:
// blocked in this thread while the shield lives, and one raised meanwhile is
// taken before the thread's own mask returns. The disposition is never
// touched, and a signal that was pending before stays pending.
class SignalShield {
public:
    explicit SignalShield(int signo);
    ~SignalShield();
    SignalShield(const SignalShield&) = delete;
    SignalShield& operator=(const SignalShield&) = delete;
    // Takes the signal raised since the shield went up.
    void consume();

private:
    int signo_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

class SigpipeShield : public SignalShield {
public:
    SigpipeShield() : SignalShield(SIGPIPE) {}
};

// Writes a line of the client's to `fd` (a standard stream the program owns)
// without ever blocking past a bound and without touching the descriptor's
// flags, which the program shares: a write that would wait (a full pipe
// nobody reads) waits in poll(), up to a second, and once a line has been
// dropped the next ones wait not at all until one goes through. False when
// the text could not be written whole: the line is dropped (counted, for fd 2,
// in StderrLinesDropped). Safe in a signal handler.
bool WriteLineBounded(int fd, const char* text, size_t size);

// Lines of the client's for standard error that could not be written in
// their bound, since the process started.
uint64_t StderrLinesDropped();

// One line on standard error, written whether or not debug output is on: for
// what the user must never miss (lost records, files that cannot be written).
// Control characters in it are shown escaped (core/util/shown_text.h).
void WriteStderrLine(std::string line);
// The same for a text that ends with its line break, without allocating: for
// exit handlers, which may run inside a signal handler.
void WriteStderrConstant(const char* text, size_t size);

}  // namespace mervo
