#pragma once
// A handler takes a share of CUPTI's callbacks and activity records off the
// backend. The backend enables the union of what its handlers declare, offers
// every accepted API callback to the first willing handler, and every activity
// record to each handler that reads its kind, in turn, until one consumes it.

#include <cupti.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace mervo {

struct CallbackThread;

// A CUPTI timestamp as host wall-clock nanoseconds (unsigned arithmetic, so a
// timestamp before the CUPTI base wraps instead of overflowing).
inline int64_t CuptiToHostNs(uint64_t ts, int64_t hostBaseNs, uint64_t cuptiBaseTs) {
    return static_cast<int64_t>(ts - cuptiBaseTs + static_cast<uint64_t>(hostBaseNs));
}

class ICuptiHandler {
public:
    virtual ~ICuptiHandler() = default;

    // Pure test, called on every enabled callback from any thread: keep it cheap.
    virtual bool shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const = 0;
    // cbdata is CUPTI's record for the domain, valid only during the call.
    virtual void handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) = 0;
    // An API callback (driver or runtime domain) with the calling thread's
    // callback block, which the backend has looked up already.
    virtual void handleApi(CUpti_CallbackDomain domain, uint32_t cbid, const CUpti_CallbackData* cb,
                           CallbackThread& thread) {
        (void)thread;
        handle(domain, cbid, cb);
    }
    virtual const char* getName() const = 0;

    // What the backend enables for this handler. Called under the backend's
    // handler mutex: no side effects, no calls back into the backend.
    virtual std::vector<CUpti_CallbackDomain> requiredDomains() const { return {}; }
    virtual std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const = 0;
    virtual std::vector<CUpti_ActivityKind> requiredActivityKinds() const { return {}; }

    // Called by the backend's stop: work this handler queued off the callback
    // thread is handed on (waiting at most `bound`), so the final flush sees it.
    virtual void finishQueuedWork(std::chrono::milliseconds bound) { (void)bound; }

    // Pure test, asked once per registration: whether records of `kind` may
    // concern this handler. Records of other kinds are not offered to it.
    virtual bool readsActivityKind(CUpti_ActivityKind kind) const {
        (void)kind;
        return true;
    }
    // True when the record was consumed. A CUPTI timestamp ts becomes host
    // wall-clock time as ts - cuptiBaseTs + hostBaseNs.
    virtual bool handleActivityRecord(const CUpti_Activity* record, int64_t hostBaseNs,
                                      uint64_t cuptiBaseTs) {
        (void)record;
        (void)hostBaseNs;
        (void)cuptiBaseTs;
        return false;
    }
};

}  // namespace mervo
