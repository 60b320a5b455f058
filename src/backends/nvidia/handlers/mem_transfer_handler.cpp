/*
 * Tracks memory copy and set calls of the CUDA runtime and driver APIs through CUPTI callbacks,
 * then joins each call to its activity record. On API enter, handle builds a LaunchMeta holding
 * the host enter time, name id, scope, device and, for sets, an optional stack id. It stores this
 * in backend_->launches_ under the call's correlation id, and on exit it marks the exit time and
 * whether the call failed. handleActivityRecord reads a MEMCPY, MEMCPY2 or MEMSET record and fills
 * an ActivityRecord directly in g_monitorBuffer, adding the call-side data taken from launches_
 * and any external correlation; graph-node records go through joinGraphNode instead. A
 * thread-local tracks the open runtime call, so driver calls made inside it are begun as nested or
 * skipped.
 */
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
// Short aliases for the two domains the tables use; every other domain is rejected by shouldHandle
// and MemSet::has.
constexpr CUpti_CallbackDomain kDriver = CUPTI_CB_DOMAIN_DRIVER_API;
constexpr CUpti_CallbackDomain kRuntime = CUPTI_CB_DOMAIN_RUNTIME_API;

// Every copy and set call of both APIs, as the toolkit's callback id headers
// list them: synchronous, asynchronous, per-thread-stream, symbol, array, 2D,
// 3D, peer and batch forms, and the driver's older entry points that programs
// built against an earlier toolkit still call. (Graph node calls copy nothing
// when called.)
#define MERVO_RT(name) {kRuntime, CUPTI_RUNTIME_TRACE_CBID_##name}
#define MERVO_DRV(name) {kDriver, CUPTI_DRIVER_TRACE_CBID_##name}
constexpr Pair kCopyCallbacks[] = {
    MERVO_RT(cudaMemcpy_v3020), MERVO_RT(cudaMemcpy2D_v3020), MERVO_RT(cudaMemcpyToArray_v3020),
    MERVO_RT(cudaMemcpy2DToArray_v3020), MERVO_RT(cudaMemcpyFromArray_v3020), MERVO_RT(cudaMemcpy2DFromArray_v3020),
    MERVO_RT(cudaMemcpyArrayToArray_v3020), MERVO_RT(cudaMemcpy2DArrayToArray_v3020),
    MERVO_RT(cudaMemcpyToSymbol_v3020), MERVO_RT(cudaMemcpyFromSymbol_v3020), MERVO_RT(cudaMemcpyAsync_v3020),
    MERVO_RT(cudaMemcpyToArrayAsync_v3020), MERVO_RT(cudaMemcpyFromArrayAsync_v3020),
    MERVO_RT(cudaMemcpy2DAsync_v3020), MERVO_RT(cudaMemcpy2DToArrayAsync_v3020),
    MERVO_RT(cudaMemcpy2DFromArrayAsync_v3020), MERVO_RT(cudaMemcpyToSymbolAsync_v3020),
    MERVO_RT(cudaMemcpyFromSymbolAsync_v3020), MERVO_RT(cudaMemcpy3D_v3020), MERVO_RT(cudaMemcpy3DAsync_v3020),
    MERVO_RT(cudaMemcpyPeer_v4000), MERVO_RT(cudaMemcpyPeerAsync_v4000), MERVO_RT(cudaMemcpy3DPeer_v4000),
    MERVO_RT(cudaMemcpy3DPeerAsync_v4000), MERVO_RT(cudaMemcpy_ptds_v7000), MERVO_RT(cudaMemcpy2D_ptds_v7000),
    MERVO_RT(cudaMemcpyToArray_ptds_v7000), MERVO_RT(cudaMemcpy2DToArray_ptds_v7000),
    MERVO_RT(cudaMemcpyFromArray_ptds_v7000), MERVO_RT(cudaMemcpy2DFromArray_ptds_v7000),
    MERVO_RT(cudaMemcpyArrayToArray_ptds_v7000), MERVO_RT(cudaMemcpy2DArrayToArray_ptds_v7000),
    MERVO_RT(cudaMemcpyToSymbol_ptds_v7000), MERVO_RT(cudaMemcpyFromSymbol_ptds_v7000),
    MERVO_RT(cudaMemcpyAsync_ptsz_v7000), MERVO_RT(cudaMemcpyToArrayAsync_ptsz_v7000),
    MERVO_RT(cudaMemcpyFromArrayAsync_ptsz_v7000), MERVO_RT(cudaMemcpy2DAsync_ptsz_v7000),
    MERVO_RT(cudaMemcpy2DToArrayAsync_ptsz_v7000), MERVO_RT(cudaMemcpy2DFromArrayAsync_ptsz_v7000),
    MERVO_RT(cudaMemcpyToSymbolAsync_ptsz_v7000), MERVO_RT(cudaMemcpyFromSymbolAsync_ptsz_v7000),
    MERVO_RT(cudaMemcpy3D_ptds_v7000), MERVO_RT(cudaMemcpy3DAsync_ptsz_v7000), MERVO_RT(cudaMemcpy3DPeer_ptds_v7000),
    MERVO_RT(cudaMemcpy3DPeerAsync_ptsz_v7000), MERVO_RT(cudaMemcpyBatchAsync_v12080),
    MERVO_RT(cudaMemcpyBatchAsync_ptsz_v12080), MERVO_RT(cudaMemcpy3DBatchAsync_v12080),
    MERVO_RT(cudaMemcpy3DBatchAsync_ptsz_v12080), MERVO_RT(cudaMemcpyBatchAsync_v13000),
    MERVO_RT(cudaMemcpyBatchAsync_ptsz_v13000), MERVO_RT(cudaMemcpy3DBatchAsync_v13000),
    MERVO_RT(cudaMemcpy3DBatchAsync_ptsz_v13000),
    MERVO_DRV(cuMemcpyHtoD), MERVO_DRV(cu64MemcpyHtoD), MERVO_DRV(cuMemcpyDtoH), MERVO_DRV(cu64MemcpyDtoH),
    MERVO_DRV(cuMemcpyDtoD), MERVO_DRV(cu64MemcpyDtoD), MERVO_DRV(cuMemcpyDtoA), MERVO_DRV(cu64MemcpyDtoA),
    MERVO_DRV(cuMemcpyAtoD), MERVO_DRV(cu64MemcpyAtoD), MERVO_DRV(cuMemcpyHtoA), MERVO_DRV(cuMemcpyAtoH),
    MERVO_DRV(cuMemcpyAtoA), MERVO_DRV(cuMemcpy2D), MERVO_DRV(cuMemcpy2DUnaligned), MERVO_DRV(cuMemcpy3D),
    MERVO_DRV(cu64Memcpy3D), MERVO_DRV(cuMemcpyHtoDAsync), MERVO_DRV(cu64MemcpyHtoDAsync),
    MERVO_DRV(cuMemcpyDtoHAsync), MERVO_DRV(cu64MemcpyDtoHAsync), MERVO_DRV(cuMemcpyDtoDAsync),
    MERVO_DRV(cu64MemcpyDtoDAsync), MERVO_DRV(cuMemcpyHtoAAsync), MERVO_DRV(cuMemcpyAtoHAsync),
    MERVO_DRV(cuMemcpy2DAsync), MERVO_DRV(cuMemcpy3DAsync), MERVO_DRV(cu64Memcpy3DAsync), MERVO_DRV(cu64Memcpy2D),
    MERVO_DRV(cu64Memcpy2DUnaligned), MERVO_DRV(cu64Memcpy2DAsync), MERVO_DRV(cuMemcpy_v2),
    MERVO_DRV(cuMemcpyHtoD_v2), MERVO_DRV(cuMemcpyHtoDAsync_v2), MERVO_DRV(cuMemcpyDtoH_v2),
    MERVO_DRV(cuMemcpyDtoHAsync_v2), MERVO_DRV(cuMemcpyDtoD_v2), MERVO_DRV(cuMemcpyDtoDAsync_v2),
    MERVO_DRV(cuMemcpyAtoH_v2), MERVO_DRV(cuMemcpyAtoHAsync_v2), MERVO_DRV(cuMemcpyAtoD_v2),
    MERVO_DRV(cuMemcpyDtoA_v2), MERVO_DRV(cuMemcpyAtoA_v2), MERVO_DRV(cuMemcpy2D_v2),
    MERVO_DRV(cuMemcpy2DUnaligned_v2), MERVO_DRV(cuMemcpy2DAsync_v2), MERVO_DRV(cuMemcpy3D_v2),
    MERVO_DRV(cuMemcpy3DAsync_v2), MERVO_DRV(cuMemcpyHtoA_v2), MERVO_DRV(cuMemcpyHtoAAsync_v2), MERVO_DRV(cuMemcpy),
    MERVO_DRV(cuMemcpyAsync), MERVO_DRV(cuMemcpyPeer), MERVO_DRV(cuMemcpyPeerAsync), MERVO_DRV(cuMemcpy3DPeer),
    MERVO_DRV(cuMemcpy3DPeerAsync), MERVO_DRV(cuMemcpyHtoD_v2_ptds), MERVO_DRV(cuMemcpyDtoH_v2_ptds),
    MERVO_DRV(cuMemcpyDtoD_v2_ptds), MERVO_DRV(cuMemcpyDtoA_v2_ptds), MERVO_DRV(cuMemcpyAtoD_v2_ptds),
    MERVO_DRV(cuMemcpyHtoA_v2_ptds), MERVO_DRV(cuMemcpyAtoH_v2_ptds), MERVO_DRV(cuMemcpyAtoA_v2_ptds),
    MERVO_DRV(cuMemcpy2D_v2_ptds), MERVO_DRV(cuMemcpy2DUnaligned_v2_ptds), MERVO_DRV(cuMemcpy3D_v2_ptds),
    MERVO_DRV(cuMemcpy_ptds), MERVO_DRV(cuMemcpyPeer_ptds), MERVO_DRV(cuMemcpy3DPeer_ptds),
    MERVO_DRV(cuMemcpyAsync_ptsz), MERVO_DRV(cuMemcpyHtoAAsync_v2_ptsz), MERVO_DRV(cuMemcpyAtoHAsync_v2_ptsz),
    MERVO_DRV(cuMemcpyHtoDAsync_v2_ptsz), MERVO_DRV(cuMemcpyDtoHAsync_v2_ptsz), MERVO_DRV(cuMemcpyDtoDAsync_v2_ptsz),
    MERVO_DRV(cuMemcpy2DAsync_v2_ptsz), MERVO_DRV(cuMemcpy3DAsync_v2_ptsz), MERVO_DRV(cuMemcpyPeerAsync_ptsz),
    MERVO_DRV(cuMemcpy3DPeerAsync_ptsz), MERVO_DRV(cuMemcpyBatchAsync), MERVO_DRV(cuMemcpyBatchAsync_ptsz),
    MERVO_DRV(cuMemcpy3DBatchAsync), MERVO_DRV(cuMemcpy3DBatchAsync_ptsz), MERVO_DRV(cuMemcpyBatchAsync_v2),
    MERVO_DRV(cuMemcpyBatchAsync_v2_ptsz), MERVO_DRV(cuMemcpy3DBatchAsync_v2),
    MERVO_DRV(cuMemcpy3DBatchAsync_v2_ptsz),
};
// Pins the table's length, so adding or removing an entry fails the build until this count is
// changed with it.
static_assert(std::size(kCopyCallbacks) == 142);

// The sets: only a set's line has a stack (a copy's has none, so its call
// takes no stack).
constexpr Pair kSetCallbacks[] = {
    MERVO_RT(cudaMemset_v3020), MERVO_RT(cudaMemset2D_v3020), MERVO_RT(cudaMemsetAsync_v3020),
    MERVO_RT(cudaMemset2DAsync_v3020), MERVO_RT(cudaMemset3D_v3020), MERVO_RT(cudaMemset3DAsync_v3020),
    MERVO_RT(cudaMemset_ptds_v7000), MERVO_RT(cudaMemset2D_ptds_v7000), MERVO_RT(cudaMemsetAsync_ptsz_v7000),
    MERVO_RT(cudaMemset2DAsync_ptsz_v7000), MERVO_RT(cudaMemset3D_ptds_v7000), MERVO_RT(cudaMemset3DAsync_ptsz_v7000),
    MERVO_DRV(cuMemsetD8), MERVO_DRV(cu64MemsetD8), MERVO_DRV(cuMemsetD16), MERVO_DRV(cu64MemsetD16),
    MERVO_DRV(cuMemsetD32), MERVO_DRV(cu64MemsetD32), MERVO_DRV(cuMemsetD2D8), MERVO_DRV(cu64MemsetD2D8),
    MERVO_DRV(cuMemsetD2D16), MERVO_DRV(cu64MemsetD2D16), MERVO_DRV(cuMemsetD2D32), MERVO_DRV(cu64MemsetD2D32),
    MERVO_DRV(cuMemsetD8Async), MERVO_DRV(cu64MemsetD8Async), MERVO_DRV(cuMemsetD16Async),
    MERVO_DRV(cu64MemsetD16Async), MERVO_DRV(cuMemsetD32Async), MERVO_DRV(cu64MemsetD32Async),
    MERVO_DRV(cuMemsetD2D8Async), MERVO_DRV(cu64MemsetD2D8Async), MERVO_DRV(cuMemsetD2D16Async),
    MERVO_DRV(cu64MemsetD2D16Async), MERVO_DRV(cuMemsetD2D32Async), MERVO_DRV(cu64MemsetD2D32Async),
    MERVO_DRV(cuMemsetD8_v2), MERVO_DRV(cuMemsetD16_v2), MERVO_DRV(cuMemsetD32_v2), MERVO_DRV(cuMemsetD2D8_v2),
    MERVO_DRV(cuMemsetD2D16_v2), MERVO_DRV(cuMemsetD2D32_v2), MERVO_DRV(cuMemsetD8_v2_ptds),
    MERVO_DRV(cuMemsetD16_v2_ptds), MERVO_DRV(cuMemsetD32_v2_ptds), MERVO_DRV(cuMemsetD2D8_v2_ptds),
    MERVO_DRV(cuMemsetD2D16_v2_ptds), MERVO_DRV(cuMemsetD2D32_v2_ptds), MERVO_DRV(cuMemsetD8Async_ptsz),
    MERVO_DRV(cuMemsetD16Async_ptsz), MERVO_DRV(cuMemsetD32Async_ptsz), MERVO_DRV(cuMemsetD2D8Async_ptsz),
    MERVO_DRV(cuMemsetD2D16Async_ptsz), MERVO_DRV(cuMemsetD2D32Async_ptsz),
};
// Same pin for the set table; requiredCallbacks therefore returns 142 + 54 = 196 pairs.
static_assert(std::size(kSetCallbacks) == 54);
#undef MERVO_RT
#undef MERVO_DRV

// Bits per domain. An id at or above this is never handled, and bitset::set would throw
// std::out_of_range if a table entry reached it when the set is first built.
constexpr size_t kMaxCbid = 1024;
// One bit per callback id in each domain, so the membership check made on every callback is a
// single bit test.
struct MemSet {
    std::bitset<kMaxCbid> driver, runtime;
    bool has(CUpti_CallbackDomain d, uint32_t cbid) const {
        // The bound is checked before test(), which throws for an out-of-range id. A domain that
        // is neither driver nor runtime gives false.
        return cbid < kMaxCbid && (d == kDriver ? driver.test(cbid) : d == kRuntime && runtime.test(cbid));
    }
};

MemSet MakeSet(const Pair* begin, const Pair* end) {
    MemSet s;
    // Any pair whose domain is not the driver lands in the runtime set; this holds because the
    // tables use only the two aliases.
    for (const Pair* p = begin; p != end; ++p) (p->first == kDriver ? s.driver : s.runtime).set(p->second);
    return s;
}

const MemSet& MemCalls() {
    // Built once, as the union of the copy and set tables. Concurrent first calls wait on this one
    // initialization, as C++ guarantees for function-local statics.
    static const MemSet set = [] {
        MemSet s = MakeSet(std::begin(kCopyCallbacks), std::end(kCopyCallbacks));
        const MemSet sets = MakeSet(std::begin(kSetCallbacks), std::end(kSetCallbacks));
        s.driver |= sets.driver;
        s.runtime |= sets.runtime;
        return s;
    }();
    return set;
}

const MemSet& SetCalls() {
    // The sets alone. handle uses them to decide whether a stack is captured.
    static const MemSet set = MakeSet(std::begin(kSetCallbacks), std::end(kSetCallbacks));
    return set;
}

bool CallFailed(CUpti_CallbackDomain domain, const CUpti_CallbackData* cb) {
    // A null return-value pointer is counted as success.
    if (cb->functionReturnValue == nullptr) return false;
    // The runtime reports cudaError_t and the driver reports CUresult, so the domain decides how
    // the value is read; any non-runtime domain is read as a driver result.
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
// Kept per thread, so a runtime call on one thread never marks another thread's driver calls as
// nested. Only the latest runtime enter is held: a second enter overwrites the first.
thread_local OpenRuntimeCall tl_runtimeCall;

// Plain and peer copy records name their fields alike but lay them out apart;
// read each through its own structure.
template <typename CopyRecord>
void FillCopy(ActivityRecord& rec, const CopyRecord& m, int64_t hostBaseNs, uint64_t cuptiBaseTs) {
    // Only fields both layouts share are read, so one template serves both record types.
    rec.type = static_cast<uint8_t>(TraceType::Memcpy);
    CopyFixedText(rec.name, "memcpy");
    rec.copy_kind = m.copyKind;
    rec.src_kind = m.srcKind;
    rec.dst_kind = m.dstKind;
    rec.bytes = m.bytes;
    // The start is moved onto the host clock using the two bases, so it lines up with the API
    // enter times taken in handle.
    rec.start_ns = CuptiToHostNs(m.start, hostBaseNs, cuptiBaseTs);
    // The duration is the raw end minus start, left unconverted: a start of 1000 and an end of
    // 1600 give 600.
    rec.duration_ns = static_cast<int64_t>(m.end - m.start);
    rec.device_id = m.deviceId;
    rec.stream_id = m.streamId;
    rec.corr_id = m.correlationId;
}

}  // namespace

bool MemTransferHandler::shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const {
    // The bound check must come first, because bitset::test throws for an id past the end.
    if (cbid >= kMaxCbid) return false;
    if (domain == kDriver) return MemCalls().driver.test(cbid);
    if (domain == kRuntime) return MemCalls().runtime.test(cbid);
    return false;
}

std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> MemTransferHandler::requiredCallbacks() const {
    // The copy table followed by the set table: exactly the pairs MemCalls marks, so shouldHandle
    // accepts every callback registered here.
    std::vector<Pair> all(std::begin(kCopyCallbacks), std::end(kCopyCallbacks));
    all.insert(all.end(), std::begin(kSetCallbacks), std::end(kSetCallbacks));
    return all;
}

std::vector<CUpti_ActivityKind> MemTransferHandler::requiredActivityKinds() const {
    // MEMCPY2 carries peer copies, which handleActivityRecord reads through their own layout.
    return {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_KIND_MEMSET};
}

void MemTransferHandler::handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    // Stays false for runtime calls. For a driver call, it is true while a runtime copy or set
    // entered on this thread has not yet seen its matching exit.
    bool nested = false;
    if (cb != nullptr) {
        // This bookkeeping runs before the active_ check, so an exit that arrives while tracing is
        // off still closes the entry; otherwise a stale open flag would mark later driver calls as
        // nested.
        if (domain == kRuntime) {
            // Enter records the id. Exit closes the entry only when the ids match, so the exit of
            // some other runtime call leaves the open entry in place.
            if (cb->callbackSite == CUPTI_API_ENTER)
                tl_runtimeCall = {true, cb->correlationId};
            else if (cb->callbackSite == CUPTI_API_EXIT && tl_runtimeCall.corrId == cb->correlationId)
                tl_runtimeCall.open = false;
        } else {
            nested = tl_runtimeCall.open;
        }
    }
    // Nothing is noted while tracing is off, but the thread-local above has already been kept
    // current.
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    if (cb == nullptr) return;
    if (cb->callbackSite == CUPTI_API_ENTER) {
        // Still inside the runtime call (not exited): a missed exit cannot hide a call.
        if (nested && backend_->launches_.inFlight(tl_runtimeCall.corrId)) return;
        LaunchMeta meta{};
        // The enter time is taken before any other work, so the name lookup, stack capture and
        // device query below do not shift it.
        meta.apiEnterNs = detail::GetTimestampNs();
        FollowHostClock(meta.apiEnterNs);
        // A call without a function name is named mem_transfer.
        meta.nameId = KernelNameId(cb->functionName ? cb->functionName : "mem_transfer");
        // SetCalls().has also rejects ids at or above kMaxCbid without throwing.
        if (backend_->options_.enable_stack_trace && SetCalls().has(domain, cbid)) meta.stackId = CaptureStackId();
        NoteScope(meta);
        meta.kind = LaunchMeta::Kind::Memory;
        const int32_t device = DeviceOfContext(cb->context);
        // Any device outside 0..127 becomes -1, so it fits int8_t without wrapping; 130 would
        // otherwise become -126.
        meta.deviceId = static_cast<int8_t>(device >= 0 && device < 128 ? device : -1);
        backend_->NoteDevice(device);
        // active_ is read again because tracing may have stopped during the work above; in that
        // case no pending entry is begun.
        if (!backend_->active_.load(std::memory_order_relaxed)) return;
        backend_->CheckRecordsOwner(meta.apiEnterNs);
        (void)backend_->launches_.begin(cb->correlationId, meta, !nested);
    } else if (cb->callbackSite == CUPTI_API_EXIT) {
        // Stores the exit time and whether the API returned an error on the pending entry under
        // the same correlation id used at enter.
        backend_->launches_.markExit(cb->correlationId, detail::GetTimestampNs(), CallFailed(domain, cb));
    }
}

bool MemTransferHandler::handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs,
                                              uint64_t cuptiBaseTs) {
    // A null record and any kind not listed below return false: the record is not taken.
    if (record == nullptr) return false;
    uint32_t corrId = 0;
    uint32_t graphId = 0;  // set: a node of a launched graph, under the launch's correlation id
    // Only the correlation and graph ids are read here; the remaining fields are read later,
    // inside the ring slot.
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MEMCPY:
            corrId = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->correlationId;
            graphId = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->graphId;
            break;
        case CUPTI_ACTIVITY_KIND_MEMCPY2:
            // Peer copies have their own layout: the correlation id sits behind
            // the source and destination device and context ids.
            corrId = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record)->correlationId;
            // A nonzero graphId sends the record down the graph path below.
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
        // The kind selects the layout to read. A memset has no copy or memory kinds, so those
        // fields are left as the slot holds them.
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
            // Raw end minus start, as for copies: 500 and 740 give 240.
            rec.duration_ns = static_cast<int64_t>(m->end - m->start);
            rec.device_id = m->deviceId;
            rec.stream_id = m->streamId;
            rec.corr_id = m->correlationId;
        }
    };
    // Graph-node records skip the external-correlation pop and the pending-entry take;
    // joinGraphNode receives the launch's correlation id together with the filled slot.
    if (graphId != 0) {
        (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) {
            fillFromActivity(rec);
            rec.graph_id = graphId;
            (void)backend_->launches_.joinGraphNode(rec.corr_id, rec);
        });
        // Returns true even when the ring refused the record: the record is consumed either way.
        return true;
    }

    // The call's external correlation and pending entry end here, whether or not
    // the ring takes the record; leaving them would grow the maps by one entry
    // per copy.
    uint8_t extKind = 0;
    uint64_t extId = 0;
    const bool hasExternal = LookupAndPopExternalCorrelation(corrId, &extKind, &extId);
    LaunchMeta launch;
    // Only PendingTake::Found counts as a matched call; every other result is treated as no call.
    const bool found = backend_->launches_.take(corrId, &launch) == PendingTake::Found;
    (void)g_monitorBuffer.tryPushWith([&](ActivityRecord& rec) {
        fillFromActivity(rec);
        if (hasExternal) {
            rec.external_kind = extKind;
            rec.external_id = extId;
        }
        // The miss is counted inside the push callback, so copiesWithoutCall_ rises only for
        // records whose fill actually runs.
        if (found)
            CopyCallSide(launch, rec);
        else
            backend_->copiesWithoutCall_.fetch_add(1, std::memory_order_relaxed);
    });
    // True for each of the three kinds, whether or not the ring accepted the record.
    return true;
}

}  // namespace mervo
