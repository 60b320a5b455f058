#include "backends/nvidia/handlers/mem_transfer_handler.h"

#include <cuda_runtime_api.h>

#include <bitset>
#include <cstring>
#include <iterator>

#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/call_side.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/ring/activity_record.h"
#include "core/util/debug_logger.h"
#include "core/ring/name_table.h"
#include "core/ring/ring_buffer.h"
#include "core/util/time_utils.h"

namespace mervo {

namespace {

using Pair = std::pair<CUpti_CallbackDomain, uint32_t>;
constexpr CUpti_CallbackDomain kDriver = CUPTI_CB_DOMAIN_DRIVER_API;
constexpr CUpti_CallbackDomain kRuntime = CUPTI_CB_DOMAIN_RUNTIME_API;

// Copies and sets of both APIs: synchronous, asynchronous and per-thread-stream forms.
constexpr Pair kMemCallbacks[] = {
    {kRuntime, 31},  {kRuntime, 215}, {kRuntime, 41},  {kRuntime, 225}, {kRuntime, 32},  {kRuntime, 216},
    {kRuntime, 44},  {kRuntime, 228}, {kRuntime, 144}, {kRuntime, 245}, {kRuntime, 145}, {kRuntime, 246},
    {kRuntime, 160}, {kRuntime, 161}, {kRuntime, 49},  {kRuntime, 233}, {kRuntime, 51},  {kRuntime, 235},
    {kRuntime, 50},  {kRuntime, 234}, {kRuntime, 52},  {kRuntime, 236}, {kRuntime, 142}, {kRuntime, 243},
    {kRuntime, 143}, {kRuntime, 244}, {kDriver, 305},  {kDriver, 276},  {kDriver, 278},  {kDriver, 280},
    {kDriver, 285},  {kDriver, 284},  {kDriver, 282},  {kDriver, 286},  {kDriver, 287},  {kDriver, 288},
    {kDriver, 290},  {kDriver, 277},  {kDriver, 279},  {kDriver, 281},  {kDriver, 289},  {kDriver, 291},
    {kDriver, 318},  {kDriver, 319},  {kDriver, 249},  {kDriver, 250},  {kDriver, 251},  {kDriver, 252},
    {kDriver, 253},  {kDriver, 254},  {kDriver, 216},  {kDriver, 218},  {kDriver, 220},  {kDriver, 222},
    {kDriver, 224},  {kDriver, 226},
};
static_assert(std::size(kMemCallbacks) == 56);

// The sets among them: only a set's line has a stack (a copy's has none, so
// its call takes no stack).
constexpr Pair kSetCallbacks[] = {
    {kRuntime, 49},  {kRuntime, 233}, {kRuntime, 51},  {kRuntime, 235}, {kRuntime, 50},  {kRuntime, 234},
    {kRuntime, 52},  {kRuntime, 236}, {kRuntime, 142}, {kRuntime, 243}, {kRuntime, 143}, {kRuntime, 244},
    {kDriver, 249},  {kDriver, 250},  {kDriver, 251},  {kDriver, 252},  {kDriver, 253},  {kDriver, 254},
    {kDriver, 216},  {kDriver, 218},  {kDriver, 220},  {kDriver, 222},  {kDriver, 224},  {kDriver, 226},
};

constexpr size_t kMaxCbid = 1024;
struct MemSet {
    std::bitset<kMaxCbid> driver, runtime;
    bool has(CUpti_CallbackDomain d, uint32_t cbid) const {
        return cbid < kMaxCbid && (d == kDriver ? driver.test(cbid) : d == kRuntime && runtime.test(cbid));
    }
};

MemSet MakeSet(const Pair* begin, const Pair* end) {
    MemSet s;
    for (const Pair* p = begin; p != end; ++p) (p->first == kDriver ? s.driver : s.runtime).set(p->second);
    return s;
}

const MemSet& MemCalls() {
    static const MemSet set = MakeSet(std::begin(kMemCallbacks), std::end(kMemCallbacks));
    return set;
}

const MemSet& SetCalls() {
    static const MemSet set = MakeSet(std::begin(kSetCallbacks), std::end(kSetCallbacks));
    return set;
}

bool CallFailed(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb) {
    if (cb->functionReturnValue == nullptr) return false;
    if (domain == kRuntime) return *static_cast<const cudaError_t*>(cb->functionReturnValue) != cudaSuccess;
    return *static_cast<const CUresult*>(cb->functionReturnValue) != CUDA_SUCCESS;
}

// The runtime copy or set open on this thread. The driver call the runtime
// makes inside it may carry a correlation id of its own that no record ever
// names: it is not noted, the runtime call's entry stands for both.
struct OpenRuntimeCall {
    bool open = false;
    uint32_t corrId = 0;
};
thread_local OpenRuntimeCall tl_runtimeCall;

// Plain and peer copy records name their fields alike but lay them out apart;
// read each through its own structure.
template <typename CopyRecord>
void FillCopy(ActivityRecord& rec, const CopyRecord& m, int64_t hostBaseNs, uint64_t cuptiBaseTs) {
    rec.type = static_cast<uint8_t>(TraceType::Memcpy);
    CopyFixedText(rec.name, "memcpy");
    rec.copy_kind = m.copyKind;
    rec.src_kind = m.srcKind;
    rec.dst_kind = m.dstKind;
    rec.bytes = m.bytes;
    rec.start_ns = CuptiToHostNs(m.start, hostBaseNs, cuptiBaseTs);
    rec.duration_ns = static_cast<int64_t>(m.end - m.start);
    rec.device_id = m.deviceId;
    rec.stream_id = m.streamId;
    rec.corr_id = m.correlationId;
}

}  // namespace

bool MemTransferHandler::shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const {
    if (cbid >= kMaxCbid) return false;
    if (domain == kDriver) return MemCalls().driver.test(cbid);
    if (domain == kRuntime) return MemCalls().runtime.test(cbid);
    return false;
}

std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> MemTransferHandler::requiredCallbacks() const {
    return {std::begin(kMemCallbacks), std::end(kMemCallbacks)};
}

std::vector<CUpti_ActivityKind> MemTransferHandler::requiredActivityKinds() const {
    return {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_KIND_MEMSET};
}

void MemTransferHandler::handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    bool nested = false;
    if (cb != nullptr) {
        if (domain == kRuntime) {
            if (cb->callbackSite == CUPTI_API_ENTER)
                tl_runtimeCall = {true, cb->correlationId};
            else if (cb->callbackSite == CUPTI_API_EXIT && tl_runtimeCall.corrId == cb->correlationId)
                tl_runtimeCall.open = false;
        } else {
            nested = tl_runtimeCall.open;
        }
    }
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    if (cb == nullptr) return;
    if (cb->callbackSite == CUPTI_API_ENTER) {
        // Still inside the runtime call (not exited): a missed exit cannot hide a call.
        if (nested && backend_->launches_.inFlight(tl_runtimeCall.corrId)) return;
        LaunchMeta meta{};
        meta.apiEnterNs = detail::GetTimestampNs();
        FollowHostClock(meta.apiEnterNs);
        meta.nameId = KernelNameId(cb->functionName ? cb->functionName : "mem_transfer");
        if (backend_->options_.enable_stack_trace && SetCalls().has(domain, cbid)) meta.stackId = CaptureStackId();
        NoteScope(meta);
        meta.kind = LaunchMeta::Kind::Memory;
        const int32_t device = DeviceOfContext(cb->context);
        meta.deviceId = static_cast<int8_t>(device >= 0 && device < 128 ? device : -1);
        backend_->NoteDevice(device);
        if (!backend_->active_.load(std::memory_order_relaxed)) return;
        backend_->CheckRecordsOwner(meta.apiEnterNs);
        (void)backend_->launches_.begin(cb->correlationId, meta, !nested);
    } else if (cb->callbackSite == CUPTI_API_EXIT) {
        backend_->launches_.markExit(cb->correlationId, detail::GetTimestampNs(), CallFailed(domain, cb));
    }
}

bool MemTransferHandler::handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs,
                                              uint64_t cuptiBaseTs) {
    if (record == nullptr) return false;
    uint32_t corrId = 0;
    uint32_t graphId = 0;  // set: a node of a launched graph, under the launch's correlation id
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MEMCPY:
            corrId = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->correlationId;
            graphId = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->graphId;
            break;
        case CUPTI_ACTIVITY_KIND_MEMCPY2:
            // Peer copies have their own layout: the correlation id sits behind
            // the source and destination device and context ids.
            corrId = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record)->correlationId;
            graphId = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record)->graphId;
            break;
        case CUPTI_ACTIVITY_KIND_MEMSET:
            corrId = reinterpret_cast<const CUpti_ActivityMemset4*>(record)->correlationId;
            graphId = reinterpret_cast<const CUpti_ActivityMemset4*>(record)->graphId;
            break;
        default:
            return false;
    }
    // The record is written in its ring slot: no whole record is built and copied.
    auto fillFromActivity = [&](ActivityRecord& rec) {
        if (record->kind == CUPTI_ACTIVITY_KIND_MEMCPY) {
            FillCopy(rec, *reinterpret_cast<const CUpti_ActivityMemcpy6*>(record), hostBaseNs, cuptiBaseTs);
        } else if (record->kind == CUPTI_ACTIVITY_KIND_MEMCPY2) {
            FillCopy(rec, *reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record), hostBaseNs, cuptiBaseTs);
        } else {
            const auto* m = reinterpret_cast<const CUpti_ActivityMemset4*>(record);
            rec.type = static_cast<uint8_t>(TraceType::Memset);
            CopyFixedText(rec.name, "memset");
            rec.bytes = m->bytes;
            rec.start_ns = CuptiToHostNs(m->start, hostBaseNs, cuptiBaseTs);
            rec.duration_ns = static_cast<int64_t>(m->end - m->start);
            rec.device_id = m->deviceId;
            rec.stream_id = m->streamId;
            rec.corr_id = m->correlationId;
        }
    };
    if (graphId != 0) {
        (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) {
            fillFromActivity(rec);
            rec.graph_id = graphId;
            (void)backend_->launches_.joinGraphNode(rec.corr_id, rec);
        });
        return true;
    }

    // The call's external correlation and pending entry end here, whether or not
    // the ring takes the record; leaving them would grow the maps by one entry
    // per copy.
    uint8_t extKind = 0;
    uint64_t extId = 0;
    const bool hasExternal = LookupAndPopExternalCorrelation(corrId, &extKind, &extId);
    LaunchMeta launch;
    const bool found = backend_->launches_.take(corrId, &launch) == PendingTake::Found;
    (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) {
        fillFromActivity(rec);
        if (hasExternal) {
            rec.external_kind = extKind;
            rec.external_id = extId;
        }
        if (found)
            CopyCallSide(launch, rec);
        else
            backend_->rowsWithoutCall_.fetch_add(1, std::memory_order_relaxed);
    });
    return true;
}

}  // namespace mervo
