#pragma once
// SASS instruction metrics per patched GPU instruction. start() initialises
// the profiler, keeps the candidate metrics the device offers, configures and
// enables collection with lazy patching and announces the configuration in one
// "sass_config" line; every scope end synchronises the device and flushes the
// values into profile samples.

#include <cupti.h>
#include <cupti_sass_metrics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/engine/profiling_engine.h"
#include "core/collector/backend_inputs.h"

namespace mervo {

// Candidate metrics, in the order they are tried.
extern const std::vector<std::string> kSassMetrics;

class SassMetricsEngine : public IProfilingEngine {
public:
    SassMetricsEngine() = default;
    ~SassMetricsEngine() override;
    SassMetricsEngine(const SassMetricsEngine&) = delete;
    SassMetricsEngine& operator=(const SassMetricsEngine&) = delete;

    const char* name() const override { return "SassMetricsEngine"; }
    bool initialize(const MonitorOptions& options, const EngineContext& context) override;
    void start() override;
    void stop() override {}  // collection ends with shutdown
    void shutdown() override;
    void onScopeStop(const char* name, uint64_t run = kCurrentRun) override;
    bool hasInsufficientPrivileges() const override { return insufficient_privileges_.load(); }
    bool isOperational() const override { return operational_.load(); }

    // One flush of the values CUPTI holds, as profile samples (what a scope end
    // hands to the monitor); empty when not operational or nothing was read.
    std::vector<ProfileSampleInput> CollectSamples();

    const std::vector<std::string>& skippedMetrics() const { return skipped_metrics_; }
    // Metric names by CUPTI id, as configured by the last enable.
    const std::unordered_map<uint64_t, std::string>& metricNames() const { return metric_names_; }

private:
    void Start_();
    void EnableSassMetrics_();
    void Announce_();
    void StopAndCollectSassMetrics_();

    MonitorOptions options_;
    EngineContext context_;
    std::unique_ptr<CUpti_SassMetrics_Config[]> config_buffer_;
    std::unordered_map<uint64_t, std::string> metric_names_;
    std::vector<std::string> skipped_metrics_;
    // Read by scope threads while start/shutdown run on the monitor's thread.
    std::atomic<bool> operational_{false};
    bool config_set_ = false;
    std::atomic<bool> insufficient_privileges_{false};
};

}  // namespace mervo
