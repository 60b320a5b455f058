#include "backends/nvidia/handlers/kernel_launch_handler.h"

#include <cuda_runtime_api.h>
#include <pthread.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>
#include <vector>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/call_side.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/ring/activity_record.h"
#include "core/util/debug_logger.h"
#include "core/ring/name_table.h"
#include "core/util/per_thread.h"
#include "core/ring/ring_buffer.h"
#include "core/util/demangle.h"
#include "core/util/time_utils.h"

namespace mervo {

std::atomic<size_t> g_openCaptureStreams{0};
std::atomic<int32_t> g_extLookupHits{0};
std::atomic<int32_t> g_extLookupMisses{0};

namespace {

using Pair = std::pair<CUpti_CallbackDomain, uint32_t>;
constexpr CUpti_CallbackDomain kDriver = CUPTI_CB_DOMAIN_DRIVER_API;
constexpr CUpti_CallbackDomain kRuntime = CUPTI_CB_DOMAIN_RUNTIME_API;

// The launch entry points of both APIs. 505/506 are what nvcc 13 emits for <<<>>>.
constexpr Pair kLaunchCallbacks[] = {
    {kRuntime, 13},  {kRuntime, 211}, {kRuntime, 213}, {kRuntime, 214}, {kDriver, 115},
    {kDriver, 116},  {kDriver, 117},  {kDriver, 307},  {kDriver, 442},  {kRuntime, 269},
    {kRuntime, 270}, {kRuntime, 272}, {kDriver, 477},  {kDriver, 478},  {kDriver, 480},
    {kRuntime, 430}, {kRuntime, 431}, {kDriver, 652},  {kDriver, 653},  {kRuntime, 505},
    {kRuntime, 506},
};

// Graph launches: their node records carry the launch's correlation id.
constexpr Pair kGraphLaunchCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_ptsz_v10000},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch_ptsz},
};

// Instantiations: what a graph holds is known only here, so whether its
// launches are followed by node records is decided at their exit.
constexpr Pair kGraphInstantiateCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v12000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithFlags_v11040},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithParams_v12000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithParams_ptsz_v12000},
};

// Captures beginning and ending. While one is open, every launch asks whether
// its stream is being captured (a captured launch runs nothing and gets no
// record); the driver's answer also covers streams drawn into a capture by an
// event wait, which these callbacks never name.
constexpr Pair kCaptureBeginCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_v12030},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_ptsz_v12030},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_ptsz},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph_ptsz},
};
constexpr Pair kCaptureEndCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz},
};

bool IsPerThreadCaptureCall(uint32_t cbid) {
    return cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000 ||
           cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_ptsz_v12030 ||
           cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000 ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz;
}

// Streams with a capture open, process-wide (a capture may outlive a stop and
// start). A set, not a count: the runtime's call and the driver call it makes
// inside name the same stream.
struct OpenCaptures {
    std::mutex mutex;
    std::set<CUstream> streams;
};

// Made when the library loads (no guard for callbacks to check), used by
// callbacks until the process ends.
OpenCaptures& g_captures = *new OpenCaptures();
OpenCaptures& Captures() { return g_captures; }

// A forked child has none of the parent's captures, and a parent thread may
// have held the lock at the fork: the set starts anew, the old one left behind.
void ForgetParentCaptures() {
    new (&g_captures) OpenCaptures();
    g_openCaptureStreams.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentCaptures);
constexpr size_t kMaxCbid = 1024;
struct CallbackSet {
    std::bitset<kMaxCbid> driver, runtime;
    template <size_t N>
    void add(const Pair (&pairs)[N]) {
        for (const auto& [d, cbid] : pairs) (d == kDriver ? driver : runtime).set(cbid);
    }
    bool has(CUpti_CallbackDomain d, uint32_t cbid) const {
        if (cbid >= kMaxCbid) return false;
        if (d == kDriver) return driver.test(cbid);
        if (d == kRuntime) return runtime.test(cbid);
        return false;
    }
};

template <size_t N>
CallbackSet SetOf(const Pair (&pairs)[N]) {
    CallbackSet s;
    s.add(pairs);
    return s;
}

// What a callback id is to this handler, one byte per id and domain: built
// when the library loads, read by every callback with one load.
enum class CallKind : uint8_t { Launch = 0, GraphLaunch = 1, Capture = 2, GraphInstantiate = 3 };
struct CallKinds {
    CallKind of[2][kMaxCbid] = {};  // [driver, runtime]: Launch for ids that are not ours
    template <size_t N>
    void set(const Pair (&pairs)[N], CallKind kind) {
        for (const auto& [d, cbid] : pairs) of[d == kDriver ? 0 : 1][cbid] = kind;
    }
    CallKind at(CUpti_CallbackDomain d, uint32_t cbid) const {
        if (cbid >= kMaxCbid || (d != kDriver && d != kRuntime)) return CallKind::Launch;
        return of[d == kDriver ? 0 : 1][cbid];
    }
};
const CallKinds kCallKinds = [] {
    CallKinds k;
    k.set(kGraphLaunchCallbacks, CallKind::GraphLaunch);
    k.set(kGraphInstantiateCallbacks, CallKind::GraphInstantiate);
    k.set(kCaptureBeginCallbacks, CallKind::Capture);
    k.set(kCaptureEndCallbacks, CallKind::Capture);
    return k;
}();
const CallbackSet kAllSet = [] {
    CallbackSet s = SetOf(kLaunchCallbacks);
    s.add(kGraphLaunchCallbacks);
    s.add(kGraphInstantiateCallbacks);
    s.add(kCaptureBeginCallbacks);
    s.add(kCaptureEndCallbacks);
    return s;
}();

// Follows the begin and end of captures at their exits. Every begin and end
// call has the stream first in its parameter block.
[[gnu::noinline]] void NoteCaptureCall(uint32_t cbid, const CUpti_CallbackData* cb, bool failed) {
    if (cb->callbackSite != CUPTI_API_EXIT || cb->functionParams == nullptr) return;
    CUstream stream = *static_cast<const CUstream*>(cb->functionParams);
    if (stream == nullptr && IsPerThreadCaptureCall(cbid)) stream = CU_STREAM_PER_THREAD;
    bool begin = false;
    for (const auto& [d, id] : kCaptureBeginCallbacks) begin = begin || id == cbid;
    OpenCaptures& open = Captures();
    std::lock_guard<std::mutex> lock(open.mutex);
    if (begin && !failed)
        open.streams.insert(stream);
    else if (!begin)
        open.streams.erase(stream);  // an end closes the capture whatever it returns
    g_openCaptureStreams.store(open.streams.size(), std::memory_order_relaxed);
}

bool IsPerThreadLaunch(CUpti_CallbackDomain domain, uint32_t cbid) {
    if (domain == kRuntime)
        return cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000;
    return cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz;
}

// Parameters of nvcc 13's launch entry (__cudaLaunchKernel and its _ptsz form).
struct CompilerLaunchParams {
    const void* kernel;
    dim3 gridDim;
    dim3 blockDim;
    void** args;
    size_t sharedMem;
    cudaStream_t stream;
};

template <typename P>
void FromDim3(LaunchGeometry& m, const P* p) {
    m.gridX = static_cast<int32_t>(p->gridDim.x);
    m.gridY = static_cast<int32_t>(p->gridDim.y);
    m.gridZ = static_cast<int32_t>(p->gridDim.z);
    m.blockX = static_cast<int32_t>(p->blockDim.x);
    m.blockY = static_cast<int32_t>(p->blockDim.y);
    m.blockZ = static_cast<int32_t>(p->blockDim.z);
    m.dynSharedBytes = static_cast<int32_t>(static_cast<uint32_t>(p->sharedMem));
    m.hasDims = true;
}

template <typename P>
void FromDriverFields(LaunchGeometry& m, const P* p) {
    m.gridX = static_cast<int32_t>(p->gridDimX);
    m.gridY = static_cast<int32_t>(p->gridDimY);
    m.gridZ = static_cast<int32_t>(p->gridDimZ);
    m.blockX = static_cast<int32_t>(p->blockDimX);
    m.blockY = static_cast<int32_t>(p->blockDimY);
    m.blockZ = static_cast<int32_t>(p->blockDimZ);
    m.dynSharedBytes = static_cast<int32_t>(p->sharedMemBytes);
    m.hasDims = true;
}

// Inline: a runtime launch's entry, its domain known, reads only its own half.
// `function`, when given, gets the launched function (the runtime's host
// function or kernel handle, the driver's function handle), null when unknown.
[[gnu::always_inline]] inline void ReadGeometry(CUpti_CallbackDomain domain, uint32_t cbid, const void* params,
                                                LaunchGeometry& m, const void** function = nullptr) {
    if (params == nullptr) return;
    if (domain == kRuntime) {
        switch (cbid) {
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
                FromDim3(m, static_cast<const cudaLaunchKernel_v7000_params*>(params));
                if (function != nullptr) *function = static_cast<const cudaLaunchKernel_v7000_params*>(params)->func;
                return;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
                FromDim3(m, static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params));
                if (function != nullptr)
                    *function = static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params)->func;
                return;
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000:
                FromDim3(m, static_cast<const CompilerLaunchParams*>(params));
                if (function != nullptr) *function = static_cast<const CompilerLaunchParams*>(params)->kernel;
                return;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060: {
                if (function != nullptr) *function = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->func;
                const cudaLaunchConfig_t* c = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->config;
                if (c == nullptr) return;
                m.gridX = static_cast<int32_t>(c->gridDim.x);
                m.gridY = static_cast<int32_t>(c->gridDim.y);
                m.gridZ = static_cast<int32_t>(c->gridDim.z);
                m.blockX = static_cast<int32_t>(c->blockDim.x);
                m.blockY = static_cast<int32_t>(c->blockDim.y);
                m.blockZ = static_cast<int32_t>(c->blockDim.z);
                m.dynSharedBytes = static_cast<int32_t>(static_cast<uint32_t>(c->dynamicSmemBytes));
                m.hasDims = true;
                return;
            }
            default:
                return;
        }
    }
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
            FromDriverFields(m, static_cast<const cuLaunchKernel_params*>(params));
            if (function != nullptr) *function = static_cast<const cuLaunchKernel_params*>(params)->f;
            return;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
            FromDriverFields(m, static_cast<const cuLaunchCooperativeKernel_params*>(params));
            if (function != nullptr) *function = static_cast<const cuLaunchCooperativeKernel_params*>(params)->f;
            return;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz: {
            if (function != nullptr) *function = static_cast<const cuLaunchKernelEx_params*>(params)->f;
            const CUlaunchConfig* c = static_cast<const cuLaunchKernelEx_params*>(params)->config;
            if (c != nullptr) FromDriverFields(m, c);
            return;
        }
        default:
            return;
    }
}

// The stream a launch went to, from its parameter block; false when unknown.
bool ReadStream(CUpti_CallbackDomain domain, uint32_t cbid, const void* params, CUstream* stream) {
    if (params == nullptr) return false;
    if (domain == kRuntime) {
        switch (cbid) {
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
                *stream = static_cast<const cudaLaunchKernel_v7000_params*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
                *stream = static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000:
                *stream = static_cast<const CompilerLaunchParams*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060: {
                const cudaLaunchConfig_t* c = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->config;
                if (c == nullptr) return false;
                *stream = c->stream;
                return true;
            }
            default:
                return false;
        }
    }
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
            *stream = static_cast<const cuLaunchKernel_params*>(params)->hStream;
            return true;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
            *stream = static_cast<const cuLaunchCooperativeKernel_params*>(params)->hStream;
            return true;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz: {
            const CUlaunchConfig* c = static_cast<const cuLaunchKernelEx_params*>(params)->config;
            if (c == nullptr) return false;
            *stream = c->hStream;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

bool LaunchWentToCapture(CUpti_CallbackDomain domain, uint32_t cbid, const void* params) {
    CUstream stream = nullptr;
    if (!ReadStream(domain, cbid, params, &stream)) return false;
    if (stream == nullptr && IsPerThreadLaunch(domain, cbid)) stream = CU_STREAM_PER_THREAD;
    CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_NONE;
    return nvidia::DrvStreamIsCapturing(stream, &status) == CUDA_SUCCESS && status != CU_STREAM_CAPTURE_STATUS_NONE;
}

namespace {

// 64-bit throughout: block sizes and per-block figures come from records and
// calls we do not control, and their products overflow 32 bits.
float Ratio(int64_t blocks, int64_t warpsPerBlock, int64_t maxWarpsPerSM) {
    const float v = static_cast<float>(blocks * warpsPerBlock) / static_cast<float>(maxWarpsPerSM);
    return std::min(v, 1.0f);
}

}  // namespace

KernelOccupancy ComputeOccupancy(int32_t blockX, int32_t blockY, int32_t blockZ, int32_t regsPerThread,
                                 int32_t sharedPerBlock, const SmProps& sm) {
    KernelOccupancy o;
    if (sm.warpSize <= 0) return o;  // a device reporting no warps: nothing to divide by
    const int64_t warpSize = sm.warpSize;
    const int64_t threadsPerBlock = int64_t{blockX} * blockY * blockZ;
    const int64_t warpsPerBlock = (threadsPerBlock + warpSize - 1) / warpSize;
    const int64_t maxWarpsPerSM = sm.maxThreadsPerSM / warpSize;
    const int64_t byWarps = warpsPerBlock > 0 ? maxWarpsPerSM / warpsPerBlock : 0;
    const int64_t regsPerBlock = ((int64_t{regsPerThread} * warpSize + 255) / 256) * warpsPerBlock * 256;
    const int64_t byRegs = (regsPerThread > 0 && regsPerBlock > 0) ? sm.regsPerSM / regsPerBlock : byWarps;
    const int64_t bySmem = sharedPerBlock > 0 ? sm.sharedMemPerSM / sharedPerBlock : byWarps;
    o.maxActiveBlocks = static_cast<int32_t>(std::min<int64_t>({byWarps, byRegs, bySmem, sm.maxBlocksPerSM}));
    if (warpsPerBlock <= 0 || maxWarpsPerSM <= 0) return o;

    o.occupancy = Ratio(o.maxActiveBlocks, warpsPerBlock, maxWarpsPerSM);
    o.regOccupancy = Ratio(byRegs, warpsPerBlock, maxWarpsPerSM);
    o.smemOccupancy = Ratio(bySmem, warpsPerBlock, maxWarpsPerSM);
    o.warpOccupancy = Ratio(byWarps, warpsPerBlock, maxWarpsPerSM);
    o.blockOccupancy = Ratio(sm.maxBlocksPerSM, warpsPerBlock, maxWarpsPerSM);

    float least = o.warpOccupancy;
    if (o.regOccupancy < least) {
        least = o.regOccupancy;
        o.limitingResource = "registers";
    }
    if (o.smemOccupancy < least) {
        least = o.smemOccupancy;
        o.limitingResource = "shared_mem";
    }
    if (o.blockOccupancy < least) o.limitingResource = "blocks";
    return o;
}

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

namespace {

// Kernel name ids by the address of the name's text, for every thread, read
// with no lock: launching threads and the buffer thread do not meet at the
// name table's mutex for every launch, however many names a program uses. An
// address only picks the slot: its entry is checked by content (a module's
// names may be freed and their addresses used again), and an entry never goes
// stale, its id being the process's. Slots are only ever added, each written
// whole before its address is published; past half full no more are added
// and a name not held is looked up in the name table, as before.
class NameIndex {
public:
    static constexpr size_t kSlots = size_t{1} << 15;

    // The id of `mangled`, or 0 when no slot holds it. `kept`: the table's copy.
    uint32_t find(const char* mangled, const char** kept) const {
        if (slots_ == nullptr) return 0;
        for (size_t i = first(mangled);; i = (i + 1) % kSlots) {
            const Slot& s = slots_[i];
            const char* at = s.address.load(std::memory_order_acquire);
            if (at == nullptr) return 0;
            if (at == mangled && std::strcmp(s.kept, mangled) == 0) {
                *kept = s.kept;
                return s.id;
            }
        }
    }
    // Holds `id` for `mangled`, when there is room and no other thread is adding.
    void add(const char* mangled, const char* kept, uint32_t id) {
        // Never waits: a thread adding when the process forked may have left the lock held.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || slots_ == nullptr || filled_ >= kSlots / 2) return;
        size_t i = first(mangled);
        for (;; i = (i + 1) % kSlots) {
            const Slot& s = slots_[i];
            const char* at = s.address.load(std::memory_order_relaxed);
            if (at == nullptr) break;
            if (at == mangled && std::strcmp(s.kept, mangled) == 0) return;  // added by another thread
        }
        Slot& s = slots_[i];
        s.kept = kept;
        s.id = id;
        s.address.store(mangled, std::memory_order_release);
        ++filled_;
    }

private:
    struct Slot {
        std::atomic<const char*> address{nullptr};
        const char* kept = nullptr;
        uint32_t id = 0;
    };
    static size_t first(const char* mangled) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(mangled) >> 3) * 0x9E3779B97F4A7C15ull >> 49);
    }
    static_assert(kSlots == size_t{1} << (64 - 49));

    // 768 KiB of zeros (empty slots), its pages touched only as names come.
    Slot* const slots_ = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
    std::mutex mutex_;
    size_t filled_ = 0;  // guarded by mutex_
};

// Made when the library loads, used by callbacks until the process ends.
NameIndex& g_nameIndex = *new NameIndex();

// Kernel name ids by the launched function, for every thread, with no look at
// the name: a function's name does not change while its code stays loaded, and
// code comes and goes only with a resource callback the client sees (or while
// no session runs: each session starts a generation of its own). An entry
// holds its id with the generation it was found in; one of an earlier
// generation is found anew through the name. Keys are only ever added, each
// slot's value written before its key is published, and a value is one word:
// a reader never pairs a key with another key's id. Past half full no more
// keys are added: those launches go by the name, as before.
class FunctionIndex {
public:
    static constexpr size_t kSlots = size_t{1} << 15;

    // The id of `function` in generation `gen`, or 0.
    uint32_t find(const void* function, uint32_t gen) const {
        if (slots_ == nullptr) [[unlikely]]
            return 0;
        for (size_t i = first(function);; i = (i + 1) & (kSlots - 1)) {
            const Slot& s = slots_[i];
            const void* at = s.key.load(std::memory_order_acquire);
            if (at == function) {
                const uint64_t v = s.value.load(std::memory_order_relaxed);
                return (v >> 32) == gen ? static_cast<uint32_t>(v) : 0;
            }
            if (at == nullptr) return 0;
        }
    }
    // Holds `id` for `function` in generation `gen`, when there is room (a key
    // held already takes it at once; a new one only if no other thread is adding).
    void add(const void* function, uint32_t gen, uint32_t id) {
        if (slots_ == nullptr) return;
        const uint64_t value = (uint64_t{gen} << 32) | id;
        if (Slot* s = held(function)) {
            s->value.store(value, std::memory_order_relaxed);
            return;
        }
        // Never waits: a thread adding when the process forked may have left the lock held.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || filled_ >= kSlots / 2) return;
        size_t i = first(function);
        for (;; i = (i + 1) & (kSlots - 1)) {
            Slot& s = slots_[i];
            const void* at = s.key.load(std::memory_order_relaxed);
            if (at == nullptr) break;
            if (at == function) {
                s.value.store(value, std::memory_order_relaxed);
                return;
            }
        }
        Slot& s = slots_[i];
        s.value.store(value, std::memory_order_relaxed);
        s.key.store(function, std::memory_order_release);
        ++filled_;
    }

private:
    struct Slot {
        std::atomic<const void*> key{nullptr};
        std::atomic<uint64_t> value{0};  // generation << 32 | id
    };
    // Every bit of the address: functions may lie a byte apart.
    static size_t first(const void* function) {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(function) * 0x9E3779B97F4A7C15ull >> 49);
    }
    static_assert(kSlots == size_t{1} << (64 - 49));
    Slot* held(const void* function) {
        for (size_t i = first(function);; i = (i + 1) & (kSlots - 1)) {
            const void* at = slots_[i].key.load(std::memory_order_acquire);
            if (at == function) return &slots_[i];
            if (at == nullptr) return nullptr;
        }
    }

    // 512 KiB of zeros (empty slots), its pages touched only as kernels come.
    Slot* const slots_ = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
    std::mutex mutex_;
    size_t filled_ = 0;  // guarded by mutex_
};

FunctionIndex& g_functionIndex = *new FunctionIndex();

// Bumped whenever code may have gone: a function's address may then be another's.
std::atomic<uint32_t> g_codeGeneration{1};

// What a record's occupancy depends on; the device's properties never change
// once read.
struct LaunchShape {
    int32_t device = -1;
    int32_t blockX = 0, blockY = 0, blockZ = 0;
    int32_t regsPerThread = 0;
    int32_t sharedPerBlock = 0;
    // Field by field: inlined, the fields are compared where they are read.
    bool operator==(const LaunchShape& o) const {
        return device == o.device && blockX == o.blockX && blockY == o.blockY && blockZ == o.blockZ &&
               regsPerThread == o.regsPerThread && sharedPerBlock == o.sharedPerBlock;
    }
};

// A record's occupancy numbers, in the order of its fields: written with one copy.
struct OccupancyFields {
    float occupancy = 0.0f;
    float regOccupancy = 0.0f;
    float smemOccupancy = 0.0f;
    float warpOccupancy = 0.0f;
    float blockOccupancy = 0.0f;
    int32_t maxActiveBlocks = 0;
};
constexpr size_t kOccupancyAt = offsetof(ActivityRecordCommonFields, occupancy);
static_assert(offsetof(ActivityRecordCommonFields, reg_occupancy) == kOccupancyAt + 4);
static_assert(offsetof(ActivityRecordCommonFields, smem_occupancy) == kOccupancyAt + 8);
static_assert(offsetof(ActivityRecordCommonFields, warp_occupancy) == kOccupancyAt + 12);
static_assert(offsetof(ActivityRecordCommonFields, block_occupancy) == kOccupancyAt + 16);
static_assert(offsetof(ActivityRecordCommonFields, max_active_blocks) == kOccupancyAt + 20);
static_assert(sizeof(OccupancyFields) == 24);

// The occupancy of the launch shape this thread met last, with its limiting
// resource padded to the record's field: a program launches few shapes, and
// the buffer thread meets the same one record after record.
struct OccupancyMemo {
    bool valid = false;
    LaunchShape shape;
    OccupancyFields value;
    char limiting[sizeof(ActivityRecord::limiting_resource)] = {};
};

}  // namespace

// A thread's memos, in one thread-local: a record reads both, and each
// thread-local costs a look-up of its own.
struct NameMemos {
    OccupancyMemo occupancy;
    // The last kernel name's id: CUPTI gives a kernel's records one name pointer.
    const char* name = nullptr;
    const char* nameKept = nullptr;  // the name table's copy, to compare by content
    uint32_t nameId = 0;
};

namespace {

thread_local PerThread<NameMemos> tl_nameMemo;

// Returns `memo`: the caller then reads it without finding the thread's block again.
[[gnu::noinline]] const OccupancyMemo& ComputeOccupancyMemo(OccupancyMemo& memo, const LaunchShape& shape) {
    memo.valid = false;
    const KernelOccupancy o = ComputeOccupancy(shape.blockX, shape.blockY, shape.blockZ, shape.regsPerThread,
                                               shape.sharedPerBlock, GetSMProps(shape.device));
    memo.value = {o.occupancy, o.regOccupancy, o.smemOccupancy, o.warpOccupancy, o.blockOccupancy, o.maxActiveBlocks};
    CopyFixedText(memo.limiting, o.limitingResource);
    memo.shape = shape;
    memo.valid = true;
    return memo;
}

void WriteOccupancy(ActivityRecord& rec, const OccupancyMemo& memo) {
    char* common = reinterpret_cast<char*>(static_cast<ActivityRecordCommonFields*>(&rec));
    std::memcpy(common + kOccupancyAt, &memo.value, sizeof memo.value);
    std::memcpy(rec.limiting_resource, memo.limiting, sizeof(rec.limiting_resource));
}

// A shape the memo does not hold. `memos`: the calling thread's (null: none,
// the occupancy is worked out anew). The fields one by one: the hit's caller
// then builds no shape in memory.
[[gnu::noinline]] void SetNewOccupancy(ActivityRecord& rec, NameMemos* memos, int32_t device, int32_t blockX,
                                       int32_t blockY, int32_t blockZ, int32_t regsPerThread, int32_t sharedPerBlock) {
    const LaunchShape shape{device, blockX, blockY, blockZ, regsPerThread, sharedPerBlock};
    OccupancyMemo scratch;
    WriteOccupancy(rec, ComputeOccupancyMemo(memos != nullptr ? memos->occupancy : scratch, shape));
}

// Inline, the memo's hit: the record after record case.
inline void SetOccupancy(ActivityRecord& rec, const LaunchShape& shape, NameMemos* memos) {
    if (memos != nullptr && memos->occupancy.valid && memos->occupancy.shape == shape) [[likely]] {
        WriteOccupancy(rec, memos->occupancy);
        return;
    }
    SetNewOccupancy(rec, memos, shape.device, shape.blockX, shape.blockY, shape.blockZ, shape.regsPerThread,
                    shape.sharedPerBlock);
}

// Whether the whole text of name `id` fits a record's name field. A name's
// text never changes once it has an id.
bool NameFitsRecord(uint32_t id) { return KernelNames().text(id).size() < sizeof(ActivityRecord::name); }

// A name the index did not hold: interned, and added to the index. The
// mangled name alone is interned: it is demangled when its text is first
// read, never on a launching thread. `kept`: the table's copy.
[[gnu::noinline]] uint32_t InternKernelName(const char* mangled, const char** kept) {
    const char* copy = nullptr;
    const uint32_t id = KernelNames().internKey(mangled, &copy);
    *kept = copy;
    if (id != 0) g_nameIndex.add(mangled, copy, id);  // a full table counts it
    return id;
}

// The KernelNames() id of `mangled` (null: "kernel_launch"). `kept`, when
// given, gets the name table's copy of the name, to compare later names with
// (null with id 0).
inline uint32_t KernelNameIdWith(const char* mangled, const char** kept = nullptr) {
    if (mangled == nullptr) mangled = "kernel_launch";
    const char* copy = nullptr;
    uint32_t id = g_nameIndex.find(mangled, &copy);
    if (id == 0) id = InternKernelName(mangled, &copy);
    if (kept != nullptr) *kept = copy;
    return id;
}

// The record's name by its id; the text itself only when the table is full.
void CopyKernelNameWith(ActivityRecord& rec, const char* mangled) {
    rec.name_id = KernelNameIdWith(mangled);
    if (rec.name_id == 0)
        CopyFixedText(rec.name, mangled != nullptr ? core::DemangleName(mangled) : std::string("kernel_launch"));
}

// Out of line: a name other than the last record's, noted in the memo.
[[gnu::noinline]] void CopyNewKernelName(ActivityRecord& rec, const char* mangled, NameMemos& memo) {
    const char* kept = nullptr;
    rec.name_id = KernelNameIdWith(mangled, &kept);
    if (rec.name_id == 0) {
        CopyFixedText(rec.name, mangled != nullptr ? core::DemangleName(mangled) : std::string("kernel_launch"));
        return;
    }
    memo.name = mangled;
    memo.nameKept = kept;
    memo.nameId = rec.name_id;
}

// Inline, the memo's hit: the record after record case of one kernel.
inline void CopyKernelNameWith(ActivityRecord& rec, const char* mangled, NameMemos* memos) {
    if (memos == nullptr) return CopyKernelNameWith(rec, mangled);
    if (mangled != nullptr && mangled == memos->name && std::strcmp(memos->nameKept, mangled) == 0) [[likely]] {
        rec.name_id = memos->nameId;
        return;
    }
    CopyNewKernelName(rec, mangled, *memos);
}

// Asked only when a launch entry has no name of its own (a full table), so
// the buffer thread (also the application's own, in a flush at stop) seldom
// makes a name's text.
[[gnu::noinline]] bool RecordNameFits(const ActivityRecord& rec) { return NameFitsRecord(rec.name_id); }

}  // namespace

KernelLaunchHandler::KernelLaunchHandler(BackendState* backend) : backend_(backend) {}

uint32_t KernelNameId(const char* mangled) { return KernelNameIdWith(mangled); }

namespace {

// Out of line: the launch path's hit in its own block (below) stays a small frame.
[[gnu::noinline]] uint32_t KernelNameIdNoted(const char* mangled, CallbackThread& thread) {
    const char* kept = nullptr;
    const uint32_t id = KernelNameIdWith(mangled, &kept);
    if (id == 0) return id;
    thread.lastName = mangled;
    thread.lastNameKept = kept;
    thread.lastNameId = id;
    return id;
}

}  // namespace

uint32_t KernelNameId(const char* mangled, CallbackThread& thread) {
    if (mangled == nullptr) mangled = "kernel_launch";
    if (mangled == thread.lastName && std::strcmp(thread.lastNameKept, mangled) == 0) return thread.lastNameId;
    return KernelNameIdNoted(mangled, thread);
}

void NoteCodeMayHaveGone() { g_codeGeneration.fetch_add(1, std::memory_order_relaxed); }

namespace {

// A launch whose function the index does not hold in this generation: by its
// name, and then held for its function.
[[gnu::noinline]] uint32_t FunctionNameIdNoted(const void* function, uint32_t gen, const char* symbol) {
    const uint32_t id = KernelNameIdWith(symbol);
    if (id != 0) g_functionIndex.add(function, gen, id);
    return id;
}

// The name id of a launch: by its function when the callback names it (a
// launch of a symbol no module holds has no symbol name, and its function
// stands for no name), else by the name the callback gives.
[[gnu::always_inline]] inline uint32_t LaunchNameId(const void* function, const CUpti_CallbackData* cb,
                                                    CallbackThread& thread) {
    if (function != nullptr && cb->symbolName != nullptr) [[likely]] {
        const uint32_t gen = g_codeGeneration.load(std::memory_order_relaxed);
        const uint32_t id = g_functionIndex.find(function, gen);
        if (id != 0) [[likely]]
            return id;
        return FunctionNameIdNoted(function, gen, cb->symbolName);
    }
    return KernelNameId(cb->symbolName ? cb->symbolName : cb->functionName, thread);
}

}  // namespace

void CopyKernelName(ActivityRecord& rec, const char* mangled) { CopyKernelNameWith(rec, mangled); }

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
