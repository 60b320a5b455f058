#pragma once
// Creates the profiling engine of a session. Apart from the engines' interface
// (profiling_engine.h) so that the engines need not include the factory back.

#include <memory>

#include "backends/nvidia/engine/profiling_engine.h"
#include "core/options.h"

namespace mervo {

// The engine for a configured kind, or null for kinds without one (None,
// RangeProfiler, anything out of range, and engines not built into this library).
std::unique_ptr<IProfilingEngine> CreateProfilingEngine(ProfilingEngine kind);

}  // namespace mervo
