#include "backends/nvidia/engine/profiling_engine.h"

namespace mervo {

IProfilingEngine::~IProfilingEngine() = default;

std::unique_ptr<IProfilingEngine> CreateProfilingEngine(ProfilingEngine kind) {
    switch (kind) {
        // The PC-sampling, SASS-metrics and combined engines plug in here.
        case ProfilingEngine::PcSampling:
        case ProfilingEngine::SassMetrics:
        case ProfilingEngine::PcSamplingWithSass:
        default:
            return nullptr;
    }
}

}  // namespace mervo
