#pragma once
// The CUPTI tracing backend: owns the CUPTI subscription, the callback handlers
// and the state they share (pending launches, pending synchronisations, the
// cubin store, kernel counters) and drives the optional profiling engine.
// Handlers hold the backend's address and use its shared members directly,
// each container under its own mutex.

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

#include "backends/nvidia/cupti_handler.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/monitor_adapter.h"
#include "backends/nvidia/pending_launch_table.h"
#include "core/activity_record.h"
#include "core/options.h"

namespace mervo {

// One call seen at the API (kernel launch, or memory copy / set) whose activity
// record has not arrived yet. Writers zero the whole record before filling it.
struct LaunchMeta {
    int64_t apiEnterNs = 0;
    int64_t apiExitNs = 0;  // 0 until the exit callback
    bool hasDims = false;
    int32_t gridX = 0, gridY = 0, gridZ = 0;
    int32_t blockX = 0, blockY = 0, blockZ = 0;
    int32_t dynSharedBytes = 0;
    int32_t constBytes = 0;
    float occupancy = 0.0f;
    int32_t maxActiveBlocks = 0;
    char name[128] = {};
    char scopePath[256] = {};
    int32_t scopeDepth = 0;
    uint64_t stackId = 0;
    // Set by the memory-transfer handler: the entry is a copy or set, not a
    // kernel, and is never turned into a synthetic kernel at stop.
    bool isMemoryOp = false;
    // Set at API exit when the call returned an error: nothing ran on the GPU.
    bool apiFailed = false;
    // CUDA device current at the call; -1 when unknown (the backend's device is used).
    int32_t deviceId = -1;
};

// One graph launch whose node records may still come: each kernel, copy and
// set of the graph carries the launch's correlation id and takes its scope and
// external correlation from here.
struct GraphLaunchMeta {
    int64_t apiEnterNs = 0;
    int64_t apiExitNs = 0;
    char scopePrefix[256] = {};  // "outer|inner|" or "global|": the node's name follows
    int32_t scopeDepth = 0;
    uint64_t stackId = 0;
    bool hasExternal = false;
    uint8_t externalKind = 0;
    uint64_t externalId = 0;
    bool nodeSeen = false;  // a node record has joined it
};

// Launch geometry of a kernel record, from the launch's metadata when it has any.
inline void CopyLaunchGeometry(const LaunchMeta& m, ActivityRecord& rec) {
    if (!m.hasDims) return;
    rec.has_details = true;
    rec.grid_x = m.gridX;
    rec.grid_y = m.gridY;
    rec.grid_z = m.gridZ;
    rec.block_x = m.blockX;
    rec.block_y = m.blockY;
    rec.block_z = m.blockZ;
}

// What a kernel record found for its correlation id.
using PendingLaunches = ShardedPendingTable<LaunchMeta>;

enum class PendingTake {
    Found,    // the launch's entry, now taken out of the map
    Flushed,  // already written as a synthetic kernel at stop
    Unknown,  // neither (a launch made before start, or already joined)
};

class CuptiBackend : public IMonitorBackend {
public:
    struct SyncMeta {
        uint64_t stackId = 0;
        int64_t enterNs = 0;
    };

    CuptiBackend();
    ~CuptiBackend() override;
    CuptiBackend(const CuptiBackend&) = delete;
    CuptiBackend& operator=(const CuptiBackend&) = delete;

    void initialize(const MonitorOptions& options) override;
    void shutdown() override;
    void start() override;
    void stop() override;
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return engine_ != nullptr; }
    void OnScopeStart(const char* name) override;
    void OnScopeStop(const char* name) override;
    void DrainProfilingData() override;
    void OnPerfScopeStart(const char* name) override;
    void OnPerfScopeStop(const char* name) override;
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override;
    DropCounts Drops() const override;

    void RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler);
    void FlushPendingKernels();

    // True once for a correlation id whose launch was written as a synthetic
    // kernel at stop: a real record arriving later must then not be written again.
    bool ConsumeFlushedCorrelation(uint64_t corrId);
    // Graph launches: noted at the call, joined by every node record.
    static constexpr size_t kMaxGraphLaunches = 8192;  // beyond, the oldest half is forgotten
    void NoteGraphLaunch(uint64_t corrId, const GraphLaunchMeta& meta);
    void GraphLaunchExited(uint64_t corrId, bool failed, int64_t exitNs);
    // Fills the scope, stack, call times and external correlation of a node
    // record named rec.name; false when the launch is not known.
    bool JoinGraphLaunch(uint64_t corrId, ActivityRecord& rec);
    // For the launch's own API record: keeps its external correlation for the
    // node records still to come. False when corrId is no graph launch.
    bool HoldGraphExternalCorrelation(uint64_t corrId);
    // Takes the entry out (the graph-level record, which stands for every node).
    bool TakeGraphLaunch(uint64_t corrId, GraphLaunchMeta* meta);

    // Remembers a device the session's calls went to (stop waits for each).
    void NoteDevice(int32_t device) {
        if (device < 0 || device >= 64) return;
        const uint64_t bit = uint64_t{1} << device;
        // Read first: launching threads would otherwise all write one cache line.
        if ((devicesSeen_.load(std::memory_order_relaxed) & bit) == 0)
            devicesSeen_.fetch_or(bit, std::memory_order_relaxed);
    }
    // Launches kept waiting for their record at most; past it a launch is not
    // kept (counted; its record, when it comes, is still written).
    static constexpr size_t kMaxPendingLaunches = 65536;
    // With `shard` locked, before adding an entry for `corrId` there: false when
    // tracing has stopped or the shard holds its share of the cap. A refusal is
    // counted unless the call is nested in one already counted.
    bool MayAddPendingLocked(PendingLaunches::Shard& shard, uint64_t corrId, bool count = true) {
        if (!active_.load(std::memory_order_relaxed)) return false;
        constexpr size_t kShardCap = kMaxPendingLaunches / PendingLaunches::kShards;
        if (shard.entries.size() < kShardCap || shard.entries.count(corrId) != 0) return true;
        if (count) pendingLaunchesDropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Takes the launch's entry, or its flushed mark, in one hold of the lock.
    PendingTake TakePendingLaunch(uint64_t corrId, LaunchMeta* meta);

    // CUPTI entry points.
    static void CUPTIAPI MvoCallback(void* userdata, CUpti_CallbackDomain domain,
                                     CUpti_CallbackId cbid, const void* cbdata);
    static void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
    static void CUPTIAPI BufferCompleted(CUcontext ctx, uint32_t streamId, uint8_t* buffer,
                                         size_t size, size_t validSize);

    // Shared state (see the class comment). Members in this order on purpose:
    // destruction drops the handlers (joining the resource worker) while the
    // cubin store still exists.
    CUpti_SubscriberHandle subscriber_ = nullptr;
    std::atomic<bool> active_{false};
    bool initialized_ = false;
    MonitorOptions options_;
    PendingLaunches pending_;
    std::mutex graphMutex_;
    std::unordered_map<uint64_t, GraphLaunchMeta> graphLaunches_;  // guarded by graphMutex_
    std::atomic<size_t> graphLaunchCount_{0};  // its size, stored with each change
    std::mutex syncMutex_;
    std::unordered_map<uint64_t, SyncMeta> syncByCorrelation_;
    CUcontext context_ = nullptr;
    std::mutex cubinMutex_;
    std::unordered_map<uint64_t, CubinInfo> cubinsByCrc_;
    std::unordered_set<uint32_t> queuedCubins_;  // ids of the modules whose cubin was taken
    using HandlerList = std::vector<std::shared_ptr<ICuptiHandler>>;
    HandlerList handlers_;
    std::mutex handlersMutex_;
    // What callbacks read: the list as of the last registration, published
    // without a lock. Earlier lists stay alive with the backend, since a callback
    // may still be walking one.
    std::vector<std::unique_ptr<const HandlerList>> handlerLists_;  // guarded by handlersMutex_
    std::atomic<const HandlerList*> handlerView_{nullptr};
    std::atomic<uint64_t> kernelsSeen_{0};
    std::atomic<uint64_t> kernelsEmitted_{0};
    std::atomic<uint64_t> kernelsThrottled_{0};
    std::atomic<uint64_t> recordsDropped_{0};  // CUPTI's own drop count, summed per buffer
    std::atomic<uint64_t> pendingLaunchesDropped_{0};  // launches the pending-launch cap refused
    std::atomic<uint64_t> syntheticKernels_{0};        // rows written at stop for launches without a record
    std::atomic<uint64_t> graphLaunchesWithoutNodes_{0};  // graph launches no node record came for by stop
    std::atomic<uint64_t> lateRecords_{0};  // records of an ended session's calls that came during this one
    // Correlation ids whose records had not come by a stop; handed on as an
    // ended session's at shutdown. Touched only by the thread that stops.
    std::vector<uint64_t> outstandingAtStop_;
    std::atomic<uint32_t> deviceId_{0};  // read on CUPTI's buffer thread
    std::atomic<uint64_t> devicesSeen_{0};  // bit per device id below 64, since start
    std::string chipName_;
    std::unique_ptr<IProfilingEngine> engine_;

private:
    // The registered handlers, for a callback: no lock, no copy.
    const HandlerList& currentHandlers_() const;
    std::vector<CUpti_ActivityKind> handlerKinds_();
    void unsubscribe_();
    void createHandlers_();
    void synchronizeDevices_();
    void handleRecord_(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs);
    // With graphMutex_ held: the graph launch of corrId, holding its external
    // correlation from here on; null when there is none.
    GraphLaunchMeta* graphLaunchLocked_(uint64_t corrId);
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

// External correlation: tag the calling thread's CUDA work with a caller's id.
void pushExternalCorrelation(uint32_t kind, uint64_t id);
void popExternalCorrelation(uint32_t kind);
// Takes the external kind and id CUPTI reported for a correlation id out of the map.
bool LookupAndPopExternalCorrelation(uint32_t correlationId, uint8_t* kind, uint64_t* externalId);

}  // namespace mervo
