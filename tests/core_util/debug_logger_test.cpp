#include "core/util/debug_logger.h"
#include "core/util/sigpipe.h"
#include "child_process.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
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
      // Text that is not a literal of ours may come from outside: its control
      // characters are shown escaped, so it cannot break or forge a line.
      {[] { DebugLogger::tell("path ", std::string("a\nb\r\t\x1b[31m\x7f"), " end"); }, "",
       "[MERVO] path a\\nb\\r\\t\\x1b[31m\\x7f end\n"},
      {[] { DebugLogger::log("[MERVO] ", std::string_view("\xc2\x9b C1, \xc3\xa9 kept, \xff \\ kept")); },
       "[MERVO] \\u009b C1, \xc3\xa9 kept, \\xff \\ kept\n", ""},
      {[] {
         char name[8] = "k\n[x]";  // a buffer filled at run time, not a literal
         const char* p = "p\n";
         MERVO_LOG_ERROR("name=", name, " p=", p, " ", std::string("s\n"));
       },
       "", "[MERVO-ERROR] " __FILE__ ":" + std::to_string(errLine + 16) + ": name=k\\n[x] p=p\\n s\\n\n"},
      // Our own literals keep what they hold.
      {[] { DebugLogger::error("[MERVO Monitor] ", "line one\nline two"); }, "", "[MERVO Monitor] line one\nline two\n"},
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

// Swaps a stream's buffer for a string buffer, as programs that capture or
// reroute their output do, and puts the old one back.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& os) : os_(os), old_(os.rdbuf(buf_.rdbuf())) {}
  ~StreamCapture() { os_.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostream& os_;
  std::ostringstream buf_;
  std::streambuf* old_;
};

TEST_F(DebugLoggerTest, WritesThroughTheStreamsBuffers) {
  DebugLogger::setEnabled(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string out, err;
  {
    StreamCapture cout(std::cout), cerr(std::cerr);
    std::cout << "program ";
    DebugLogger::log("[MERVO] ", "info");
    std::cerr << "program ";
    DebugLogger::error("[MERVO-ERROR] x:", 1, ": bad");
    out = cout.text();
    err = cerr.text();
  }
  EXPECT_EQ(out, "program [MERVO] info\n");
  EXPECT_EQ(err, "program [MERVO-ERROR] x:1: bad\n");
  // Nothing went around the streams to the descriptors.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugLoggerTest, AlwaysErrorsPrintWhileDisabled) {
  DebugLogger::setEnabled(false);
  StreamCapture cerr(std::cerr);
  DebugLogger::errorAlways("[MERVO] ", "name table full");
  DebugLogger::tell("told");
  MERVO_LOG_ERROR("not this one");
  EXPECT_EQ(cerr.text(), "[MERVO] name table full\n[MERVO] told\n");
}

// A stream buffer is not safe to share between threads; the logger's lines must
// still arrive whole and uncorrupted through one.
TEST_F(DebugLoggerTest, ConcurrentLinesStayWholeThroughAReplacedBuffer) {
  DebugLogger::setEnabled(true);
  constexpr int kThreads = 4, kLines = 200;
  const std::string filler(300, 'y');
  std::string text;
  {
    StreamCapture cerr(std::cerr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) DebugLogger::error("[E] ", t, " ", i, " ", filler);
      });
    for (auto& th : threads) th.join();
    text = cerr.text();
  }
  std::multiset<std::string> expected, got;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected.insert("[E] " + std::to_string(t) + " " + std::to_string(i) + " " + filler);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) got.insert(line);
  EXPECT_TRUE(got == expected) << "lines were mixed, lost or duplicated";
}

// A program that unties std::cout from stdio (a process-wide switch, so in a
// child of its own) must still see our lines in order with its own output.
TEST_F(DebugLoggerTest, LinesKeepTheirPlaceWhenTheStreamsLeaveStdio) {
  char path[] = "/tmp/mervo-unsynced-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  testing::ChildProcess child = testing::ChildProcess::Fork();
  ASSERT_GE(child.pid(), 0);
  if (child.isChild()) {
    ::dup2(fd, 1);
    std::ios::sync_with_stdio(false);
    std::cout << "program A\n";
    DebugLogger::setEnabled(true);
    DebugLogger::log("[MERVO] ", "B");
    std::cout << "program C\n";
    std::cout.flush();
    ::_exit(0);
  }
  const int status = child.wait(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(text, "program A\n[MERVO] B\nprogram C\n");
}

// A buffer that takes nothing, as a full pipe or a closed file would.
struct RefusingBuf : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
};

// A program that turned on exceptions for its stream gets none from us, and a
// line we failed to write leaves the stream's state as the program had it.
TEST_F(DebugLoggerTest, AFailingStreamNeitherThrowsNorStaysBroken) {
  DebugLogger::setEnabled(true);
  RefusingBuf refusing;
  std::streambuf* old = std::cerr.rdbuf(&refusing);
  std::cerr.exceptions(std::ios::badbit);
  EXPECT_NO_THROW(MERVO_LOG_ERROR("into nothing"));
  EXPECT_TRUE(std::cerr.good());
  std::cerr.exceptions(std::ios::goodbit);
  std::cerr.rdbuf(old);
  std::cerr.clear();
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

// Standard error a pipe nobody reads, filled to the last byte: every line of
// ours for it, from several threads at once, must come back (dropped and
// counted), whether std::cerr keeps in step with stdio or not.
TEST_F(DebugLoggerTest, LinesForAFullStandardErrorAreDroppedAndCounted) {
  for (const bool unsynced : {false, true}) {
    SCOPED_TRACE(unsynced ? "cerr apart from stdio" : "cerr in step with stdio");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string page(4096, 'x');
    while (::write(fds[1], page.data(), page.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // the program's stderr blocks
    std::fflush(stderr);
    testing::ChildProcess child = testing::ChildProcess::Fork();
    ASSERT_GE(child.pid(), 0);
    if (child.isChild()) {
      ::dup2(fds[1], STDERR_FILENO);
      if (unsynced) std::ios::sync_with_stdio(false);
      DebugLogger::setEnabled(true);
      const uint64_t before = StderrLinesDropped();
      constexpr int kThreads = 4;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
          DebugLogger::tell("told by ", t);
          MERVO_LOG_ERROR("debug line of ", t);
          WriteStderrLine("[MERVO] a notice of " + std::to_string(t));
        });
      for (auto& th : threads) th.join();
      ::_exit(StderrLinesDropped() - before == 3 * kThreads ? 0 : 1);
    }
    const int status = child.wait(std::chrono::seconds(120));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace mervo
