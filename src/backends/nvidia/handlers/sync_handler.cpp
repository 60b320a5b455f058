/*
 * Notes each synchronising CUDA call the application makes as a Sync entry in the backend's launch
 * table, under its correlation id, with the time of entry and, if enabled, a stack id. Calls made
 * while a SyncHandlerInternalScope lives on the thread are kept apart in a set of internal
 * correlation ids instead. handleActivityRecord then consumes the SYNCHRONIZATION records of those
 * ids so they are dropped, and for every such record it pops the external correlation.
 */
#include "backends/nvidia/handlers/sync_handler.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/util/debug_logger.h"
#include "core/util/time_utils.h"

namespace mervo {

namespace {

using Pair = std::pair<CUpti_CallbackDomain, uint32_t>;
constexpr CUpti_CallbackDomain kDriver = CUPTI_CB_DOMAIN_DRIVER_API;
constexpr CUpti_CallbackDomain kRuntime = CUPTI_CB_DOMAIN_RUNTIME_API;

// Device, context, stream and event synchronisation and stream waits on events.
constexpr Pair kSyncCallbacks[] = {
    {kRuntime, 131}, {kRuntime, 239}, {kRuntime, 165}, {kRuntime, 137}, {kRuntime, 147}, {kRuntime, 247},
    {kDriver, 126},  {kDriver, 440},  {kDriver, 17},   {kDriver, 121},  {kDriver, 295},  {kDriver, 436},
};

// A depth rather than a flag, so nested scopes work: the end of an inner scope leaves the thread
// marked until the outer one ends too.
thread_local int tl_internalDepth = 0;

}  // namespace

SyncHandlerInternalScope::SyncHandlerInternalScope() { ++tl_internalDepth; }
SyncHandlerInternalScope::~SyncHandlerInternalScope() { --tl_internalDepth; }

// Both the domain and the id must match, because callback ids are numbered separately within the
// driver and runtime domains.
bool SynchronizationHandler::shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const {
    for (const auto& [d, id] : kSyncCallbacks)
        if (d == domain && id == cbid) return true;
    return false;
}

std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> SynchronizationHandler::requiredCallbacks() const {
    // Built from the same table shouldHandle scans, so the callbacks subscribed to and the
    // callbacks accepted always agree.
    return {std::begin(kSyncCallbacks), std::end(kSyncCallbacks)};
}

void SynchronizationHandler::handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    (void)domain;
    // Without SYNCHRONIZATION records nothing would ever remove an entry.
    if (!backend_->options_.enable_synchronization) return;
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    // Checked before active_, so the monitoring's own syncs are still noted when the backend is no
    // longer active, and their records are still dropped.
    if (tl_internalDepth > 0) {
        // Our own synchronisation, possibly made while the backend is stopping.
        if (cb != nullptr && cb->callbackSite == CUPTI_API_ENTER) {
            std::lock_guard<std::mutex> lock(internalMutex_);
            // Once kMaxPendingSyncs ids are held, the set is emptied before the new id goes in, so
            // it never grows past that count.
            if (internalSyncs_.size() >= kMaxPendingSyncs) internalSyncs_.clear();
            internalSyncs_.insert(cb->correlationId);
        }
        return;
    }
    if (!backend_->active_.load(std::memory_order_relaxed)) return;
    if (cb == nullptr) {
        if (DebugLogger::isEnabled()) MERVO_LOG_ERROR("[SynchronizationHandler] cbInfo is null");
        return;
    }
    // Only the entry site adds an entry, so each call begins exactly one launch entry.
    if (cb->callbackSite != CUPTI_API_ENTER) return;
    LaunchMeta meta{};
    meta.kind = LaunchMeta::Kind::Sync;
    meta.apiEnterNs = detail::GetTimestampNs();
    // A stack id of 0 means no stack was captured.
    meta.stackId = backend_->options_.enable_stack_trace ? CaptureStackId() : 0;
    (void)backend_->launches_.begin(cb->correlationId, meta);
    if (DebugLogger::isEnabled())
        MERVO_LOG_INFO("[SynchronizationHandler] API_ENTER corr=", cb->correlationId, " stack_id=", meta.stackId,
                       " cbid=", cbid);
}

bool SynchronizationHandler::handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs,
                                                  uint64_t cuptiBaseTs) {
    (void)hostBaseNs;
    (void)cuptiBaseTs;
    // False for any other kind means the record is not consumed here.
    if (record == nullptr || record->kind != CUPTI_ACTIVITY_KIND_SYNCHRONIZATION) return false;
    const auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
    // A tagged synchronisation's external correlation ends with its record.
    (void)LookupAndPopExternalCorrelation(s->correlationId, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(internalMutex_);
    // True only for an id noted as internal, so only the monitoring's own records are dropped;
    // erasing the id shrinks the set as their records arrive.
    return internalSyncs_.erase(s->correlationId) > 0;
}

size_t SynchronizationHandler::internalPendingCount() {
    std::lock_guard<std::mutex> lock(internalMutex_);
    return internalSyncs_.size();
}

}  // namespace mervo
