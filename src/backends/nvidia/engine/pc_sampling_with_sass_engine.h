#pragma once
// PC sampling and SASS metrics side by side. The only coordination: when SASS
// metrics are active and PC sampling would use the PC Sampling API (which
// conflicts with the profiler), scopes no longer reach the PC engine.

#include <atomic>
#include <memory>

#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"

namespace mervo {

class PcSamplingWithSassEngine : public IProfilingEngine {
public:
    PcSamplingWithSassEngine() = default;
    ~PcSamplingWithSassEngine() override;

    const char* name() const override { return "PcSamplingWithSass"; }
    bool initialize(const MonitorOptions& options, const EngineContext& context) override;
    void start() override;
    void stop() override;
    void shutdown() override;
    uint64_t onScopeStart(const char* name) override;
    void onScopeStop(const char* name, uint64_t run = kCurrentRun) override;
    // The periodic read of the PC engine, as when it runs alone.
    void drainData() override;
    bool hasInsufficientPrivileges() const override;
    bool isOperational() const override;

    const PcSamplingEngine* pcEngine() const { return pc_engine_.get(); }
    const SassMetricsEngine* sassEngine() const { return sass_engine_.get(); }
    bool sassActive() const { return sass_active_.load(); }
    bool pcScopesDisabled() const { return pc_scopes_disabled_.load(); }

private:
    std::unique_ptr<PcSamplingEngine> pc_engine_;
    std::unique_ptr<SassMetricsEngine> sass_engine_;
    std::atomic<bool> sass_active_{false};
    std::atomic<bool> pc_scopes_disabled_{false};
};

}  // namespace mervo
