#pragma once
// Return addresses of the calling thread's stack, as backtrace() gives them,
// without interpreting the unwind tables again for every call: the rule that
// steps out of a frame is worked out once per return address (from the tables
// libgcc's unwinder reads, the way it reads them) and kept.

#include <cstddef>
#include <cstdint>

namespace mervo {
namespace core {

// Return addresses innermost first, at most `max`: out[0] is the one into the
// caller, the rest are the ones backtrace() called from the caller would give
// after its own first. -1 when some frame has unwind information this walk
// does not follow (a signal frame, a frame base held in a register other than
// the stack or frame pointer, a table it cannot read) or the stack is not the
// thread's own; the caller then asks backtrace().
// `unloads`, when given, receives UnloadedObjectsCount() as the walk saw it.
int CaptureReturnAddresses(void** out, int max, uint64_t* unloads = nullptr);

// Bytes of the calling thread's stack below its caller's frame; SIZE_MAX when
// the thread's stack is not known.
size_t StackRoomLeft();

// A number that grows whenever an object is loaded or unloaded (from the
// loader's own counts): what is kept by code address holds only while it stays.
uint64_t LoadedObjectsGeneration();

// A number that grows whenever an object is unloaded: what is kept by code
// address holds while it stays (a load maps new code, it replaces none).
uint64_t UnloadedObjectsCount();

}  // namespace core
}  // namespace mervo
