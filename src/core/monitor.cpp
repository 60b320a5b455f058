// Monitor life-cycle, user ranges and scope forwarding.

#include "core/monitor.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backends/nvidia/monitor_adapter.h"
#include "core/util/debug_logger.h"
#include "core/monitor_state.h"
#include "core/util/per_thread.h"
#include "core/util/process_exit.h"
#include "core/logger/files/channel_queue.h"
#include "core/ring/ring_buffer.h"
#include "core/stacks/stack_registry.h"
#include "core/util/sigpipe.h"
#include "core/util/time_utils.h"
#include "core/util/client_thread.h"

namespace mervo {

namespace {

std::atomic<bool> g_monitorInitialized{false};

// Neither is destroyed by a static destructor: an exit step that outlived its
// bound may still be inside the adapter while the process exits.
std::shared_mutex& g_adapterMutex = *new std::shared_mutex();
std::unique_ptr<IMonitorAdapter>& g_monitorAdapter = *new std::unique_ptr<IMonitorAdapter>();

std::mutex g_factoryMutex;
// Never destroyed, like the thread below: a session may start while the
// process exits, after the static destructors have run.
Monitor::AdapterFactory& g_adapterFactory = *new Monitor::AdapterFactory();

// Ring drops already counted to an earlier cycle.
uint64_t g_reportedDrops = 0;
uint64_t g_reportedCollectorLosses = 0;  // RecordsLostInCollector() at the last cycle's end or start
uint64_t g_reportedNamingNs = 0;    // StackRegistry::NamingNs() at the last cycle's end
uint64_t g_reportedRoomWaitNs = 0;  // ChannelQueue::RoomWaitNs() at the last cycle's end
std::mutex g_lastCycleDropsMutex;
DropCounts g_lastCycleDrops;

// The collector thread. A process may exit without shutdown: the exit hook stops
// the collector first. Never destroyed, so a thread still joinable at exit is
// let go rather than terminating the process, and a session started during
// exit finds the handle intact.
struct CollectorThread {
    ClientThread thread;
};
CollectorThread& g_collectorThread = *new CollectorThread();
std::mutex g_collectorThreadMutex;

void StopCollector() {
    ClientThread t;
    {
        std::lock_guard<std::mutex> lock(g_collectorThreadMutex);
        g_collectorRunning.store(false, std::memory_order_release);
        t = std::move(g_collectorThread.thread);
    }
    if (!t.joinable()) return;
    if (t.isCallingThread()) {
        t.detach();
    } else {
        t.join();
    }
}

// A forked child's copy of the cycle is the parent's: the adapter's and the
// collector's threads do not exist here. Let go of them untouched (never
// joined or destroyed) and reset the locks a parent thread may have held at
// the fork, so the child's own Initialize opens a fresh cycle.
void ForgetParentCycle() {
    (void)g_monitorAdapter.release();
    if (g_collectorThread.thread.joinable()) new ClientThread(std::move(g_collectorThread.thread));
    new (&g_adapterMutex) std::shared_mutex();
    new (&g_collectorThreadMutex) std::mutex();
    new (&g_factoryMutex) std::mutex();
    new (&g_lastCycleDropsMutex) std::mutex();
    g_lastCycleDrops = DropCounts{};
    g_monitorBuffer.forgetAllAfterFork();  // the parent's records are never the child's
    g_reportedDrops = g_monitorBuffer.dropped();  // and neither are its losses
    g_reportedCollectorLosses = RecordsLostInCollector();
    g_collectorRunning.store(false);
    g_monitorInitialized.store(false);
    ForgetParentCollectorState();
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentCycle);

// At exit without a session (init installs its own end): the cycle closes in
// order, the collector draining and writing what it holds.
void CloseCycleAtExit() {
    Monitor::Stop();
    Monitor::Shutdown();
}

// Open ranges of this thread, innermost last; released when the thread ends.
struct RangeStack {
    std::vector<ActivityRecord*> handles;
    ~RangeStack() {
        for (ActivityRecord* rec : handles) delete rec;
    }
};
thread_local PerThread<RangeStack> g_threadRangeStack;

// Counts the cycle's losses (the backend's before it goes) and tells the user.
DropCounts CloseCycleDrops(IMonitorAdapter* adapter, bool tell) {
    DropCounts drops;
    if (adapter != nullptr) {
        if (IMonitorBackend* b = adapter->backend()) drops = b->Drops();
    }
    const uint64_t ring_total = g_monitorBuffer.dropped();
    drops.ring = ring_total - g_reportedDrops;
    g_reportedDrops = ring_total;
    const uint64_t collector_total = RecordsLostInCollector();
    drops.collector = collector_total - g_reportedCollectorLosses;
    g_reportedCollectorLosses = collector_total;
    const uint64_t naming = StackRegistry::NamingNs(), waited = ChannelQueue::RoomWaitNs();
    drops.naming_ms = (naming - g_reportedNamingNs) / 1000000;
    drops.file_wait_ms = (waited - g_reportedRoomWaitNs) / 1000000;
    g_reportedNamingNs = naming;
    g_reportedRoomWaitNs = waited;
    {
        std::lock_guard<std::mutex> lock(g_lastCycleDropsMutex);
        g_lastCycleDrops = drops;
    }
    if (tell) TellLostRecords(drops);
    return drops;
}

}  // namespace

void TellLostRecords(const DropCounts& drops) {
    if (!drops.any()) return;
    std::string line = "[MERVO] ";
    if (!drops.lost()) {
        line += "no records lost in this session";
    } else {
        line += "records lost in this session: " + std::to_string(drops.ring) + " ring buffer full, " +
                std::to_string(drops.cupti) + " dropped by CUPTI";
        // What held the collector back, so that the right thing is blamed.
        if (drops.ring != 0 && (drops.naming_ms >= 100 || drops.file_wait_ms >= 100)) {
            line += " (the collector fell behind: " + std::to_string(drops.naming_ms) + " ms naming call stacks, " +
                    std::to_string(drops.file_wait_ms) + " ms waiting for log files)";
        }
    }
    if (drops.synthetic_kernels != 0)
        line += ", " + std::to_string(drops.synthetic_kernels) + " kernel records never came (rows estimated)";
    if (drops.copies != 0) line += ", " + std::to_string(drops.copies) + " copy records never came (no rows)";
    if (drops.sets != 0) line += ", " + std::to_string(drops.sets) + " set records never came (no lines)";
    if (drops.graph_launches != 0)
        line += ", " + std::to_string(drops.graph_launches) + " graph launches whose records never came";
    if (drops.late_records != 0)
        line += ", " + std::to_string(drops.late_records) + " late records of an ended session";
    if (drops.collector != 0)
        line += ", " + std::to_string(drops.collector) + " records the collector had no memory for";
    if (drops.write_failed != 0)
        line += ", " + std::to_string(drops.write_failed) + " log lines not written";
    if (drops.write_failed_at_close != 0)
        line += ", " + std::to_string(drops.write_failed_at_close) +
                " more log lines not written at close (after the \"shutdown\" line, not counted in it)";
    if (drops.rotated_out != 0)
        line += ", " + std::to_string(drops.rotated_out) + " log lines deleted by rotation";
    // In the files, so not lost: named for what they are.
    if (drops.pending_launches != 0)
        line += "; " + std::to_string(drops.pending_launches) +
                " launches without their call details (in the files, scope unknown)";
    if (drops.copies_without_call != 0)
        line += "; " + std::to_string(drops.copies_without_call) +
                " copies and sets without their call details (in the files, scope unknown)";
    if (drops.upload != 0)
        line += "; " + std::to_string(drops.upload) + " log lines not uploaded to the backend (the files have them)";
    if (drops.upload_at_close != 0)
        line += "; " + std::to_string(drops.upload_at_close) +
                " more log lines not uploaded at close (after the \"shutdown\" line, not counted in it; the files "
                "have them)";
    WriteStderrLine(std::move(line));
}

std::shared_mutex& AdapterMutex() { return g_adapterMutex; }
IMonitorAdapter* CurrentAdapterUnlocked() { return g_monitorAdapter.get(); }

void Monitor::SetAdapterFactory(AdapterFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_adapterFactory = std::move(factory);
}

void Monitor::Prepare(const MonitorOptions& options) {
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        if (g_adapterFactory) return;  // the factory's adapter prepares itself
    }
    try {
        PrepareMonitorAdapter(options);
    } catch (...) {
        // Only a preparation: the adapter's initialize does it again.
    }
}

const char* Monitor::Initialize(const MonitorOptions& options) {
    if (g_monitorInitialized.exchange(true)) return nullptr;
    const char* problem = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lastCycleDropsMutex);
        g_lastCycleDrops = DropCounts{};
    }

    g_dictionaryManager.reset(options.enable_source_collection);
    // Nothing of an earlier cycle is carried over, rows that never found a session included.
    ResetBatchesForNewCycle();
    g_nextRangeId.exchange(1);
    g_lastBegunScopeNameId.exchange(0);
    DebugLogger::setEnabled(options.enable_debug_output);

    AdapterFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_adapterFactory;
    }
    std::unique_ptr<IMonitorAdapter> adapter;
    try {
        adapter = factory ? factory(options) : CreateMonitorAdapter(options);
        if (adapter) adapter->initialize(options);  // its outcome is not examined
    } catch (const std::bad_alloc&) {
        adapter.reset();
        problem = "the GPU back end ran out of memory as it started";
    } catch (const std::system_error& e) {
        MERVO_LOG_ERROR("monitor adapter failed to initialize: ", e.what());
        adapter.reset();
        problem = "the GPU back end could not start its threads";
    } catch (const std::exception& e) {
        MERVO_LOG_ERROR("monitor adapter failed to initialize: ", e.what());
        adapter.reset();
        problem = "the GPU back end failed to start";
    } catch (...) {
        MERVO_LOG_ERROR("monitor adapter failed to initialize");
        adapter.reset();
        problem = "the GPU back end failed to start";
    }
    std::unique_ptr<IMonitorAdapter> previous;
    {
        std::unique_lock<std::shared_mutex> lock(g_adapterMutex);
        previous = std::exchange(g_monitorAdapter, std::move(adapter));
        g_platformName = g_monitorAdapter ? g_monitorAdapter->platformName() : "unknown";
    }
    previous.reset();

    SetExitStepIfUnset(&CloseCycleAtExit);

    std::lock_guard<std::mutex> lock(g_collectorThreadMutex);
    g_collectorRunning.exchange(true);
    try {
        g_collectorThread.thread = StartClientThread(ClientStack::Deep, &CollectorLoop);
    } catch (const std::system_error& e) {
        // No thread to spare (a pid limit): records wait in the ring, counted
        // when it fills, for the next cycle that has a collector.
        g_collectorRunning.store(false);
        MERVO_LOG_ERROR("collector thread could not start: ", e.what());
        if (problem == nullptr) problem = "no thread could be started for the collector";
    }
    return problem;
}

void Monitor::Start() {
    WithAdapter([](IMonitorAdapter& a) { a.start(); });
}

void Monitor::Stop() {
    WithAdapter([](IMonitorAdapter& a) {
        try {
            a.stop();
        } catch (...) {
            MERVO_LOG_ERROR("monitor adapter failed to stop");
        }
    });
}

void Monitor::Shutdown(bool tell_losses) {
    if (!g_monitorInitialized.exchange(false)) return;

    // Producers first: the backend flushes what it still holds into the ring.
    // A stop cut short (no memory) still leaves the collector to write what came.
    WithAdapter([](IMonitorAdapter& a) {
        try {
            a.stop();
        } catch (...) {
            MERVO_LOG_ERROR("monitor adapter failed to stop");
        }
    });
    // The profiling engine's final collection, while the collector still routes.
    WithAdapter([](IMonitorAdapter& a) {
        try {
            a.drainProfilingData();
        } catch (...) {
            MERVO_LOG_ERROR("profiling engine's final collection failed");
        }
    });
    // The collector drains the ring completely and flushes once more; the adapter
    // is still alive for that.
    StopCollector();

    std::unique_ptr<IMonitorAdapter> adapter;
    {
        // Waits for scope calls still inside the adapter; later ones find none.
        std::unique_lock<std::shared_mutex> lock(g_adapterMutex);
        adapter = std::move(g_monitorAdapter);
        g_platformName = "unknown";
    }
    CloseCycleDrops(adapter.get(), tell_losses);
    if (adapter) {
        try {
            adapter->shutdown();
        } catch (...) {
            MERVO_LOG_ERROR("monitor adapter failed to shut down");
        }
        adapter.reset();
    }
}

bool Monitor::IsInitialized() { return g_monitorInitialized.load(); }

uint64_t Monitor::DroppedRecordCount() { return g_monitorBuffer.dropped(); }

DropCounts Monitor::LastCycleDrops() {
    std::lock_guard<std::mutex> lock(g_lastCycleDropsMutex);
    return g_lastCycleDrops;
}

void Monitor::RecordStart(const char* name, uint64_t stream_id, TraceType type, void** handle) {
    if (handle == nullptr) return;
    auto* rec = new (std::nothrow) ActivityRecord();
    *handle = rec;
    if (rec == nullptr) return;
    CopyFixedText(rec->name, name);
    rec->type = static_cast<uint8_t>(type);
    rec->stream_id = stream_id;
    rec->start_ns = detail::GetTimestampNs();
    rec->has_details = false;
    rec->duration_ns = 0;
}

void Monitor::RecordStop(void* handle, uint64_t /*unused*/) {
    auto* rec = static_cast<ActivityRecord*>(handle);
    if (rec == nullptr) return;
    rec->duration_ns = detail::GetTimestampNs() - rec->start_ns;
    g_monitorBuffer.tryPush(*rec);  // a full ring drops and counts it
    delete rec;
}

void Monitor::PushRange(const char* name) {
    RangeStack* open = g_threadRangeStack.get();
    if (open == nullptr) return;  // the thread is ending: no range can close on it
    void* handle = nullptr;
    RecordStart(name, 0, TraceType::Range, &handle);
    if (handle == nullptr) return;
    try {
        open->handles.push_back(static_cast<ActivityRecord*>(handle));
    } catch (...) {
        delete static_cast<ActivityRecord*>(handle);
    }
}

void Monitor::PopRange() {
    RangeStack* open = g_threadRangeStack.get();
    if (open == nullptr || open->handles.empty()) return;
    auto& handles = open->handles;
    ActivityRecord* rec = handles.back();
    handles.pop_back();
    RecordStop(rec, 0);
}

IMonitorBackend* Monitor::GetBackend() {
    std::shared_lock<std::shared_mutex> lock(g_adapterMutex);
    return g_monitorAdapter ? g_monitorAdapter->backend() : nullptr;
}

namespace {
template <typename F>
void WithBackend(F&& f) {
    WithAdapter([&](IMonitorAdapter& a) {
        if (IMonitorBackend* b = a.backend()) f(*b);
    });
}
}  // namespace

uint64_t Monitor::BeginProfilerScope(const char* name) {
    uint64_t run = 0;
    WithBackend([&](IMonitorBackend& b) { run = b.OnScopeStart(name); });
    return run;
}

void Monitor::EndProfilerScope(const char* name, uint64_t run) {
    WithBackend([&](IMonitorBackend& b) { b.OnScopeStop(name, run); });
}

void Monitor::BeginPerfScope(const char* name) {
    WithBackend([&](IMonitorBackend& b) { b.OnPerfScopeStart(name); });
}

void Monitor::EndPerfScope(const char* name) {
    WithBackend([&](IMonitorBackend& b) { b.OnPerfScopeStop(name); });
}

std::optional<PerfMetricEvent> Monitor::TakeLastPerfEvent() {
    std::optional<PerfMetricEvent> event;
    WithBackend([&](IMonitorBackend& b) { event = b.TakeLastPerfEvent(); });
    return event;
}

void Monitor::EnqueueCubinForDisassembly(uint64_t crc, const uint8_t* data, size_t size) {
    mervo::EnqueueCubinForDisassembly(crc, data, size);
}

uint32_t Monitor::InternScopeName(const std::string& name) { return g_dictionaryManager.internScopeName(name); }

void Monitor::PushScopeRow(const ScopeBatchRow& row) {
    if (row.event_type == 0) g_lastBegunScopeNameId.store(row.name_id, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_batchMutex);
    g_scopeBatch.append(row);
    if (g_scopeBatch.size() > kEarlyFlushRows) g_sharedBatchFull.store(true, std::memory_order_relaxed);
}

}  // namespace mervo
