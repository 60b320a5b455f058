/*
 * Keeps SIGPIPE from ending the process during a write: the shield blocks it on the calling thread
 * and records whether one was already pending, and on destruction takes any newly raised one with
 * a zero-timeout wait before restoring the old mask. WriteStderrLine writes its whole line under
 * one shield.
 */
#include "core/sigpipe.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace mervo {

namespace {

sigset_t SigpipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool SigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeShield::SigpipeShield() {
    const sigset_t set = SigpipeSet();
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    was_pending_ = SigpipePending();
}

SigpipeShield::~SigpipeShield() {
    consume();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SigpipeShield::consume() {
    // A SIGPIPE pending before the shield cannot be told from a new one, so none is taken and it
    // stays pending.
    if (was_pending_ || !SigpipePending()) return;
    const sigset_t set = SigpipeSet();
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

void WriteStderrLine(std::string line) {
    line.push_back('\n');
    const SigpipeShield shield;
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A zero-length write or any error but EINTR ends the loop, and the rest of the line
            // is dropped.
            break;
        }
    }
}

}  // namespace mervo
