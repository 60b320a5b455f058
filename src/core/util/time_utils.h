#pragma once
// The clock every event time is read from, and the process id.

#include <cstdint>
#include <ctime>

namespace mervo {
namespace detail {

// Wall-clock nanoseconds since the Unix epoch (not monotonic: follows changes
// of the system clock). Every event time is measured in it.
inline int64_t GetTimestampNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The process id (a forked child sees its own).
int GetPid();

}  // namespace detail
}  // namespace mervo
