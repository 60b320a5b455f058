// A module whose exported frame calls through a frame of internal linkage,
// which no dynamic symbol names; a stripped copy of it has no symbol for it at all.
#include <functional>
#include <string>

namespace {

__attribute__((noinline)) std::string HiddenProbeFrame(const std::function<std::string()>& inner) {
  std::string s = inner();
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return s;
}

}  // namespace

extern "C" __attribute__((noinline, visibility("default"))) std::string* mervoProbeThroughHiddenFrame(
    const std::function<std::string()>* inner) {
  auto* s = new std::string(HiddenProbeFrame(*inner));
  asm volatile("" ::: "memory");
  return s;
}
