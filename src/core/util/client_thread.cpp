#include "core/util/client_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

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

// The sanitizers' own frames and red zones take several times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

// The threads of the client running now, by id. When full, a thread goes
// unlisted, and counts as the program's: the process then waits for it, as
// without the table.
constexpr int kListed = 128;
std::atomic<pid_t> g_listed[kListed];
std::atomic<int> g_running{0};
thread_local bool t_client = false;

struct Start {
    void (*run)(void*);
    void* arg;
};

struct Listed {
    int slot = -1;
    Listed() {
        const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
        for (int i = 0; i < kListed && slot < 0; ++i) {
            pid_t free_slot = 0;
            if (g_listed[i].compare_exchange_strong(free_slot, tid)) slot = i;
        }
        g_running.fetch_add(1);
    }
    ~Listed() {
        g_running.fetch_sub(1);
        if (slot >= 0) g_listed[slot].store(0);
    }
};

// A fork child has none of the parent's threads: their ids may come back as
// the child's own threads.
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, [] {
    for (auto& slot : g_listed) slot.store(0);
    g_running.store(0);
});

void* ClientThreadMain(void* p) {
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    t_client = true;
    const Listed listed;
    start.run(start.arg);
    return nullptr;
}

}  // namespace

const sigset_t& ClientThreadSignals() {
    static const sigset_t set = MakeClientThreadSignals();
    return set;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() { pthread_sigmask(SIG_BLOCK, &ClientThreadSignals(), &previous_); }

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void ClientThread::join() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    joinable_ = false;
    const int err = pthread_join(handle_, nullptr);
    if (err != 0) throw std::system_error(err, std::generic_category());
}

void ClientThread::detach() {
    if (!joinable_) return;
    joinable_ = false;
    pthread_detach(handle_);
}

ClientThread StartThreadWith(ClientStack stack, void (*run)(void*), void* arg) {
    Start* start = new (std::nothrow) Start{run, arg};
    if (start == nullptr) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(stack) * kStackFactor,
                                                        static_cast<std::size_t>(PTHREAD_STACK_MIN));
        err = pthread_attr_setstacksize(&attr, bytes);
        ClientThread t;
        if (err == 0) {
            const AsyncSignalsBlocked blocked;
            err = pthread_create(&t.handle_, &attr, ClientThreadMain, start);
        }
        pthread_attr_destroy(&attr);
        if (err == 0) {
            t.joinable_ = true;
            return t;
        }
    }
    delete start;
    throw std::system_error(err, std::generic_category());
}

int ClientThreadCount() { return g_running.load(); }

bool IsClientThread(pid_t tid) {
    if (tid == 0) return false;
    for (const auto& slot : g_listed)
        if (slot.load(std::memory_order_relaxed) == tid) return true;
    return false;
}

bool OnClientThread() { return t_client; }

}  // namespace mervo
