#include "core/util/loader_calls.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mervo::core {
namespace {

// Our loader calls under way, and whether a fork is being prepared (by which
// thread). Sequentially consistent: a call that begins as the fork's prepare
// step starts either is counted by that step or sees the fork.
std::atomic<uint32_t> g_calls{0};
std::atomic<bool> g_forking{false};
std::atomic<pid_t> g_forkingTid{0};

// Our calls end within microseconds unless the loader itself is busy (a
// program thread's dlopen, or its dl_iterate_phdr callback): a fork is held
// back at most this long, a call of ours as long.
constexpr auto kForkHoldBound = std::chrono::seconds(2);

pid_t ThisTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void Pause(int round) {
    if (round < 64) {
        sched_yield();
        return;
    }
    const timespec ts{0, 100 * 1000};
    nanosleep(&ts, nullptr);
}

void ForkBegins() {
    g_forkingTid.store(ThisTid());
    g_forking.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kForkHoldBound;
    for (int round = 0; g_calls.load() != 0 && std::chrono::steady_clock::now() < deadline; ++round) Pause(round);
}

void ForkEnded() {
    g_forking.store(false);
    g_forkingTid.store(0);
}

// The child has only the forking thread, which was inside none of our calls.
void ForkEndedInChild() {
    g_calls.store(0);
    ForkEnded();
}

[[maybe_unused]] const int g_forkHook = pthread_atfork(ForkBegins, ForkEnded, ForkEndedInChild);

}  // namespace

LoaderCall::LoaderCall(WhileForking mode) {
    std::chrono::steady_clock::time_point deadline{};
    for (int round = 0;; ++round) {
        g_calls.fetch_add(1);
        // The forking thread itself (a prepare step of another library that
        // calls us) runs on: its call ends before the fork does.
        if (!g_forking.load() || g_forkingTid.load() == ThisTid()) break;
        g_calls.fetch_sub(1);
        if (mode == WhileForking::Skip) return;
        const auto now = std::chrono::steady_clock::now();
        if (round == 0) deadline = now + kForkHoldBound;
        if (now >= deadline) {
            g_calls.fetch_add(1);
            break;
        }
        Pause(round);
    }
    entered_ = true;
}

LoaderCall::~LoaderCall() {
    if (entered_) g_calls.fetch_sub(1);
}

}  // namespace mervo::core
