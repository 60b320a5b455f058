#include "backends/nvidia/cupti_backend.h"

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/engine/engine_factory.h"
#include "backends/nvidia/handlers/kernel_launch_handler.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "backends/nvidia/handlers/mem_transfer_handler.h"
#include "backends/nvidia/handlers/resource_handler.h"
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

std::atomic<CuptiBackend*> g_activeBackend{nullptr};

namespace {

constexpr size_t kActivityBufferBytes = 65536;
// How long stop waits for one free ring slot for a synthetic kernel.
constexpr auto kSyntheticPushWait = std::chrono::seconds(1);
// The buffer thread's wait for ring room: checked every kRoomCheckEvery records
// (each makes at most two ring records), leaving room for the other producers.
constexpr uint32_t kRoomCheckEvery = 16;
// What a buffer's list of records is first sized for: most records are larger.
constexpr size_t kTypicalRecordBytes = 64;
constexpr uint64_t kRoomWanted = 512;
constexpr auto kBufferRoomWait = std::chrono::seconds(1);
constexpr auto kCollectorStall = std::chrono::milliseconds(100);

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

// Which records belong to an ended session. CUPTI's correlation ids only grow
// in a process, so a session that ends knows the newest id it waited for or
// was delivered (the floor): a record at or below it is an ended session's,
// however many sessions or ids lie between. The one exception is a call that
// got its id before a session ended but reached its entry callback only in
// the next: such ids are reclaimed (a bounded set; past it such a record is
// taken for late). Leaked like the tables.
class EndedSessionIds {
public:
    static constexpr size_t kMaxReclaimed = 4096;

    // The session that ends waited for or was delivered ids up to `newest`.
    void raiseFloor(uint64_t newest) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (newest <= floor_.load(std::memory_order_relaxed)) return;
        reclaimed_.clear();  // ids of the session that just ended, like every other below the floor
        floor_.store(newest, std::memory_order_release);
    }
    bool contains(uint64_t id) {
        if (id == 0 || id > floor_.load(std::memory_order_acquire)) return false;
        return !reclaimedHeld_(id);
    }
    // An id a new call was given: CUPTI does not hand one out twice, so it is
    // no longer an ended session's.
    void forget(uint64_t id) {
        if (id == 0 || id > floor_.load(std::memory_order_acquire)) return;
        reclaimHeld_(id);
    }
    // A parent thread may have held the lock at the fork.
    void forgetLockAfterFork() {
        new (&mutex_) std::mutex();
        new (&reclaimed_) std::unordered_set<uint64_t>();  // the parent's are left behind
    }

private:
    [[gnu::noinline]] bool reclaimedHeld_(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reclaimed_.count(id) != 0;
    }
    [[gnu::noinline]] void reclaimHeld_(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id <= floor_.load(std::memory_order_relaxed) && reclaimed_.size() < kMaxReclaimed) reclaimed_.insert(id);
    }

    std::mutex mutex_;
    std::unordered_set<uint64_t> reclaimed_;
    std::atomic<uint64_t> floor_{0};
};

// Inlined: every API entry asks it.
[[gnu::always_inline]] inline EndedSessionIds& EndedIds() {
    static EndedSessionIds* ids = new EndedSessionIds();
    return *ids;
}

// What the buffer walk reads of a record, with one look at its kind.
struct RecordFacts {
    uint64_t callId = 0;  // the call it completes, 0 for none
    // The CUPTI time its host time is chosen by: its start, or for a kind
    // without one the newest (the newest pair then converts it).
    uint64_t time = UINT64_MAX;
    uint32_t joinId = 0;  // the correlation id it joins a call entry by, when `joins`
    bool joins = false;
    bool row = false;  // it would become a row of its own (API records only tag others)
};

[[gnu::always_inline]] inline RecordFacts FactsOf(const CUpti_Activity* record) {
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
            const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(record);
            return {k->correlationId, k->start, k->correlationId, k->graphId == 0, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY: {
            const auto* c = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record);
            return {c->correlationId, c->start, c->correlationId, true, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY2: {
            const auto* c = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record);
            return {c->correlationId, c->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMSET: {
            const auto* m = reinterpret_cast<const CUpti_ActivityMemset4*>(record);
            return {m->correlationId, m->start, m->correlationId, true, true};
        }
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: {
            const auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
            return {s->correlationId, s->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE: {
            const auto* g = reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record);
            return {g->correlationId, g->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_RUNTIME:
        case CUPTI_ACTIVITY_KIND_DRIVER:
            return {reinterpret_cast<const CUpti_ActivityAPI*>(record)->correlationId, UINT64_MAX, 0, false, false};
        case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
            return {reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record)->correlationId, UINT64_MAX, 0,
                    false, false};
        case CUPTI_ACTIVITY_KIND_MARKER:
            return {0, reinterpret_cast<const CUpti_ActivityMarker2*>(record)->timestamp, 0, false, false};
        case CUPTI_ACTIVITY_KIND_MEMORY2:
            return {0, reinterpret_cast<const CUpti_ActivityMemory4*>(record)->timestamp, 0, false, false};
        default:
            return {};
    }
}

// Callbacks and buffers running anywhere in the process. A backend going away
// waits for this to drain after it has made itself unreachable. Counted in
// slots of their own cache line, a slot of its own for each of the first
// threads and one shared by the rest: every launch enters and leaves several
// callbacks, and one shared counter would be written by all launching threads
// at once. Slots are never handed out twice, so a thread's own slot has one
// writer, which ends a call with a plain release store instead of a locked
// instruction. (The start of a call stays a locked one: it must be ordered
// before the callback reads the active backend.)
struct alignas(64) CallSlot {
    std::atomic<int64_t> calls{0};  // first: a thread's block points at it
    // The newest correlation id a call on the slot's threads was given. CUPTI
    // hands ids out in order at API entry, so a thread's own slot is only
    // ever stored a larger one.
    std::atomic<uint32_t> newestId{0};
};
constexpr size_t kOwnCallSlots = 64;
CallSlot g_callsInFlight[kOwnCallSlots + 1];  // the last one shared
std::atomic<uint32_t> g_nextCallSlot{0};

std::atomic<int64_t>* TakeCallSlot(bool* own) {
    const uint32_t n = g_nextCallSlot.load(std::memory_order_relaxed) < kOwnCallSlots
                           ? g_nextCallSlot.fetch_add(1, std::memory_order_relaxed)
                           : kOwnCallSlots;
    *own = n < kOwnCallSlots;
    return &g_callsInFlight[*own ? n : kOwnCallSlots].calls;
}

// Kept at API entry, on the line the call's count is on already.
void NoteHandedOut(const CallbackThread& mine, uint32_t id) {
    CallSlot& slot = *reinterpret_cast<CallSlot*>(mine.callsInFlight);
    if (mine.ownsCallSlot) [[likely]] {
        slot.newestId.store(id, std::memory_order_relaxed);
        return;
    }
    uint32_t seen = slot.newestId.load(std::memory_order_relaxed);
    while (id > seen && !slot.newestId.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
    }
}

// The newest id any call was given; exact once the calls in flight have drained.
uint32_t NewestHandedOut() {
    uint32_t newest = 0;
    for (const CallSlot& s : g_callsInFlight) newest = std::max(newest, s.newestId.load(std::memory_order_relaxed));
    return newest;
}

// This thread's counter and depth live in its callback block, which the
// callback then hands on to its handler.
struct InFlight {
    InFlight() : mine(tl_callbackThread) {
        if (mine.callsInFlight == nullptr) [[unlikely]]
            mine.callsInFlight = TakeCallSlot(&mine.ownsCallSlot);
        mine.callsInFlight->fetch_add(1);
        ++mine.depth;
    }
    ~InFlight() {
        --mine.depth;
        std::atomic<int64_t>& calls = *mine.callsInFlight;
        if (mine.ownsCallSlot) [[likely]]
            calls.store(calls.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        else
            calls.fetch_sub(1);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    CallbackThread& mine;
};

int64_t CallsInFlight() {
    int64_t n = 0;
    for (const CallSlot& s : g_callsInFlight) n += s.calls.load();
    return n;
}

void WaitForCallsInFlight() {
    // Calls on this very thread (a shutdown from inside a callback) cannot finish first.
    while (CallsInFlight() > tl_callbackThread.depth) std::this_thread::yield();
}

// A forked child has only the thread that forked. The parent's backend is
// unreachable from the child's callbacks (they find no active backend), the
// counts of the parent's callbacks in flight start again at zero, and the
// locks of the tables a parent thread may have held are new. The child's CUDA
// calls are traced only by a session it starts itself.
void ForgetParentBackend() {
    g_activeBackend.store(nullptr);
    for (CallSlot& s : g_callsInFlight) s.calls.store(0);  // slots stay handed out: each keeps one writer
    tl_callbackThread.depth = 0;
    new (&Tables()) ProcessTables();  // the parent's entries are left behind
    ForgetParentExternalCorrelations();
    EndedIds().forgetLockAfterFork();
    new (&TheDeviceClock()) DeviceClock();
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentBackend);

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

void Push(const ActivityRecord& rec) { (void)g_monitorBuffer.tryPush(rec); }

// Keeps the newest correlation id of a record that joins a call entry.
void NoteNewest(std::atomic<uint32_t>& newest, uint32_t corr) {
    const uint32_t seen = newest.load(std::memory_order_relaxed);
    if (seen == 0 || static_cast<int32_t>(corr - seen) > 0) newest.store(corr, std::memory_order_relaxed);
}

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
// (the demangler, the unwinder, the library lookup of the stack filter and
// what they call) are resolved here, on the thread starting
// the session.
void BindLaunchPathEarly() {
    try {
        (void)core::DemangleName("_Z6kernelPfi");
        void* frames[8];
        const int n = core::CaptureReturnAddresses(frames, 8);
        (void)OutermostCudaLibraryFrame(frames, n);
    } catch (...) {
        // Only an early binding; a launch resolves it itself.
    }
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
    PrepareNvtxInjection();
    BindLaunchPathEarly();
    if (options_.enable_stack_trace) core::PrepareFrameNames();
    if (const std::string& nvtx = NvtxInjectionPathSet(); !nvtx.empty())
        MERVO_LOG_INFO("[CuptiBackend] NVTX injection path: ", nvtx);

    g_activeBackend.store(this);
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
    launches_.startSession();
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
    // Launches take their call side until the kinds are off: any launch that
    // can still get a record has its entry, so that its row gets its details.
    if (engine_) engine_->stop();
    // The thread running the exit handlers may have lost its CUDA state; a
    // runtime already unloading answers at once. Either way CUPTI still
    // delivers what it holds, and launches without a record become kernels.
    if (!OnExitingThread()) synchronizeDevices_();
    settleLaunches_(/*finishWork=*/true);

    for (auto k : handlerKinds_()) (void)cuptiActivityDisable(k);
    if (options_.enable_external_correlation) {
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_RUNTIME);
        (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_DRIVER);
    }
    if (options_.enable_synchronization) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
    if (options_.enable_memory_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMORY2);
    if (options_.enable_cuda_graphs_tracking) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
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
}

namespace {

// Room for a device to finish its last kernels, as the exit step has.
constexpr auto kDeviceWaitBound = std::chrono::seconds(10);
// Set while a device wait runs; one that outlived its bound (a kernel that
// never ends) still does, and the device is then known not to finish.
std::atomic<bool> g_deviceWaitRunning{false};

// Waits for `device` (the caller's, or -1) and every other device in `seen`,
// each through its primary context pushed and popped again.
void SynchronizeSeenDevices(int device, uint64_t seen) {
    SyncHandlerInternalScope ours;  // not the application's synchronisation
    if (device >= 0) (void)cudaSetDevice(device);
    (void)cudaDeviceSynchronize();
    CUdevice current = -1;
    if (nvidia::DrvCtxGetDevice(&current) != CUDA_SUCCESS) current = -1;
    for (int d = 0; d < 64; ++d) {
        if (((seen >> d) & 1u) == 0 || d == current) continue;
        CUdevice dev = 0;
        CUcontext ctx = nullptr;
        if (nvidia::DrvDeviceGet(&dev, d) != CUDA_SUCCESS || nvidia::DrvDevicePrimaryCtxRetain(&ctx, dev) != CUDA_SUCCESS)
            continue;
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
        engine_->stop();
        engine_->shutdown();
        engine_.reset();
    }
    unsubscribe_();
    g_activeBackend.store(nullptr);
    // A callback or buffer that found this backend before the store may still run.
    WaitForCallsInFlight();
    // The session has ended: what it still waited for is never another's.
    // Every call it made had its id by now, and so had every record it was delivered.
    EndedIds().raiseFloor(std::max(NewestHandedOut(), newestRecordCorr_.load(std::memory_order_relaxed)));
    initialized_ = false;
}

uint64_t CuptiBackend::OnScopeStart(const char* name) {
    MERVO_LOG_INFO("OnScopeStart");
    return engine_ ? engine_->onScopeStart(name) : 0;
}

void CuptiBackend::OnScopeStop(const char* name, uint64_t run) {
    MERVO_LOG_INFO("OnScopeStop");
    if (engine_) engine_->onScopeStop(name, run);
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
    d.pending_launches = launches_.givenUp();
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
    const std::string_view name = KernelNames().text(m.nameId);
    rec.name_id = m.nameId;
    CopyFixedText(rec.name, m.nameId != 0 ? std::string(name) : std::string("kernel_launch"));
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
    MERVO_LOG_INFO("[FlushPendingKernels] synth corr=", corrId, " name=", rec.name, " dur=", rec.duration_ns, "ns");
    if (!wait) {
        Push(rec);
        return true;
    }
    return g_monitorBuffer.pushUntil(rec, std::chrono::steady_clock::now() + kSyntheticPushWait);
}

void CuptiBackend::FlushPendingKernels() {
    const int64_t flushNs = detail::GetTimestampNs();
    std::vector<std::pair<uint32_t, LaunchMeta>> left = launches_.takeAllAtStop();
    // A failed call ran nothing: no record will come. Any other call's record
    // may still come, after the session: it is known as this session's.
    std::erase_if(left, [](const auto& e) { return e.second.apiFailed; });
    // Only kernel launches become rows: a copy, set or synchronisation is not a kernel.
    std::erase_if(left, [](const auto& e) { return e.second.kind != LaunchMeta::Kind::Kernel; });
    MERVO_LOG_INFO("[FlushPendingKernels] draining ", left.size(), " synthetic kernel(s) at flushNs=", flushNs);
    // Up to 65,536 of them against 8,192 slots: they go at the collector's
    // pace, and only a collector that takes nothing for a while makes the
    // rest drop (counted) without waiting.
    bool collectorKeepsUp = true;
    for (const auto& [corr, m] : left) {
        const uint32_t device = m.deviceId >= 0 ? static_cast<uint32_t>(m.deviceId) : deviceId_.load();
        collectorKeepsUp = PushSyntheticKernel(m, corr, flushNs, device, collectorKeepsUp) && collectorKeepsUp;
        kernelsSeen_.fetch_add(1);
        kernelsEmitted_.fetch_add(1);
        syntheticKernels_.fetch_add(1, std::memory_order_relaxed);
    }
}

void CuptiBackend::forgetDroppedRecords_(bool droppedNow) {
    const bool first = droppedNow && !forgetDropped_.exchange(true, std::memory_order_relaxed);
    if (!droppedNow && !forgetDropped_.load(std::memory_order_relaxed)) return;
    // Records come in about the order of their ids: what is older than the
    // newest one delivered has come, or was among those dropped. While drops
    // go on, the table is walked again only once the ids have moved on a
    // stretch: a walk reads every slot's key.
    const uint32_t fence = newestRecordCorr_.load(std::memory_order_relaxed);
    constexpr int32_t kStretch = 4096;
    if (droppedNow && !first && static_cast<int32_t>(fence - lastForgetFence_) < kStretch) return;
    lastForgetFence_ = fence;
    const size_t gone = launches_.forgetOlderThan(fence);
    if (gone > 0) MERVO_LOG_INFO("[CUPTI] let go of ", gone, " entries of dropped records");
    if (!droppedNow) forgetDropped_.store(false, std::memory_order_relaxed);
}

namespace {

// Callbacks the routing table does not name a taker for: other domains (each
// handler that wants one gets it) and API ids to ask the handlers about. Out
// of line, so that the launch path saves no registers for them.
[[gnu::noinline]] void DispatchUnrouted(const CuptiBackend::HandlerView& view, CUpti_CallbackDomain domain,
                                        uint32_t cbid, const void* cbdata, CallbackThread& thread, bool api) {
    for (const auto& h : view.handlers) {
        if (!h->shouldHandle(domain, cbid)) continue;
        if (!api) {
            h->handle(domain, cbid, cbdata);
            continue;
        }
        h->handleApi(domain, cbid, static_cast<const CUpti_CallbackData*>(cbdata), thread);
        return;  // an API callback goes to its first taker only
    }
}

// Offers a record to the handlers that read its kind, in order; true when one consumed it.
[[gnu::always_inline]] inline bool OfferRecord(const CuptiBackend::HandlerView& view, const CUpti_Activity* record, int64_t hostNs,
                 uint64_t cuptiTs) {
    using View = CuptiBackend::HandlerView;
    const uint32_t kind = static_cast<uint32_t>(record->kind);
    if (kind < View::kRoutedKinds && view.handlers.size() <= View::kMaskedHandlers) {
        for (uint32_t readers = view.activityReaders[kind]; readers != 0; readers &= readers - 1) {
            if (view.handlers[static_cast<size_t>(std::countr_zero(readers))]->handleActivityRecord(record, hostNs,
                                                                                                   cuptiTs))
                return true;
        }
        return false;
    }
    for (const auto& h : view.handlers)
        if (h->handleActivityRecord(record, hostNs, cuptiTs)) return true;
    return false;
}

bool IsApiRecord(uint32_t kind) { return kind == CUPTI_ACTIVITY_KIND_RUNTIME || kind == CUPTI_ACTIVITY_KIND_DRIVER; }
bool IsKernelRecord(uint32_t kind) {
    return kind == CUPTI_ACTIVITY_KIND_KERNEL || kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
}

void KeepExternalCorrelation(const CUpti_ActivityExternalCorrelation& ec) {
    if (EndedIds().contains(ec.correlationId)) return;  // tags only an ended session's records
    NoteExternalCorrelation(ec.correlationId, static_cast<uint8_t>(ec.externalKind), ec.externalId);
    const int32_t n = g_externalRecordCount.fetch_add(1) + 1;
    if ((n <= 5 || n % 100 == 0) && DebugLogger::isEnabled())
        MERVO_LOG_INFO("[CUPTI] EXTERNAL_CORRELATION #", n, " corr_id=", ec.correlationId,
                       " kind=", static_cast<int>(ec.externalKind), " ext_id=", ec.externalId);
}

// A buffer's records, kept for after its walk. False when memory ran out: the
// buffer is then walked again instead.
bool KeepRecords(std::vector<const CUpti_Activity*>& kept, size_t expected) {
    try {
        kept.reserve(expected);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
bool KeepRecord(std::vector<const CUpti_Activity*>& kept, const CUpti_Activity* record) {
    try {
        kept.push_back(record);
        return true;
    } catch (const std::bad_alloc&) {
        kept.clear();
        return false;
    }
}

}  // namespace

// The built-in kernel-launch handler, when no other handler reads kernel or API
// records: offering it those records is then calling it.
KernelLaunchHandler* CuptiBackend::soleKernelReader_(const HandlerView& view) {
    constexpr uint32_t kKinds[] = {CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
                                   CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_DRIVER};
    if (view.handlers.size() > HandlerView::kMaskedHandlers) return nullptr;
    const uint32_t readers = view.activityReaders[kKinds[0]];
    for (uint32_t kind : kKinds)
        if (kind >= HandlerView::kRoutedKinds || view.activityReaders[kind] != readers) return nullptr;
    if (std::popcount(readers) != 1) return nullptr;
    ICuptiHandler* h = view.handlers[static_cast<size_t>(std::countr_zero(readers))].get();
    return h != nullptr && typeid(*h) == typeid(KernelLaunchHandler) ? static_cast<KernelLaunchHandler*>(h) : nullptr;
}

void CUPTIAPI CuptiBackend::MvoCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                        const void* cbdata) {
    if (!cbdata || !userdata) return;
    InFlight guard;
    auto* self = static_cast<CuptiBackend*>(userdata);
    // A backend being shut down or destroyed is no longer the active one.
    if (g_activeBackend.load() != self) return;
    const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
    if (view == nullptr) return;
    const bool api = domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API;
    if (!api) [[unlikely]] {
        DispatchUnrouted(*view, domain, cbid, cbdata, guard.mine, false);
        return;
    }
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    if (cb->callbackSite == CUPTI_API_ENTER) {
        NoteHandedOut(guard.mine, cb->correlationId);
        EndedIds().forget(cb->correlationId);
    }
    const uint8_t taker = cbid < HandlerView::kRoutedCbids
                              ? view->apiTaker[domain == CUPTI_CB_DOMAIN_DRIVER_API ? 0 : 1][cbid]
                              : HandlerView::kAsk;
    static_assert(HandlerView::kAsk + 1 == HandlerView::kNoTaker);
    if (taker >= HandlerView::kAsk) [[unlikely]] {
        if (taker == HandlerView::kAsk) DispatchUnrouted(*view, domain, cbid, cbdata, guard.mine, true);
        return;
    }
    view->handlers[taker]->handleApi(domain, cbid, cb, guard.mine);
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
    if (cuptiActivityGetNumDroppedRecords(ctx, streamId, &dropped) != CUPTI_SUCCESS) dropped = 0;
    if (dropped > 0) {
        self->recordsDropped_.fetch_add(dropped);
        DebugLogger::error("[CUPTI] ", "Dropped ", dropped, " activity record(s); total ",
                           self->recordsDropped_.load());
    }

    // The clock pairs, copied once per buffer (2 KB of stack).
    DeviceClock::View clock;
    TheDeviceClock().check(&clock);
    const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
    KernelLaunchHandler* const kernels = view != nullptr ? view->kernelReader : nullptr;
    EndedSessionIds& ended = EndedIds();

    // Records held here wait for room in the ring rather than be dropped
    // there: CUPTI keeps its further buffers meanwhile. The wait is bounded
    // per buffer and ends at once when the collector is not taking records.
    auto roomDeadline = std::chrono::steady_clock::time_point{};
    auto complete = [&](const CUpti_Activity* record, size_t n) __attribute__((always_inline)) {
        if ((n % kRoomCheckEvery) == 0 && g_monitorBuffer.pending() + kRoomWanted > MonitorRingBuffer::kCapacity) {
            if (roomDeadline == std::chrono::steady_clock::time_point{})
                roomDeadline = std::chrono::steady_clock::now() + kBufferRoomWait;
            (void)g_monitorBuffer.awaitRoom(kRoomWanted, kCollectorStall, roomDeadline);
        }
        const RecordFacts facts = FactsOf(record);
        if (ended.contains(facts.callId)) {
            if (facts.row) self->lateRecords_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const uint32_t kind = static_cast<uint32_t>(record->kind);
        // An API record only tags its call's own records, which it takes no time for.
        if (kernels != nullptr && IsApiRecord(kind)) {
            kernels->apiRecordCame(facts.callId);
            return;
        }
        if (facts.joins) NoteNewest(self->newestRecordCorr_, facts.joinId);
        int64_t hostNs = 0;
        uint64_t cuptiTs = 0;
        clock.baseFor(facts.time, &hostNs, &cuptiTs);
        if (kernels != nullptr && IsKernelRecord(kind)) {
            (void)kernels->kernelRecordCame(reinterpret_cast<const CUpti_ActivityKernel10*>(record), hostNs, cuptiTs);
            return;
        }
        if (view != nullptr && OfferRecord(*view, record, hostNs, cuptiTs)) return;
        // An API record only tags its call's own records: no row of its own.
        if (record->kind == CUPTI_ACTIVITY_KIND_RUNTIME || record->kind == CUPTI_ACTIVITY_KIND_DRIVER) return;
        self->handleRecord_(record, hostNs, cuptiTs);
    };

    if (buffer && validSize > 0) {
        // One walk: the buffer's external correlations are noted as they come
        // and its other records kept, in order, for after it, so that each
        // record finds every tag the buffer holds, whichever came first.
        std::vector<const CUpti_Activity*> rest;
        bool kept = KeepRecords(rest, validSize / kTypicalRecordBytes);
        CUpti_Activity* record = nullptr;
        CUptiResult st = CUPTI_SUCCESS;
        while ((st = cuptiActivityGetNextRecord(buffer, validSize, &record)) == CUPTI_SUCCESS) {
            if (record->kind == CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) {
                KeepExternalCorrelation(*reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record));
                continue;
            }
            if (kept) kept = KeepRecord(rest, record);
        }
        if (kept) {
            for (size_t n = 0; n < rest.size(); ++n) complete(rest[n], n);
        } else {
            // No memory to keep them in: a second walk.
            record = nullptr;
            for (size_t n = 0; (st = cuptiActivityGetNextRecord(buffer, validSize, &record)) == CUPTI_SUCCESS;) {
                if (record->kind != CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) complete(record, n++);
            }
        }
        if (st != CUPTI_ERROR_MAX_LIMIT_REACHED)
            DebugLogger::error("[CUPTI] ", "Error parsing buffer: ", static_cast<int>(st));
    }
    std::free(buffer);
    self->forgetDroppedRecords_(dropped > 0);
}

namespace {

// An NVTX range: its start is kept until its end arrives, which writes the record.
void HandleMarker(ProcessTables& t, const CUpti_ActivityMarker2* m, int64_t hostNs, uint64_t cuptiTs) {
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
}

// A PC sample, with the source line and function name its ids stand for.
void PushPcSample(ProcessTables& t, const CUpti_ActivityPCSampling3* p, uint32_t deviceId) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::ProfileSample);
    rec.device_id = deviceId;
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
}

void PushSynchronization(LaunchTable& launches, const CUpti_ActivitySynchronization2* s, int64_t hostNs,
                         uint64_t cuptiTs) {
    const int64_t duration = static_cast<int64_t>(s->end - s->start);
    // Taken out even for a record that is dropped below: nothing else would.
    LaunchMeta call;
    const uint64_t stackId = launches.take(s->correlationId, &call) == PendingTake::Found ? call.stackId : 0;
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
}

void PushMemoryAlloc(const CUpti_ActivityMemory4* m, int64_t hostNs, uint64_t cuptiTs) {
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
}

// A graph launch, joined with the call's metadata when the launch table has it.
void PushGraphLaunch(LaunchTable& launches, const CUpti_ActivityGraphTrace2* g, int64_t hostNs, uint64_t cuptiTs) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::GraphLaunch);
    rec.device_id = g->deviceId;
    rec.stream_id = g->streamId;
    rec.corr_id = g->correlationId;
    rec.graph_id = g->graphId;
    GraphLaunchMeta launch;
    if (launches.takeGraph(g->correlationId, &launch)) {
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
}

}  // namespace

void CuptiBackend::handleRecord_(const CUpti_Activity* record, int64_t hostNs, uint64_t cuptiTs) {
    ProcessTables& t = Tables();
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MARKER:
            HandleMarker(t, reinterpret_cast<const CUpti_ActivityMarker2*>(record), hostNs, cuptiTs);
            return;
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
        case CUPTI_ACTIVITY_KIND_PC_SAMPLING:
            PushPcSample(t, reinterpret_cast<const CUpti_ActivityPCSampling3*>(record), deviceId_.load());
            return;
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
            PushSynchronization(launches_, reinterpret_cast<const CUpti_ActivitySynchronization2*>(record), hostNs,
                                cuptiTs);
            return;
        case CUPTI_ACTIVITY_KIND_MEMORY2:
            // A graph's allocation and free nodes give these under the launch's id.
            launches_.graphNodeCame(reinterpret_cast<const CUpti_ActivityMemory4*>(record)->correlationId);
            PushMemoryAlloc(reinterpret_cast<const CUpti_ActivityMemory4*>(record), hostNs, cuptiTs);
            return;
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE:
            PushGraphLaunch(launches_, reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record), hostNs, cuptiTs);
            return;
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

// The resource, kernel-launch, memory-transfer and synchronisation handlers, in
// that order, are created here.
std::vector<std::shared_ptr<ICuptiHandler>> CreateBuiltinHandlers(CuptiBackend* backend) {
    return {std::make_shared<ResourceHandler>(backend), std::make_shared<KernelLaunchHandler>(backend),
            std::make_shared<MemTransferHandler>(backend), std::make_shared<SynchronizationHandler>(backend)};
}

}  // namespace mervo
