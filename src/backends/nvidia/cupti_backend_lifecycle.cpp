// The back end's life cycle: initialize, start, stop and shutdown, the
// subscription and its results, the handlers' registration, the launches left
// at stop written as synthetic kernels, and NVTX's injection path. The
// callbacks and the buffer walk, which run on every launch, are in
// cupti_backend.cpp.

#include "backends/nvidia/cupti_backend.h"

#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/cupti_backend_shared.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/device_wait.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/engine/engine_factory.h"
#include "backends/nvidia/handlers/call_side.h"
#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/util/process_exit.h"
#include "core/ring/activity_record.h"
#include "core/util/debug_logger.h"
#include "core/ring/name_table.h"
#include "core/ring/ring_buffer.h"
#include "core/util/sigpipe.h"
#include "core/stacks/frame_names.h"
#include "core/stacks/stack_registry.h"
#include "core/util/demangle.h"
#include "core/util/time_utils.h"
#include "core/stacks/unwind.h"

namespace mervo {

namespace {

// How long stop waits for the handlers' queued work (cubins being stored).
constexpr std::chrono::milliseconds kQueuedWorkWait{500};

// How long stop waits for one free ring slot for a synthetic kernel.
constexpr auto kSyntheticPushWait = std::chrono::seconds(1);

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

// Whatever the debug switch says: without the subscription the session
// records no GPU work (another tool holds CUPTI's one subscription, or the
// process is a fork child of one that held it).
void TellSubscriptionRefused(CUptiResult r) {
    // A machine without a driver or a GPU, where CUPTI refuses for that
    // reason alone, stays quiet.
    int devices = 0;
    const cudaError_t found = cudaGetDeviceCount(&devices);
    if (found == cudaErrorInsufficientDriver || found == cudaErrorNoDevice || (found == cudaSuccess && devices == 0))
        return;
    const char* text = nullptr;
    if (cuptiGetResultString(r, &text) != CUPTI_SUCCESS || text == nullptr) text = "unknown";
    WriteStderrLine(std::string("[MERVO] CUPTI refused the subscription: ") + text + " (" +
                    std::to_string(static_cast<int>(r)) + "); this session records no GPU work");
}

const char* Status(CUptiResult r) { return r == CUPTI_SUCCESS ? "OK" : "FAILED"; }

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

// A thread launching kernels may have the smallest stack the system allows.
// The dynamic linker's first resolution of a function needs more stack than
// the whole launch path: the functions that path reaches for the first time
// (the demangler, the unwinder, the loader's look-up of the objects a stack's
// frames lie in and what they call) are resolved here, on the thread starting
// the session.
void BindLaunchPathEarly() {
    try {
        (void)core::DemangleName("_Z6kernelPfi");
        void* frames[8];
        const int n = core::CaptureReturnAddresses(frames, 8);
        core::CapturedFrames captured;
        if (n > 0 && core::CaptureObjects(frames, n, &captured)) (void)core::ObjectsUnchanged(captured);
    } catch (...) {
        // Only an early binding; a launch resolves it itself.
    }
}

// A memory call's entry names its API function: the sets are cudaMemset*, cuMemsetD*.
bool IsSetCall(uint32_t nameId) {
    if (nameId == 0) return false;
    return KernelNames().key(nameId).find("emset") != std::string_view::npos;
}

}  // namespace

void PrepareNvtxInjection() {
    // Once per process: a later search could change the environment while our
    // threads read it.
    static std::once_flag once;
    std::call_once(once, PrepareNvtxInjectionOnce);
}

void CuptiBackend::PrepareProcess(const MonitorOptions& options) {
    PrepareNvtxInjection();
    // A resolution made stays made, in a forked child too.
    static std::once_flag bound;
    std::call_once(bound, BindLaunchPathEarly);
    if (options.enable_stack_trace) core::PrepareFrameNames();
}

CuptiBackend::CuptiBackend(size_t tableSegments) : BackendState(tableSegments) {
    checkOwner_ = &CuptiBackend::checkOwnerSlow_;
    startEngineOn_ = &CuptiBackend::StartEngineOn_;
}

CuptiBackend::~CuptiBackend() {
    // Normally shutdown has run; otherwise make sure nothing CUPTI delivers
    // later can reach this object.
    unsubscribe_();
    CuptiBackend* self = this;
    g_activeBackend.compare_exchange_strong(self, nullptr);
    NoteActiveBackendChanged();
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
            DebugLogger::tell("the RangeProfiler engine is not available in this library; "
                              "profiling engine None (monitoring only) for this session. "
                              "Choose PcSampling, SassMetrics or None.");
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
    PrepareProcess(options_);
    if (const std::string& nvtx = NvtxInjectionPathSet(); !nvtx.empty())
        MERVO_LOG_INFO("[CuptiBackend] NVTX injection path: ", nvtx);

    g_activeBackend.store(this);
    NoteActiveBackendChanged();
    // A second initialize keeps its handlers and renews the subscription.
    if (handlers_.empty()) createHandlers_();
    unsubscribe_();
    initialized_ = false;

    MERVO_LOG_INFO("Subscribing to CUPTI...");
    CUpti_SubscriberHandle sub = nullptr;
    if (const CUptiResult r =
            cuptiSubscribe(&sub, reinterpret_cast<CUpti_CallbackFunc>(&CuptiBackend::MvoCallback), this);
        r != CUPTI_SUCCESS) {
        // Not active: a buffer still registered by an earlier subscriber (a
        // forked child's parent) finds no backend to hand the parent's records to.
        g_activeBackend.store(nullptr);
        NoteActiveBackendChanged();
        DebugLogger::error("[MERVO Monitor] ",
                           "[MERVO Monitor] ERROR: Failed to subscribe to CUPTI\n"
                           "[MERVO Monitor] This may indicate:\n"
                           "  - CUPTI library not found or incompatible\n"
                           "  - Insufficient permissions\n"
                           "  - CUDA driver issues");
        TellSubscriptionRefused(r);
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

    // A flush is refused only while no buffer callbacks were ever registered:
    // accepted before ours, another tool registered its own, and may be
    // tracing now. Its records stay with it; the first launch or copy of the
    // session decides (records_owner.cpp).
    registerDeferred_ = false;
    if (!OwnBuffersEverRegistered() && cuptiActivityFlushAll(0) == CUPTI_SUCCESS) {
        registerDeferred_ = true;
        initialized_ = true;
        MERVO_LOG_INFO("Another tool holds the activity buffers; the first launch decides whose the records are.");
        return;
    }
    CUptiResult r = cuptiActivityRegisterCallbacks(&CuptiBackend::BufferRequested, &CuptiBackend::BufferCompleted);
    if (r == CUPTI_SUCCESS) NoteOwnBuffersRegistered();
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

void CuptiBackend::disableOwnKinds_() {
    try {
        for (auto k : handlerKinds_()) (void)cuptiActivityDisable(k);
    } catch (...) {
        // No memory for the handlers' list: every kind a handler may take.
        for (auto k : {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY,
                       CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_KIND_MEMSET, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION,
                       CUPTI_ACTIVITY_KIND_MEMORY2})
            (void)cuptiActivityDisable(k);
    }
    // Every kind start enabled: none is left on between sessions.
    for (auto k : {CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_FUNCTION, CUPTI_ACTIVITY_KIND_MARKER})
        (void)cuptiActivityDisable(k);
    if (options_.enable_external_correlation) {
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_RUNTIME);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_DRIVER);
    }
    if (options_.enable_synchronization) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
    if (options_.enable_memory_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMORY2);
    if (options_.enable_cuda_graphs_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
}

namespace {
// Set while this thread holds the engine's mutex: a callback the engine's own
// calls raise must not take it again.
thread_local bool t_inEngineStep = false;
struct EngineStep {
    EngineStep() { t_inEngineStep = true; }
    ~EngineStep() { t_inEngineStep = false; }
    EngineStep(const EngineStep&) = delete;
    EngineStep& operator=(const EngineStep&) = delete;
};
}  // namespace

void CuptiBackend::start() {
    if (!initialized_) return;
    TheDeviceClock().restart();
    kernelsSeen_ = 0;
    kernelsEmitted_ = 0;
    kernelsThrottled_ = 0;
    devicesSeen_ = 0;
    launches_.startSession();
    NoteCodeMayHaveGone();  // code may have gone unseen while no session ran
    forgetDropped_ = false;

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
    (void)GetSMProps(static_cast<int>(deviceId_.load()));

    // The engine starts on the program's own context: the one current here,
    // or the first the handlers see made or launched in.
    if (engine_) {
        std::lock_guard<std::mutex> lock(engineMutex_);
        EngineStep step;
        engineWaiting_.store(true, std::memory_order_release);
        CUcontext current = nullptr;
        if (EnsureCudaContext(&current)) {
            startEngineLocked_(current);
        } else {
            MERVO_LOG_INFO("[CuptiBackend] the engine starts with the program's first context");
        }
    }

    // The engine may have reconfigured CUPTI: switch our kinds on again.
    enableOwnKindsAgain_(true);
    // What a launch enables again when it takes the records back.
    ownKinds_ = {CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_FUNCTION, CUPTI_ACTIVITY_KIND_MARKER};
    if (options_.enable_synchronization) ownKinds_.push_back(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
    if (options_.enable_memory_tracking) ownKinds_.push_back(CUPTI_ACTIVITY_KIND_MEMORY2);
    if (options_.enable_cuda_graphs_tracking) ownKinds_.push_back(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
    if (options_.enable_external_correlation)
        for (auto k : {CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_DRIVER})
            ownKinds_.push_back(k);
    for (auto k : handlerKinds_()) ownKinds_.push_back(k);
    startOwnerChecks_();
    active_.store(true);
    MERVO_LOG_INFO("Backend started.");
}


void CuptiBackend::StartEngineOn_(BackendState* self, CUcontext ctx) {
    if (t_inEngineStep) return;
    auto* backend = static_cast<CuptiBackend*>(self);
    // Another thread starting or stopping the engine decides; a launch does not wait for it.
    std::unique_lock<std::mutex> lock(backend->engineMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !backend->engineWaiting_.load(std::memory_order_acquire)) return;
    EngineStep step;
    GuardedEngineStep("CuptiBackend", "engine start", [&] {
        if (backend->startEngineLocked_(ctx)) backend->enableOwnKindsAgain_(false);
    });
}

bool CuptiBackend::startEngineLocked_(CUcontext ctx) {
    uint32_t device = 0;
    if (!engine_ || cuptiGetDeviceId(ctx, &device) != CUPTI_SUCCESS) return false;
    engineWaiting_.store(false, std::memory_order_release);
    context_ = ctx;
    deviceId_.store(device);
    (void)GetSMProps(static_cast<int>(device));
    chipName_ = getChipName(device);
    EngineContext context;
    context.ctx = context_;
    context.deviceId = device;
    context.chipName = chipName_;
    context.cubinMutex = &cubinMutex_;
    context.cubinsByCrc = &cubinsByCrc_;
    (void)engine_->initialize(options_, context);
    engine_->start();
    engineRunning_.store(true, std::memory_order_release);
    MERVO_LOG_INFO("[CuptiBackend] engine started on the program's context, device ", device);
    return true;
}

void CuptiBackend::enableOwnKindsAgain_(bool log) {
    for (auto k : handlerKinds_()) (void)cuptiActivityEnable(k);
    if (options_.enable_external_correlation) {
        CUptiResult ec = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
        CUptiResult rt = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_RUNTIME);
        CUptiResult dr = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_DRIVER);
        if (log)
            MERVO_LOG_INFO("[CuptiBackend] re-enable EXTERNAL_CORRELATION post-engine: ", Status(ec),
                           " (CUptiResult=", static_cast<int>(ec), ")", "; RUNTIME: ", Status(rt),
                           " (CUptiResult=", static_cast<int>(rt), ")", "; DRIVER: ", Status(dr),
                           " (CUptiResult=", static_cast<int>(dr), ")");
    } else if (log) {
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
        if (log) MERVO_LOG_INFO(e.text, Status(r), " (CUptiResult=", static_cast<int>(r), ")");
    }
}

void CuptiBackend::stop() {
    if (!initialized_) return;
    // Launches take their call side until the kinds are off: any launch that
    // can still get a record has its entry, so that its row gets its details.
    if (engine_) {
        std::lock_guard<std::mutex> lock(engineMutex_);
        EngineStep step;
        engineWaiting_.store(false, std::memory_order_release);
        engine_->stop();
    }
    // The thread running the exit handlers may have lost its CUDA state; a
    // runtime already unloading answers at once. Either way CUPTI still
    // delivers what it holds, and launches without a record become kernels.
    if (!OnExitingThread()) synchronizeDevices_();
    settleLaunches_(/*finishWork=*/true);

    endOwnerChecks_();
    // The kinds are the process's: while another tool's trace runs (or holds
    // the buffers since before the session), switching them off would end
    // its records too.
    if (peerTracing_.load() || registerDeferred_) {
        MERVO_LOG_INFO("[CuptiBackend] another tool traces: its kinds stay enabled");
    } else {
        disableOwnKinds_();
    }
    active_.store(false);
    // The launches made since the first pass: their records come with this
    // flush, or they are written as estimates. No record comes after it
    // for an entry that is left.
    settleLaunches_(/*finishWork=*/false);
    // Node records of graph launches have all been delivered by now: a launch
    // none came for is counted (its own record, with graph-level tracking,
    // takes it out of the table before).
    graphLaunchesWithoutNodes_.fetch_add(launches_.clearGraphs(nullptr), std::memory_order_relaxed);

    ForgetExternalCorrelations();
    MERVO_LOG_INFO("[KernelLaunchHandler] activity summary seen=", kernelsSeen_.load(),
                   " emitted=", kernelsEmitted_.load(), " throttled=", kernelsThrottled_.load());
}

void CuptiBackend::settleLaunches_(bool finishWork) {
    CUptiResult r = cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    if (!Accepted(r)) MERVO_CUPTI_FAILED("Perfworks", "cuptiActivityFlushAll", r);
    // Cubins still being stored reach the dictionary before its final flush.
    if (finishWork)
        for (const auto& h : currentHandlers_()) h->finishQueuedWork(kQueuedWorkWait);
    const auto counted = [this] {
        return syntheticKernels_.load(std::memory_order_relaxed) + copiesWithoutRecord_.load(std::memory_order_relaxed) +
               setsWithoutRecord_.load(std::memory_order_relaxed);
    };
    const uint64_t synthesizedBefore = counted();
    FlushPendingKernels();
    const uint64_t synthesized = counted() - synthesizedBefore;
    // Records lost after the last buffer have no buffer to carry their count.
    size_t dropped = 0;
    if (cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped) == CUPTI_SUCCESS && dropped > 0) {
        recordsDropped_.fetch_add(dropped);
        DebugLogger::error("[CUPTI] ", "Dropped ", dropped, " activity record(s) after the last buffer; total ",
                           recordsDropped_.load());
    }
    // A launch whose record CUPTI dropped and whose entry was still held is
    // just written as an estimate (a copy or set counted as one without its
    // record). CUPTI does not say which records it dropped: the drops no entry
    // was let go for, up to the estimates just counted, are taken to be theirs
    // and counted once, as estimates.
    const uint64_t drops = recordsDropped_.load(std::memory_order_relaxed);
    const uint64_t matched =
        forgottenForDrops_.load(std::memory_order_relaxed) + dropsEstimated_.load(std::memory_order_relaxed);
    if (drops > matched)
        dropsEstimated_.fetch_add(std::min<uint64_t>(drops - matched, synthesized), std::memory_order_relaxed);
}

namespace {

// Room for a device to finish its last kernels, as the exit step has.
constexpr auto kDeviceWaitBound = std::chrono::seconds(10);
// Set while a device wait runs; one that outlived its bound (a kernel that
// never ends) still does, and the device is then known not to finish.
std::atomic<bool> g_deviceWaitRunning{false};

// Whether the device's primary context exists: waiting on one the program
// reset (or never used) would make it anew, a context the program never asked
// for, with its modules loaded again.
bool PrimaryContextActive(int ordinal, CUdevice* dev) {
    unsigned int flags = 0;
    int active = 0;
    return nvidia::DrvDeviceGet(dev, ordinal) == CUDA_SUCCESS &&
           nvidia::DrvDevicePrimaryCtxGetState(*dev, &flags, &active) == CUDA_SUCCESS && active != 0;
}

// Waits for `device` (the caller's, or -1 for the runtime's default) and every
// other device in `seen`, each through its primary context pushed and popped
// again; only where that context exists.
void SynchronizeSeenDevices(int device, uint64_t seen) {
    SyncHandlerInternalScope ours;  // not the application's synchronisation
    CUdevice dev = 0;
    const int first = device >= 0 ? device : 0;
    int done = -1;
    if (PrimaryContextActive(first, &dev)) {
        (void)cudaSetDevice(first);
        (void)cudaDeviceSynchronize();
        done = first;
    }
    for (int d = 0; d < 64; ++d) {
        if (((seen >> d) & 1u) == 0 || d == done) continue;
        CUcontext ctx = nullptr;
        if (!PrimaryContextActive(d, &dev) || nvidia::DrvDevicePrimaryCtxRetain(&ctx, dev) != CUDA_SUCCESS) continue;
        if (nvidia::DrvCtxPushCurrent(ctx) == CUDA_SUCCESS) {
            (void)nvidia::DrvCtxSynchronize();
            CUcontext popped = nullptr;
            (void)nvidia::DrvCtxPopCurrent(&popped);
        }
        (void)nvidia::DrvDevicePrimaryCtxRelease(dev);
    }
}

}  // namespace

// Bounded: the wait runs on a thread of its own, on the caller's device (the
// caller's own device and context stay as they are). Past the bound the end of
// the session goes on with what CUPTI has delivered; launches without a record
// become kernels (FlushPendingKernels).
void CuptiBackend::synchronizeDevices_() {
    // A scope's wait still past its bound: the device is known not to finish.
    if (DeviceWaitPastBound()) {
        MERVO_LOG_ERROR("[CuptiBackend] a scope's device wait has not ended; not waiting again");
        return;
    }
    if (g_deviceWaitRunning.exchange(true)) {
        MERVO_LOG_ERROR("[CuptiBackend] an earlier device wait has not ended; not waiting again");
        return;
    }
    int device = -1;
    if (cudaGetDevice(&device) != cudaSuccess) device = -1;
    const uint64_t seen = devicesSeen_.load();
    const BoundedRun run = RunOnNewThread(
        [device, seen] {
            SynchronizeSeenDevices(device, seen);
            g_deviceWaitRunning.store(false);
        },
        kDeviceWaitBound);
    if (run == BoundedRun::NotStarted) {
        // No thread to spare: wait here, unbounded, as nothing else can.
        SynchronizeSeenDevices(device, seen);
        g_deviceWaitRunning.store(false);
    } else if (run == BoundedRun::TimedOut) {
        DebugLogger::error("[CuptiBackend] ", "the device did not finish within ",
                           std::chrono::duration_cast<std::chrono::seconds>(kDeviceWaitBound).count(),
                           " s; writing what has come");
    }
}

void CuptiBackend::shutdown() {
    if (!initialized_) return;
    if (active_.load()) stop();
    if (engine_) {
        std::lock_guard<std::mutex> lock(engineMutex_);
        EngineStep step;
        engineWaiting_.store(false, std::memory_order_release);
        engineRunning_.store(false, std::memory_order_release);
        engine_->stop();
        engine_->shutdown();
        engine_.reset();
    }
    unsubscribe_();
    g_activeBackend.store(nullptr);
    NoteActiveBackendChanged();
    // A callback or buffer that found this backend before the store may still run.
    WaitForCallsInFlight();
    if (const uint64_t cut = TakeCallbacksCutShort())
        DebugLogger::tell(cut, " CUDA callback(s) of this session were cut short by a failed allocation: their ",
                          "calls' details (kernel names, scopes, call stacks) may be missing from the files.");
    // The session has ended: what it still waited for is never another's.
    // Every call it made had its id by now, and so had every record it was delivered.
    RaiseEndedSessionFloor(std::max(NewestHandedOut(), newestRecordCorr_.load(std::memory_order_relaxed)));
    initialized_ = false;
}

uint64_t CuptiBackend::OnScopeStart(const char* name) {
    MERVO_LOG_INFO("OnScopeStart");
    return engineRunning_.load(std::memory_order_acquire) ? engine_->onScopeStart(name) : 0;
}

void CuptiBackend::OnScopeStop(const char* name, uint64_t run) {
    MERVO_LOG_INFO("OnScopeStop");
    if (!engineRunning_.load(std::memory_order_acquire)) return;
    engine_->onScopeStop(name, run);
    if (options_.profiling_engine == ProfilingEngine::PcSampling ||
        options_.profiling_engine == ProfilingEngine::PcSamplingWithSass) {
        (void)WaitForCallersContext();  // bounded, and only in a context the caller has
    }
}

void CuptiBackend::DrainProfilingData() {
    if (engineRunning_.load(std::memory_order_acquire)) engine_->drainData();
}

void CuptiBackend::OnPerfScopeStart(const char* name) {
    if (engineRunning_.load(std::memory_order_acquire)) engine_->onPerfScopeStart(name);
}

void CuptiBackend::OnPerfScopeStop(const char* name) {
    if (engineRunning_.load(std::memory_order_acquire)) engine_->onPerfScopeStop(name);
}

std::optional<PerfMetricEvent> CuptiBackend::TakeLastPerfEvent() {
    if (engineRunning_.load(std::memory_order_acquire)) return engine_->takeLastPerfEvent();
    return std::nullopt;
}

DropCounts CuptiBackend::Drops() const {
    DropCounts d;
    d.synthetic_kernels = syntheticKernels_.load(std::memory_order_relaxed);
    d.copies = copiesWithoutRecord_.load(std::memory_order_relaxed);
    d.sets = setsWithoutRecord_.load(std::memory_order_relaxed);
    d.cupti = recordsDropped_.load(std::memory_order_relaxed) - dropsEstimated_.load(std::memory_order_relaxed);
    d.pending_launches = rowsWithoutCall_.load(std::memory_order_relaxed);
    d.copies_without_call = copiesWithoutCall_.load(std::memory_order_relaxed);
    d.graph_launches = graphLaunchesWithoutNodes_.load(std::memory_order_relaxed);
    d.late_records = lateRecords_.load(std::memory_order_relaxed);
    return d;
}

void CuptiBackend::RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_.push_back(handler);
    auto view = std::make_unique<HandlerView>();
    view->handlers = handlers_;
    const CUpti_CallbackDomain apiDomains[2] = {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RUNTIME_API};
    for (size_t d = 0; d < 2; ++d) {
        for (uint32_t cbid = 0; cbid < HandlerView::kRoutedCbids; ++cbid) {
            uint8_t taker = HandlerView::kNoTaker;
            for (size_t i = 0; i < handlers_.size(); ++i) {
                if (!handlers_[i]->shouldHandle(apiDomains[d], cbid)) continue;
                taker = i < HandlerView::kAsk ? static_cast<uint8_t>(i) : HandlerView::kAsk;
                break;
            }
            view->apiTaker[d][cbid] = taker;
        }
    }
    for (uint32_t kind = 0; kind < HandlerView::kRoutedKinds; ++kind) {
        uint32_t readers = 0;
        for (size_t i = 0; i < handlers_.size() && i < HandlerView::kMaskedHandlers; ++i)
            if (handlers_[i]->readsActivityKind(static_cast<CUpti_ActivityKind>(kind))) readers |= uint32_t{1} << i;
        view->activityReaders[kind] = readers;
    }
    view->kernelReader = soleKernelReader_(*view);
    noteNestedLaunches_(*view);
    handlerLists_.push_back(std::move(view));
    handlerView_.store(handlerLists_.back().get(), std::memory_order_release);
}

const CuptiBackend::HandlerList& CuptiBackend::currentHandlers_() const {
    static const HandlerList& kNone = *new HandlerList();  // never destroyed: buffers may come during exit
    const HandlerView* view = handlerView_.load(std::memory_order_acquire);
    return view != nullptr ? view->handlers : kNone;
}

bool CuptiBackend::PushSyntheticKernel(const LaunchMeta& m, uint32_t corrId, int64_t flushNs, uint32_t device,
                                       bool wait) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::Kernel);
    rec.device_id = device;
    // By its id alone when it has one: the collector reads the name's text,
    // which this thread (the application's, at stop) does not make.
    rec.name_id = m.nameId;
    if (m.nameId == 0) CopyFixedText(rec.name, "kernel_launch");
    rec.corr_id = corrId;
    rec.start_ns = m.apiEnterNs;
    // How long it ran is not known: a duration of 0, which no kernel that ran
    // has, marks the row as an estimate and adds nothing to busy time.
    rec.duration_ns = 0;
    CopyCallSide(m, rec);
    if (m.apiExitNs <= 0) rec.api_exit_ns = flushNs;  // the call had not returned by stop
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
    MERVO_LOG_INFO("[FlushPendingKernels] synth corr=", corrId, " name=",
                   m.nameId != 0 ? KernelNames().key(m.nameId) : std::string_view(rec.name), " dur=", rec.duration_ns,
                   "ns");
    if (!wait) {
        Push(rec);
        return true;
    }
    return g_monitorBuffer.pushUntil(rec, std::chrono::steady_clock::now() + kSyntheticPushWait);
}

void CuptiBackend::FlushPendingKernels() {
    const int64_t flushNs = detail::GetTimestampNs();
    // Up to 65,536 of them against 8,192 slots: they go at the collector's
    // pace, and only a collector that takes nothing for a while makes the
    // rest drop (counted) without waiting. Taken one at a time: the end of a
    // session holds no copy of the table.
    bool collectorKeepsUp = true;
    launches_.takeAllAtStopEach([&](uint32_t corr, const LaunchMeta& m) {
        // A failed call ran nothing: no record will come. Any other call's record
        // may still come, after the session: it is known as this session's.
        if (m.apiFailed) return;
        // Only kernel launches become rows: a copy, set or synchronisation is not a
        // kernel. A copy or set without its record has no row (its size and
        // direction come with the record): it is counted, by what its call was.
        if (m.kind == LaunchMeta::Kind::Memory)
            (IsSetCall(m.nameId) ? setsWithoutRecord_ : copiesWithoutRecord_).fetch_add(1);
        if (m.kind != LaunchMeta::Kind::Kernel) return;
        const uint32_t device = m.deviceId >= 0 ? static_cast<uint32_t>(m.deviceId) : deviceId_.load();
        collectorKeepsUp = PushSyntheticKernel(m, corr, flushNs, device, collectorKeepsUp) && collectorKeepsUp;
        kernelsSeen_.fetch_add(1);
        kernelsEmitted_.fetch_add(1);
        syntheticKernels_.fetch_add(1, std::memory_order_relaxed);
    }, [&](size_t kernels) {
        MERVO_LOG_INFO("[FlushPendingKernels] draining ", kernels, " synthetic kernel(s) at flushNs=", flushNs);
    });
}

}  // namespace mervo