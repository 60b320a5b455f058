// Descriptors registered to be closed by a forked child: the child has none of
// them, the parent keeps them all, and a number reused for another file after
// its registered one was closed is never closed in the child. What the client
// opens never takes the standard streams, and a number the program closed and
// reused behind it is not closed by it either.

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
    const int theirs_fd = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs_fd, 0);
    const int reused = dup3(theirs_fd, fd, O_CLOEXEC);  // as a daemon dup2s its own file onto the number
    ASSERT_EQ(reused, fd);
    close(theirs_fd);
    EXPECT_EQ(InChild([&] { return IsOpen(reused); }), 0);
    ForkClosedDrop(slot);
    close(reused);
    unlink(ours.c_str());
    unlink(theirs.c_str());
}

// A daemon's order: 0-2 closed, the client's files opened, then the program's
// own files dup'ed onto numbers the client held (close_range and reopen).
TEST(ForkClosed, OwnDescriptorsStayOffTheStandardStreamsAndTheProgramsFiles) {
    const std::string ours = TempFile(), theirs = TempFile();
    EXPECT_EQ(InChild([&] {
                  for (int fd = 0; fd <= 2; ++fd) close(fd);
                  int slot = -1, fds[2], slots[2];
                  const int file = ForkClosedOpen(ours.c_str(), O_WRONLY, 0, &slot);
                  const int read_only = OpenOwn(ours.c_str(), O_RDONLY);
                  if (file <= 2 || read_only <= 2 || ForkClosedPipe(fds, slots) != 0 || fds[0] <= 2 || fds[1] <= 2)
                      return false;
                  if (!(fcntl(file, F_GETFD) & FD_CLOEXEC) || !(fcntl(read_only, F_GETFD) & FD_CLOEXEC)) return false;
                  const FileIdentity id = IdentityOf(read_only);
                  const int program = open(theirs.c_str(), O_RDONLY);  // takes 0
                  for (const int at : {file, read_only, fds[0]}) dup2(program, at);
                  ForkClosedClose(file, slot);
                  ForkClosedCloseOwn(fds[0], slots[0], IdentityOf(fds[1]));
                  const bool left = !CloseOwn(read_only, id);
                  ForkClosedClose(fds[1], slots[1]);  // still ours: closed
                  return left && IsOpen(file) && IsOpen(read_only) && IsOpen(fds[0]) && !IsOpen(fds[1]);
              }),
              0);
    unlink(ours.c_str());
    unlink(theirs.c_str());
}

}  // namespace
}  // namespace mervo::detail
