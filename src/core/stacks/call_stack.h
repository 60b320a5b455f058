#pragma once
// The calling thread's call stack as text.

#include <string>

namespace mervo {
namespace core {

// The calling thread's stack as demangled frame names joined by "|", outermost
// first, without the `skip` innermost frames (frame 0 is GetCallStack itself).
// Frames without a symbol and thread/program entry frames are dropped.
// "unknown" when the frames cannot be resolved.
std::string GetCallStack(int skip);

// The text GetCallStack builds from backtrace_symbols() lines ("file(symbol+off)
// [addr]"), frame 0 innermost.
std::string FormatCallStack(const char* const* lines, int count, int skip);

}  // namespace core
}  // namespace mervo
