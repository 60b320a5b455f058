#include "core/stacks/call_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>
#include <vector>

#include "core/stacks/frame_names.h"
#include "core/stacks/unwind.h"

namespace mervo {
namespace core {

namespace {

// The C library's and the loader's frames that start a thread or the process,
// by their exact names: a program's own function may well be called
// run_start or cloneBuffers.
bool isEntryFrame(const std::string& name) {
  static const char* const kEntries[] = {"_start",          "__libc_start_main", "__libc_start_call_main",
                                         "start_thread",    "clone",             "clone3",
                                         "__clone",         "__clone3",          "__clone_internal",
                                         "_dl_start",       "_dl_start_user",    "_dl_start_final"};
  for (const char* entry : kEntries)
    if (name == entry) return true;
  return false;
}

bool isDroppedFrame(const std::string& name) {
  return name.empty() || name.starts_with("mervo::core::GetCallStack(") || isEntryFrame(name);
}

constexpr int kMaxFrames = 64;

}  // namespace

std::string JoinFrameNames(const FrameName* names, int count, int skip, const std::string** missing) {
  std::string out;
  if (missing != nullptr) *missing = nullptr;
  if (names == nullptr) return out;
  if (skip < 0) skip = 0;
  for (int i = count - 1; i >= skip; --i) {
    if (names[i].missingSymbol && missing != nullptr && *missing == nullptr) *missing = &names[i].file;
    if (isDroppedFrame(names[i].text)) continue;
    if (!out.empty()) out.push_back('|');
    out += names[i].text;
  }
  return out;
}

std::string FormatCallStack(void* const* frames, int count, int skip, uint64_t loadedSet,
                            const CapturedFrames* captured) {
  if (skip < 0) skip = 0;
  if (frames == nullptr || count <= skip) return {};
  // Only the frames kept are named. On the heap: a launching thread may have
  // the smallest stack there is.
  std::vector<FrameName> names(static_cast<size_t>(count - skip));
  NameFrames(frames + skip, count - skip, loadedSet, names.data(), captured, skip);
  const std::string* missing = nullptr;
  std::string out = JoinFrameNames(names.data(), count - skip, 0, &missing);
  if (missing != nullptr) NoteFramesWithoutSymbols(*missing);
  return out;
}

int FrameNamed(void* const* frames, int count, int within, const char* part) {
  // By the exported symbol, undemangled: this is for the client's own frames.
  for (int i = 0; frames != nullptr && i < count && i < within; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr && std::strstr(info.dli_sname, part) != nullptr)
      return i;
  }
  return 0;
}

std::string GetCallStack(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  if (n <= 0) return "unknown";
  const uint64_t loadedSet = LoadedObjectsGeneration();
  // Sanitizer runtimes intercept backtrace() and add their own innermost
  // frame: count `skip` from this function's frame wherever it landed.
  const int self = FrameNamed(frames, n, 4, "GetCallStack");
  return FormatCallStack(frames, n, skip < 0 ? self : skip + self, loadedSet);
}

}  // namespace core
}  // namespace mervo
