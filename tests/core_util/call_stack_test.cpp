#include "core/stacks/call_stack.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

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

// A program's own functions named like the C library's entry frames.
__attribute__((noinline)) std::string cloneBuffers(int* skip) {
  std::string s = mervoTestInnerFrame(*skip);
  asm volatile("" ::: "memory");
  return s;
}
__attribute__((noinline)) std::string run_start(int* skip) {
  std::string s = cloneBuffers(skip);
  asm volatile("" ::: "memory");
  return s;
}

namespace mervo {
namespace {

TEST(JoinFrameNames, NamesToText) {
  struct Case {
    std::vector<const char*> names;  // innermost first, as backtrace gives them; "" for no name
    int skip;
    std::string out;
  };
  const Case cases[] = {
      {{"mervo::core::GetCallStack(int)", "mervo::foo()", "bar()", "main", "__libc_start_main", "_start"},
       0,
       "main|bar()|mervo::foo()"},
      // skip drops the innermost frames
      {{"f1", "f2", "f3"}, 1, "f3|f2"},
      {{"f1", "f2"}, 2, ""},
      {{"f1", "f2"}, 9, ""},
      // frames without a name
      {{"", "f", ""}, 0, "f"},
      // thread and program entry frames, by their exact names
      {{"worker", "start_thread", "clone3", "__clone3", "clone"}, 0, "worker"},
      {{"main", "__libc_start_call_main", "__libc_start_main", "_start"}, 0, "main"},
      // a program's own functions whose names hold those words
      {{"run_start(int*)", "cloneBuffers(int*)", "my_start_hook", "start_thread_pool()", "main"},
       0,
       "main|start_thread_pool()|my_start_hook|cloneBuffers(int*)|run_start(int*)"},
      {{"GetCallStack", "app::GetCallStack()", "mervo::core::GetCallStack(int)"}, 0, "app::GetCallStack()|GetCallStack"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    std::vector<core::FrameName> names;
    for (const char* n : c.names) names.push_back(core::FrameName{n, false, ""});
    EXPECT_EQ(core::JoinFrameNames(names.data(), static_cast<int>(names.size()), c.skip), c.out);
  }
  EXPECT_EQ(core::JoinFrameNames(nullptr, 3, 0), "");
}

TEST(JoinFrameNames, PointsAtTheOutermostKeptFrameWithoutASymbol) {
  std::vector<core::FrameName> names(5);
  names[0] = {"", true, "inner.so"};  // skipped
  names[1] = {"f", false, ""};
  names[2] = {"", true, "lib.so"};
  names[3] = {"", true, "app"};
  names[4] = {"", false, ""};  // unnamed, but not for want of a symbol
  const std::string* missing = nullptr;
  EXPECT_EQ(core::JoinFrameNames(names.data(), 5, 1, &missing), "f");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(*missing, "app");
  EXPECT_EQ(core::JoinFrameNames(names.data(), 2, 1, &missing), "f");
  EXPECT_EQ(missing, nullptr);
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
  EXPECT_EQ(s.find("mervo::core::GetCallStack"), std::string::npos) << s;
  EXPECT_EQ(s.find("|_start|"), std::string::npos) << s;
  EXPECT_FALSE(s.starts_with("_start|")) << s;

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

// Through a module's frame of internal linkage: `stripped` picks the copy without a symbol table.
std::string ThroughHiddenFrame(bool stripped) {
  void* module = dlopen(stripped ? MERVO_HIDDEN_FRAME_PROBE_STRIPPED : MERVO_HIDDEN_FRAME_PROBE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::string("not loaded: ") + dlerror();
  auto probe = reinterpret_cast<std::string* (*)(const std::function<std::string()>*)>(
      dlsym(module, "mervoProbeThroughHiddenFrame"));
  if (probe == nullptr) return "no entry point";
  const std::function<std::string()> inner = [] { return mervoTestInnerFrame(0); };
  std::unique_ptr<std::string> s(probe(&inner));
  return *s;  // the module stays: its addresses are in the kept names
}

bool Mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(GetCallStack, NamesFramesWithoutAnExportedSymbolFromTheSymbolTable) {
  const std::string s = ThroughHiddenFrame(false);
  EXPECT_NE(s.find("mervoProbeThroughHiddenFrame|(anonymous namespace)::HiddenProbeFrame("), std::string::npos) << s;
  EXPECT_NE(s.find("HiddenProbeFrame(std::function<std::__cxx11::basic_string<char, std::char_traits<char>, "
                   "std::allocator<char> > ()> const&)|"),
            std::string::npos)
      << s;
}

TEST(GetCallStack, AStrippedModuleKeepsTheFramesThatCanBeNamed) {
  const std::string s = ThroughHiddenFrame(true);
  EXPECT_NE(s.find("mervoProbeThroughHiddenFrame|"), std::string::npos) << s;  // exported: still named
  EXPECT_EQ(s.find("HiddenProbeFrame"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 24), "mervoTestInnerFrame(int)") << s;
  // Looking for its symbols elsewhere stays on this machine: no download client is loaded.
  EXPECT_FALSE(Mapped("libdebuginfod")) << s;
  EXPECT_FALSE(Mapped("libcurl")) << s;
}

TEST(GetCallStack, ProgramFramesNamedLikeEntryFramesStay) {
  for (int thread = 0; thread < 2; ++thread) {
    std::string s;
    int skip = 0;
    if (thread == 0)
      s = run_start(&skip);
    else
      std::thread([&] { s = run_start(&skip); }).join();
    EXPECT_NE(s.find("run_start(int*)|cloneBuffers(int*)|mervoTestInnerFrame(int)"), std::string::npos) << s;
    EXPECT_EQ(s.find("start_thread"), std::string::npos) << s;
    EXPECT_EQ(s.find("__libc_start"), std::string::npos) << s;
  }
}

TEST(GetCallStack, ThreadEntryFramesDropped) {
  std::string s;
  std::thread([&] { s = mervoTestOuterFrame(0); }).join();
  EXPECT_NE(s.find("mervoTestOuterFrame(int)|mervoTestInnerFrame(int)"), std::string::npos) << s;
  EXPECT_EQ(s.find("mervo::core::GetCallStack"), std::string::npos) << s;
  for (const char* bad : {"start_thread", "clone", "clone3", "__clone3", "_start"})
    EXPECT_EQ(("|" + s + "|").find(std::string("|") + bad + "|"), std::string::npos) << bad << " in " << s;
  EXPECT_NE(s.front(), '|') << s;
  EXPECT_NE(s.back(), '|') << s;
  EXPECT_EQ(s.find("||"), std::string::npos) << s;
}

}  // namespace
}  // namespace mervo
