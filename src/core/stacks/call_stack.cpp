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

bool isDroppedFrame(const std::string& name) {
  return name.empty() || name.find("GetCallStack") != std::string::npos ||
         name.find("clone") != std::string::npos || name.find("_start") != std::string::npos ||
         name.find("start_thread") != std::string::npos;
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

std::string FormatCallStack(void* const* frames, int count, int skip, uint64_t loadedSet) {
  if (skip < 0) skip = 0;
  if (frames == nullptr || count <= skip) return {};
  // Only the frames kept are named. On the heap: a launching thread may have
  // the smallest stack there is.
  std::vector<FrameName> names(static_cast<size_t>(count - skip));
  NameFrames(frames + skip, count - skip, loadedSet, names.data());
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
