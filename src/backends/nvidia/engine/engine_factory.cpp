/*
 * Maps a configured ProfilingEngine kind to a newly allocated engine that the caller owns through
 * unique_ptr. Each of the three kinds shown gets its own engine class, and every other value
 * yields null.
 */
#include "backends/nvidia/engine/engine_factory.h"

#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/pc_sampling_with_sass_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"

namespace mervo {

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
