#pragma once
// Stall-reason sampling per GPU program counter. start() picks the method:
// the PC-sampling activity kind (records come through the backend's buffers),
// or, where the legacy profiler is gone, the PC Sampling API, which this
// engine enables at the first scope and reads itself (periodically on the
// collector thread, and once more at every stop), handing the samples to the
// monitor keyed by the full function name.

#include <cupti.h>
#include <cupti_pcsampling.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backends/nvidia/engine/profiling_engine.h"

namespace mervo {

enum class PcSamplingMethod : int32_t {
    None = 0,
    ActivityAPI = 1,
    SamplingAPI = 2,
};

// Memory CUPTI fills on every read: one data block pointing at a fixed array of
// PC records, each with its own stall-reason array. All from the C allocator.
struct PCSamplingBuffers {
    CUpti_PCSamplingData* data = nullptr;
    CUpti_PCSamplingPCData* records = nullptr;
};

struct PCSamplingDeleter {
    void operator()(PCSamplingBuffers* buffers) const;
};

class PcSamplingEngine : public IProfilingEngine {
public:
    static constexpr size_t kMaxPcRecords = 65536;
    static constexpr size_t kStallNameBytes = 128;
    static constexpr size_t kBufferSizeBytes = 256u << 20;

    PcSamplingEngine() = default;
    ~PcSamplingEngine() override;
    PcSamplingEngine(const PcSamplingEngine&) = delete;
    PcSamplingEngine& operator=(const PcSamplingEngine&) = delete;

    const char* name() const override { return "PcSamplingEngine"; }
    bool initialize(const MonitorOptions& options, const EngineContext& context) override;
    void start() override;
    void stop() override;
    void shutdown() override;
    uint64_t onScopeStart(const char* name) override;
    void onScopeStop(const char* name, uint64_t run = kCurrentRun) override;
    void drainData() override;
    bool hasInsufficientPrivileges() const override { return insufficient_privileges_.load(); }
    bool isOperational() const override;

    PcSamplingMethod method() const { return method_.load(); }
    // Samples CUPTI reported lost (hardware buffer full, or dropped by the hardware).
    uint64_t lostSamples() const { return lost_samples_.load(); }

private:
    uint64_t StartPcSampling_();
    // Ends the run: open scopes no longer count. Callers hold state_mutex_.
    void EndRunLocked_();
    bool EnableSamplingFeatures_();
    // Callers hold state_mutex_.
    void StopAndCollectPcSampling_();
    bool BuildBuffers_();
    // One CUPTI read into the buffers; callers hold read_mutex_.
    CUptiResult ReadPass_();
    // Reads while CUPTI reports PCs remaining (bounded); callers hold read_mutex_.
    // False when a read failed.
    bool ReadAll_(bool finalRead);
    // Hands one profile sample per stall entry with samples to the monitor and
    // frees the read's function names; callers hold read_mutex_.
    void PushPass_(bool withSource);
    // Frees the function names CUPTI allocated for the last read; callers hold read_mutex_.
    void ReleaseFunctionNames_();
    // Disables sampling and keeps what CUPTI hands over in the buffers when it does.
    CUptiResult Disable_();
    std::string StallReasonName_(uint32_t index);

    MonitorOptions options_;
    EngineContext context_;
    std::atomic<PcSamplingMethod> method_{PcSamplingMethod::None};
    // Enabling, disabling, the buffers' life and the scope count: one thread at
    // a time (before read_mutex_ where both are taken).
    std::mutex state_mutex_;
    std::atomic<int32_t> ref_count_{0};  // written under state_mutex_
    uint64_t run_ = 1;                   // the current run; counts of others are stale
    std::atomic<bool> sampling_api_enabled_{false};
    std::atomic<bool> sampling_api_started_{false};
    std::atomic<bool> insufficient_privileges_{false};
    std::atomic<uint64_t> lost_samples_{0};
    bool probed_ = false;
    // CUPTI has sampling enabled on the context (also after a refused
    // configuration or probe, which leave sampling_api_enabled_ clear).
    std::atomic<bool> cupti_enabled_{false};
    std::unique_ptr<PCSamplingBuffers, PCSamplingDeleter> buffers_;
    size_t num_stall_reasons_ = 0;
    std::mutex stall_names_mutex_;
    std::unordered_map<uint32_t, std::string> stall_reason_names_;
    // The periodic read (collector thread) and the final collection (the thread
    // stopping the monitor) fill the same buffers: never at the same time.
    std::mutex read_mutex_;
};

}  // namespace mervo
