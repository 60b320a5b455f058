// The process-wide name tables: whole texts under stable ids, and a child of
// fork() that can still intern while another parent thread was inside the table.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/name_table.h"

namespace mervo {
namespace {

TEST(NameTable, SameTextSameIdAndTextsStayWhole) {
    NameTable t;
    const std::string a(3000, 'a');
    const std::string b = a + "b";
    const uint32_t ia = t.intern(a);
    const uint32_t ib = t.intern(b);
    EXPECT_NE(ia, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(t.intern(a), ia);
    EXPECT_EQ(t.text(ia), a);
    EXPECT_EQ(t.text(ib), b);
    EXPECT_TRUE(t.text(0).empty());
}

TEST(NameTable, ForkWhileAnotherThreadHoldsTheTable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes do not allow threads around a fork";
#endif
    (void)KernelNames().intern("before_fork");
    std::atomic<bool> held{false};
    std::thread holder([&] {
        KernelNames().lockForFork();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        KernelNames().unlockAfterFork();
    });
    while (!held) std::this_thread::yield();
    const pid_t pid = fork();  // waits until the holder lets go
    if (pid == 0) {
        // The holder does not exist here: a lock it left behind would never open.
        alarm(10);
        const uint32_t id = KernelNames().intern("in_the_child");
        _exit(id != 0 && KernelNames().text(id) == "in_the_child" ? 0 : 1);
    }
    holder.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mervo
