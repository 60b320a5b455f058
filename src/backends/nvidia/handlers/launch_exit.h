#pragma once
// A kernel launch's exit, inline: the backend's callback settles a runtime
// launch's exit with it in its own frame, and the kernel-launch handler takes
// every other launch exit with it.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/kernel_launch_handler.h"
#include "core/util/time_utils.h"

namespace mervo {

// Streams with a capture open, process-wide; while there are none, no launch
// asks the driver whether its stream is being captured.
extern std::atomic<size_t> g_openCaptureStreams;
// Whether the launch went into a stream being captured: it became a graph node
// and runs only when the graph is launched, under the graph's id.
bool LaunchWentToCapture(CUpti_CallbackDomain domain, uint32_t cbid, const void* params);

[[gnu::always_inline]] inline bool LaunchCallFailed(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb) {
    if (cb->functionReturnValue == nullptr) return false;
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API)
        return *static_cast<const cudaError_t*>(cb->functionReturnValue) != cudaSuccess;
    return *static_cast<const CUresult*>(cb->functionReturnValue) != CUDA_SUCCESS;
}

[[gnu::always_inline]] inline void KernelLaunchHandler::exitOf_(CUpti_CallbackDomain domain, uint32_t cbid,
                                                                const CUpti_CallbackData* cb,
                                                                CallbackThread& thread) {
    const uint32_t key = cb->correlationId;
    // Merged into the runtime call: that call's exit marks the entry, and
    // drops it when the launch was captured.
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API && thread.runtimeOpen && thread.driverMerged &&
        thread.mergedDriverCorrId == key)
        return;
    const uint32_t hint = domain == CUPTI_CB_DOMAIN_RUNTIME_API && thread.runtimeCorrId == key
                              ? thread.runtimeSlot
                              : LaunchTable::kNoSlot;
    backend_->launches_.markExit(key, detail::GetTimestampNs(), LaunchCallFailed(domain, cb), hint);
    // Captured, the launch ran nothing either: its node's record comes with a
    // graph launch, under that launch's correlation id.
    if (g_openCaptureStreams.load(std::memory_order_relaxed) != 0 &&
        LaunchWentToCapture(domain, cbid, cb->functionParams)) [[unlikely]]
        backend_->launches_.drop(key, hint);
}

[[gnu::always_inline]] inline void KernelLaunchHandler::runtimeLaunchExit(uint32_t cbid,
                                                                          const CUpti_CallbackData* cb,
                                                                          CallbackThread& thread) {
    thread.runtimeOpen = false;
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    exitOf_(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, cb, thread);
}

}  // namespace mervo
