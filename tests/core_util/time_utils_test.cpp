#include "core/util/time_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace
}  // namespace mervo
