#include "core/util/client_thread.h"

#include <pthread.h>

namespace mervo {

namespace {

sigset_t MakeClientThreadSignals() {
    sigset_t set;
    sigfillset(&set);
    // Raised on the thread that faults or aborts: blocking them would not stop
    // them, only change how the process ends.
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, signo);
    return set;
}

}  // namespace

const sigset_t& ClientThreadSignals() {
    static const sigset_t set = MakeClientThreadSignals();
    return set;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() { pthread_sigmask(SIG_BLOCK, &ClientThreadSignals(), &previous_); }

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace mervo
