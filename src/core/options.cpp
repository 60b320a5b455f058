#include "core/options.h"

namespace mervo {

// Never destroyed: init may be called while the process exits, after the
// static destructors of the library have run.
InitOptions& g_opts = *new InitOptions();

bool ParseProfilingEngine(const std::string& text, ProfilingEngine& out) {
    static constexpr struct {
        const char* name;
        ProfilingEngine value;
    } kNames[] = {
        {"None", ProfilingEngine::None},
        {"PcSampling", ProfilingEngine::PcSampling},
        {"SassMetrics", ProfilingEngine::SassMetrics},
        {"RangeProfiler", ProfilingEngine::RangeProfiler},
        {"PcSamplingWithSass", ProfilingEngine::PcSamplingWithSass},
    };
    for (const auto& n : kNames) {
        if (text == n.name) {
            out = n.value;
            return true;
        }
    }
    return false;
}

}  // namespace mervo
