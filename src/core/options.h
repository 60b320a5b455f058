#pragma once
// Session options: what the caller asks for (InitOptions, resolved in place into
// g_opts by init) and the smaller record handed to the monitor, adapter, backend
// and profiling engines (MonitorOptions).

#include <cstdint>
#include <string>

#include "mervo/options.h"

namespace mervo {

// The process-wide resolved options; rewritten by every init, never reset.
extern InitOptions& g_opts;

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
// The five names, for a line that refuses another text.
inline constexpr const char* kProfilingEngineNames = "None, PcSampling, SassMetrics, RangeProfiler, PcSamplingWithSass";

}  // namespace mervo
