#pragma once
// Stream captures: which streams have one open, followed at the capture calls'
// exits, and whether a launch went into one (a captured launch runs nothing
// and gets no record of its own).

#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mervo {

// Streams with a capture open, process-wide; while there are none, no launch
// asks the driver whether its stream is being captured.
extern std::atomic<size_t> g_openCaptureStreams;
// Whether the launch went into a stream being captured: it became a graph node
// and runs only when the graph is launched, under the graph's id.
bool LaunchWentToCapture(CUpti_CallbackDomain domain, uint32_t cbid, const void* params);
// A capture's begin or end at its exit (`failed`: the call failed), whether or
// not tracing is on: a capture may outlive a stop and start.
[[gnu::noinline]] void NoteCaptureCall(uint32_t cbid, const CUpti_CallbackData* cb, bool failed);

}  // namespace mervo
