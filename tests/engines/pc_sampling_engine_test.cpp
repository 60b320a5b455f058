// PC sampling engine on the simulated GPU: method choice, enabling at the first
// scope, the periodic and the final read, and its failure paths.

#include "backends/nvidia/engine/pc_sampling_engine.h"

#include <cuda.h>

#include <atomic>
#include <thread>

#include "backends/nvidia/driver_api.h"
#include "engines/engine_fixture.h"

namespace mervo::enginetest {
namespace {

class PcSampling : public EngineTest {
protected:
    // Initialised and started; the simulator refuses the activity kind, so the
    // engine takes the PC Sampling API unless a test says otherwise.
    void Start(MonitorOptions options = {}) {
        ASSERT_TRUE(engine_.initialize(options, Context()));
        engine_.start();
    }
    static void QueueRecord(uint64_t crc, uint64_t pc, const char* fn, uint32_t corr,
                            std::vector<std::pair<uint32_t, uint32_t>> stalls) {
        std::vector<uint32_t> idx, n;
        for (auto& [i, s] : stalls) {
            idx.push_back(i);
            n.push_back(s);
        }
        simgpu_prof_add_pc_record(crc, pc, fn, corr, stalls.size(), idx.data(), n.data());
    }
    PcSamplingEngine engine_;
};

TEST_F(PcSampling, MethodFollowsTheActivityKindAnswer) {
    struct Case {
        int answer;  // of cuptiActivityEnable(PC_SAMPLING); -1 = the simulator's own (38)
        PcSamplingMethod method;
        bool privileges;
    };
    for (const Case& c : {Case{-1, PcSamplingMethod::SamplingAPI, false}, Case{0, PcSamplingMethod::ActivityAPI, false},
                          Case{35, PcSamplingMethod::None, true}, Case{27, PcSamplingMethod::None, false}}) {
        SCOPED_TRACE(c.answer);
        PcSamplingEngine e;
        ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
        simgpu_call_log_clear();
        if (c.answer >= 0) simgpu_fail_next("cuptiActivityEnable", 1, c.answer);
        e.start();
        EXPECT_EQ(e.method(), c.method);
        EXPECT_EQ(e.hasInsufficientPrivileges(), c.privileges);
        EXPECT_EQ(e.isOperational(), c.method != PcSamplingMethod::None && !c.privileges);
        EXPECT_EQ(Calls("cuptiActivityEnable(14)"), c.method == PcSamplingMethod::SamplingAPI ? 1u : 0u);

        // Only the PC Sampling API method touches the device at a scope.
        e.onScopeStart("s");
        e.drainData();
        e.stop();
        e.shutdown();
        EXPECT_EQ(Calls("cuptiPCSampling") > 0, c.method == PcSamplingMethod::SamplingAPI);
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

TEST_F(PcSampling, FirstScopeEnablesAndConfiguresOnceLaterScopesOnlyCount) {
    MonitorOptions o;
    o.pc_sampling_period = 9;
    Start(o);
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 0u);  // nothing before the first scope

    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    engine_.onScopeStart("a");
    engine_.onScopeStart("b");
    engine_.onScopeStart("c");
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_NE(out.find("[PC Sampling] >>> STARTED (Scope Begin) <<<"), std::string::npos);
    EXPECT_NE(out.find("[PC Sampling] already active (RefCount=2)"), std::string::npos);
    EXPECT_NE(out.find("[PC Sampling] already active (RefCount=3)"), std::string::npos);
    EXPECT_NE(out.find("Mapped Stall 5 to smsp__pcsamp_warps_issue_stalled_math_pipe_throttle"), std::string::npos);

    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute(7)"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 1u);  // the probe
    struct Attr {
        int type;
        uint64_t value;
    };
    for (const Attr& a : {Attr{CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE, 1}, Attr{1, 9},
                          Attr{3, 256u << 20}, Attr{4, 256u << 20}, Attr{6, 0}, Attr{7, 1}}) {
        uint64_t v = ~0ull;
        ASSERT_EQ(simgpu_prof_pc_attribute(a.type, &v), 0) << a.type;
        EXPECT_EQ(v, a.value) << a.type;
    }
    uint64_t buffer = 0;
    ASSERT_EQ(simgpu_prof_pc_attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER, &buffer), 0);
    EXPECT_NE(buffer, 0u);
    // Scope ends do nothing; three scopes never bring the count down to the final read.
    engine_.onScopeStop("c");
    engine_.stop();
    engine_.stop();
    engine_.stop();
    EXPECT_FALSE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 1u);
    engine_.shutdown();
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
}

TEST_F(PcSampling, FinalCollectionBuildsOneRecordPerStallWithSamples) {
    const uint32_t idx[] = {2, 7};
    const char* names[] = {"long_scoreboard", "barrier"};
    simgpu_prof_set_stall_reasons(2, idx, names);
    AddCubin(0xabc);
    simgpu_prof_set_source_line("kern", 0x40, "k.cu", "/src", 12);
    simgpu_prof_set_source_line("bare", 0x10, "b.cu", "", 3);
    simgpu_prof_set_source_line("unknown", 0x20, "u.cu", nullptr, 4);
    Start();
    engine_.onScopeStart("s");

    QueueRecord(0xabc, 0x40, "kern", 5, {{2, 3}, {11, 4}});  // 11 has no name
    QueueRecord(0xabc, 0x10, "bare", 6, {{7, 1}});
    QueueRecord(0xabc, 0x20, nullptr, 7, {{2, 2}});
    QueueRecord(0xdef, 0x40, "kern", 8, {{2, 1}});  // cubin never captured
    const std::string longName(300, 'f');
    QueueRecord(0xdef, 0x0, longName.c_str(), 9, {{2, 1}});
    QueueRecord(0xabc, 0x50, "idle", 10, {{2, 0}, {7, 0}});  // nothing sampled: no record
    engine_.stop();

    const auto recs = DrainRing();
    struct Want {
        uint32_t corr;
        std::string function, reason, source;
        uint32_t count, line;
    };
    const std::vector<Want> want = {
        {5, "kern", "long_scoreboard", "/src/k.cu", 3, 12}, {5, "kern", "Stall_11", "/src/k.cu", 4, 12},
        {6, "bare", "barrier", "b.cu", 1, 3},              {7, "unknown", "long_scoreboard", "u.cu", 2, 4},
        {8, "kern", "long_scoreboard", "", 1, 0},          {9, std::string(255, 'f'), "long_scoreboard", "", 1, 0}};
    ASSERT_EQ(recs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const ActivityRecord& r = recs[i];
        EXPECT_EQ(r.type, static_cast<uint8_t>(TraceType::ProfileSample));
        EXPECT_EQ(r.corr_id, want[i].corr);
        EXPECT_EQ(FixedText(r.function_name), want[i].function);
        EXPECT_EQ(r.reason_name, want[i].reason);
        EXPECT_EQ(FixedText(r.source_file), want[i].source);
        EXPECT_EQ(r.sample_count, want[i].count);
        EXPECT_EQ(r.source_line, want[i].line);
        EXPECT_EQ(FixedText(r.sample_source), "pc_sampling");
        EXPECT_EQ(FixedText(r.metric_name), "");
        EXPECT_EQ(r.pc_offset, 0u);
        EXPECT_GT(r.start_ns, 0);
    }
    EXPECT_EQ(recs[1].stall_reason, 11u);
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

TEST_F(PcSampling, FinalReadRepeatsWhileMoreRemains) {
    Start();
    engine_.onScopeStart("s");
    simgpu_prof_set_pc_records_per_read(1);
    for (uint32_t i = 0; i < 3; ++i) QueueRecord(1, i, "k", i, {{2, 1}});
    simgpu_call_log_clear();
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    engine_.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=8"), 2u);
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=0"), 1u);
    EXPECT_EQ(DrainRing().size(), 3u);
    EXPECT_NE(out.find("[PC Sampling] Collected 1 PC records (more remaining)."), std::string::npos);
    EXPECT_NE(out.find("[PC Sampling] Collected 1 PC records."), std::string::npos);
}

TEST_F(PcSampling, FinalReadThatKeepsAnsweringMoreWithoutDataStillEnds) {
    Start();
    engine_.onScopeStart("s");
    simgpu_fail_next("cuptiPCSamplingGetData", -1, CUPTI_ERROR_OUT_OF_MEMORY);
    engine_.stop();  // returns
    simgpu_clear_failures();
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=8"), 1u);
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

TEST_F(PcSampling, DrainReadsOnePassWithoutSourceOnlyWhileStarted) {
    AddCubin(1);
    simgpu_prof_set_source_line("k", 0, "k.cu", "/d", 1);
    Start();
    engine_.drainData();  // before any scope: no read
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 0u);

    engine_.onScopeStart("s");
    simgpu_prof_set_pc_records_per_read(1);
    QueueRecord(1, 0, "k", 1, {{2, 5}});
    QueueRecord(1, 4, "k", 2, {{5, 1}});
    engine_.drainData();
    auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 1u);  // one pass, although more remains
    EXPECT_EQ(FixedText(recs[0].source_file), "");
    EXPECT_EQ(recs[0].source_line, 0u);
    EXPECT_EQ(Calls("cuptiGetSassToSourceCorrelation"), 0u);
    engine_.drainData();
    EXPECT_EQ(DrainRing().size(), 1u);

    engine_.shutdown();
    simgpu_call_log_clear();
    engine_.drainData();
    EXPECT_EQ(Calls("cuptiPCSampling"), 0u);
}

// Failures while enabling at the first scope, and what the next scope does.
TEST_F(PcSampling, EnablingFailures) {
    struct Case {
        const char* entry;
        int result;
        PcSamplingMethod methodAfter;
        bool privileges;
        size_t enableCallsAfterSecondScope;
    };
    const Case cases[] = {
        {"cuptiPCSamplingEnable", 35, PcSamplingMethod::None, true, 1},
        {"cuptiPCSamplingEnable", 27, PcSamplingMethod::SamplingAPI, false, 2},  // the next scope tries again
        {"cuptiPCSamplingSetConfigurationAttribute", 35, PcSamplingMethod::None, true, 1},
        {"cuptiPCSamplingSetConfigurationAttribute", 27, PcSamplingMethod::SamplingAPI, false, 2},
        {"cuptiPCSamplingGetData", 15, PcSamplingMethod::None, true, 1},  // the probe
        {"cuptiPCSamplingGetData", 35, PcSamplingMethod::None, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + "=" + std::to_string(c.result));
        simgpu_prof_reset();
        PcSamplingEngine e;
        ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
        e.start();
        simgpu_call_log_clear();
        simgpu_fail_next(c.entry, 1, c.result);
        e.onScopeStart("a");
        e.onScopeStart("b");
        EXPECT_EQ(e.method(), c.methodAfter);
        EXPECT_EQ(e.hasInsufficientPrivileges(), c.privileges);
        EXPECT_FALSE(e.isOperational() && c.privileges);
        EXPECT_EQ(Calls("cuptiPCSamplingEnable"), c.enableCallsAfterSecondScope);
        if (c.privileges) {
            EXPECT_FALSE(simgpu_prof_pc_enabled());  // nothing left writing into our buffers
        }
        e.stop();
        e.shutdown();
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

TEST_F(PcSampling, NoStallReasonsStillConfiguresAndYieldsNoRecords) {
    simgpu_prof_set_stall_reasons(0, nullptr, nullptr);
    Start();
    engine_.onScopeStart("s");
    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute"), 1u);
    QueueRecord(1, 0, "k", 1, {{2, 5}});
    engine_.stop();
    EXPECT_TRUE(DrainRing().empty());
}

TEST_F(PcSampling, FinalReadRefusedForPrivilegesMarksTheEngine) {
    Start();
    engine_.onScopeStart("s");
    simgpu_fail_next("cuptiPCSamplingGetData", 1, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
    engine_.stop();
    EXPECT_TRUE(engine_.hasInsufficientPrivileges());
    EXPECT_FALSE(engine_.isOperational());
}

TEST_F(PcSampling, FinalCollectionOnAThreadWithAnotherContextReadsNothingAndIsNotRetried) {
    simgpu_set_device_count(2);
    Start();
    engine_.onScopeStart("s");
    CUdevice dev1 = 0;
    CUcontext other = nullptr;
    ASSERT_EQ(nvidia::DrvDeviceGet(&dev1, 1), CUDA_SUCCESS);
    ASSERT_EQ(nvidia::DrvDevicePrimaryCtxRetain(&other, dev1), CUDA_SUCCESS);
    ASSERT_EQ(nvidia::DrvCtxSetCurrent(other), CUDA_SUCCESS);
    QueueRecord(1, 0, "k", 1, {{2, 5}});
    simgpu_call_log_clear();
    engine_.stop();
    engine_.shutdown();
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 0u);
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
    EXPECT_TRUE(DrainRing().empty());
    ASSERT_EQ(nvidia::DrvCtxSetCurrent(ctx_), CUDA_SUCCESS);
    (void)nvidia::DrvDevicePrimaryCtxRelease(dev1);
}

TEST_F(PcSampling, TwoScopesFinalReadHappensAtShutdownOnTheDisabledContext) {
    Start();
    engine_.onScopeStart("a");
    engine_.onScopeStart("b");
    engine_.stop();  // count 2 -> 1, no read, disabled
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 1u);
    EXPECT_FALSE(simgpu_prof_pc_enabled());
    engine_.stop();
    engine_.shutdown();  // count 1 -> 0: reads once, the simulator refuses on a disabled context
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=7"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
}

TEST_F(PcSampling, ScopeAfterStopEnablesAgainWithoutProbe) {
    Start();
    engine_.onScopeStart("a");
    engine_.stop();
    engine_.onScopeStart("b");
    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 2u);
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute"), 2u);
    EXPECT_EQ(Calls("cuptiPCSamplingGetNumStallReasons"), 1u);  // buffers kept
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 2u);             // probe + the first final read
    engine_.shutdown();
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

TEST_F(PcSampling, DestroyedWithoutShutdownStillSwitchesSamplingOff) {
    {
        PcSamplingEngine e;
        ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
        e.start();
        e.onScopeStart("s");
        ASSERT_TRUE(simgpu_prof_pc_enabled());
    }
    // CUPTI must not keep the released buffers as its output.
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

TEST_F(PcSampling, ScopesOnManyThreadsWhileTheCollectorDrains) {
    Start();
    engine_.onScopeStart("outer");  // enabled (and probed) before any record is queued
    std::atomic<bool> done{false};
    std::thread collector([&] {
        while (!done.load()) {
            engine_.drainData();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> scopes;
    for (int t = 0; t < 4; ++t)
        scopes.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                engine_.onScopeStart("s");
                QueueRecord(1, static_cast<uint64_t>(t), "k", 1, {{2, 1}});
                engine_.onScopeStop("s");
            }
        });
    for (auto& t : scopes) t.join();
    engine_.stop();  // races with the drain for the buffers
    done.store(true);
    collector.join();
    engine_.shutdown();
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 1u);
    // Every queued record was read exactly once, by the drain or the final read
    // (the count of 101 open scopes never lets the final read run).
    EXPECT_EQ(DrainRing().size() + simgpu_prof_pending_pc_records(), 100u);
}

}  // namespace
}  // namespace mervo::enginetest
