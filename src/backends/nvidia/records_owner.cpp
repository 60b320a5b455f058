// Whose the activity records are. CUPTI keeps one pair of buffer callbacks for
// the process (the last to register gets every record) and one set of enabled
// kinds: another tool that traces (torch.profiler) registers its own pair, and
// at the end of its trace switches its kinds off, ours among them. Nothing in
// CUPTI tells a running trace from an ended one; a tracer correlates the GPU
// work with its own host events through external correlation ids pushed around
// them (torch.profiler around every operator), so a launch made under an id
// nobody here pushed is taken for one inside a running trace, and is left to
// it. A launch or copy made under none takes the records back: the buffer
// callbacks registered again and the session's kinds enabled, before its own
// work is recorded. While another tool's trace is seen running, every launch
// checks; otherwise one a period does (re-registering our own pair changes
// nothing).

#include <cupti.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "backends/nvidia/cupti_backend.h"
#include "core/util/debug_logger.h"
#include "core/util/time_utils.h"

namespace mervo {

namespace {

// How often a launch checks while no other tool's trace is seen.
constexpr int64_t kOwnerCheckPeriodNs = 100'000'000;

std::atomic<bool> g_ownBuffersRegistered{false};

// The ids this library pushed on the thread, by kind: the newest and how many
// are still pushed. An older one of ours under a foreign id is not told apart
// (the check then leaves the records to the other tool).
constexpr uint32_t kKinds = CUPTI_EXTERNAL_CORRELATION_KIND_SIZE;
struct OwnPushes {
    uint64_t top[kKinds] = {};
    uint32_t depth[kKinds] = {};
};
thread_local OwnPushes tl_ownPushes;

}  // namespace

bool OwnBuffersEverRegistered() { return g_ownBuffersRegistered.load(std::memory_order_acquire); }
void NoteOwnBuffersRegistered() { g_ownBuffersRegistered.store(true, std::memory_order_release); }

void NoteOwnCorrelationPush(uint32_t kind, uint64_t id) {
    if (kind >= kKinds) return;
    tl_ownPushes.top[kind] = id;
    ++tl_ownPushes.depth[kind];
}

void NoteOwnCorrelationPop(uint32_t kind) {
    if (kind >= kKinds || tl_ownPushes.depth[kind] == 0) return;
    --tl_ownPushes.depth[kind];
}

bool ForeignCorrelationOnThisThread() {
    for (uint32_t k = CUPTI_EXTERNAL_CORRELATION_KIND_UNKNOWN; k < kKinds; ++k) {
        const auto kind = static_cast<CUpti_ExternalCorrelationKind>(k);
        uint64_t id = 0;
        if (cuptiActivityPopExternalCorrelationId(kind, &id) != CUPTI_SUCCESS) continue;
        // Put back at once: no CUDA call runs on this thread in between.
        (void)cuptiActivityPushExternalCorrelationId(kind, id);
        const OwnPushes& own = tl_ownPushes;
        if (own.depth[k] == 0 || own.top[k] != id) return true;
    }
    return false;
}

void CuptiBackend::checkOwnerSlow_(BackendState* state, int64_t nowNs) {
    static_cast<CuptiBackend*>(state)->checkRecordsOwner_(nowNs);
}

void CuptiBackend::checkRecordsOwner_(int64_t nowNs) {
    if (ownerCheckBusy_.exchange(true, std::memory_order_acquire)) return;  // another thread checks
    struct Done {
        std::atomic<bool>& busy;
        ~Done() { busy.store(false, std::memory_order_release); }
    } done{ownerCheckBusy_};
    if (ownerChecksOff_.load(std::memory_order_acquire)) return;
    if (ForeignCorrelationOnThisThread()) {
        if (!peerTracing_.exchange(true, std::memory_order_relaxed))
            MERVO_LOG_INFO("[CuptiBackend] another tool's trace runs: its records stay with it");
        nextOwnerCheckNs_.store(0, std::memory_order_relaxed);  // every call, until it has ended
        return;
    }
    const bool wasTracing = peerTracing_.exchange(false, std::memory_order_relaxed);
    nextOwnerCheckNs_.store(nowNs + kOwnerCheckPeriodNs, std::memory_order_relaxed);
    // The callbacks first: a record of a kind enabled before would go to the other tool.
    if (cuptiActivityRegisterCallbacks(&CuptiBackend::BufferRequested, &CuptiBackend::BufferCompleted) !=
        CUPTI_SUCCESS)
        return;
    NoteOwnBuffersRegistered();
    registerDeferred_ = false;
    for (CUpti_ActivityKind k : ownKinds_) (void)cuptiActivityEnable(k);
    if (wasTracing) {
        recordsTakenBack_.fetch_add(1, std::memory_order_relaxed);
        MERVO_LOG_INFO("[CuptiBackend] another tool's trace has ended: the session's records are its own again");
    }
}

void CuptiBackend::startOwnerChecks_() {
    peerTracing_.store(false, std::memory_order_relaxed);
    ownerChecksOff_.store(false, std::memory_order_release);
    // Deferred at initialize: the first call decides.
    nextOwnerCheckNs_.store(registerDeferred_ ? 0 : detail::GetTimestampNs() + kOwnerCheckPeriodNs,
                            std::memory_order_relaxed);
}

void CuptiBackend::endOwnerChecks_() {
    ownerChecksOff_.store(true, std::memory_order_release);
    nextOwnerCheckNs_.store(INT64_MAX, std::memory_order_relaxed);
    // A check in progress makes a few CUPTI calls; a thread stopped inside one
    // (a debugger) is not waited for past the bound.
    for (int i = 0; i < 100000 && ownerCheckBusy_.load(std::memory_order_acquire); ++i) std::this_thread::yield();
}

}  // namespace mervo
