#pragma once
// The calling thread's call stack as text.

#include <cstdint>
#include <string>

#include "core/stacks/frame_names.h"

namespace mervo {
namespace core {

// The calling thread's stack as demangled frame names joined by "|", outermost
// first, without the `skip` innermost frames (frame 0 is GetCallStack itself).
// Frames without a symbol and thread/program entry frames are dropped.
// "unknown" when the frames cannot be resolved.
std::string GetCallStack(int skip);

// The text of `count` return addresses, innermost first as backtrace() gives
// them, named as of the loaded set `loadedSet` (LoadedObjectsGeneration()),
// without the `skip` innermost. Frames left out for want of a symbol are said
// once per session (NoteFramesWithoutSymbols). With `captured` (the frames'
// objects when they were taken), frames of an object gone since are named
// from its file.
std::string FormatCallStack(void* const* frames, int count, int skip, uint64_t loadedSet,
                            const CapturedFrames* captured = nullptr);

// The text from frames' names, innermost first: outermost first, without the
// `skip` innermost, names joined by "|"; frames without a name and thread and
// program entry frames are dropped. `missing`, when given, points at the
// object of the outermost kept frame without a symbol, or at null.
std::string JoinFrameNames(const FrameName* names, int count, int skip, const std::string** missing = nullptr);

// Index, among the first `within` of `count` return addresses, of the first
// whose exported (mangled) symbol holds `part`; 0 when none does.
int FrameNamed(void* const* frames, int count, int within, const char* part);

}  // namespace core
}  // namespace mervo
