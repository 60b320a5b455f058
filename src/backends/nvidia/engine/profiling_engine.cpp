#include "backends/nvidia/engine/profiling_engine.h"

#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/pc_sampling_with_sass_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"
#include "core/runtime.h"

namespace mervo {

IProfilingEngine::~IProfilingEngine() = default;

void TellEnginePartRefused(EnginePart part) {
    Runtime* rt = runtime();
    if (rt == nullptr) return;
    const bool pc = part == EnginePart::PcSampling;
    const uint8_t bit = pc ? Runtime::kPcSamplingRefused : Runtime::kSassRefused;
    if ((rt->engine_parts_refused.fetch_or(bit) & bit) != 0) return;
    DebugLogger::tell(pc ? "PC sampling" : "SASS metrics",
                      " is off for this session: CUPTI refused it for lack of privileges (access to the GPU's "
                      "performance counters is restricted). Allow it (NVreg_RestrictProfilingToAdminUsers=0) or run "
                      "with admin rights; or choose profiling_engine None for monitoring only: while an engine is "
                      "chosen, every scope end still waits for the whole device.");
}

std::unique_ptr<IProfilingEngine> CreateProfilingEngine(ProfilingEngine kind) {
    switch (kind) {
        case ProfilingEngine::PcSampling:
            return std::make_unique<PcSamplingEngine>();
        case ProfilingEngine::SassMetrics:
            return std::make_unique<SassMetricsEngine>();
        case ProfilingEngine::PcSamplingWithSass:
            return std::make_unique<PcSamplingWithSassEngine>();
        default:
            return nullptr;
    }
}

}  // namespace mervo
