#pragma once
// What the handlers share with the backend that owns them: whether it is
// active, its options, the launch table, the cubin store and the kernel
// counters. The backend is one (CuptiBackend derives from it); handlers hold
// this, not the backend, so that they need nothing of the backend's own code.

#include <cuda.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "backends/nvidia/handlers/cubin_store.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/options.h"

namespace mervo {

// A count kept for diagnostics only, bumped once per record: a plain load and
// store, without the locked add that would cost every record. Two buffer
// threads bumping it at the same moment (CUPTI's and a flush) may lose one.
inline void BumpDebugCount(std::atomic<uint64_t>& count) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct BackendState {
    explicit BackendState(size_t tableSegments = LaunchTable::kMaxSegments) : launches_(tableSegments) {}
    // Remembers a device the session's calls went to (stop waits for each).
    void NoteDevice(int32_t device) {
        if (device < 0 || device >= 64) return;
        const uint64_t bit = uint64_t{1} << device;
        // Read first: launching threads would otherwise all write one cache line.
        if ((devicesSeen_.load(std::memory_order_relaxed) & bit) == 0)
            devicesSeen_.fetch_or(bit, std::memory_order_relaxed);
    }

    // Another CUPTI tool may have registered its own buffer callbacks since
    // (CUPTI keeps one pair for the process) and switched the kinds off at the
    // end of its trace: a launch or copy past this time asks the back end to
    // see whose the records are. 0 asks at every call, the largest value
    // never (no session running).
    [[gnu::always_inline]] void CheckRecordsOwner(int64_t nowNs) {
        if (nowNs < nextOwnerCheckNs_.load(std::memory_order_relaxed)) [[likely]]
            return;
        checkOwner_(this, nowNs);
    }

    // A context of the program's, seen by a handler (made, or launched in):
    // the profiling engine, while it waits for one, starts on it.
    void OfferContext(CUcontext ctx) {
        if (ctx != nullptr && engineWaiting_.load(std::memory_order_acquire) && startEngineOn_ != nullptr)
            startEngineOn_(this, ctx);
    }

    std::atomic<bool> active_{false};
    std::atomic<int64_t> nextOwnerCheckNs_{INT64_MAX};
    void (*checkOwner_)(BackendState*, int64_t) = nullptr;  // set by the back end with a session
    std::atomic<bool> engineWaiting_{false};
    void (*startEngineOn_)(BackendState* self, CUcontext ctx) = nullptr;
    MonitorOptions options_;
    LaunchTable launches_;
    // Destroyed after the backend's handlers (a base outlives the members of
    // the class derived from it), so the resource worker never meets a freed store.
    std::mutex cubinMutex_;
    std::unordered_map<uint64_t, CubinInfo> cubinsByCrc_;
    std::unordered_set<uint32_t> queuedCubins_;  // ids of the modules whose cubin was taken
    std::atomic<uint64_t> devicesSeen_{0};  // bit per device id below 64, since start
    // Kernel records seen and written, for the debug summary at stop. Bumped
    // with BumpDebugCount on the buffer thread, on a line of their own.
    alignas(64) std::atomic<uint64_t> kernelsSeen_{0};
    std::atomic<uint64_t> kernelsEmitted_{0};
    // Kernel rows, and copy and set rows, written without their call's entry (given up
    // at the table's bound, or let go as a presumed drop while its record still
    // came): counted where the row is written, so that a record that never came
    // is not counted here too.
    std::atomic<uint64_t> rowsWithoutCall_{0};        // kernels
    std::atomic<uint64_t> copiesWithoutCall_{0};      // copies and sets
};

}  // namespace mervo
