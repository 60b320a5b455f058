// The engine pair: which start outcome routes scopes where, and the engine
// switch with the call pattern the backend uses before any start.

#include "backends/nvidia/engine/engine_factory.h"
#include "backends/nvidia/engine/pc_sampling_with_sass_engine.h"

#include "engines/engine_fixture.h"

namespace mervo::enginetest {
namespace {

class Combined : public EngineTest {
protected:
    // Initializes against the fixture's context, then turns on debug logging and captures stdout
    // only around start. The returned text therefore holds the line in which start announces how
    // it routed scopes. Logging is switched off again before returning.
    std::string StartCapturingLines(PcSamplingWithSassEngine& e) {
        EXPECT_TRUE(e.initialize(MonitorOptions{}, Context()));
        DebugLogger::setEnabled(true);
        ::testing::internal::CaptureStdout();
        e.start();
        std::string out = ::testing::internal::GetCapturedStdout();
        DebugLogger::setEnabled(false);
        return out;
    }
    // Queues one simulated SASS metric record for kernel "k" before a scope starts.
    static void QueueSassRecord() {
        const uint64_t id = 1001, v = 5;
        simgpu_prof_sass_add_record(1, "k", 0, &id, &v, 1);
    }
};

TEST_F(Combined, StartOutcomeDecidesWhereScopesGo) {
    struct Case {
        const char* name;
        bool sassWorks;
        int activityAnswer;  // -1: the simulator's "legacy profiler not supported"
        const char* line;
        bool pcEnabledByScope;
    };
    const Case cases[] = {
        {"sass+sampling api", true, -1,
         "[PcSamplingWithSass] SASS active + SamplingAPI — disabling per-scope PC sampling (Profiler API conflict).",
         false},
        {"sass+activity api", true, 0, "[PcSamplingWithSass] Both PC sampling and SASS metrics active.", false},
        {"pc only", false, -1,
         "[PcSamplingWithSass] SASS metrics failed to enable — falling back to PC sampling only.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simgpu_prof_reset();
        if (!c.sassWorks) simgpu_prof_sass_clear_metrics();
        // Clearing the SASS metrics makes SASS enabling fail. A non-negative answer overrides the
        // next cuptiActivityEnable, while -1 leaves the simulator's own reply, and that choice
        // alone separates the messages of the two SASS cases.
        if (c.activityAnswer >= 0) simgpu_fail_next("cuptiActivityEnable", 1, c.activityAnswer);
        PcSamplingWithSassEngine e;
        const std::string out = StartCapturingLines(e);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(e.sassActive(), c.sassWorks);
        EXPECT_TRUE(e.isOperational());

        QueueSassRecord();
        e.onScopeStart("s");
        // Only the PC-only case turns PC sampling on at scope start; with SASS active, the engine
        // leaves it off.
        EXPECT_EQ(simgpu_prof_pc_enabled() != 0, c.pcEnabledByScope);
        const uint32_t stall = 2, samples = 3;
        simgpu_prof_add_pc_record(1, 0x10, "k", 0, 1, &stall, &samples);
        simgpu_call_log_clear();
        e.drainData();  // reaches the PC engine, which reads only while it samples
        // One GetData call and one sample row appear only when the scope enabled PC sampling.
        EXPECT_EQ(Calls("cuptiPCSamplingGetData"), c.pcEnabledByScope ? 1u : 0u);
        EXPECT_EQ(TakeSamples().size(), c.pcEnabledByScope ? 1u : 0u);
        e.onScopeStop("s");
        TakeSamples();
        // Scope stop flushes SASS data once when SASS is active, and never otherwise.
        EXPECT_EQ(Calls("cuptiSassMetricsFlushData"), c.sassWorks ? 1u : 0u);

        simgpu_call_log_clear();
        e.stop();  // the PC engine only
        EXPECT_EQ(Calls("cuptiSassMetrics"), 0u);
        e.shutdown();
        // Stop leaves SASS untouched and only shutdown disables it. Afterwards neither PC sampling
        // nor SASS is enabled in any case.
        EXPECT_EQ(Calls("cuptiSassMetricsDisable"), c.sassWorks ? 1u : 0u);
        EXPECT_FALSE(simgpu_prof_pc_enabled());
        EXPECT_FALSE(simgpu_prof_sass_enabled());
    }
}

// A start decides afresh: PC scopes switched off by one start come back when
// the next one finds SASS metrics unavailable.
TEST_F(Combined, EveryStartDecidesTheScopeRoutingAfresh) {
    PcSamplingWithSassEngine e;
    ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
    e.start();
    EXPECT_TRUE(e.pcScopesDisabled());
    e.stop();
    e.shutdown();
    // Clearing the metrics between the two runs makes the second start fail SASS. That start must
    // switch PC scopes back on, although the first start turned them off.
    simgpu_prof_sass_clear_metrics();
    e.start();
    EXPECT_FALSE(e.sassActive());
    EXPECT_FALSE(e.pcScopesDisabled());
    e.onScopeStart("s");
    EXPECT_TRUE(simgpu_prof_pc_enabled());
    e.stop();
    e.shutdown();
}

TEST_F(Combined, PrivilegesOfEitherEngineCountOperationalFollowsPcOnly) {
    // A privilege error from profiler initialization makes the combined engine report insufficient
    // privileges and leaves SASS inactive. It stays operational, because that follows the PC
    // engine alone.
    simgpu_fail_next("cuptiProfilerInitialize", 1, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
    PcSamplingWithSassEngine e;
    ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
    e.start();
    EXPECT_TRUE(e.hasInsufficientPrivileges());
    EXPECT_TRUE(e.isOperational());
    EXPECT_FALSE(e.sassActive());
    EXPECT_STREQ(e.name(), "PcSamplingWithSass");
}

// What the backend does with an engine when it found no CUDA context at start:
// scope calls, drains, stops and shutdown without initialize. Nothing reaches CUPTI.
TEST_F(Combined, EveryEngineIsHarmlessBeforeInitialize) {
    struct Case {
        ProfilingEngine kind;
        const char* name;
    };
    for (const Case& c : {Case{ProfilingEngine::PcSampling, "PcSamplingEngine"},
                          Case{ProfilingEngine::SassMetrics, "SassMetricsEngine"},
                          Case{ProfilingEngine::PcSamplingWithSass, "PcSamplingWithSass"}}) {
        SCOPED_TRACE(c.name);
        simgpu_call_log_clear();
        {
            // Each engine comes straight from the factory with no initialize, so every call below
            // must do nothing. Stop is called twice to cover a repeated stop.
            auto e = CreateProfilingEngine(c.kind);
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->name(), c.name);
            EXPECT_FALSE(e->isOperational());
            EXPECT_FALSE(e->hasInsufficientPrivileges());
            e->onScopeStart("s");
            e->drainData();
            e->onScopeStop("s");
            e->onPerfScopeStart("s");
            e->onPerfScopeStop("s");
            EXPECT_FALSE(e->takeLastPerfEvent().has_value());
            e->stop();
            e->stop();
            e->shutdown();
        }
        // The streamed front() is evaluated only when the expectation fails, that is, when the log
        // is non-empty.
        EXPECT_TRUE(CallLog().empty()) << CallLog().front();
    }
    // None, RangeProfiler and the cast value 9 each give no engine.
    for (ProfilingEngine none : {ProfilingEngine::None, ProfilingEngine::RangeProfiler, static_cast<ProfilingEngine>(9)})
        EXPECT_EQ(CreateProfilingEngine(none), nullptr);
}

}  // namespace
}  // namespace mervo::enginetest
