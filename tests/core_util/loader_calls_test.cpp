// Our calls into the loader and a fork: a fork waits for the ones under way,
// so a child never finds the loader's write lock held by one of them.

#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "core/util/loader_calls.h"

namespace mervo::core {
namespace {

// Set by this test's own prepare step, registered after the client's and so
// run before it: the fork has begun.
std::atomic<int> g_forksBegun{0};

void NoteForkBegun() { g_forksBegun.fetch_add(1); }

int LoadedObjects() {
    int n = 0;
    dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
    return n;
}

// A call of ours still inside dl_iterate_phdr (its callback running, so the
// loader's write lock held) when a fork begins: it ends only after the fork
// has begun, and the child finds the lock free. Without the fork's wait the
// child would be made while the call is still inside, a few milliseconds
// before it ends, and would hang on its first dl_iterate_phdr.
TEST(LoaderCalls, AForkWaitsForOurCallInsideTheLoader) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer takes the parent's thread for one leaked by the forked child";
#endif
    static const int registered = pthread_atfork(NoteForkBegun, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    std::atomic<bool> inside{false};
    struct Call {
        std::atomic<bool>* inside;
        int begunBefore;
    } call{&inside, g_forksBegun.load()};
    std::thread ours([&call] {
        const LoaderCall use(LoaderCall::WhileForking::Skip);
        EXPECT_TRUE(use.entered());
        dl_iterate_phdr(
            [](dl_phdr_info*, size_t, void* data) {
                auto& c = *static_cast<Call*>(data);
                c.inside->store(true);
                // Polled slowly: the call lasts well past the fork's start.
                while (g_forksBegun.load() == c.begunBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return 1;
            },
            &call);
    });
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testing::ChildProcess child = testing::ChildProcess::Fork();
    if (child.isChild()) {
        alarm(20);
        // The child makes calls of its own again.
        const LoaderCall use(LoaderCall::WhileForking::Skip);
        _exit(use.entered() && LoadedObjects() > 0 ? 0 : 3);
    }
    const int status = child.wait(std::chrono::seconds(60));
    ours.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hung in the loader)" : "");
}

}  // namespace
}  // namespace mervo::core
