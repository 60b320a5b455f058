#pragma once
// Kernel launches: notes each launch's geometry, name, scope path and call stack
// at API entry, and joins them with the kernel's activity record, adding the
// launch's theoretical occupancy.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/cupti_handler.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/handlers/launch/capture_tracking.h"
#include "backends/nvidia/handlers/launch/launch_names.h"
#include "backends/nvidia/handlers/launch/launch_occupancy.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/util/time_utils.h"

namespace mervo {

struct BackendState;
struct LaunchMeta;
struct ActivityRecord;
struct NameMemos;  // a thread's memos of kernel names and launch shapes

// Pace of the external-correlation debug lines; counted for the whole process.
extern std::atomic<int32_t> g_extLookupHits;
extern std::atomic<int32_t> g_extLookupMisses;

class KernelLaunchHandler : public ICuptiHandler {
public:
    explicit KernelLaunchHandler(BackendState* backend);

    bool shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const override;
    void handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) override;
    void handleApi(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                   CallbackThread& thread) override;
    const char* getName() const override { return "KernelLaunchHandler"; }
    std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const override;
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override;
    // Kernel records, and the API records that end a call's external correlation.
    bool readsActivityKind(CUpti_ActivityKind kind) const override {
        return kind == CUPTI_ACTIVITY_KIND_KERNEL || kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL ||
               kind == CUPTI_ACTIVITY_KIND_RUNTIME || kind == CUPTI_ACTIVITY_KIND_DRIVER;
    }
    bool handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs) override;
    // What handleActivityRecord does with an API record and with a kernel
    // record, for a buffer walk that has told the kinds apart already.
    void apiRecordCame(uint32_t corrId) {
        // Most API records find the map empty: no table is asked then.
        if (HasExternalCorrelations()) endExternalCorrelation(corrId);
    }
    // `memos`: threadMemos() of the calling thread, found once for a whole buffer.
    bool kernelRecordCame(const CUpti_ActivityKernel10* k, int64_t hostBaseNs, uint64_t cuptiBaseTs,
                          NameMemos* memos) {
        return handleKernelRecord(k, hostBaseNs, cuptiBaseTs, memos);
    }
    // The calling thread's memos; null once its thread-locals are going.
    static NameMemos* threadMemos();
    // Whether cbid is one of the launches this handler notes an entry for (not
    // a graph launch, instantiation or capture).
    static bool IsLaunchCallback(CUpti_CallbackDomain domain, uint32_t cbid);
    // handleApi for such a callback (IsLaunchCallback), `cb` not null.
    void onLaunchCall(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                      CallbackThread& thread);
    // The exit of the runtime launch open on `thread` (its id the call's):
    // inline, for the backend's callback to settle in its own frame.
    void runtimeLaunchExit(uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& thread);
    // A runtime launch's entry, for a callback that has told the domain and site apart already.
    void onRuntimeLaunchEnter(uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& thread);
    // Its exit half, for a callback that has told the sites apart already: the
    // exit's frame is then not the entry's.
    void onLaunchExit(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                      CallbackThread& thread);
    const BackendState* backend() const { return backend_; }

private:
    // A launch's entry, at API entry (`nested`: a driver call inside a runtime
    // launch that has no entry).
    void onEnter(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& thread,
                 bool nested);
    // A launch's exit once the runtime marker is followed and the backend is active.
    void exitOf_(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& thread);
    // Instantiation's exit: whether the graph's launches will be followed by node records.
    [[gnu::noinline]] void onGraphInstantiate(const CUpti_CallbackData* cb);
    [[gnu::noinline]] void onGraphLaunch(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb,
                                         CallbackThread& thread);
    void joinGraphNode(const CUpti_ActivityKernel10& k, ActivityRecord& rec);
    // Takes a finished API call's external correlation out of the map.
    void endExternalCorrelation(uint32_t corrId);
    // Out of line: the API records, two in three, skip its frame.
    [[gnu::noinline]] bool handleKernelRecord(const CUpti_ActivityKernel10* k, int64_t hostBaseNs,
                                              uint64_t cuptiBaseTs, NameMemos* memos);

    BackendState* backend_;
};

// A kernel launch's exit, inline: the backend's callback settles a runtime launch's
// exit with it, and the handler takes every other launch exit with it.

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
