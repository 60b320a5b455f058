#include "core/util/sigpipe.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

constexpr int64_t kLineWaitMs = 1000;
std::atomic<uint64_t> g_stderrLinesDropped{0};
// Set by a line that could not be written: the stream is stalled, and the
// lines after it do not wait for it again until one goes through.
std::atomic<bool> g_stalled[3] = {false, false, false};

int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One step of the write. A pipe or a socket is asked not to wait at all
// (RWF_NOWAIT, where the kernel has it); anything else (a file, a terminal)
// is written only after poll() said it takes data. -1 with errno EAGAIN: not
// now. `nowait` is cleared when the kernel does not have it.
ssize_t WriteSome(int fd, const char* text, size_t size, bool polled, bool* nowait) {
    if (*nowait) {
        iovec v{const_cast<char*>(text), size};
        const ssize_t n = ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
        if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
        *nowait = false;
    }
    if (!polled) {
        errno = EAGAIN;
        return -1;
    }
    // Past a poll that said it takes data; a pipe write of up to PIPE_BUF bytes
    // then fits whole.
    return ::write(fd, text, std::min<size_t>(size, PIPE_BUF));
}

}  // namespace

bool WriteLineBounded(int fd, const char* text, size_t size) {
    // Standard error may be a pipe, or a file under the size limit.
    const SigpipeShield pipe_shield;
    const SignalShield size_shield(SIGXFSZ);
    std::atomic<bool>* stalled = fd >= 0 && fd <= 2 ? &g_stalled[fd] : nullptr;
    const int64_t deadline = NowMs() + (stalled != nullptr && stalled->load() ? 0 : kLineWaitMs);
    struct stat st {};
    bool nowait = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    size_t done = 0;
    bool polled = false;
    while (done < size) {
        const ssize_t n = WriteSome(fd, text + done, size - done, polled, &nowait);
        polled = false;
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, deadline - NowMs())));
        if (ready < 0 && errno == EINTR && NowMs() < deadline) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) break;
        polled = true;
    }
    const bool whole = done == size;
    if (stalled != nullptr) stalled->store(!whole);
    if (!whole && fd == STDERR_FILENO) g_stderrLinesDropped.fetch_add(1);
    return whole;
}

uint64_t StderrLinesDropped() { return g_stderrLinesDropped.load(); }

void WriteStderrConstant(const char* text, size_t size) { (void)WriteLineBounded(STDERR_FILENO, text, size); }

void WriteStderrLine(std::string text) {
    // One line whatever the paths and names in it hold.
    std::string line = detail::ShownText(text);
    line.push_back('\n');
    WriteStderrConstant(line.data(), line.size());
}

}  // namespace mervo
