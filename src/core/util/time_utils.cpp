#include "core/util/time_utils.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace mervo {
namespace detail {

namespace {

// glibc asks the kernel on every getpid(); records and scopes name the
// process at a rate where that shows. A fork child learns its own at once.
std::atomic<int> g_pid{0};

[[gnu::always_inline]] inline void LearnPid() { g_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }

[[maybe_unused]] const int g_pidForkHook = (LearnPid(), pthread_atfork(nullptr, nullptr, LearnPid));

}  // namespace

int GetPid() {
    const int pid = g_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : static_cast<int>(::getpid());
}

}  // namespace detail
}  // namespace mervo
