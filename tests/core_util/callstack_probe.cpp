#include <functional>
#include <string>

#include "core/stacks/call_stack.h"

// Library frame between the caller and GetCallStack.
extern "C++" __attribute__((noinline, visibility("default"))) std::string
mervoProbeLibraryFrame(const std::function<std::string()>& inner) {
  std::string s = inner ? inner() : mervo::core::GetCallStack(1);
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return s;
}
