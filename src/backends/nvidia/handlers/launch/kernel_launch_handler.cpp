#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/call_side.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/handlers/launch/launch_calls.h"
#include "backends/nvidia/handlers/launch/launch_geometry.h"
#include "backends/nvidia/handlers/launch/launch_names.h"
#include "backends/nvidia/handlers/launch/launch_occupancy.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/ring/activity_record.h"
#include "core/ring/name_table.h"
#include "core/ring/ring_buffer.h"
#include "core/util/debug_logger.h"
#include "core/util/per_thread.h"
#include "core/util/time_utils.h"

namespace mervo {

std::atomic<int32_t> g_extLookupHits{0};
std::atomic<int32_t> g_extLookupMisses{0};

using namespace launch_calls;
using namespace launch_names;

namespace {

thread_local PerThread<NameMemos> tl_nameMemo;

}  // namespace

bool KernelLaunchHandler::shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const {
    return kAllSet.has(domain, cbid);
}

bool KernelLaunchHandler::IsLaunchCallback(CUpti_CallbackDomain domain, uint32_t cbid) {
    return kAllSet.has(domain, cbid) && kCallKinds.at(domain, cbid) == CallKind::Launch;
}

std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> KernelLaunchHandler::requiredCallbacks() const {
    std::vector<Pair> all(std::begin(kLaunchCallbacks), std::end(kLaunchCallbacks));
    all.insert(all.end(), std::begin(kGraphLaunchCallbacks), std::end(kGraphLaunchCallbacks));
    all.insert(all.end(), std::begin(kGraphInstantiateCallbacks), std::end(kGraphInstantiateCallbacks));
    all.insert(all.end(), std::begin(kCaptureBeginCallbacks), std::end(kCaptureBeginCallbacks));
    all.insert(all.end(), std::begin(kCaptureEndCallbacks), std::end(kCaptureEndCallbacks));
    return all;
}

std::vector<CUpti_ActivityKind> KernelLaunchHandler::requiredActivityKinds() const {
    // KERNEL (3) would serialise every kernel of the application; concurrent
    // kernel records carry the same fields.
    return {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL};
}

KernelLaunchHandler::KernelLaunchHandler(BackendState* backend) : backend_(backend) {}

namespace {

// The nesting marker follows every runtime launch, active or not, so that a
// stop between enter and exit cannot leave it set.
[[gnu::always_inline]] inline void NoteRuntimeMarker(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb,
                                                     CallbackThread& thread) {
    if (domain != kRuntime) return;
    if (cb->callbackSite == CUPTI_API_ENTER) {
        thread.runtimeOpen = true;
        thread.runtimeHasDims = false;
        thread.driverMerged = false;
        thread.runtimeCorrId = cb->correlationId;
        thread.runtimeSlot = CallbackThread::kNoSlot;
    } else if (cb->callbackSite == CUPTI_API_EXIT && thread.runtimeCorrId == cb->correlationId) {
        thread.runtimeOpen = false;
    }
}

}  // namespace

void KernelLaunchHandler::handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    handleApi(domain, cbid, static_cast<const CUpti_CallbackData*>(cbdata), tl_callbackThread);
}

void KernelLaunchHandler::handleApi(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                                    CallbackThread& thread) {
    if (cb == nullptr) {
        if (backend_->active_.load(std::memory_order_relaxed) && DebugLogger::isEnabled())
            MERVO_LOG_ERROR("[KernelLaunchHandler] cbInfo is null");
        return;
    }
    const CallKind kind = kCallKinds.at(domain, cbid);
    if (kind == CallKind::Launch) {
        onLaunchCall(domain, cbid, cb, thread);
        return;
    }
    NoteRuntimeMarker(domain, cb, thread);
    if (kind == CallKind::Capture) {
        // Whether or not tracing is on: the capture may outlive a stop and start.
        NoteCaptureCall(cbid, cb, LaunchCallFailed(domain, cb));
        return;
    }
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    if (kind == CallKind::GraphLaunch) {
        onGraphLaunch(domain, cb, thread);
        return;
    }
    onGraphInstantiate(cb);
}

void KernelLaunchHandler::onLaunchCall(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                                       CallbackThread& thread) {
    NoteRuntimeMarker(domain, cb, thread);
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    // The driver call inside a runtime launch, and the exits, are handled here:
    // a launch passes them all, and another call level would cost each.
    const uint32_t key = cb->correlationId;
    if (cb->callbackSite == CUPTI_API_ENTER) {
        backend_->OfferContext(cb->context);
        bool nested = false;
        if (domain == kDriver && thread.runtimeOpen) {
            // The runtime call's entry already has the name, times, scope and
            // stack: the driver call inside it adds at most its geometry.
            // When that entry has geometry and began in this session, nothing
            // is to be added and it is known to be open (its call has not
            // returned); a marker left over from an earlier backend or session
            // is checked in the table. The backend's callback settles the known
            // case before it comes here (SettleNestedLaunch): the two go together.
            const bool known = thread.runtimeHasDims && thread.runtimeSlot != CallbackThread::kNoSlot &&
                               thread.runtimeSession == backend_->launches_.session();
            LaunchGeometry dims;
            if (!thread.runtimeHasDims) ReadGeometry(domain, cbid, cb->functionParams, dims);
            if (known || backend_->launches_.mergeNested(thread.runtimeCorrId, dims, thread.runtimeSlot)) {
                thread.runtimeHasDims = thread.runtimeHasDims || dims.hasDims;
                thread.driverMerged = true;
                thread.mergedDriverCorrId = key;
                backend_->NoteDevice(DeviceOfContext(cb->context, thread));
                return;
            }
            nested = true;
        }
        onEnter(domain, cbid, cb, thread, nested);
        return;
    }
    if (cb->callbackSite != CUPTI_API_EXIT) return;
    exitOf_(domain, cbid, cb, thread);
}

void KernelLaunchHandler::onRuntimeLaunchEnter(uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& thread) {
    NoteRuntimeMarker(kRuntime, cb, thread);
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    backend_->OfferContext(cb->context);  // null when the runtime makes it in this call
    onEnter(kRuntime, cbid, cb, thread, false);
}

void KernelLaunchHandler::onLaunchExit(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                                       CallbackThread& thread) {
    if (domain == kRuntime && thread.runtimeCorrId == cb->correlationId) thread.runtimeOpen = false;
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    exitOf_(domain, cbid, cb, thread);
}

namespace {

// Whether running `graph` gives a record: a kernel, copy or set node, an
// allocation or free node when memory is tracked, in it or in a child graph.
// Conditional bodies may run no time at all: they are not counted on.
bool GraphGivesRecords(cudaGraph_t graph, bool memory, int depth) {
    constexpr size_t kMaxNodes = size_t{1} << 20;
    size_t n = 0;
    if (depth > 8 || cudaGraphGetNodes(graph, nullptr, &n) != cudaSuccess) return true;  // unknown: as before
    if (n == 0) return false;
    if (n > kMaxNodes) return true;
    std::vector<cudaGraphNode_t> nodes(n);
    if (cudaGraphGetNodes(graph, nodes.data(), &n) != cudaSuccess) return true;
    nodes.resize(std::min(n, nodes.size()));
    for (cudaGraphNode_t node : nodes) {
        cudaGraphNodeType type{};
        if (cudaGraphNodeGetType(node, &type) != cudaSuccess) return true;
        switch (type) {
            case cudaGraphNodeTypeKernel:
            case cudaGraphNodeTypeMemcpy:
            case cudaGraphNodeTypeMemset: return true;
            case cudaGraphNodeTypeMemAlloc:
            case cudaGraphNodeTypeMemFree:
                if (memory) return true;
                break;
            case cudaGraphNodeTypeGraph: {
                cudaGraph_t child = nullptr;
                if (cudaGraphChildGraphNodeGetGraph(node, &child) != cudaSuccess || child == nullptr) return true;
                if (GraphGivesRecords(child, memory, depth + 1)) return true;
                break;
            }
            default: break;
        }
    }
    return false;
}

}  // namespace

void KernelLaunchHandler::onGraphInstantiate(const CUpti_CallbackData* cb) {
    if (cb->callbackSite != CUPTI_API_EXIT || cb->functionParams == nullptr) return;
    if (LaunchCallFailed(kRuntime, cb)) return;
    // Every instantiation's parameters begin with the executable graph's
    // address and the graph.
    struct Head {
        cudaGraphExec_t* pGraphExec;
        cudaGraph_t graph;
    };
    const Head& head = *static_cast<const Head*>(cb->functionParams);
    if (head.pGraphExec == nullptr || *head.pGraphExec == nullptr || head.graph == nullptr) return;
    const bool gives = GraphGivesRecords(head.graph, backend_->options_.enable_memory_tracking, 0);
    backend_->launches_.noteGraphExec(*head.pGraphExec, gives);
}

void KernelLaunchHandler::onGraphLaunch(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb,
                                        CallbackThread& thread) {
    if (cb->callbackSite == CUPTI_API_EXIT) {
        backend_->launches_.graphExited(cb->correlationId, LaunchCallFailed(domain, cb), detail::GetTimestampNs());
        return;
    }
    if (cb->callbackSite != CUPTI_API_ENTER) return;
    // The driver call the runtime makes inside its own graph launch is the same launch.
    if (domain == kDriver && thread.runtimeOpen) return;
    GraphLaunchMeta meta{};
    meta.apiEnterNs = detail::GetTimestampNs();
    if (backend_->options_.enable_stack_trace) meta.stackId = CaptureStackId();
    BuildScopePath(nullptr, meta.scopePrefix, &meta.scopeDepth);
    // The executable graph comes first in the parameters of both APIs' launches.
    if (cb->functionParams != nullptr)
        meta.expectsRecords =
            backend_->launches_.graphExecGivesRecords(*static_cast<const void* const*>(cb->functionParams));
    backend_->NoteDevice(DeviceOfContext(cb->context, thread));
    backend_->launches_.noteGraph(cb->correlationId, meta);
}

// Inlined in its one caller: a launch's entry passes one call level less.
[[gnu::always_inline]] inline void KernelLaunchHandler::onEnter(CUpti_CallbackDomain domain, uint32_t cbid,
                                                                const CUpti_CallbackData* cb, CallbackThread& thread,
                                                                bool nested) {
    // What may take a while is read first; the entry is then written in its
    // slot, with no copy of its own.
    const int64_t enterNs = detail::GetTimestampNs();
    FollowHostClock(enterNs);
    LaunchGeometry dims;
    const void* function = nullptr;
    ReadGeometry(domain, cbid, cb->functionParams, dims, &function);
    const uint32_t nameId = LaunchNameId(function, cb, thread);
    const uint64_t stackId = backend_->options_.enable_stack_trace ? CaptureStackId() : 0;
    const int32_t device = DeviceOfContext(cb->context, thread);  // for a launch whose record never comes
    backend_->NoteDevice(device);

    if (DebugLogger::isEnabled()) {
        char scope[256];
        BuildScopePath(nullptr, scope, nullptr);
        // The mangled name: demangling is not for the launching thread.
        MERVO_LOG_INFO("[KernelLaunchHandler] API_ENTER corr=", cb->correlationId, " name=",
                       KernelNames().key(nameId), " scope=", scope);
    }
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    backend_->CheckRecordsOwner(enterNs);  // before the launch: its record is the session's
    uint32_t slot = LaunchTable::kNoSlot;
    const uint64_t session = backend_->launches_.session();
    (void)backend_->launches_.beginWith(cb->correlationId, dims.hasDims, !nested, &slot, [&](LaunchMeta& m) {
        m.apiEnterNs = enterNs;
        m.stackId = stackId;
        m.nameId = nameId;
        SetGeometry(m, dims);
        m.deviceId = static_cast<int8_t>(device >= 0 && device < 128 ? device : -1);
        m.kind = LaunchMeta::Kind::Kernel;
        NoteScope(m, thread);
    });
    if (domain == kRuntime) {
        thread.runtimeSlot = slot;
        thread.runtimeHasDims = dims.hasDims;
        thread.runtimeSession = session;
        thread.runtimeContext = device >= 0 ? cb->context : nullptr;
    }
}

void KernelLaunchHandler::endExternalCorrelation(uint32_t corrId) {
    // A call whose own record (kernel, copy, set, synchronisation) is still to
    // come keeps its external correlation for that record; any other call ends here.
    if (backend_->launches_.holds(corrId)) return;
    if (backend_->launches_.holdGraphExternal(corrId)) return;  // for the graph's node records
    (void)LookupAndPopExternalCorrelation(corrId, nullptr, nullptr);
}

void KernelLaunchHandler::joinGraphNode(const CUpti_ActivityKernel10& k, ActivityRecord& rec) {
    // No launch call of its own: the graph launch's scope and tags, the
    // record's own geometry.
    (void)backend_->launches_.joinGraphNode(k.correlationId, rec);
    rec.graph_id = k.graphId;
    rec.has_details = true;
    rec.grid_x = k.gridX;
    rec.grid_y = k.gridY;
    rec.grid_z = k.gridZ;
    rec.block_x = k.blockX;
    rec.block_y = k.blockY;
    rec.block_z = k.blockZ;
    rec.local_bytes = static_cast<int32_t>(k.localMemoryPerThread);
    SetOccupancy(rec,
                 LaunchShape{static_cast<int32_t>(k.deviceId), k.blockX, k.blockY, k.blockZ, k.registersPerThread,
                             k.staticSharedMemory + k.dynamicSharedMemory},
                 tl_nameMemo.get());
}

bool KernelLaunchHandler::handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs,
                                               uint64_t cuptiBaseTs) {
    if (record == nullptr) {
        if (DebugLogger::isEnabled()) MERVO_LOG_ERROR("[KernelLaunchHandler] null activity record");
        return false;
    }
    if (record->kind == CUPTI_ACTIVITY_KIND_RUNTIME || record->kind == CUPTI_ACTIVITY_KIND_DRIVER) {
        // Most API records find the map empty: no table is asked then.
        if (HasExternalCorrelations())
            endExternalCorrelation(reinterpret_cast<const CUpti_ActivityAPI*>(record)->correlationId);
        return false;  // not ours to consume
    }
    if (record->kind != CUPTI_ACTIVITY_KIND_KERNEL && record->kind != CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL)
        return false;
    return handleKernelRecord(reinterpret_cast<const CUpti_ActivityKernel10*>(record), hostBaseNs, cuptiBaseTs,
                              tl_nameMemo.get());
}

namespace {

// The debug lines of a kernel record, out of line: inlined, their streams'
// set-up would open every record's frame.
[[gnu::cold, gnu::noinline]] void TellKernelRecord(const CUpti_ActivityKernel10* k) {
    MERVO_LOG_INFO("[KernelLaunchHandler] ACTIVITY_RECORD corr=", k->correlationId, " name=",
                   k->name ? k->name : "(null)", " start=", k->start, " end=", k->end, " dur=", k->end - k->start);
}

// Paced debug lines only: a shared counter per record would cost every record.
[[gnu::cold, gnu::noinline]] void TellExternalLookup(const CUpti_ActivityKernel10* k, bool hasExternal,
                                                     uint64_t extId) {
    if (hasExternal) {
        const int32_t n = g_extLookupHits.fetch_add(1) + 1;
        if (n <= 5 || n % 100 == 0)
            MERVO_LOG_INFO("[KernelHandler] external lookup HIT #", n, " corr=", k->correlationId, " ext_id=", extId);
    } else {
        const int32_t n = g_extLookupMisses.fetch_add(1) + 1;
        if (n <= 5 || n % 500 == 0)
            MERVO_LOG_INFO("[KernelHandler] external lookup MISS #", n, " corr=", k->correlationId);
    }
}

}  // namespace

NameMemos* KernelLaunchHandler::threadMemos() { return tl_nameMemo.get(); }

bool KernelLaunchHandler::handleKernelRecord(const CUpti_ActivityKernel10* k, int64_t hostBaseNs,
                                             uint64_t cuptiBaseTs, NameMemos* memos) {
    BumpDebugCount(backend_->kernelsSeen_);
    if (DebugLogger::isEnabled()) TellKernelRecord(k);

    // The record is written in its ring slot: no whole record is built and copied.
    auto fillFromActivity = [&](ActivityRecord& rec) __attribute__((always_inline)) {
        rec.device_id = k->deviceId;
        rec.stream_id = k->streamId;
        CopyKernelNameWith(rec, k->name, memos);
        rec.start_ns = CuptiToHostNs(k->start, hostBaseNs, cuptiBaseTs);
        rec.duration_ns = static_cast<int64_t>(k->end - k->start);
        rec.dyn_shared = k->dynamicSharedMemory;
        rec.static_shared = k->staticSharedMemory;
        rec.local_mem_total_bytes = k->localMemoryTotal;
        rec.local_mem_per_thread_bytes = k->localMemoryPerThread;
        rec.num_regs = k->registersPerThread;
        rec.cache_config_requested = k->cacheConfig.both & 0x0F;
        rec.cache_config_executed = (k->cacheConfig.both >> 4) & 0x0F;
        rec.shared_mem_executed_bytes = k->sharedMemoryExecuted;
        rec.corr_id = k->correlationId;
    };
    if (k->graphId != 0) {
        (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) {
            fillFromActivity(rec);
            joinGraphNode(*k, rec);
        });
        BumpDebugCount(backend_->kernelsEmitted_);
        return true;
    }

    uint8_t extKind = 0;
    uint64_t extId = 0;
    const bool hasExternal =
        HasExternalCorrelations() && LookupAndPopExternalCorrelation(k->correlationId, &extKind, &extId);
    if (DebugLogger::isEnabled()) TellExternalLookup(k, hasExternal, extId);

    // The record is written from the entry where it lies, its slot held: no copy of it.
    auto push = [&](const LaunchMeta* meta) __attribute__((always_inline)) {
        (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) __attribute__((always_inline)) {
            fillFromActivity(rec);
            if (hasExternal) {
                rec.external_kind = extKind;
                rec.external_id = extId;
            }
            if (meta == nullptr) {
                backend_->rowsWithoutCall_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            CopyCallSideWith(*meta, rec, [&] { return RecordNameFits(rec); });
            if (!meta->hasDims) return;
            // CopyLaunchGeometry's writes, without its call and second check.
            rec.has_details = true;
            rec.grid_x = meta->gridX;
            rec.grid_y = meta->gridY;
            rec.grid_z = meta->gridZ;
            rec.block_x = meta->blockX;
            rec.block_y = meta->blockY;
            rec.block_z = meta->blockZ;
            rec.local_bytes = static_cast<int32_t>(k->localMemoryPerThread);
            SetOccupancy(rec, LaunchShape{static_cast<int32_t>(k->deviceId), meta->blockX, meta->blockY, meta->blockZ,
                                          k->registersPerThread, k->staticSharedMemory + k->dynamicSharedMemory},
                         memos);
        });
    };
    if (backend_->launches_.takeWith(k->correlationId, push) == PendingTake::Flushed)
        return true;  // written as a synthetic kernel at stop already
    BumpDebugCount(backend_->kernelsEmitted_);
    return true;
}

}  // namespace mervo
