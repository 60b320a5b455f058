#pragma once
// Synchronisation calls: notes the call stack of each traced synchronising call
// under its correlation id, for the backend's SYNCHRONIZATION records.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "backends/nvidia/handlers/cupti_handler.h"

namespace mervo {

struct BackendState;

// Marks the synchronisations the monitoring itself makes on this thread (at
// scope end, at stop) while it lives: their records are not the application's
// and are dropped.
class SyncHandlerInternalScope {
public:
    SyncHandlerInternalScope();
    ~SyncHandlerInternalScope();
    SyncHandlerInternalScope(const SyncHandlerInternalScope&) = delete;
    SyncHandlerInternalScope& operator=(const SyncHandlerInternalScope&) = delete;
};

class SynchronizationHandler : public ICuptiHandler {
public:
    // Entries kept for synchronisations whose record has not come; beyond this
    // the oldest half is dropped (their records were lost).
    static constexpr size_t kMaxPendingSyncs = 65536;

    explicit SynchronizationHandler(BackendState* backend) : backend_(backend) {}

    bool shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const override;
    void handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) override;
    const char* getName() const override { return "SynchronizationHandler"; }
    std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const override;
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override { return {}; }
    bool readsActivityKind(CUpti_ActivityKind kind) const override {
        return kind == CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
    }
    // Consumes (drops) only the records of the monitoring's own synchronisations.
    bool handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs) override;

    size_t internalPendingCount();

private:
    BackendState* backend_;
    std::mutex internalMutex_;
    std::unordered_set<uint32_t> internalSyncs_;  // correlation ids of our own syncs
};

}  // namespace mervo
