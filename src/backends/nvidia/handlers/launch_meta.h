#pragma once
// Steps the three API handlers (kernel launch, memory transfer, synchronisation)
// share when they note a call: the scope path of the calling thread and the id
// of its filtered call stack. LaunchMeta itself lives with the launch table.

#include <cuda.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/stacks/stack_registry.h"

namespace mervo {

// "outer|inner|name" from the calling thread's open scopes, or "global|name";
// written with at most 255 characters. *depth gets the number of open scopes.
void BuildScopePath(const char* name, char (&out)[256], int32_t* depth);

// The calling thread's open scopes as "outer|inner|" ("global|" with none), in
// the entry's own field or, when longer, under a ScopePrefixes() id; and their
// number.
void NoteScope(LaunchMeta& m);
// NoteScope below when the thread's scopes may have changed since it last noted them.
void NoteChangedScope(LaunchMeta& m, CallbackThread& thread);
// The same with the calling thread's callback block at hand: the path is
// worked out again only when the thread's scopes have changed since. Inline,
// the path noted last: what a launch after a launch finds.
inline void NoteScope(LaunchMeta& m, CallbackThread& thread) {
    if (thread.scopesVersion == nullptr || g_scopesClosedElsewhere.load(std::memory_order_acquire) != 0 ||
        thread.scopeVersion != *thread.scopesVersion) [[unlikely]] {
        NoteChangedScope(m, thread);
        return;
    }
    m.scopeDepth = thread.scopeDepth;
    m.scopeId = thread.scopeId;
    std::memcpy(m.scope, thread.scope, sizeof(m.scope));  // the whole field: no end to find
}
// The scope prefix an entry noted.
const char* ScopePrefixOf(const LaunchMeta& m);

// Drops the frames of the runtime, CUPTI and our own plumbing from a "|"-joined
// call stack (outermost first); "global" when nothing is left.
std::string FilterCallStack(std::string_view stack);

// The calling thread's filtered call stack, registered with the StackRegistry;
// returns its id.
uint64_t CaptureStackId();

// Device of a callback's context when it is the calling thread's current one,
// remembered per thread for the last context seen; -1 when it cannot be told.
int32_t DeviceOfContext(CUcontext ctx);
// The same with the calling thread's callback block at hand.
int32_t DeviceOfOtherContext(CUcontext ctx, CallbackThread& thread);
inline int32_t DeviceOfContext(CUcontext ctx, CallbackThread& thread) {
    if (ctx != nullptr && ctx == thread.lastContext) return thread.lastDevice;
    return DeviceOfOtherContext(ctx, thread);
}

}  // namespace mervo
