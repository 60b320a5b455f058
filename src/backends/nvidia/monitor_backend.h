#pragma once
// What the monitor drives: a platform adapter (IMonitorAdapter) and the backend
// it owns (IMonitorBackend). In a header of their own so that a backend needs
// only these, not the adapters that create it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/drop_counts.h"
#include "core/options.h"
#include "model/event_models.h"

namespace mervo {

class IMonitorBackend {
public:
    virtual ~IMonitorBackend();

    virtual void initialize(const MonitorOptions& options) = 0;
    virtual void shutdown() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool IsMonitoringMode() = 0;
    virtual bool IsProfilingMode() = 0;
    virtual bool HasInsufficientPrivileges() const { return false; }
    virtual bool IsProfilingOperational() const { return true; }
    // The start returns the profiling engine's run the scope was counted in
    // (0: none), which the scope's stop hands back.
    virtual uint64_t OnScopeStart(const char* name) {
        (void)name;
        return 0;
    }
    virtual void OnScopeStop(const char* name, uint64_t run) {
        (void)name;
        (void)run;
    }
    virtual void DrainProfilingData() {}
    virtual void OnPerfScopeStart(const char* name) { (void)name; }
    virtual void OnPerfScopeStop(const char* name) { (void)name; }
    virtual std::optional<PerfMetricEvent> TakeLastPerfEvent() { return std::nullopt; }
    // What this backend lost so far (its CUPTI and pending-launch counts; the
    // ring's count belongs to the monitor).
    virtual DropCounts Drops() const { return {}; }
};

class IMonitorAdapter {
public:
    virtual ~IMonitorAdapter();

    virtual void initialize(const MonitorOptions& options) = 0;
    virtual void shutdown() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual const char* platformName() const = 0;
    virtual std::string memcpyKindToString(uint32_t kind) const = 0;
    virtual std::string memoryKindToString(uint32_t kind) const = 0;
    virtual void drainProfilingData() {
        if (IMonitorBackend* b = backend()) b->DrainProfilingData();
    }
    virtual IMonitorBackend* backend() = 0;
};

}  // namespace mervo
