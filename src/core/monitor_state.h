#pragma once
// Process-wide state shared by the monitor's life-cycle code and the collector.
// Internal to the monitoring core.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/batch_buffer.h"
#include "core/dictionary_manager.h"
#include "model/batch_rows.h"

namespace mervo {

class IMonitorAdapter;

extern DictionaryManager& g_dictionaryManager;

// Written by the collector only (no lock).
extern BatchBuffer<KernelBatchRow>& g_kernelBatch;
extern BatchBuffer<MemcpyBatchRow>& g_memcpyBatch;
extern BatchBuffer<SynchronizationEventBatchRow>& g_syncBatch;
extern BatchBuffer<MemoryAllocEventBatchRow>& g_memAllocBatch;
// Shared with application and engine threads under g_batchMutex.
extern std::mutex& g_batchMutex;
extern BatchBuffer<ScopeBatchRow>& g_scopeBatch;
extern BatchBuffer<ProfileSampleBatchRow>& g_profileSampleBatch;

// Batch ids: the flush increments before writing, so the first batch is 1.
// Kernel, memcpy, scope and profile-sample restart at every Initialize.
extern uint64_t g_kernelBatchSeq;
extern uint64_t g_memcpyBatchSeq;
extern uint64_t g_scopeBatchSeq;
extern uint64_t g_profileSampleBatchSeq;
extern uint64_t g_syncBatchSeq;
extern uint64_t g_memAllocBatchSeq;

extern std::atomic<uint32_t> g_lastBegunScopeNameId;
extern std::atomic<uint64_t> g_nextRangeId;
extern std::atomic<bool> g_collectorRunning;

// Platform name of the cycle's adapter ("unknown" without one). Set only while no
// collector runs.
extern std::string& g_platformName;

// Rows above this in any batch flush at once; no batch line holds more than
// kBatchLineRows rows.
inline constexpr size_t kEarlyFlushRows = 2047;
inline constexpr size_t kBatchLineRows = kEarlyFlushRows + 1;
// Set by threads appending to the shared batches: one has passed its
// early-flush size, for the collector to flush.
extern std::atomic<bool> g_sharedBatchFull;

// Runs f(adapter) under the adapter's shared lock when an adapter exists; Shutdown
// takes the lock exclusively before it destroys the adapter.
template <typename F>
void WithAdapter(F&& f);

std::shared_mutex& AdapterMutex();
IMonitorAdapter* CurrentAdapterUnlocked();

template <typename F>
void WithAdapter(F&& f) {
    std::shared_lock<std::shared_mutex> lock(AdapterMutex());
    if (IMonitorAdapter* adapter = CurrentAdapterUnlocked()) f(*adapter);
}

// Clears every batch buffer and restarts the per-cycle batch ids.
void ResetBatchesForNewCycle();

// In a forked child: the collector's buffers, the dictionaries and their locks
// are made anew, never cleared or freed: the parent's collector and
// application threads may have been changing them at the fork.
void ForgetParentCollectorState();

// Records the collector could not make lines of (an allocation failed), since
// the process began.
uint64_t RecordsLostInCollector();

}  // namespace mervo
