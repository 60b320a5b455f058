#include "core/runtime.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>

#include "core/util/time_utils.h"

namespace mervo {

namespace {

struct LogBase {
    std::mutex mutex;
    std::string path;  // guarded by mutex
};

// Inline, as SessionMutex and Gate: the load-time call below then touches
// no page of code elsewhere.
[[gnu::always_inline]] inline LogBase& TheLogBase() {
    static LogBase* base = new LogBase();  // never destroyed: read from exit paths
    return *base;
}

// Owned here, but never destroyed by a static destructor: an exit step that
// timed out may still be using it while the process exits.
Runtime* g_runtimeInstance = nullptr;
// Mirror of g_runtimeInstance for readers on other threads (the collector).
std::atomic<Runtime*> g_runtimePtr{nullptr};

std::atomic<int> g_swapping{0};

// Guards the swap in set_runtime against SessionUse holders. Never destroyed:
// scopes may still close while the process exits.
[[gnu::always_inline]] inline std::shared_mutex& SessionMutex() {
    static auto* m = new std::shared_mutex();
    return *m;
}

// Held by init, shutdown and the exit handler's end of a session (a flag under
// a mutex rather than a timed mutex, whose timed lock the thread sanitizer does
// not follow). Never destroyed, for the same reason as SessionMutex.
struct SessionChangeGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false;
};
[[gnu::always_inline]] inline SessionChangeGate& Gate() {
    static auto* g = new SessionChangeGate();
    return *g;
}

// A forked child has no session: the Runtime it copied is the parent's (its
// threads do not exist here, its files are the parent's). The child lets go of
// it without touching it, so nothing the child does writes to those files or
// joins those threads; the child may start its own session with init.
void ForgetParentSession() {
    g_runtimeInstance = nullptr;
    g_runtimePtr.store(nullptr, std::memory_order_release);
    new (&SessionMutex()) std::shared_mutex();  // a parent thread may have held it
    new (&Gate()) SessionChangeGate();  // a parent thread may have been changing sessions
    new (&TheLogBase().mutex) std::mutex();  // or reading the log base for a report
    g_swapping.store(0);
}
// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (SessionMutex(), Gate(), TheLogBase(), true);
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentSession);

}  // namespace

Runtime* runtime() { return g_runtimePtr.load(std::memory_order_acquire); }

namespace {

// Runs f with every SessionUse out and none coming in.
template <typename F>
void Exclusively(F&& f) {
    // New users keep off meanwhile: readers would otherwise starve the swap.
    g_swapping.fetch_add(1);
    {
        std::unique_lock<std::shared_mutex> lock(SessionMutex());
        f();
    }
    g_swapping.fetch_sub(1);
}

}  // namespace

void set_runtime(std::unique_ptr<Runtime> next) {
    std::unique_ptr<Runtime> previous;
    Exclusively([&] {
        previous.reset(g_runtimeInstance);
        g_runtimeInstance = next.release();
        g_runtimePtr.store(g_runtimeInstance, std::memory_order_release);
    });
    previous.reset();  // no SessionUse can reach it any more
}

void open_session_uses() {
    Exclusively([] {
        if (g_runtimeInstance != nullptr) g_runtimeInstance->open_to_calls = true;
    });
}

void close_session_uses() {
    Exclusively([] {
        if (g_runtimeInstance != nullptr) g_runtimeInstance->open_to_calls = false;
    });
}

SessionChange::SessionChange(std::chrono::milliseconds bound) {
    SessionChangeGate& g = Gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    held_ = g.cv.wait_for(lock, bound, [&] { return !g.busy; });
    if (held_) g.busy = true;
}

SessionChange::~SessionChange() {
    if (!held_) return;
    SessionChangeGate& g = Gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.busy = false;
    }
    g.cv.notify_one();
}

SessionUse::SessionUse() {
    if (g_swapping.load() != 0) return;  // sessions are changing hands: none for now
    SessionMutex().lock_shared();
    locked_ = true;
    Runtime* rt = runtime();
    rt_ = rt && rt->logger && rt->open_to_calls ? rt : nullptr;
}

SessionUse::~SessionUse() {
    if (locked_) SessionMutex().unlock_shared();
}

std::string NewSessionId() {
    // 128 bits from the OS; the version and variant then fix 6 of them, leaving 122 random.
    uint32_t words[4];
    try {
        std::random_device rd;
        for (auto& w : words) w = static_cast<uint32_t>(rd());
    } catch (...) {
        // No OS entropy source: a clock-, pid- and address-seeded generator instead.
        std::seed_seq seq{static_cast<uint64_t>(detail::GetTimestampNs()),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&words)),
                          static_cast<uint64_t>(detail::GetPid())};
        std::mt19937_64 gen(seq);
        for (auto& w : words) w = static_cast<uint32_t>(gen());
    }
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

void SetLogBasePath(const std::string& path) {
    LogBase& b = TheLogBase();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.path = path;
}

std::string LogBasePath() {
    LogBase& b = TheLogBase();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.path;
}

}  // namespace mervo
