#include "core/util/time_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "child_process.h"

namespace mervo {
namespace {

TEST(TimeUtils, TimestampIsWallClockNanoseconds) {
  using namespace std::chrono;
  const int64_t before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t ts = detail::GetTimestampNs();
  const int64_t after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);
  EXPECT_EQ(detail::GetPid(), static_cast<int>(::getpid()));
}

// The process id is kept, not asked for each time: a fork child and its own
// child must still each name themselves, not their parent.
TEST(TimeUtils, ForkChildrenNameThemselves) {
  const int parent = detail::GetPid();
  testing::ChildProcess child = testing::ChildProcess::Fork();
  if (child.isChild()) {
    if (detail::GetPid() != static_cast<int>(::getpid()) || detail::GetPid() == parent) _exit(1);
    testing::ChildProcess grandchild = testing::ChildProcess::Fork();
    if (grandchild.isChild()) _exit(detail::GetPid() == static_cast<int>(::getpid()) ? 0 : 1);
    const int status = grandchild.wait(std::chrono::seconds(60));
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
  }
  const int status = child.wait(std::chrono::seconds(120));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(detail::GetPid(), parent);
}

}  // namespace
}  // namespace mervo
