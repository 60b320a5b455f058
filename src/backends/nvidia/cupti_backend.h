#pragma once
// The CUPTI tracing backend: owns the CUPTI subscription, the callback handlers
// and the state they share (pending launches, pending synchronisations, the
// cubin store, kernel counters) and drives the optional profiling engine.
// Handlers hold the state they share with it (BackendState); calls waiting for
// their records live in its launch table, which they use through the table's verbs.

#include <cuda.h>
#include <cupti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/cupti_handler.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/monitor_backend.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/ring/activity_record.h"
#include "core/options.h"

namespace mervo {

class KernelLaunchHandler;

class CuptiBackend : public IMonitorBackend, public BackendState {
public:
    // `tableSegments`: the launch table's bound, in segments of its slots.
    explicit CuptiBackend(size_t tableSegments = LaunchTable::kMaxSegments);
    ~CuptiBackend() override;
    CuptiBackend(const CuptiBackend&) = delete;
    CuptiBackend& operator=(const CuptiBackend&) = delete;

    void initialize(const MonitorOptions& options) override;
    // Once per process, before the first thread of ours: the NVTX injection
    // path, the launch path's first resolutions, the symbol reader when
    // stacks are named. initialize calls it; init calls it first, outside
    // the stretch where it blocks the program's signals.
    static void PrepareProcess(const MonitorOptions& options);
    void shutdown() override;
    void start() override;
    void stop() override;
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return engine_ != nullptr; }
    uint64_t OnScopeStart(const char* name) override;
    void OnScopeStop(const char* name, uint64_t run) override;
    void DrainProfilingData() override;
    void OnPerfScopeStart(const char* name) override;
    void OnPerfScopeStop(const char* name) override;
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override;
    DropCounts Drops() const override;

    void RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler);
    void FlushPendingKernels();

    // A leftover entry at stop, of a kernel that may have run, as a synthetic
    // kernel row. `wait`: for ring room, a bounded time. False when the ring
    // stayed full (the row is dropped, counted).
    static bool PushSyntheticKernel(const LaunchMeta& m, uint32_t corrId, int64_t flushNs, uint32_t device,
                                    bool wait);
    // True once for a correlation id whose launch was written as a synthetic
    // kernel at stop: a real record arriving later must then not be written again.
    bool ConsumeFlushedCorrelation(uint64_t corrId) { return launches_.consumeFlushed(static_cast<uint32_t>(corrId)); }
    static constexpr size_t kMaxGraphLaunches = LaunchTable::kMaxGraphLaunches;

    // Calls kept waiting for their record at most: past it the oldest are
    // given up (their records, when they come, are still written, counted as
    // rows without their call's details).
    static constexpr size_t kMaxPendingLaunches = LaunchTable::kMaxSegments * LaunchTable::kSegmentSlots;

    // Activity buffers CUPTI may hold at once (64 MiB, in one mapping of the
    // client's): one per launching thread and those waiting for delivery.
    // Past it a request is declined.
    static constexpr size_t kActivityBufferBytes = 65536;
    static constexpr size_t kMaxActivityBuffers = 1024;
    static size_t ActivityBuffersOut();
    static uint64_t ActivityBuffersDeclined();

    // CUPTI entry points.
    // The callbacks a failed allocation cut short since the last call.
    static uint64_t TakeCallbacksCutShort();
    static void CUPTIAPI MvoCallback(void* userdata, CUpti_CallbackDomain domain,
                                     CUpti_CallbackId cbid, const void* cbdata);
    // MvoCallback past its frameless cases: any callback, a runtime call's
    // entry and exit, a driver call's entry (each with MvoCallback's arguments,
    // so that it is jumped to as it is); and any callback with the thread's block found.
    [[gnu::noinline]] static void Callback_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                            const void* cbdata);
    [[gnu::noinline]] static void RuntimeEnter_(CuptiBackend* self, CUpti_CallbackDomain domain,
                                               CUpti_CallbackId cbid, const void* cbdata);
    [[gnu::noinline]] static void RuntimeExit_(CuptiBackend* self, CUpti_CallbackDomain domain,
                                               CUpti_CallbackId cbid, const void* cbdata);
    [[gnu::noinline]] static void DriverEnter_(CuptiBackend* self, CUpti_CallbackDomain domain,
                                               CUpti_CallbackId cbid, const void* cbdata);
    [[gnu::noinline]] static void CallbackWith_(CuptiBackend* self, CUpti_CallbackDomain domain,
                                                CUpti_CallbackId cbid, const void* cbdata, CallbackThread& mine);
    static void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
    static void CUPTIAPI BufferCompleted(CUcontext ctx, uint32_t streamId, uint8_t* buffer,
                                         size_t size, size_t validSize);

    // The state shared with the handlers is the BackendState base, which
    // outlives these members: destruction drops the handlers (joining the
    // resource worker) while the cubin store still exists.
    CUpti_SubscriberHandle subscriber_ = nullptr;
    bool initialized_ = false;
    CUcontext context_ = nullptr;
    using HandlerList = std::vector<std::shared_ptr<ICuptiHandler>>;
    HandlerList handlers_;
    std::mutex handlersMutex_;
    // What callbacks read: the list as of the last registration, published
    // without a lock. Earlier lists stay alive with the backend, since a callback
    // may still be walking one. An API callback goes to its first taker only;
    // since shouldHandle is a pure test, that taker is worked out here once per
    // registration instead of asking every handler on every call.
    struct HandlerView {
        static constexpr uint32_t kRoutedCbids = 1024;
        static constexpr uint8_t kNoTaker = 0xFF;
        static constexpr uint8_t kAsk = 0xFE;  // past the table's handler count: ask them in turn
        // Activity kinds below kRoutedKinds name the handlers that read them
        // (readsActivityKind), as a bit per handler of the first kMaskedHandlers;
        // other kinds, and any kind past that many handlers, go to every handler.
        static constexpr uint32_t kRoutedKinds = CUPTI_ACTIVITY_KIND_COUNT;
        static constexpr size_t kMaskedHandlers = 32;
        HandlerList handlers;
        uint8_t apiTaker[2][kRoutedCbids];  // [driver, runtime][cbid]: index into handlers
        uint32_t activityReaders[kRoutedKinds];
        // The kernel-launch handler when it alone reads kernel and API
        // records: the buffer walk then hands them to it directly.
        KernelLaunchHandler* kernelReader = nullptr;
        // Driver launch ids this backend's kernel-launch handler takes: inside
        // a runtime launch whose entry is known, the callback settles them
        // itself, as that handler would (see SettleNestedLaunch).
        bool nestedLaunch[kRoutedCbids] = {};
        // [driver, runtime][cbid]: a launch callback the kernel-launch handler
        // `launchTaker` takes, called with no virtual call (onLaunchCall).
        bool launchRoute[2][kRoutedCbids] = {};
        KernelLaunchHandler* launchTaker = nullptr;
    };
    std::vector<std::unique_ptr<const HandlerView>> handlerLists_;  // guarded by handlersMutex_
    // Read by every callback: on a line of its own, away from what the buffer
    // thread writes for every record.
    alignas(64) std::atomic<const HandlerView*> handlerView_{nullptr};
    // Kernel records throttled and dropped, beside the base's counts seen and
    // written. Bumped with BumpDebugCount on the buffer thread.
    alignas(64) std::atomic<uint64_t> kernelsThrottled_{0};
    std::atomic<uint64_t> recordsDropped_{0};  // CUPTI's own drop count, summed per buffer
    // Buffer thread: the newest correlation id of a call record delivered, and
    // whether entries of records CUPTI reported dropped are still to be let go.
    std::atomic<uint32_t> newestRecordCorr_{0};
    std::atomic<bool> forgetDropped_{false};
    uint32_t lastForgetFence_ = 0;  // buffer thread only
    // Entries let go as those of dropped records, and the drops counted as
    // estimated rows at stop instead (a launch is in one figure only).
    std::atomic<uint64_t> forgottenForDrops_{0};
    std::atomic<uint64_t> dropsEstimated_{0};
    std::atomic<uint64_t> syntheticKernels_{0};        // rows written at stop for launches without a record
    std::atomic<uint64_t> copiesWithoutRecord_{0};     // copies and sets left at stop without their record
    std::atomic<uint64_t> setsWithoutRecord_{0};
    std::atomic<uint64_t> graphLaunchesWithoutNodes_{0};  // graph launches no node record came for by stop
    std::atomic<uint64_t> lateRecords_{0};  // records of an ended session's calls that came during this one
    std::atomic<uint32_t> deviceId_{0};  // read on CUPTI's buffer thread
    // The activity records' owner (records_owner.cpp). The kinds start
    // enabled, taken again with the buffer callbacks; written by start before
    // the session is active.
    std::vector<CUpti_ActivityKind> ownKinds_;
    std::atomic<bool> ownerCheckBusy_{false};  // one thread checks at a time
    std::atomic<bool> ownerChecksOff_{true};   // stop has begun: no more taking back
    std::atomic<bool> peerTracing_{false};     // the last check saw another tool's trace running
    std::atomic<uint64_t> recordsTakenBack_{0};
    bool registerDeferred_ = false;  // another tool held the buffer callbacks at initialize
    std::string chipName_;
    std::unique_ptr<IProfilingEngine> engine_;
    // Held while the engine starts, stops or shuts down. engineRunning_: it
    // was started on a context of the program's (then its calls are passed on).
    std::mutex engineMutex_;
    std::atomic<bool> engineRunning_{false};

private:
    // The handlers' OfferContext: starts the waiting engine on `ctx`.
    static void StartEngineOn_(BackendState* self, CUcontext ctx);
    // With engineMutex_ held: initialises and starts the engine on `ctx`.
    bool startEngineLocked_(CUcontext ctx);
    // Our activity kinds on again, after the engine may have reconfigured CUPTI.
    void enableOwnKindsAgain_(bool log);
    // The registered handlers, for a callback: no lock, no copy.
    const HandlerList& currentHandlers_() const;
    // The view's kernelReader.
    static KernelLaunchHandler* soleKernelReader_(const HandlerView& view);
    // The view's nestedLaunch, launchRoute and launchTaker.
    void noteNestedLaunches_(HandlerView& view) const;
    std::vector<CUpti_ActivityKind> handlerKinds_();
    // Switches off every kind the session enabled; an allocation that fails on the
    // way cuts nothing short.
    void disableOwnKinds_();
    void unsubscribe_();
    void createHandlers_();
    void synchronizeDevices_();
    // Flushes CUPTI and writes the launches still without a record as
    // estimates; `finishWork`: the handlers finish their queued work first.
    void settleLaunches_(bool finishWork);
    void handleRecord_(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs);
    // The owner check, on the calling (program's) thread: a bounded number of
    // CUPTI calls. checkOwnerSlow_ is BackendState's checkOwner_.
    static void checkOwnerSlow_(BackendState* state, int64_t nowNs);
    void checkRecordsOwner_(int64_t nowNs);
    void startOwnerChecks_();
    void endOwnerChecks_();
    // After a buffer: entries older than the newest record delivered leave the
    // table once CUPTI has reported records dropped, until a buffer without drops.
    void forgetDroppedRecords_(bool droppedNow);
};

// The built-in handlers, in dispatch order (resource, kernel launch, memory
// transfer, synchronisation); created by initialize.
std::vector<std::shared_ptr<ICuptiHandler>> CreateBuiltinHandlers(CuptiBackend* backend);

// The backend CUPTI's buffer callbacks work for; null outside initialize..shutdown.
extern std::atomic<CuptiBackend*> g_activeBackend;

// Points NVTX at the loaded CUPTI library unless NVTX_INJECTION64_PATH is set.
// Changes the environment: call before the process starts its own threads
// (init does; the backend's initialize calls it again, which is then a no-op).
void PrepareNvtxInjection();

// Whether the buffer callbacks were ever registered by this library in this
// process (CUPTI offers no way to undo it).
bool OwnBuffersEverRegistered();
void NoteOwnBuffersRegistered();
// Whether the calling thread's CUDA work carries an external correlation id
// that neither the program (through this library) nor the library pushed:
// another tool tracing it. Leaves every id where it was.
bool ForeignCorrelationOnThisThread();
void NoteOwnCorrelationPush(uint32_t kind, uint64_t id);
void NoteOwnCorrelationPop(uint32_t kind);

// External correlation: tag the calling thread's CUDA work with a caller's id.
void pushExternalCorrelation(uint32_t kind, uint64_t id);
void popExternalCorrelation(uint32_t kind);

}  // namespace mervo
