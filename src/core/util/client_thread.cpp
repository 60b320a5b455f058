#include "core/util/client_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Threads libraries started inside calls of ours; same rule when full.
constexpr int kNoted = 32;
std::atomic<pid_t> g_noted[kNoted];

// Reads a small /proc file whole; false when it cannot.
bool ReadProc(const char* path, char* buf, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

// Calls f(tid) for every thread of this process; false when they cannot be listed.
template <class F>
bool ForEachThread(F&& f) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        f(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    return true;
}

// The blocked signals as /proc shows them, less those no thread can block or
// glibc keeps for itself.
uint64_t ShownMask(uint64_t mask) {
    for (int signo : {SIGKILL, SIGSTOP, 32, 33}) mask &= ~(uint64_t{1} << (signo - 1));
    return mask;
}

uint64_t ClientMaskShown() {
    uint64_t mask = 0;
    for (int signo = 1; signo <= 64; ++signo)
        if (sigismember(&ClientThreadSignals(), signo) == 1) mask |= uint64_t{1} << (signo - 1);
    return ShownMask(mask);
}

bool BlocksClientSignals(pid_t tid) {
    char path[64], buf[2048];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    if (!ReadProc(path, buf, sizeof buf)) return false;
    const char* at = std::strstr(buf, "SigBlk:");
    if (at == nullptr) return false;
    // A thread glibc has just made blocks every signal until it first runs.
    const uint64_t ours = ClientMaskShown();
    return (ShownMask(std::strtoull(at + 7, nullptr, 16)) & ours) == ours;
}

bool Noted(pid_t tid) {
    for (const auto& slot : g_noted)
        if (slot.load(std::memory_order_relaxed) == tid) return true;
    return false;
}

// A fork child has none of the parent's threads: their ids may come back as
// the child's own threads.
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, [] {
    for (auto& slot : g_listed) slot.store(0);
    for (auto& slot : g_noted) slot.store(0);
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

LibraryThreadsNoted::LibraryThreadsNoted() {
    // One that has ended since: its id may come back as a thread of the program's.
    for (auto& slot : g_noted) {
        const pid_t tid = slot.load();
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
        if (tid != 0 && ::access(path, F_OK) != 0) slot.store(0);
    }
    int n = 0;
    const bool listed = ForEachThread([&](pid_t tid) {
        if (n < kBefore) before_[n] = tid;
        ++n;
    });
    if (listed && n <= kBefore) count_ = n;
}

LibraryThreadsNoted::~LibraryThreadsNoted() {
    if (count_ < 0) return;
    ForEachThread([&](pid_t tid) {
        for (int i = 0; i < count_; ++i)
            if (before_[i] == tid) return;
        // A thread the program started meanwhile has the program's mask.
        if (IsClientThread(tid) || Noted(tid) || !BlocksClientSignals(tid)) return;
        for (auto& slot : g_noted) {
            pid_t free_slot = 0;
            if (slot.compare_exchange_strong(free_slot, tid)) return;
        }
    });
}

bool OnlyClientThreadsLeft() {
    const pid_t pid = ::getpid();
    // The first thread has ended (pthread_exit) while others run: a zombie.
    char buf[512];
    if (!ReadProc("/proc/self/stat", buf, sizeof buf)) return false;
    const char* end_of_name = std::strrchr(buf, ')');
    if (end_of_name == nullptr || end_of_name[1] != ' ' || end_of_name[2] != 'Z') return false;
    bool program_thread = false;
    const bool listed = ForEachThread([&](pid_t tid) {
        if (tid != pid && !IsClientThread(tid) && !Noted(tid)) program_thread = true;
    });
    return listed && !program_thread;
}

}  // namespace mervo
