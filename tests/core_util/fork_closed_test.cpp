// Descriptors registered to be closed by a forked child: the child has none of
// them, the parent keeps them all, and a number reused for another file after
// its registered one was closed is never closed in the child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/util/fork_closed.h"

namespace mervo::detail {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The exit status of `check` run in a forked child (under a 30 s alarm).
int InChild(const std::function<bool()>& check) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TempFile() {
    char name[] = "/tmp/mervo_fork_closed_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    return name;
}

TEST(ForkClosed, AChildHasNoneOfTheRegisteredDescriptors) {
    const std::string path = TempFile();
    int slot = -1;
    const int file = ForkClosedOpen(path.c_str(), O_WRONLY | O_APPEND, 0, &slot);
    ASSERT_GE(file, 0);
    int fds[2], slots[2];
    ASSERT_EQ(ForkClosedPipe(fds, slots), 0);
    const int plain = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // not ours to close
    ASSERT_GE(plain, 0);
    EXPECT_EQ(InChild([&] { return !IsOpen(file) && !IsOpen(fds[0]) && !IsOpen(fds[1]) && IsOpen(plain); }), 0);
    // The parent keeps them, and its pipe still ends where its own write end closes.
    EXPECT_TRUE(IsOpen(file) && IsOpen(fds[0]) && IsOpen(fds[1]));
    EXPECT_TRUE(fcntl(file, F_GETFD) & FD_CLOEXEC);
    ForkClosedClose(fds[1], slots[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    ForkClosedClose(fds[0], slots[0]);
    ForkClosedClose(file, slot);
    close(plain);
    unlink(path.c_str());
}

TEST(ForkClosed, ANumberReusedForAnotherFileStaysOpenInTheChild) {
    const std::string ours = TempFile(), theirs = TempFile();
    int slot = -1;
    const int fd = ForkClosedOpen(ours.c_str(), O_RDONLY, 0, &slot);
    ASSERT_GE(fd, 0);
    close(fd);  // closed behind the registry's back, as a library closes its socket
    const int reused = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, fd) << "the lowest number is reused";
    EXPECT_EQ(InChild([&] { return IsOpen(reused); }), 0);
    ForkClosedDrop(slot);
    close(reused);
    unlink(ours.c_str());
    unlink(theirs.c_str());
}

}  // namespace
}  // namespace mervo::detail
