#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace mervo {
namespace detail {

// Wall-clock nanoseconds since the Unix epoch (not monotonic: follows changes
// of the system clock). Every event time is measured in it.
inline int64_t GetTimestampNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The process id, asked for on every call (a forked child sees its own).
int GetPid();

}  // namespace detail

namespace core {

// Demangled Itanium-ABI name with every "[abi:...]" tag removed; the input
// unchanged when it is not a mangled name; "" for null or empty input. A name
// nvcc gave a function of internal linkage ("__nv_static_..._Z...") demangles
// from its "_Z" part, followed by " [<file>]" with the file part nvcc put in it
// (the file's name, dots as underscores), which tells same-named static
// kernels of two files apart.
std::string DemangleName(const char* name);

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
