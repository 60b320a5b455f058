#include "core/stacks/call_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

std::string mervoProbeLibraryFrame(const std::function<std::string()>& inner);

// Exported (the test links with ENABLE_EXPORTS) and kept out of line so they
// show up as frames of their own.
__attribute__((noinline)) std::string mervoTestInnerFrame(int skip) {
  std::string s = mervo::core::GetCallStack(skip);
  asm volatile("" ::: "memory");
  return s;
}
__attribute__((noinline)) std::string mervoTestOuterFrame(int skip) {
  std::string s = mervoTestInnerFrame(skip);
  asm volatile("" ::: "memory");
  return s;
}

namespace mervo {
namespace {

TEST(FormatCallStack, FrameLinesToNames) {
  struct Case {
    std::vector<const char*> lines;  // innermost first, as backtrace gives them
    int skip;
    std::string out;
  };
  const Case cases[] = {
      {{"/lib/libmervo.so(_ZN5mervo4core12GetCallStackEi+0x1f) [0x1]", "/lib/libmervo.so(_ZN5mervo3fooB5cxx11Ev+0x10) [0x2]",
        "./app(_Z3barv+0x5) [0x3]", "./app(main+0x9) [0x4]", "/lib/libc.so.6(__libc_start_main+0x80) [0x5]",
        "./app(_start+0x2a) [0x6]"},
       0,
       "main|bar()|mervo::foo()"},
      // skip drops the innermost frames
      {{"./a(f1+0x1) [0x1]", "./a(f2+0x1) [0x2]", "./a(f3+0x1) [0x3]"}, 1, "f3|f2"},
      {{"./a(f1+0x1) [0x1]", "./a(f2+0x1) [0x2]"}, 2, ""},
      {{"./a(f1+0x1) [0x1]", "./a(f2+0x1) [0x2]"}, 9, ""},
      // no symbol: empty before '+', empty parentheses, no parentheses at all
      {{"./a(+0x1234) [0x1]", "./a() [0x2]", "[0x3]"}, 0, ""},
      // '+' in the file path before '('
      {{"/opt/g++/lib+x/libq.so(_Z4workv+0x10) [0x1]"}, 0, "work()"},
      // thread and program entry frames
      {{"./a(worker+0x1) [0x1]", "/lib/libc.so.6(start_thread+0x1) [0x2]", "/lib/libc.so.6(clone3+0x1) [0x3]",
        "./a(my_start_hook+0x1) [0x4]"},
       0,
       "worker"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    EXPECT_EQ(core::FormatCallStack(c.lines.data(), static_cast<int>(c.lines.size()), c.skip), c.out);
  }
  EXPECT_EQ(core::FormatCallStack(nullptr, 3, 0), "");
}

TEST(GetCallStack, RealStackOutermostFirst) {
  const std::string s = mervoTestOuterFrame(0);
  const size_t outer = s.find("mervoTestOuterFrame(int)");
  const size_t inner = s.find("mervoTestInnerFrame(int)");
  ASSERT_NE(outer, std::string::npos) << s;
  ASSERT_NE(inner, std::string::npos) << s;
  EXPECT_LT(outer, inner) << s;
  // The frame nearest the caller is last; GetCallStack itself is never named.
  EXPECT_EQ(s.substr(inner), "mervoTestInnerFrame(int)") << s;
  EXPECT_EQ(s.find("GetCallStack"), std::string::npos) << s;
  EXPECT_EQ(s.find("_start"), std::string::npos) << s;

  // skip=2 leaves out GetCallStack and the inner frame.
  const std::string skipped = mervoTestOuterFrame(2);
  EXPECT_EQ(skipped.find("mervoTestInnerFrame"), std::string::npos) << skipped;
  EXPECT_EQ(skipped.substr(skipped.size() - 24), "mervoTestOuterFrame(int)") << skipped;

  EXPECT_EQ(core::GetCallStack(1000), "");
}

TEST(GetCallStack, NamesFramesInsideSharedLibraries) {
  const std::string s = mervoProbeLibraryFrame([] { return mervoTestInnerFrame(0); });
  const size_t lib = s.find("mervoProbeLibraryFrame(");
  ASSERT_NE(lib, std::string::npos) << s;
  EXPECT_LT(lib, s.find("mervoTestInnerFrame(int)")) << s;
}

TEST(GetCallStack, ThreadEntryFramesDropped) {
  std::string s;
  std::thread([&] { s = mervoTestOuterFrame(0); }).join();
  EXPECT_NE(s.find("mervoTestOuterFrame(int)|mervoTestInnerFrame(int)"), std::string::npos) << s;
  for (const char* bad : {"start_thread", "clone", "_start", "GetCallStack"})
    EXPECT_EQ(s.find(bad), std::string::npos) << bad << " in " << s;
  EXPECT_NE(s.front(), '|') << s;
  EXPECT_NE(s.back(), '|') << s;
  EXPECT_EQ(s.find("||"), std::string::npos) << s;
}

}  // namespace
}  // namespace mervo
