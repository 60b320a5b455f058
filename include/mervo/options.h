#pragma once
// What a caller can ask of a session: the options init takes, and the back end
// and profiling engine choices among them.

#include <cstdint>
#include <string>

namespace mervo {

// Which GPU back end to use. Only the number travels; no text form is parsed.
enum class BackendKind : int32_t {
    Auto = 0,
    Nvidia = 1,
    Amd = 2,
    None = 3,
};

// Which profiling engine the CUPTI backend creates.
enum class ProfilingEngine : int32_t {
    None = 0,
    PcSampling = 1,
    SassMetrics = 2,
    RangeProfiler = 3,
    PcSamplingWithSass = 4,
};

struct InitOptions {
    std::string app_name = "mervo";
    std::string log_path;                 // empty: app_name + ".log"
    int32_t system_sample_rate_ms = 0;    // <= 0: no periodic sampling
    int32_t kernel_sample_rate_ms = 0;
    BackendKind backend = BackendKind::Auto;
    bool sampling_auto_start = false;
    bool enable_debug_output = false;
    bool enable_stack_trace = false;
    bool enable_source_collection = true;
    bool flush_logs_always = false;
    bool enable_external_correlation = true;
    bool enable_synchronization = true;
    bool enable_memory_tracking = false;
    bool enable_cuda_graphs_tracking = false;
    ProfilingEngine profiling_engine = ProfilingEngine::PcSampling;
    std::string config_file;
    std::string backend_url;
    std::string api_path;                 // normalised by init, never empty afterwards
    std::string api_key;
    std::string config_name;
    bool remote_upload = false;
};

}  // namespace mervo
