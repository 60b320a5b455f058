#pragma once
// Session options: what the caller asks for (InitOptions, resolved in place into
// g_opts by init) and the smaller record handed to the monitor, adapter, backend
// and profiling engines (MonitorOptions).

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

// The process-wide resolved options; rewritten by every init, never reset.
extern InitOptions g_opts;

struct MonitorOptions {
    bool enable_debug_output = false;
    bool enable_stack_trace = false;
    bool enable_source_collection = true;
    bool enable_external_correlation = true;
    bool enable_synchronization = true;
    bool enable_memory_tracking = false;
    bool enable_cuda_graphs_tracking = false;
    int32_t kernel_sample_rate_ms = 0;
    int32_t pc_sampling_period = 12;
    ProfilingEngine profiling_engine = ProfilingEngine::None;
    BackendKind backend = BackendKind::Auto;
};

// Parses one of the five engine names (exact, case-sensitive). Returns false and
// leaves `out` alone for any other text.
bool ParseProfilingEngine(const std::string& text, ProfilingEngine& out);

}  // namespace mervo
