#pragma once
// A handler for backend tests: declares what it is told to, accepts the
// (domain, cbid) pairs it declares (or a whole declared domain), and records
// what reaches it.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backends/nvidia/handlers/cupti_handler.h"

namespace mervo::testing_support {

class TestHandler : public ICuptiHandler {
public:
    using Pair = std::pair<CUpti_CallbackDomain, uint32_t>;

    std::vector<CUpti_CallbackDomain> domains;
    std::vector<Pair> callbacks;
    std::vector<CUpti_ActivityKind> kinds;
    // Activity kinds this handler consumes, and those it reads (empty: every kind).
    std::vector<CUpti_ActivityKind> consumes;
    std::vector<CUpti_ActivityKind> reads;
    // Run inside handle() and handleActivityRecord(), e.g. to block there.
    std::function<void()> onHandle;
    std::function<void(const CUpti_Activity*)> onRecord;

    bool shouldHandle(CUpti_CallbackDomain d, uint32_t cbid) const override {
        asked_.fetch_add(1);
        if (std::find(domains.begin(), domains.end(), d) != domains.end()) return true;
        return std::find(callbacks.begin(), callbacks.end(), Pair{d, cbid}) != callbacks.end();
    }
    void handle(CUpti_CallbackDomain d, uint32_t cbid, const void*) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handled_.emplace_back(d, cbid);
        }
        if (onHandle) onHandle();
    }
    const char* getName() const override { return "TestHandler"; }
    std::vector<CUpti_CallbackDomain> requiredDomains() const override { return domains; }
    std::vector<Pair> requiredCallbacks() const override { return callbacks; }
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override { return kinds; }
    bool readsActivityKind(CUpti_ActivityKind kind) const override {
        return reads.empty() || std::find(reads.begin(), reads.end(), kind) != reads.end();
    }
    bool handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs, uint64_t cuptiBaseTs) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            offered_.push_back(record->kind);
            hostBase = hostBaseNs;
            cuptiBase = cuptiBaseTs;
        }
        if (onRecord) onRecord(record);
        return std::find(consumes.begin(), consumes.end(), record->kind) != consumes.end();
    }
    std::pair<int64_t, uint64_t> bases() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {hostBase, cuptiBase};
    }

    std::vector<Pair> handled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::vector<CUpti_ActivityKind> offered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return offered_;
    }
    int asked() const { return asked_.load(); }

private:
    int64_t hostBase = 0;  // bases seen with the last record
    uint64_t cuptiBase = 0;
    mutable std::mutex mutex_;
    mutable std::atomic<int> asked_{0};
    std::vector<Pair> handled_;
    std::vector<CUpti_ActivityKind> offered_;
};

}  // namespace mervo::testing_support
