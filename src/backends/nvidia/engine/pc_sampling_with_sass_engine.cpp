/*
 * Runs a PC sampling engine and a SASS metrics engine as one profiling engine. initialize makes
 * both, start starts SASS first and then PC sampling, and scope calls go to whichever parts start
 * left active. Two flags set by start carry the coordination: sass_active_ gates every later SASS
 * call, and pc_scopes_disabled_ keeps scopes from the PC engine when SASS runs next to the PC
 * Sampling API. Stop and the periodic drain reach only the PC engine, while SASS collection ends
 * at shutdown.
 */
#include "backends/nvidia/engine/pc_sampling_with_sass_engine.h"

#include "core/util/debug_logger.h"

namespace mervo {

PcSamplingWithSassEngine::~PcSamplingWithSassEngine() {
    sass_engine_.reset();  // its destructor shuts it down
    pc_engine_.reset();
}

bool PcSamplingWithSassEngine::initialize(const MonitorOptions& options, const EngineContext& context) {
    // The old SASS engine is reset first, and its destructor shuts it down, before either engine
    // is replaced.
    sass_engine_.reset();
    pc_engine_ = std::make_unique<PcSamplingEngine>();
    sass_engine_ = std::make_unique<SassMetricsEngine>();
    (void)pc_engine_->initialize(options, context);
    (void)sass_engine_->initialize(options, context);
    return true;
}

void PcSamplingWithSassEngine::start() {
    if (!pc_engine_ || !sass_engine_) return;
    // Decided afresh by every start.
    sass_active_.store(false);
    pc_scopes_disabled_.store(false);
    // SASS is started and judged first. The branch below then depends on the method the PC engine
    // chose.
    sass_engine_->start();
    sass_active_.store(sass_engine_->isOperational());
    pc_engine_->start();
    if (!sass_active_.load()) {
        MERVO_LOG_INFO("[PcSamplingWithSass] SASS metrics failed to enable — falling back to PC sampling only.");
    } else if (pc_engine_->method() == PcSamplingMethod::SamplingAPI) {
        // Example: SASS operational and the PC engine on SamplingAPI means scopes stop reaching
        // the PC engine, so onScopeStart answers run 0.
        pc_scopes_disabled_.store(true);
        MERVO_LOG_INFO(
            "[PcSamplingWithSass] SASS active + SamplingAPI — disabling per-scope PC sampling (Profiler API "
            "conflict).");
    } else {
        MERVO_LOG_INFO("[PcSamplingWithSass] Both PC sampling and SASS metrics active.");
    }
}

void PcSamplingWithSassEngine::stop() {
    if (pc_engine_) pc_engine_->stop();
}

void PcSamplingWithSassEngine::shutdown() {
    if (pc_engine_) pc_engine_->shutdown();
    if (sass_engine_ && sass_active_.load()) sass_engine_->shutdown();
}

uint64_t PcSamplingWithSassEngine::onScopeStart(const char* name) {
    uint64_t run = 0;
    if (pc_engine_ && !pc_scopes_disabled_.load()) run = pc_engine_->onScopeStart(name);
    return run;
}

void PcSamplingWithSassEngine::onScopeStop(const char* name, uint64_t run) {
    if (pc_engine_ && !pc_scopes_disabled_.load()) pc_engine_->onScopeStop(name, run);
    // SASS still collects at every scope end, even while scopes are cut off from PC sampling.
    if (sass_engine_ && sass_active_.load()) sass_engine_->onScopeStop(name);
}

// The PC engine reads only while its sampling runs, so this is safe whichever
// way start went.
void PcSamplingWithSassEngine::drainData() {
    if (pc_engine_) pc_engine_->drainData();
}

bool PcSamplingWithSassEngine::hasInsufficientPrivileges() const {
    return (pc_engine_ && pc_engine_->hasInsufficientPrivileges()) ||
           (sass_engine_ && sass_engine_->hasInsufficientPrivileges());
}

bool PcSamplingWithSassEngine::isOperational() const {
    // Only the PC engine decides this: a session where PC sampling chose method None reports not
    // operational even with SASS active.
    return pc_engine_ && pc_engine_->method() != PcSamplingMethod::None && !pc_engine_->hasInsufficientPrivileges();
}

}  // namespace mervo
