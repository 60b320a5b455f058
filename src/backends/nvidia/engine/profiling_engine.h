#pragma once
// The optional profiling engine the CUPTI backend drives: created by the backend
// from the configured ProfilingEngine (engine_factory.h), initialised and
// started by its start, stopped (possibly several times) and shut down by its
// stop and shutdown.

#include <cuda.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/handlers/cubin_store.h"
#include "core/util/debug_logger.h"
#include "core/options.h"
#include "model/event_models.h"

namespace mervo {

// What the backend hands an engine at start. The two pointers stay valid for the
// backend's life; hold *cubinMutex while reading *cubinsByCrc.
struct EngineContext {
    CUcontext ctx = nullptr;
    uint32_t deviceId = 0;
    std::string chipName;
    std::mutex* cubinMutex = nullptr;
    std::unordered_map<uint64_t, CubinInfo>* cubinsByCrc = nullptr;
};

class IProfilingEngine {
public:
    virtual ~IProfilingEngine();

    virtual const char* name() const = 0;
    virtual bool initialize(const MonitorOptions& options, const EngineContext& context) = 0;
    virtual void start() = 0;
    // Called more than once per session; must also be harmless before initialize.
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    // A scope's start returns the engine run it was counted in (0: none), and
    // its stop hands that back: a count is given back only to the run it was
    // taken from. kCurrentRun stands for whatever run is current.
    static constexpr uint64_t kCurrentRun = ~uint64_t{0};
    virtual uint64_t onScopeStart(const char* name) {
        (void)name;
        return 0;
    }
    virtual void onScopeStop(const char* name, uint64_t run = kCurrentRun) = 0;
    // Collector thread, about every 250 ms, concurrently with everything else.
    virtual void drainData() {}
    virtual void onPerfScopeStart(const char* name) { (void)name; }
    virtual void onPerfScopeStop(const char* name) { (void)name; }
    virtual std::optional<PerfMetricEvent> takeLastPerfEvent() { return std::nullopt; }
    virtual bool hasInsufficientPrivileges() const = 0;
    virtual bool isOperational() const = 0;
};

// Runs one engine step that the application's thread or the monitor reached:
// an exception (an allocation failing) ends the step with an error line and
// goes no further.
template <typename F>
bool GuardedEngineStep(const char* engine, const char* what, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        MERVO_LOG_ERROR("[", engine, "] ", what, " failed: ", e.what());
    } catch (...) {
        MERVO_LOG_ERROR("[", engine, "] ", what, " failed");
    }
    return false;
}

// CUPTI refused PC sampling or SASS metrics for lack of privileges: the part
// is off for the rest of the session. Said once per part and session on
// standard error, and noted for the "shutdown" line.
enum class EnginePart : uint8_t { PcSampling, SassMetrics };
void TellEnginePartRefused(EnginePart part);

}  // namespace mervo
