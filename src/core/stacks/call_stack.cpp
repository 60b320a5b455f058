#include "core/stacks/call_stack.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/util/demangle.h"

namespace mervo {
namespace core {

namespace {

// The symbol of one backtrace_symbols line: between the first '(' and the
// first '+' after it. Empty when the line has none.
std::string_view frameSymbol(std::string_view line) {
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return {};
  const size_t plus = line.find('+', open + 1);
  if (plus == std::string_view::npos) return {};
  return line.substr(open + 1, plus - open - 1);
}

bool isDroppedFrame(const std::string& name) {
  return name.empty() || name.find("GetCallStack") != std::string::npos ||
         name.find("clone") != std::string::npos || name.find("_start") != std::string::npos ||
         name.find("start_thread") != std::string::npos;
}

}  // namespace

std::string FormatCallStack(const char* const* lines, int count, int skip) {
  std::string out;
  if (lines == nullptr) return out;
  if (skip < 0) skip = 0;
  std::string sym;
  for (int i = count - 1; i >= skip; --i) {
    if (lines[i] == nullptr) continue;
    const std::string_view s = frameSymbol(lines[i]);
    sym.assign(s.data(), s.size());
    const std::string name = DemangleName(sym.c_str());
    if (isDroppedFrame(name)) continue;
    if (!out.empty()) out.push_back('|');
    out += name;
  }
  return out;
}

std::string GetCallStack(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (n <= 0) return "unknown";
  char** lines = ::backtrace_symbols(frames, n);
  if (lines == nullptr) return "unknown";
  // Sanitizer runtimes intercept backtrace() and add their own innermost
  // frame: count `skip` from this function's frame wherever it landed.
  int self = 0;
  for (int i = 0; i < n && i < 4; ++i) {
    if (std::strstr(lines[i], "GetCallStack") != nullptr) {
      self = i;
      break;
    }
  }
  std::string out = FormatCallStack(lines, n, skip < 0 ? self : skip + self);
  std::free(lines);
  return out;
}

}  // namespace core
}  // namespace mervo
