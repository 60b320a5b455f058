#include "core/debug_logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mervo {
namespace {

class DebugLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { DebugLogger::setEnabled(false); }
};

TEST_F(DebugLoggerTest, SilentUntilEnabledAndAfterDisabled) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DebugLogger::log("[MERVO] ", "before");
  MERVO_LOG_ERROR("before");
  DebugLogger::setEnabled(true);
  EXPECT_TRUE(DebugLogger::isEnabled());
  DebugLogger::setEnabled(false);
  DebugLogger::log("[MERVO] ", "after");
  MERVO_LOG_ERROR("after");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Counts how often it was formatted: a disabled call must format nothing.
struct Probe {
  int* count;
};
std::ostream& operator<<(std::ostream& os, const Probe& p) {
  ++*p.count;
  return os << "probe";
}

TEST_F(DebugLoggerTest, DisabledCallFormatsNothing) {
  int formatted = 0;
  DebugLogger::log("[MERVO] ", Probe{&formatted});
  DebugLogger::error("x", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  DebugLogger::setEnabled(true);
  ::testing::internal::CaptureStdout();
  DebugLogger::log("[MERVO] ", Probe{&formatted});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[MERVO] probe\n");
  EXPECT_EQ(formatted, 1);
}

TEST_F(DebugLoggerTest, LineShapes) {
  DebugLogger::setEnabled(true);
  const char* cstr = "c";
  const char* nullStr = nullptr;
  struct Case {
    std::function<void()> call;
    std::string out, err;
  };
  const int errLine = __LINE__ + 8;
  const Case cases[] = {
      {[] { DebugLogger::log("[MERVO] "); }, "[MERVO] \n", ""},
      {[&] {
         DebugLogger::log("[MERVO] [Tag] ", "msg n=", 3, " u=", 4u, " big=", uint64_t{18446744073709551615ull},
                          " s=", std::string("str"), " c=", cstr);
       },
       "[MERVO] [Tag] msg n=3 u=4 big=18446744073709551615 s=str c=c\n", ""},
      {[] { MERVO_LOG_ERROR("failed code=", 7); }, "",
       "[MERVO-ERROR] " __FILE__ ":" + std::to_string(errLine) + ": failed code=7\n"},
      {[] { DebugLogger::error("[MERVO Monitor] ", "cupti says no"); }, "", "[MERVO Monitor] cupti says no\n"},
      // A null C string prints a marker and the rest of the line still follows.
      {[&] { DebugLogger::log("[MERVO] ", "a=", nullStr, " b=", 2); }, "[MERVO] a=(null) b=2\n", ""},
      {[&] { DebugLogger::error(nullStr, "rest"); }, "", "(null)rest\n"},
      {[] { DebugLogger::log("[MERVO] ", "ends with blank "); }, "[MERVO] ends with blank \n", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    cases[i].call();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), cases[i].out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), cases[i].err);
  }
}

TEST_F(DebugLoggerTest, LinesOfConcurrentThreadsStayWhole) {
  DebugLogger::setEnabled(true);
  constexpr int kThreads = 4, kLines = 200;
  const std::string filler(300, 'x');
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) DebugLogger::log("[MERVO] ", "t=", t, " i=", i, " ", filler, " end");
    });
  for (auto& th : threads) th.join();
  std::multiset<std::string> expected, got;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert("[MERVO] t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + filler + " end");
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::string line;
  while (std::getline(out, line)) got.insert(line);
  EXPECT_TRUE(got == expected) << "lines were mixed, lost or duplicated";
}

}  // namespace
}  // namespace mervo
