#include "core/util/sigpipe.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/util/shown_text.h"

namespace mervo {

namespace {

sigset_t SetOf(int signo) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    return set;
}

bool Pending(int signo) {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, signo) == 1;
}

}  // namespace

SignalShield::SignalShield(int signo) : signo_(signo) {
    const sigset_t set = SetOf(signo_);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    was_pending_ = Pending(signo_);
}

SignalShield::~SignalShield() {
    consume();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalShield::consume() {
    if (was_pending_ || !Pending(signo_)) return;
    const sigset_t set = SetOf(signo_);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

void WriteStderrConstant(const char* text, size_t size) {
    // Standard error may be a pipe, or a file under the size limit.
    const SigpipeShield pipe_shield;
    const SignalShield size_shield(SIGXFSZ);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

void WriteStderrLine(std::string text) {
    // One line whatever the paths and names in it hold.
    std::string line = detail::ShownText(text);
    line.push_back('\n');
    WriteStderrConstant(line.data(), line.size());
}

}  // namespace mervo
