/*
 * Holds the interface's out-of-line destructor and the once-per-session notice that CUPTI refused
 * an engine part.
 */
#include "backends/nvidia/engine/profiling_engine.h"

#include "core/runtime.h"

namespace mervo {

// The interface's key function: its vtable is emitted here.
IProfilingEngine::~IProfilingEngine() = default;

void TellEnginePartRefused(EnginePart part) {
    Runtime* rt = runtime();
    // Without a runtime nothing is noted or told.
    if (rt == nullptr) return;
    const bool pc = part == EnginePart::PcSampling;
    const uint8_t bit = pc ? Runtime::kPcSamplingRefused : Runtime::kSassRefused;
    // fetch_or sets the part's bit and returns the bits as they were before, so only the first
    // refusal of each part prints the notice, even when threads race.
    if ((rt->engine_parts_refused.fetch_or(bit) & bit) != 0) return;
    DebugLogger::tell(pc ? "PC sampling" : "SASS metrics",
                      " is off for this session: CUPTI refused it for lack of privileges (access to the GPU's "
                      "performance counters is restricted). Allow it (NVreg_RestrictProfilingToAdminUsers=0) or run "
                      "with admin rights; or choose profiling_engine None for monitoring only: while an engine is "
                      "chosen, every scope end still waits for the whole device.");
}

}  // namespace mervo
