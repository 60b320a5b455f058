#include "backends/nvidia/cupti_backend.h"

#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/kernel_launch_handler.h"
#include "backends/nvidia/mem_transfer_handler.h"
#include "backends/nvidia/resource_handler.h"
#include "backends/nvidia/sync_handler.h"
#include "core/process_exit.h"
#include "core/activity_record.h"
#include "core/debug_logger.h"
#include "core/ring_buffer.h"
#include "core/time_utils.h"

namespace mervo {

std::atomic<CuptiBackend*> g_activeBackend{nullptr};

namespace {

constexpr size_t kActivityBufferBytes = 65536;
// How long stop waits for one free ring slot for a synthetic kernel.
constexpr auto kSyntheticPushWait = std::chrono::seconds(1);

struct ExternalCorrelation {
    uint8_t kind = 0;
    uint64_t id = 0;
};
struct NvtxMarker {
    std::string name;
    std::string domain;
    uint64_t startTs = 0;
};
struct SourceLocator {
    std::string file;
    uint32_t line = 0;
};

// The lookup tables CUPTI's threads fill. Leaked on purpose: an activity thread
// may still deliver a buffer while the process runs its static destructors.
struct ProcessTables {
    std::mutex externalCorrelationsMutex;
    std::unordered_map<uint32_t, ExternalCorrelation> externalCorrelations;
    // Its size, stored under the mutex after each change: a record looks the
    // table up without the lock when nothing is tagged (the usual case).
    std::atomic<size_t> externalCorrelationCount{0};
    std::mutex nvtxMarkersMutex;
    std::unordered_map<uint32_t, NvtxMarker> nvtxMarkers;
    std::mutex activityNamesMutex;
    std::unordered_map<uint32_t, std::string> functionNames;
    std::unordered_map<uint32_t, SourceLocator> sourceLocators;
};

ProcessTables& Tables() {
    static ProcessTables* tables = new ProcessTables();
    return *tables;
}

// Correlation ids that sessions still waited for when they ended: a record for
// one of them that comes later belongs to its ended session, never to the one
// running when it arrives. CUPTI's ids only grow, so the table is looked up
// only for an id at or below the largest one in it. Leaked like the tables.
class EndedSessionIds {
public:
    // Past it the oldest ids (the smallest) go: their records are the least
    // likely still to come.
    static constexpr size_t kMaxIds = size_t{1} << 17;

    void add(std::vector<uint64_t> ids) {
        if (ids.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.insert(ids_.end(), ids.begin(), ids.end());
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        if (ids_.size() > kMaxIds) ids_.erase(ids_.begin(), ids_.end() - static_cast<std::ptrdiff_t>(kMaxIds));
        max_.store(ids_.back(), std::memory_order_release);
    }
    bool contains(uint64_t id) {
        if (id == 0 || id > max_.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }
    // An id a new call was given: CUPTI does not hand one out twice, so it is
    // no longer an ended session's.
    void forget(uint64_t id) {
        if (id == 0 || id > max_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (it != ids_.end() && *it == id) ids_.erase(it);
    }

private:
    std::mutex mutex_;
    std::vector<uint64_t> ids_;  // sorted
    std::atomic<uint64_t> max_{0};
};

// Keeps the newest kMaxIds of `ids`, as the table does.
void KeepNewestIds(std::vector<uint64_t>& ids) {
    if (ids.size() <= EndedSessionIds::kMaxIds) return;
    std::sort(ids.begin(), ids.end());
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(EndedSessionIds::kMaxIds));
}

EndedSessionIds& EndedIds() {
    static EndedSessionIds* ids = new EndedSessionIds();
    return *ids;
}

// The correlation id of a record that completes a call, 0 for other records.
// `row`: the record would become a row of its own (API records only tag others).
uint64_t CompletedCallId(const CUpti_Activity* record, bool* row) {
    *row = true;
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
            return reinterpret_cast<const CUpti_ActivityKernel10*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_MEMCPY: return reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_MEMCPY2:
            return reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_MEMSET: return reinterpret_cast<const CUpti_ActivityMemset4*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
            return reinterpret_cast<const CUpti_ActivitySynchronization2*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE:
            return reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_RUNTIME:
        case CUPTI_ACTIVITY_KIND_DRIVER:
            *row = false;
            return reinterpret_cast<const CUpti_ActivityAPI*>(record)->correlationId;
        case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
            *row = false;
            return reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record)->correlationId;
        default: *row = false; return 0;
    }
}

// The CUPTI time a record's host time is chosen by: its start, or for a kind
// without one the newest (the newest pair then converts it).
uint64_t RecordTime(const CUpti_Activity* record) {
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
            return reinterpret_cast<const CUpti_ActivityKernel10*>(record)->start;
        case CUPTI_ACTIVITY_KIND_MEMCPY:
            return reinterpret_cast<const CUpti_ActivityMemcpy6*>(record)->start;
        case CUPTI_ACTIVITY_KIND_MEMCPY2:
            return reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record)->start;
        case CUPTI_ACTIVITY_KIND_MEMSET:
            return reinterpret_cast<const CUpti_ActivityMemset4*>(record)->start;
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
            return reinterpret_cast<const CUpti_ActivitySynchronization2*>(record)->start;
        case CUPTI_ACTIVITY_KIND_MARKER:
            return reinterpret_cast<const CUpti_ActivityMarker2*>(record)->timestamp;
        case CUPTI_ACTIVITY_KIND_MEMORY2:
            return reinterpret_cast<const CUpti_ActivityMemory4*>(record)->timestamp;
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE:
            return reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record)->start;
        default:
            return UINT64_MAX;
    }
}

// Callbacks and buffers running anywhere in the process. A backend going away
// waits for this to drain after it has made itself unreachable. Counted in
// slots of their own cache line, a slot per thread while there are fewer
// threads than slots: every launch enters and leaves several callbacks, and one
// shared counter would be written by all launching threads at once.
struct alignas(64) CallSlot {
    std::atomic<int64_t> calls{0};
};
constexpr size_t kCallSlots = 64;
CallSlot g_callsInFlight[kCallSlots];
std::atomic<uint32_t> g_nextCallSlot{0};
thread_local CallSlot* tl_callSlot = nullptr;
thread_local int64_t tl_callDepth = 0;

CallSlot& ThisThreadsCallSlot() {
    if (tl_callSlot == nullptr)
        tl_callSlot = &g_callsInFlight[g_nextCallSlot.fetch_add(1, std::memory_order_relaxed) % kCallSlots];
    return *tl_callSlot;
}

struct InFlight {
    InFlight() : slot(ThisThreadsCallSlot()) {
        slot.calls.fetch_add(1);
        ++tl_callDepth;
    }
    ~InFlight() {
        --tl_callDepth;
        slot.calls.fetch_sub(1);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    CallSlot& slot;
};

int64_t CallsInFlight() {
    int64_t n = 0;
    for (const CallSlot& s : g_callsInFlight) n += s.calls.load();
    return n;
}

void WaitForCallsInFlight() {
    // Calls on this very thread (a shutdown from inside a callback) cannot finish first.
    while (CallsInFlight() > tl_callDepth) std::this_thread::yield();
}

std::atomic<int32_t> g_externalRecordCount{0};
std::atomic<int32_t> g_pushCount{0};
std::atomic<int32_t> g_popCount{0};

// Accepted while enabling optional kinds: not initialised and no privileges are
// expected on machines without a (permitted) GPU.
bool Accepted(CUptiResult r) {
    return r == CUPTI_SUCCESS || r == CUPTI_ERROR_NOT_INITIALIZED ||
           r == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES;
}

void ReportResult(CUptiResult r) {
    if (r == CUPTI_SUCCESS) return;
    const char* text = nullptr;
    if (cuptiGetResultString(r, &text) != CUPTI_SUCCESS || !text) text = "unknown";
    DebugLogger::error("[MERVO Monitor] ", text);
}

#define MERVO_ENABLE_ACCEPTED(component, kind, opText)                  \
    do {                                                                \
        CUptiResult r_ = cuptiActivityEnable(kind);                     \
        if (!Accepted(r_)) MERVO_CUPTI_FAILED(component, opText, r_);   \
    } while (0)

const char* Status(CUptiResult r) { return r == CUPTI_SUCCESS ? "OK" : "FAILED"; }

void Push(const ActivityRecord& rec) { (void)g_monitorBuffer.tryPush(rec); }

bool FindInjectionSymbol(void* handle, std::string* path) {
    void* sym = dlsym(handle, "InitializeInjectionNvtx2");
    if (!sym) return false;
    Dl_info info{};
    if (dladdr(sym, &info) != 0 && info.dli_fname && info.dli_fname[0] != '\0') *path = info.dli_fname;
    return true;
}

// The path the search set, kept for the backend to report once debug output
// is configured (the search runs before it is). Written only inside the once.
std::string& NvtxInjectionPathSet() {
    static std::string* path = new std::string();
    return *path;
}

void PrepareNvtxInjectionOnce() {
    if (std::getenv("NVTX_INJECTION64_PATH") != nullptr) return;
    std::string path;
    bool found = false;
    if (const char* cudaPath = std::getenv("CUDA_PATH")) {
        void* handle = dlopen((std::string(cudaPath) + "/extras/CUPTI/lib64/libcupti.so").c_str(),
                              RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            handle = dlopen((std::string(cudaPath) + "/lib64/libcupti.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle) {
            found = FindInjectionSymbol(handle, &path);
            dlclose(handle);
        }
    }
    if (!found) FindInjectionSymbol(RTLD_DEFAULT, &path);
    if (!path.empty() && setenv("NVTX_INJECTION64_PATH", path.c_str(), 0) == 0) NvtxInjectionPathSet() = path;
}

}  // namespace


void PrepareNvtxInjection() {
    // Once per process: a later search could change the environment while our
    // threads read it.
    static std::once_flag once;
    std::call_once(once, PrepareNvtxInjectionOnce);
}

CuptiBackend::CuptiBackend() = default;

CuptiBackend::~CuptiBackend() {
    // Normally shutdown has run; otherwise make sure nothing CUPTI delivers
    // later can reach this object.
    unsubscribe_();
    CuptiBackend* self = this;
    g_activeBackend.compare_exchange_strong(self, nullptr);
    WaitForCallsInFlight();
    engine_.reset();
}

void CuptiBackend::unsubscribe_() {
    if (!subscriber_) return;
    (void)cuptiUnsubscribe(subscriber_);
    subscriber_ = nullptr;
}

std::vector<std::shared_ptr<ICuptiHandler>> CreateBuiltinHandlers(CuptiBackend* backend);

void CuptiBackend::createHandlers_() {
    for (auto& h : CreateBuiltinHandlers(this)) RegisterHandler(h);
}

void CuptiBackend::initialize(const MonitorOptions& options) {
    options_ = options;
    DebugLogger::setEnabled(options_.enable_debug_output);

    switch (options_.profiling_engine) {
        case ProfilingEngine::PcSampling:
            MERVO_LOG_INFO("[CuptiBackend] Engine: PcSampling");
            break;
        case ProfilingEngine::SassMetrics:
            MERVO_LOG_INFO("[CuptiBackend] Engine: SassMetrics");
            break;
        case ProfilingEngine::RangeProfiler:
            MERVO_LOG_ERROR("[CuptiBackend] RangeProfiler engine requires MERVO_HAS_PERFWORKS; falling back to None");
            break;
        case ProfilingEngine::PcSamplingWithSass:
            MERVO_LOG_INFO("[CuptiBackend] Engine: PcSamplingWithSass");
            break;
        default:
            MERVO_LOG_INFO("[CuptiBackend] Engine: None (monitoring only)");
            break;
    }
    if (auto engine = CreateProfilingEngine(options_.profiling_engine)) engine_ = std::move(engine);

    // Before any thread of ours exists (the resource handler starts one).
    PrepareNvtxInjection();
    if (const std::string& nvtx = NvtxInjectionPathSet(); !nvtx.empty())
        MERVO_LOG_INFO("[CuptiBackend] NVTX injection path: ", nvtx);

    g_activeBackend.store(this);
    // A second initialize keeps its handlers and renews the subscription.
    if (handlers_.empty()) createHandlers_();
    unsubscribe_();
    initialized_ = false;

    MERVO_LOG_INFO("Subscribing to CUPTI...");
    CUpti_SubscriberHandle sub = nullptr;
    if (cuptiSubscribe(&sub, reinterpret_cast<CUpti_CallbackFunc>(&CuptiBackend::MvoCallback), this) !=
        CUPTI_SUCCESS) {
        DebugLogger::error("[MERVO Monitor] ",
                           "[MERVO Monitor] ERROR: Failed to subscribe to CUPTI\n"
                           "[MERVO Monitor] This may indicate:\n"
                           "  - CUPTI library not found or incompatible\n"
                           "  - Insufficient permissions\n"
                           "  - CUDA driver issues");
        return;
    }
    subscriber_ = sub;
    MERVO_LOG_INFO("CUPTI subscription successful");

    std::set<CUpti_CallbackDomain> domains;
    std::set<std::pair<CUpti_CallbackDomain, uint32_t>> callbacks;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        for (const auto& h : handlers_) {
            for (auto d : h->requiredDomains()) domains.insert(d);
            for (const auto& cb : h->requiredCallbacks()) callbacks.insert(cb);
        }
    }
    for (auto d : domains) ReportResult(cuptiEnableDomain(1, subscriber_, d));
    for (const auto& [d, cbid] : callbacks) ReportResult(cuptiEnableCallback(1, subscriber_, d, cbid));

    CUptiResult r = cuptiActivityRegisterCallbacks(&CuptiBackend::BufferRequested, &CuptiBackend::BufferCompleted);
    if (r != CUPTI_SUCCESS) {
        MERVO_LOG_ERROR("FATAL: Failed to register activity callbacks.");
        MERVO_CUPTI_FAILED("CUPTI", "cuptiActivityRegisterCallbacks", r);
        // Without buffers the backend is unusable: leave no subscription behind.
        unsubscribe_();
        initialized_ = false;
        return;
    }
    initialized_ = true;
    MERVO_LOG_INFO("Callbacks registered successfully.");
}

std::vector<CUpti_ActivityKind> CuptiBackend::handlerKinds_() {
    std::set<CUpti_ActivityKind> kinds;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        for (const auto& h : handlers_)
            for (auto k : h->requiredActivityKinds()) kinds.insert(k);
    }
    return {kinds.begin(), kinds.end()};
}

void CuptiBackend::start() {
    if (!initialized_) return;
    TheDeviceClock().restart();
    kernelsSeen_ = 0;
    kernelsEmitted_ = 0;
    kernelsThrottled_ = 0;
    devicesSeen_ = 0;

    for (auto k : {CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_FUNCTION, CUPTI_ACTIVITY_KIND_MARKER})
        ReportResult(cuptiActivityEnable(k));

    if (options_.enable_synchronization)
        MERVO_ENABLE_ACCEPTED("Synchronization", CUPTI_ACTIVITY_KIND_SYNCHRONIZATION,
                              "cuptiActivityEnable(SYNCHRONIZATION)");
    if (options_.enable_memory_tracking)
        MERVO_ENABLE_ACCEPTED("MemoryTracking", CUPTI_ACTIVITY_KIND_MEMORY2, "cuptiActivityEnable(MEMORY2)");
    if (options_.enable_cuda_graphs_tracking)
        MERVO_ENABLE_ACCEPTED("CudaGraphsTracking", CUPTI_ACTIVITY_KIND_GRAPH_TRACE,
                              "cuptiActivityEnable(GRAPH_TRACE)");
    if (options_.enable_external_correlation) {
        MERVO_ENABLE_ACCEPTED("ExternalCorrelation", CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION,
                              "cuptiActivityEnable(EXTERNAL_CORRELATION)");
        MERVO_ENABLE_ACCEPTED("ExternalCorrelation", CUPTI_ACTIVITY_KIND_RUNTIME, "cuptiActivityEnable(RUNTIME)");
        MERVO_ENABLE_ACCEPTED("ExternalCorrelation", CUPTI_ACTIVITY_KIND_DRIVER, "cuptiActivityEnable(DRIVER)");
    }

    for (auto k : handlerKinds_()) ReportResult(cuptiActivityEnable(k));

    // Fill the device-limit cache now, so kernel records never query the device.
    if (!engine_) (void)GetSMProps(static_cast<int>(deviceId_.load()));

    if (engine_) {
        if (!EnsureCudaContext(&context_)) {
            MERVO_LOG_ERROR("[CuptiBackend] Failed to get CUDA context; engine will not start.");
        } else {
            uint32_t device = deviceId_.load();
            (void)cuptiGetDeviceId(context_, &device);
            deviceId_.store(device);
            (void)GetSMProps(static_cast<int>(device));
            chipName_ = getChipName(device);
            EngineContext context;
            context.ctx = context_;
            context.deviceId = deviceId_.load();
            context.chipName = chipName_;
            context.cubinMutex = &cubinMutex_;
            context.cubinsByCrc = &cubinsByCrc_;
            (void)engine_->initialize(options_, context);
            engine_->start();
        }
    }

    // The engine may have reconfigured CUPTI: switch our kinds on again.
    for (auto k : handlerKinds_()) (void)cuptiActivityEnable(k);
    if (options_.enable_external_correlation) {
        CUptiResult ec = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
        CUptiResult rt = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_RUNTIME);
        CUptiResult dr = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_DRIVER);
        MERVO_LOG_INFO("[CuptiBackend] re-enable EXTERNAL_CORRELATION post-engine: ", Status(ec),
                       " (CUptiResult=", static_cast<int>(ec), ")", "; RUNTIME: ", Status(rt),
                       " (CUptiResult=", static_cast<int>(rt), ")", "; DRIVER: ", Status(dr),
                       " (CUptiResult=", static_cast<int>(dr), ")");
    } else {
        MERVO_LOG_INFO("[CuptiBackend] enable_external_correlation = false; no F1 attribution will be captured");
    }
    struct Reenable {
        bool on;
        CUpti_ActivityKind kind;
        const char* text;
    };
    for (const Reenable& e : {Reenable{options_.enable_synchronization, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION,
                                       "[CuptiBackend] re-enable SYNCHRONIZATION post-engine: "},
                              Reenable{options_.enable_memory_tracking, CUPTI_ACTIVITY_KIND_MEMORY2,
                                       "[CuptiBackend] re-enable MEMORY2 post-engine: "},
                              Reenable{options_.enable_cuda_graphs_tracking, CUPTI_ACTIVITY_KIND_GRAPH_TRACE,
                                       "[CuptiBackend] re-enable GRAPH_TRACE post-engine: "}}) {
        if (!e.on) continue;
        CUptiResult r = cuptiActivityEnable(e.kind);
        MERVO_LOG_INFO(e.text, Status(r), " (CUptiResult=", static_cast<int>(r), ")");
    }

    active_.store(true);
    MERVO_LOG_INFO("Backend started.");
}

void CuptiBackend::stop() {
    if (!initialized_) return;
    active_.store(false);
    if (engine_) engine_->stop();
    // The thread running the exit handlers may have lost its CUDA state; a
    // runtime already unloading answers at once. Either way CUPTI still
    // delivers what it holds, and launches without a record become kernels.
    if (!OnExitingThread()) synchronizeDevices_();
    CUptiResult r = cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    if (!Accepted(r)) MERVO_CUPTI_FAILED("Perfworks", "cuptiActivityFlushAll", r);
    // Cubins still being stored reach the dictionary before its final flush.
    for (const auto& h : currentHandlers_()) h->finishQueuedWork(std::chrono::seconds(2));
    const uint64_t synthesizedBefore = syntheticKernels_.load(std::memory_order_relaxed);
    FlushPendingKernels();
    const uint64_t synthesized = syntheticKernels_.load(std::memory_order_relaxed) - synthesizedBefore;
    // Records lost after the last buffer have no buffer to carry their count.
    // CUPTI does not say of which kind they were: as many as the launches just
    // written as estimates are taken to be theirs, counted once, as estimates.
    size_t dropped = 0;
    if (cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped) == CUPTI_SUCCESS && dropped > 0) {
        recordsDropped_.fetch_add(dropped - std::min<uint64_t>(dropped, synthesized));
        DebugLogger::error("[CUPTI] ", "Dropped ", dropped, " activity record(s) after the last buffer; total ",
                           recordsDropped_.load());
    }
    {
        // Node records of graph launches have all been delivered by now: a
        // launch none came for is counted (its own record, with graph-level
        // tracking, takes it out of the table before).
        std::lock_guard<std::mutex> lock(graphMutex_);
        uint64_t withoutNodes = 0;
        for (const auto& [corr, g] : graphLaunches_) {
            withoutNodes += g.nodeSeen ? 0 : 1;
            outstandingAtStop_.push_back(corr);
        }
        KeepNewestIds(outstandingAtStop_);
        graphLaunchesWithoutNodes_.fetch_add(withoutNodes, std::memory_order_relaxed);
        graphLaunches_.clear();
        graphLaunchCount_.store(0, std::memory_order_release);
    }

    for (auto k : handlerKinds_()) (void)cuptiActivityDisable(k);
    if (options_.enable_external_correlation) {
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_RUNTIME);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_DRIVER);
    }
    if (options_.enable_synchronization) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
    if (options_.enable_memory_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMORY2);
    if (options_.enable_cuda_graphs_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);

    {
        ProcessTables& t = Tables();
        std::lock_guard<std::mutex> lock(t.externalCorrelationsMutex);
        t.externalCorrelations.clear();
        t.externalCorrelationCount.store(0, std::memory_order_release);
    }
    MERVO_LOG_INFO("[KernelLaunchHandler] activity summary seen=", kernelsSeen_.load(),
                   " emitted=", kernelsEmitted_.load(), " throttled=", kernelsThrottled_.load());
}

void CuptiBackend::synchronizeDevices_() {
    SyncHandlerInternalScope ours;  // not the application's synchronisation
    (void)cudaDeviceSynchronize();
    // Every other device the session's calls went to, through its primary
    // context pushed and popped again: the thread's own device and context stay.
    CUdevice current = -1;
    if (nvidia::DrvCtxGetDevice(&current) != CUDA_SUCCESS) current = -1;
    const uint64_t seen = devicesSeen_.load();
    for (int d = 0; d < 64; ++d) {
        if (((seen >> d) & 1u) == 0 || d == current) continue;
        CUdevice device = 0;
        CUcontext ctx = nullptr;
        if (nvidia::DrvDeviceGet(&device, d) != CUDA_SUCCESS ||
            nvidia::DrvDevicePrimaryCtxRetain(&ctx, device) != CUDA_SUCCESS)
            continue;
        if (nvidia::DrvCtxPushCurrent(ctx) == CUDA_SUCCESS) {
            (void)nvidia::DrvCtxSynchronize();
            CUcontext popped = nullptr;
            (void)nvidia::DrvCtxPopCurrent(&popped);
        }
        (void)nvidia::DrvDevicePrimaryCtxRelease(device);
    }
}

void CuptiBackend::shutdown() {
    if (!initialized_) return;
    if (active_.load()) stop();
    if (engine_) {
        engine_->stop();
        engine_->shutdown();
        engine_.reset();
    }
    unsubscribe_();
    g_activeBackend.store(nullptr);
    // A callback or buffer that found this backend before the store may still run.
    WaitForCallsInFlight();
    // The session has ended: what it still waited for is never another's.
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        for (const auto& [corr, sync] : syncByCorrelation_) outstandingAtStop_.push_back(corr);
    }
    EndedIds().add(std::move(outstandingAtStop_));
    outstandingAtStop_.clear();
    initialized_ = false;
}

void CuptiBackend::OnScopeStart(const char* name) {
    MERVO_LOG_INFO("OnScopeStart");
    if (engine_) engine_->onScopeStart(name);
}

void CuptiBackend::OnScopeStop(const char* name) {
    MERVO_LOG_INFO("OnScopeStop");
    if (engine_) engine_->onScopeStop(name);
    if (options_.profiling_engine == ProfilingEngine::PcSampling ||
        options_.profiling_engine == ProfilingEngine::PcSamplingWithSass) {
        SyncHandlerInternalScope ours;  // not the application's synchronisation
        (void)cudaDeviceSynchronize();
    }
}

void CuptiBackend::DrainProfilingData() {
    if (engine_) engine_->drainData();
}

void CuptiBackend::OnPerfScopeStart(const char* name) {
    if (engine_) engine_->onPerfScopeStart(name);
}

void CuptiBackend::OnPerfScopeStop(const char* name) {
    if (engine_) engine_->onPerfScopeStop(name);
}

std::optional<PerfMetricEvent> CuptiBackend::TakeLastPerfEvent() {
    if (engine_) return engine_->takeLastPerfEvent();
    return std::nullopt;
}

DropCounts CuptiBackend::Drops() const {
    DropCounts d;
    d.synthetic_kernels = syntheticKernels_.load(std::memory_order_relaxed);
    d.cupti = recordsDropped_.load(std::memory_order_relaxed);
    d.pending_launches = pendingLaunchesDropped_.load(std::memory_order_relaxed);
    d.graph_launches = graphLaunchesWithoutNodes_.load(std::memory_order_relaxed);
    d.late_records = lateRecords_.load(std::memory_order_relaxed);
    return d;
}

void CuptiBackend::RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_.push_back(handler);
    handlerLists_.push_back(std::make_unique<const HandlerList>(handlers_));
    handlerView_.store(handlerLists_.back().get(), std::memory_order_release);
}

const CuptiBackend::HandlerList& CuptiBackend::currentHandlers_() const {
    static const HandlerList kNone;
    const HandlerList* list = handlerView_.load(std::memory_order_acquire);
    return list != nullptr ? *list : kNone;
}

bool CuptiBackend::ConsumeFlushedCorrelation(uint64_t corrId) {
    return pending_.with(corrId, [&](PendingLaunches::Shard& s) { return s.flushed.erase(corrId) > 0; });
}

PendingTake CuptiBackend::TakePendingLaunch(uint64_t corrId, LaunchMeta* meta) {
    PendingLaunches::Node gone;  // freed outside the lock
    return pending_.with(corrId, [&](PendingLaunches::Shard& s) {
        PendingLaunches::Node node = s.entries.extract(corrId);
        if (node.empty()) return s.flushed.erase(corrId) > 0 ? PendingTake::Flushed : PendingTake::Unknown;
        *meta = node.mapped();
        gone = PendingLaunches::Recycle(s, std::move(node));
        return PendingTake::Found;
    });
}

void CuptiBackend::NoteGraphLaunch(uint64_t corrId, const GraphLaunchMeta& meta) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    if (graphLaunches_.size() >= kMaxGraphLaunches) {
        std::vector<int64_t> times;
        times.reserve(graphLaunches_.size());
        for (const auto& [corr, g] : graphLaunches_) times.push_back(g.apiEnterNs);
        auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), mid, times.end());
        const int64_t cut = *mid;
        std::erase_if(graphLaunches_, [cut](const auto& e) { return e.second.apiEnterNs <= cut; });
    }
    graphLaunches_[corrId] = meta;
    graphLaunchCount_.store(graphLaunches_.size(), std::memory_order_release);
}

void CuptiBackend::GraphLaunchExited(uint64_t corrId, bool failed, int64_t exitNs) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = graphLaunches_.find(corrId);
    if (it == graphLaunches_.end()) return;
    if (!failed) {
        it->second.apiExitNs = exitNs;
        return;
    }
    graphLaunches_.erase(it);  // nothing ran: no node record will come
    graphLaunchCount_.store(graphLaunches_.size(), std::memory_order_release);
}

GraphLaunchMeta* CuptiBackend::graphLaunchLocked_(uint64_t corrId) {
    auto it = graphLaunches_.find(corrId);
    if (it == graphLaunches_.end()) return nullptr;
    GraphLaunchMeta& g = it->second;
    if (!g.hasExternal)
        g.hasExternal = LookupAndPopExternalCorrelation(static_cast<uint32_t>(corrId), &g.externalKind, &g.externalId);
    return &g;
}

bool CuptiBackend::JoinGraphLaunch(uint64_t corrId, ActivityRecord& rec) {
    if (graphLaunchCount_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(graphMutex_);
    GraphLaunchMeta* g = graphLaunchLocked_(corrId);
    if (g == nullptr) return false;
    g->nodeSeen = true;
    if (g->hasExternal) {
        rec.external_kind = g->externalKind;
        rec.external_id = g->externalId;
    }
    CopyFixedText(rec.user_scope, std::string(g->scopePrefix) + rec.name);
    rec.scope_depth = g->scopeDepth;
    rec.stack_id = g->stackId;
    rec.api_start_ns = g->apiEnterNs;
    rec.api_exit_ns = g->apiExitNs;
    return true;
}

bool CuptiBackend::HoldGraphExternalCorrelation(uint64_t corrId) {
    // Most programs launch no graph: their API records meet no lock here.
    if (graphLaunchCount_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(graphMutex_);
    return graphLaunchLocked_(corrId) != nullptr;
}

bool CuptiBackend::TakeGraphLaunch(uint64_t corrId, GraphLaunchMeta* meta) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = graphLaunches_.find(corrId);
    if (it == graphLaunches_.end()) return false;
    if (meta) *meta = it->second;
    graphLaunches_.erase(it);
    graphLaunchCount_.store(graphLaunches_.size(), std::memory_order_release);
    return true;
}

void CuptiBackend::FlushPendingKernels() {
    const int64_t flushNs = detail::GetTimestampNs();
    PendingLaunches::Map pending;
    // Only kernel launches that may have run: a failed call ran nothing, and a
    // copy or set is not a kernel.
    std::vector<std::pair<uint64_t, const LaunchMeta*>> order;
    // Each shard's ids are marked flushed in the same hold that empties it: a
    // record handled on CUPTI's thread meanwhile finds either its entry or the
    // mark, never neither.
    pending_.forEach([&](PendingLaunches::Shard& s) {
        for (auto& [corr, meta] : s.entries) {
            if (meta.isMemoryOp || meta.apiFailed) continue;
            s.flushed.insert(corr);
        }
        pending.merge(s.entries);
        s.entries.clear();  // what merge left: ids already taken from another shard (none)
    });
    order.reserve(pending.size());
    for (const auto& [corr, meta] : pending) {
        if (meta.apiFailed) continue;  // nothing ran: no record will come
        outstandingAtStop_.push_back(corr);
        if (meta.isMemoryOp) continue;
        order.emplace_back(corr, &meta);
    }
    MERVO_LOG_INFO("[FlushPendingKernels] draining ", pending.size(), " synthetic kernel(s) at flushNs=", flushNs);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.second->apiEnterNs < b.second->apiEnterNs; });

    bool collectorKeepsUp = true;
    for (size_t i = 0; i < order.size(); ++i) {
        const uint64_t corr = order[i].first;
        const LaunchMeta& m = *order[i].second;
        const uint32_t device = m.deviceId >= 0 ? static_cast<uint32_t>(m.deviceId) : deviceId_.load();
        ActivityRecord rec{};
        rec.type = static_cast<uint8_t>(TraceType::Kernel);
        rec.device_id = device;
        CopyFixedText(rec.name, m.name);
        rec.corr_id = static_cast<uint32_t>(corr);
        rec.start_ns = m.apiEnterNs;
        rec.api_start_ns = m.apiEnterNs;
        rec.api_exit_ns = m.apiExitNs > 0 ? m.apiExitNs : flushNs;
        // How long it ran is not known: a duration of 0, which no kernel that
        // ran has, marks the row as an estimate and adds nothing to busy time.
        rec.duration_ns = 0;
        CopyFixedText(rec.user_scope, m.scopePath);
        rec.scope_depth = m.scopeDepth;
        rec.stack_id = m.stackId;
        CopyLaunchGeometry(m, rec);
        if (m.hasDims) {
            rec.dyn_shared = m.dynSharedBytes;
            const WarpOccupancy o =
                EstimateWarpOccupancy(m.blockX, m.blockY, m.blockZ, GetSMProps(static_cast<int>(device)));
            rec.max_active_blocks = o.maxActiveBlocks;
            rec.occupancy = o.occupancy;
            rec.warp_occupancy = o.warpOccupancy;
            rec.block_occupancy = o.blockOccupancy;
            CopyFixedText(rec.limiting_resource, "warps");
        }
        MERVO_LOG_INFO("[FlushPendingKernels] synth corr=", corr, " name=", rec.name, " scope=", rec.user_scope,
                       " dur=", rec.duration_ns, "ns");
        // Up to 65,536 of them against 8,192 slots: they go at the collector's
        // pace, and only a collector that takes nothing for a while makes the
        // rest drop (counted) without waiting.
        if (collectorKeepsUp) {
            collectorKeepsUp = g_monitorBuffer.pushUntil(rec, std::chrono::steady_clock::now() + kSyntheticPushWait);
        } else {
            Push(rec);
        }
        kernelsSeen_.fetch_add(1);
        kernelsEmitted_.fetch_add(1);
        syntheticKernels_.fetch_add(1, std::memory_order_relaxed);
    }
}

void CUPTIAPI CuptiBackend::MvoCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                        const void* cbdata) {
    if (!cbdata || !userdata) return;
    InFlight guard;
    auto* self = static_cast<CuptiBackend*>(userdata);
    // A backend being shut down or destroyed is no longer the active one.
    if (g_activeBackend.load() != self) return;
    const auto& handlers = self->currentHandlers_();
    const bool api = domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API;
    if (api) {
        const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        if (cb->callbackSite == CUPTI_API_ENTER) EndedIds().forget(cb->correlationId);
    }
    bool taken = false;
    for (const auto& h : handlers) {
        if (!h->shouldHandle(domain, cbid)) continue;
        if (api && taken) continue;
        taken = true;
        h->handle(domain, cbid, cbdata);
    }
}

void CUPTIAPI CuptiBackend::BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    *size = kActivityBufferBytes;
    *buffer = static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
    *maxNumRecords = 0;
}

void CUPTIAPI CuptiBackend::BufferCompleted(CUcontext ctx, uint32_t streamId, uint8_t* buffer, size_t size,
                                            size_t validSize) {
    (void)size;
    InFlight guard;
    CuptiBackend* self = g_activeBackend.load();
    if (!self) {
        DebugLogger::error("[CUPTI] ", "BufferCompleted: No active backend!");
        std::free(buffer);
        return;
    }

    size_t dropped = 0;
    if (cuptiActivityGetNumDroppedRecords(ctx, streamId, &dropped) == CUPTI_SUCCESS && dropped > 0) {
        self->recordsDropped_.fetch_add(dropped);
        DebugLogger::error("[CUPTI] ", "Dropped ", dropped, " activity record(s); total ",
                           self->recordsDropped_.load());
    }

    // The clock pairs, copied once per buffer (2 KB of stack).
    DeviceClock::View clock;
    TheDeviceClock().check(&clock);
    const auto& handlers = self->currentHandlers_();

    if (buffer && validSize > 0) {
        ProcessTables& t = Tables();
        CUpti_Activity* record = nullptr;
        while (cuptiActivityGetNextRecord(buffer, validSize, &record) == CUPTI_SUCCESS) {
            if (record->kind != CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) continue;
            const auto* ec = reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record);
            if (EndedIds().contains(ec->correlationId)) continue;  // tags only an ended session's records
            {
                std::lock_guard<std::mutex> lock(t.externalCorrelationsMutex);
                t.externalCorrelations[ec->correlationId] =
                    ExternalCorrelation{static_cast<uint8_t>(ec->externalKind), ec->externalId};
                t.externalCorrelationCount.store(t.externalCorrelations.size(), std::memory_order_release);
            }
            const int32_t n = g_externalRecordCount.fetch_add(1) + 1;
            if ((n <= 5 || n % 100 == 0) && DebugLogger::isEnabled())
                MERVO_LOG_INFO("[CUPTI] EXTERNAL_CORRELATION #", n, " corr_id=", ec->correlationId,
                               " kind=", static_cast<int>(ec->externalKind), " ext_id=", ec->externalId);
        }

        record = nullptr;
        for (;;) {
            CUptiResult st = cuptiActivityGetNextRecord(buffer, validSize, &record);
            if (st == CUPTI_ERROR_MAX_LIMIT_REACHED) break;
            if (st != CUPTI_SUCCESS) {
                DebugLogger::error("[CUPTI] ", "Error parsing buffer: ", static_cast<int>(st));
                break;
            }
            if (record->kind == CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) continue;
            bool row = false;
            if (EndedIds().contains(CompletedCallId(record, &row))) {
                if (row) self->lateRecords_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            int64_t hostNs = 0;
            uint64_t cuptiTs = 0;
            clock.baseFor(RecordTime(record), &hostNs, &cuptiTs);
            bool consumed = false;
            for (const auto& h : handlers) {
                if (h->handleActivityRecord(record, hostNs, cuptiTs)) {
                    consumed = true;
                    break;
                }
            }
            if (!consumed) self->handleRecord_(record, hostNs, cuptiTs);
        }
    }
    std::free(buffer);
}

void CuptiBackend::handleRecord_(const CUpti_Activity* record, int64_t hostNs, uint64_t cuptiTs) {
    ProcessTables& t = Tables();
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MARKER: {
            const auto* m = reinterpret_cast<const CUpti_ActivityMarker2*>(record);
            if (m->flags & CUPTI_ACTIVITY_FLAG_MARKER_START) {
                std::lock_guard<std::mutex> lock(t.nvtxMarkersMutex);
                t.nvtxMarkers[m->id] = NvtxMarker{m->name ? m->name : "", m->domain ? m->domain : "", m->timestamp};
            } else if (m->flags & CUPTI_ACTIVITY_FLAG_MARKER_END) {
                NvtxMarker start;
                {
                    std::lock_guard<std::mutex> lock(t.nvtxMarkersMutex);
                    auto it = t.nvtxMarkers.find(m->id);
                    if (it == t.nvtxMarkers.end()) return;
                    start = std::move(it->second);
                    t.nvtxMarkers.erase(it);
                }
                ActivityRecord rec{};
                rec.type = static_cast<uint8_t>(TraceType::NvtxMarker);
                CopyFixedText(rec.name, start.name);
                CopyFixedText(rec.user_scope, start.domain);
                rec.start_ns = CuptiToHostNs(start.startTs, hostNs, cuptiTs);
                rec.duration_ns = static_cast<int64_t>(m->timestamp - start.startTs);
                rec.corr_id = m->id;
                Push(rec);
            }
            return;
        }
        case CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR: {
            const auto* s = reinterpret_cast<const CUpti_ActivitySourceLocator*>(record);
            if (!s->fileName) return;
            std::lock_guard<std::mutex> lock(t.activityNamesMutex);
            t.sourceLocators[s->id] = SourceLocator{s->fileName, s->lineNumber};
            return;
        }
        case CUPTI_ACTIVITY_KIND_FUNCTION: {
            const auto* f = reinterpret_cast<const CUpti_ActivityFunction*>(record);
            if (!f->name) return;
            std::lock_guard<std::mutex> lock(t.activityNamesMutex);
            t.functionNames[f->id] = f->name;
            return;
        }
        case CUPTI_ACTIVITY_KIND_PC_SAMPLING: {
            const auto* p = reinterpret_cast<const CUpti_ActivityPCSampling3*>(record);
            ActivityRecord rec{};
            rec.type = static_cast<uint8_t>(TraceType::ProfileSample);
            rec.device_id = deviceId_.load();
            rec.corr_id = p->correlationId;
            rec.pc_offset = static_cast<uint32_t>(p->pcOffset);
            rec.sample_count = p->samples;
            rec.stall_reason = static_cast<uint32_t>(p->stallReason);
            CopyFixedText(rec.sample_source, "pc_sampling");
            {
                std::lock_guard<std::mutex> lock(t.activityNamesMutex);
                auto s = t.sourceLocators.find(p->sourceLocatorId);
                if (s != t.sourceLocators.end()) {
                    CopyFixedText(rec.source_file, s->second.file);
                    rec.source_line = s->second.line;
                }
                auto f = t.functionNames.find(p->functionId);
                if (f != t.functionNames.end()) CopyFixedText(rec.function_name, f->second);
            }
            Push(rec);
            return;
        }
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: {
            const auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
            const int64_t duration = static_cast<int64_t>(s->end - s->start);
            uint64_t stackId = 0;
            {
                // Taken out even for a record that is dropped below: nothing else would.
                std::lock_guard<std::mutex> lock(syncMutex_);
                auto it = syncByCorrelation_.find(s->correlationId);
                if (it != syncByCorrelation_.end()) {
                    stackId = it->second.stackId;
                    syncByCorrelation_.erase(it);
                }
            }
            if (duration < 100) return;
            ActivityRecord rec{};
            rec.stack_id = stackId;
            rec.type = static_cast<uint8_t>(TraceType::Synchronization);
            rec.start_ns = CuptiToHostNs(s->start, hostNs, cuptiTs);
            rec.duration_ns = duration;
            rec.corr_id = s->correlationId;
            rec.stream_id = s->streamId;
            rec.sync_type = static_cast<uint8_t>(s->type);
            rec.event_id = s->cudaEventId;
            rec.context_id = s->contextId;
            Push(rec);
            return;
        }
        case CUPTI_ACTIVITY_KIND_MEMORY2: {
            const auto* m = reinterpret_cast<const CUpti_ActivityMemory4*>(record);
            ActivityRecord rec{};
            rec.type = static_cast<uint8_t>(TraceType::MemoryAlloc);
            rec.start_ns = CuptiToHostNs(m->timestamp, hostNs, cuptiTs);
            rec.bytes = m->bytes;
            rec.address = m->address;
            rec.memory_op = static_cast<uint8_t>(m->memoryOperationType);
            rec.memory_kind = static_cast<uint8_t>(m->memoryKind);
            rec.device_id = m->deviceId;
            rec.stream_id = m->streamId;
            rec.corr_id = m->correlationId;
            Push(rec);
            return;
        }
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE: {
            const auto* g = reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record);
            ActivityRecord rec{};
            rec.type = static_cast<uint8_t>(TraceType::GraphLaunch);
            rec.device_id = g->deviceId;
            rec.stream_id = g->streamId;
            rec.corr_id = g->correlationId;
            rec.graph_id = g->graphId;
            GraphLaunchMeta launch;
            if (TakeGraphLaunch(g->correlationId, &launch)) {
                rec.api_start_ns = launch.apiEnterNs;
                rec.api_exit_ns = launch.apiExitNs;
                rec.stack_id = launch.stackId;
                if (launch.hasExternal) {
                    rec.external_kind = launch.externalKind;
                    rec.external_id = launch.externalId;
                }
            }
            if (!launch.hasExternal)
                (void)LookupAndPopExternalCorrelation(g->correlationId, &rec.external_kind, &rec.external_id);
            if (g->start != 0 || g->end != 0) {
                rec.start_ns = CuptiToHostNs(g->start, hostNs, cuptiTs);
                rec.duration_ns = std::max<int64_t>(0, static_cast<int64_t>(g->end - g->start));
            }
            Push(rec);
            return;
        }
        default:
            return;
    }
}

void pushExternalCorrelation(uint32_t kind, uint64_t id) {
    const CUptiResult r =
        cuptiActivityPushExternalCorrelationId(static_cast<CUpti_ExternalCorrelationKind>(kind), id);
    const int32_t n = g_pushCount.fetch_add(1) + 1;
    if (r != CUPTI_SUCCESS || n <= 5) {
        const uint64_t tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
        MERVO_LOG_INFO("[ExternalCorr] push #", n, " kind=", kind, " id=", id, " result=", static_cast<int>(r),
                       " tid=", tid);
    }
}

void popExternalCorrelation(uint32_t kind) {
    uint64_t lastId = 0;
    const CUptiResult r =
        cuptiActivityPopExternalCorrelationId(static_cast<CUpti_ExternalCorrelationKind>(kind), &lastId);
    const int32_t n = g_popCount.fetch_add(1) + 1;
    if (r != CUPTI_SUCCESS || n <= 5)
        MERVO_LOG_INFO("[ExternalCorr] pop #", n, " kind=", kind, " lastId=", lastId, " result=",
                       static_cast<int>(r));
}

bool LookupAndPopExternalCorrelation(uint32_t correlationId, uint8_t* kind, uint64_t* externalId) {
    ProcessTables& t = Tables();
    if (t.externalCorrelationCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(t.externalCorrelationsMutex);
    auto it = t.externalCorrelations.find(correlationId);
    if (it == t.externalCorrelations.end()) return false;
    if (kind) *kind = it->second.kind;
    if (externalId) *externalId = it->second.id;
    t.externalCorrelations.erase(it);
    t.externalCorrelationCount.store(t.externalCorrelations.size(), std::memory_order_release);
    return true;
}

// The resource, kernel-launch, memory-transfer and synchronisation handlers, in
// that order, are created here.
std::vector<std::shared_ptr<ICuptiHandler>> CreateBuiltinHandlers(CuptiBackend* backend) {
    return {std::make_shared<ResourceHandler>(backend), std::make_shared<KernelLaunchHandler>(backend),
            std::make_shared<MemTransferHandler>(backend), std::make_shared<SynchronizationHandler>(backend)};
}

}  // namespace mervo
