#pragma once
// Memory copies and sets: notes the API call's times, scope path and call
// stack, and joins them with the MEMCPY / MEMCPY2 (peer) / MEMSET records.

#include "backends/nvidia/handlers/cupti_handler.h"

namespace mervo {

struct BackendState;

class MemTransferHandler : public ICuptiHandler {
public:
    explicit MemTransferHandler(BackendState* backend) : backend_(backend) {}

    bool shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const override;
    void handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) override;
    const char* getName() const override { return "MemTransferHandler"; }
    std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const override;
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override;
    bool readsActivityKind(CUpti_ActivityKind kind) const override {
        return kind == CUPTI_ACTIVITY_KIND_MEMCPY || kind == CUPTI_ACTIVITY_KIND_MEMCPY2 ||
               kind == CUPTI_ACTIVITY_KIND_MEMSET;
    }
    bool handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs) override;

private:
    BackendState* backend_;
};

}  // namespace mervo
