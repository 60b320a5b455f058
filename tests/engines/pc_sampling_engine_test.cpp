// PC sampling engine on the simulated GPU: method choice, enabling at the first
// scope, the periodic and the final read, lost samples, and its failure paths.

#include "backends/nvidia/engine/pc_sampling_engine.h"

#include <cuda.h>

#include <atomic>
#include <thread>

#include "backends/nvidia/driver_api.h"
#include "engines/engine_fixture.h"

namespace mervo::enginetest {
namespace {

// Fixture holding one engine_ per test. Tests drive it through Start and feed it records through
// QueueRecord, then judge it by the simulator's call log (Calls), its enable state and the rows
// TakeSamples returns.
class PcSampling : public EngineTest {
protected:
    // Initialised and started; the simulator refuses the activity kind, so the
    // engine takes the PC Sampling API unless a test says otherwise.
    void Start(MonitorOptions options = {}) {
        ASSERT_TRUE(engine_.initialize(options, Context()));
        engine_.start();
    }
    // The simulator takes stall indices and sample counts as two parallel arrays, so the (index,
    // count) pairs are split in order. For example {{2, 3}, {11, 4}} gives idx {2, 11}, n {3, 4}
    // and a stall count of 2.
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

// Each case lets the activity-kind call answer differently and checks which method start() picks
// and whether the engine counts itself as refused for privileges. Only a method other than None,
// with no privilege refusal, is operational.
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
        // A count of 1 affects only the next matching call, unlike the -1 the session tests use
        // for a lasting refusal. With answer -1 the simulator's own answer stands.
        if (c.answer >= 0) simgpu_fail_next("cuptiActivityEnable", 1, c.answer);
        e.start();
        EXPECT_EQ(e.method(), c.method);
        EXPECT_EQ(e.hasInsufficientPrivileges(), c.privileges);
        EXPECT_EQ(e.isOperational(), c.method != PcSamplingMethod::None && !c.privileges);
        // The cuptiActivityEnable(14) entry appears once only when the SamplingAPI method was
        // chosen.
        EXPECT_EQ(Calls("cuptiActivityEnable(14)"), c.method == PcSamplingMethod::SamplingAPI ? 1u : 0u);

        // Only the PC Sampling API method touches the device at a scope.
        e.onScopeStart("s");
        // The scope, drain, stop and shutdown run for every method. Only SamplingAPI may reach any
        // cuptiPCSampling entry, and none may leave sampling enabled.
        e.drainData();
        e.stop();
        e.shutdown();
        EXPECT_EQ(Calls("cuptiPCSampling") > 0, c.method == PcSamplingMethod::SamplingAPI);
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

// Enabling waits for the first scope and happens once; later scopes only raise a count. The
// configured attributes are read back from the simulator.
TEST_F(PcSampling, FirstScopeEnablesAndConfiguresOnceLaterScopesOnlyCount) {
    MonitorOptions o;
    // Expected to come back as attribute type 1 with value 9 below.
    o.pc_sampling_period = 9;
    Start(o);
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 0u);  // nothing before the first scope

    // Debug output is on only around the three scope starts, so the captured text holds just their
    // lines: a starts sampling, b and c report RefCount=2 and RefCount=3.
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
    // Configuration logs how each stall index maps to a metric name; index 5 is checked as one
    // example.
    EXPECT_NE(out.find("Mapped Stall 5 to smsp__pcsamp_warps_issue_stalled_math_pipe_throttle"), std::string::npos);

    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute(7)"), 1u);
    // The first scope makes one GetData call as a probe right after enabling.
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 1u);  // the probe
    struct Attr {
        int type;
        uint64_t value;
    };
    for (const Attr& a : {Attr{CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE, 1}, Attr{1, 9},
                          Attr{3, 256u << 20}, Attr{4, 256u << 20}, Attr{6, 0}, Attr{7, 1}}) {
        // The value starts as all ones, so an attribute the engine never set cannot match any
        // expected value.
        uint64_t v = ~0ull;
        ASSERT_EQ(simgpu_prof_pc_attribute(a.type, &v), 0) << a.type;
        EXPECT_EQ(v, a.value) << a.type;
    }
    uint64_t buffer = 0;
    // A non-zero buffer attribute shows the engine handed CUPTI a buffer to write into.
    ASSERT_EQ(simgpu_prof_pc_attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER, &buffer), 0);
    EXPECT_NE(buffer, 0u);
    // The three stops that follow must disable and read only once: one Disable call and one more
    // GetData call than the probe.
    engine_.onScopeStop("c");
    engine_.stop();
    engine_.stop();
    engine_.stop();
    EXPECT_FALSE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
    EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 2u);  // the probe and one final read
    // Shutdown after a stop makes no second Disable call.
    engine_.shutdown();
    EXPECT_EQ(Calls("cuptiPCSamplingDisable"), 1u);
}

// However many scopes were opened, and whether they are still open, the first
// stop reads everything CUPTI holds.
TEST_F(PcSampling, StopReadsEverythingWhateverTheScopes) {
    // scopes is how many scopes open before the stop. closed says whether each one is closed again
    // before the next opens.
    struct Case {
        int scopes;
        bool closed;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, true}, Case{10, true}, Case{2, false},
                          Case{10, false}}) {
        SCOPED_TRACE(std::to_string(c.scopes) + (c.closed ? " closed" : " open"));
        PcSamplingEngine e;
        ASSERT_TRUE(e.initialize(MonitorOptions{}, Context()));
        e.start();
        for (int i = 0; i < c.scopes; ++i) {
            e.onScopeStart("step");
            // One record per scope at a distinct pc (i * 16), so the row count must equal the
            // scope count. With 10 scopes, 10 rows are expected from one read.
            QueueRecord(1, static_cast<uint64_t>(i) * 16, "k", 0, {{2, 1}});
            if (c.closed) e.onScopeStop("step");
        }
        // Cleared so the counts below cover only stop, the second stop and shutdown.
        simgpu_call_log_clear();
        e.stop();  // the thread driving the monitor, the collector still running
        EXPECT_EQ(TakeSamples().size(), static_cast<size_t>(c.scopes));
        EXPECT_EQ(simgpu_prof_pending_pc_records(), 0u);
        // A single successful GetData takes every pending record. The second stop and the shutdown
        // add no further read.
        EXPECT_EQ(Calls("cuptiPCSamplingGetData()=0"), 1u);
        e.stop();
        e.shutdown();
        EXPECT_EQ(Calls("cuptiPCSamplingGetData"), 1u);  // nothing read twice
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

// Only stall indices 2 and 7 get names. Source lines cover three directory forms: "/src", empty
// and null. The queued records cover a named and an unnamed stall, a null function name, an
// uncaptured cubin, a 300-character name and a record with no samples.
TEST_F(PcSampling, FinalCollectionBuildsOneRecordPerStallWithSamples) {
    const uint32_t idx[] = {2, 7};
    const char* names[] = {"long_scoreboard", "barrier"};
    simgpu_prof_set_stall_reasons(2, idx, names);
    AddCubin(0xabc);
    simgpu_prof_set_source_line("kern", 0x40, "k.cu", "/src", 12);
    simgpu_prof_set_source_line("bare", 0x10, "b.cu", "", 3);
    simgpu_prof_set_source_line("unknown", 0x20, "u.cu", nullptr, 4);
    Start();
    // The scope enables sampling; without it, stop would have nothing to read.
    engine_.onScopeStart("s");

    QueueRecord(0xabc, 0x40, "kern", 5, {{2, 3}, {11, 4}});  // 11 has no name
    QueueRecord(0xabc, 0x10, "bare", 6, {{7, 1}});
    // A null function name is expected to become "unknown" in the key.
    QueueRecord(0xabc, 0x20, nullptr, 7, {{2, 2}});
    QueueRecord(0xdef, 0x40, "kern", 8, {{2, 1}});  // cubin never captured
    // Kept whole in the key ("fff…@"), with no source, because its cubin was never captured.
    const std::string longName(300, 'f');
    QueueRecord(0xdef, 0x0, longName.c_str(), 9, {{2, 1}});
    QueueRecord(0xabc, 0x50, "idle", 10, {{2, 0}, {7, 0}});  // nothing sampled: no record
    engine_.stop();

    const auto rows = TakeSamples();
    struct Want {
        uint32_t corr;
        std::string key, reason, source;
        uint32_t count, line, pc;
    };
    // Keyed by the full name (the one the disassembly lines carry), source included.
    const std::vector<Want> want = {
        {5, "kern@/src/k.cu", "long_scoreboard", "/src/k.cu", 3, 12, 0x40},
        {5, "kern@/src/k.cu", "Stall_11", "/src/k.cu", 4, 12, 0x40},
        {6, "bare@b.cu", "barrier", "b.cu", 1, 3, 0x10},
        {7, "unknown@u.cu", "long_scoreboard", "u.cu", 2, 4, 0x20},
        {8, "kern@", "long_scoreboard", "", 1, 0, 0x40},
        {9, longName + "@", "long_scoreboard", "", 1, 0, 0}};
    // Six rows are expected: two for correlation 5 (one per stall with samples), one each for 6 to
    // 9, and none for the idle record.
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const ProfileSampleBatchRow& r = rows[i];
        EXPECT_EQ(r.corr_id, want[i].corr);
        EXPECT_EQ(r.function_id, FunctionId(want[i].key));
        EXPECT_EQ(r.metric_id, MetricId(want[i].reason));
        // A file id of 0 stands for "no source", as for the two records whose cubin was never
        // captured.
        EXPECT_EQ(r.source_file_id, want[i].source.empty() ? 0u : FileId(want[i].source));
        EXPECT_EQ(r.metric_value, want[i].count);
        EXPECT_EQ(r.source_line, want[i].line);
        EXPECT_EQ(r.pc_offset, want[i].pc);
        EXPECT_EQ(r.sample_kind, 0u);
        EXPECT_GT(r.ts_ns, 0);
    }
    // The row keeps the raw index 11 even though its metric name was made up as Stall_11.
    EXPECT_EQ(rows[1].stall_reason, 11u);
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

TEST_F(PcSampling, LongNamesAreLookedUpWhole) {
    const std::string longName = "_ZN" + std::string(299, 'q');
    AddCubin(0xabc);
    simgpu_prof_set_source_line(longName.c_str(), 0x30, "t.cu", "/src", 7);
    Start();
    engine_.onScopeStart("s");
    QueueRecord(0xabc, 0x30, longName.c_str(), 1, {{2, 1}});
    engine_.stop();
    const auto rows = TakeSamples();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].function_id, FunctionId(longName + "@/src/t.cu"));
    EXPECT_EQ(rows[0].source_line, 7u);
}

// Names are CUPTI's heap strings, one shared by a read's records of the same
// function: each is freed once (the sanitizer builds check both ways).
TEST_F(PcSampling, SharedFunctionNamesOfEveryReadAreFreedOnce) {
    Start();
    engine_.onScopeStart("s");
    // Each read returns at most two records, so the five queued records take several drain reads.
    // The three "late" ones are taken by stop's final read.
    simgpu_prof_set_pc_records_per_read(2);
    for (uint32_t i = 0; i < 5; ++i) QueueRecord(1, i * 16, i % 2 ? "odd" : "even", 0, {{2, 1}});
    engine_.drainData();
    for (uint32_t i = 0; i < 3; ++i) QueueRecord(1, i * 16, "late", 0, {{2, 1}});
    simgpu_prof_set_pc_records_per_read(0);
    engine_.stop();
    // 5 drained plus 3 read at stop gives 8 rows. The sanitizer builds catch any name freed twice
    // or not at all.
    EXPECT_EQ(TakeSamples().size(), 8u);
}

// One record per read with three queued: the final read loops while CUPTI reports more remaining
// and ends after the third successful call.
TEST_F(PcSampling, ReadsGoOnWhileCuptiReportsPcsRemaining) {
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
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=0"), 3u);
    // "=8" is the result logged when the OUT_OF_MEMORY failure is injected, as the final-read test
    // shows, so none of these reads found the buffer full.
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=8"), 0u);
    EXPECT_EQ(TakeSamples().size(), 3u);
    EXPECT_NE(out.find("[PC Sampling] Collected 1 PC records (more remaining)."), std::string::npos);
    // The first two reads log "(more remaining)"; the last logs the plain message.
    EXPECT_NE(out.find("[PC Sampling] Collected 1 PC records."), std::string::npos);
}

// CUPTI_ERROR_OUT_OF_MEMORY is a full hardware buffer: those samples are
// lost and counted, and what remains is still read.
TEST_F(PcSampling, FullHardwareBufferCountsLostSamplesAndReadsOn) {
    // A full read reports 500 lost samples on standard error and adds them to lostSamples. The
    // records behind it come from the next read.
    Start();
    engine_.onScopeStart("s");
    QueueRecord(1, 0, "k", 0, {{2, 1}});
    QueueRecord(1, 16, "k", 0, {{2, 1}});
    simgpu_prof_pc_overflow(500, 0);
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    engine_.drainData();
    const std::string err = ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);
    EXPECT_NE(err.find("[PC Sampling] hardware buffer full: 500 samples lost"), std::string::npos) << err;
    EXPECT_EQ(engine_.lostSamples(), 500u);
    EXPECT_EQ(TakeSamples().size(), 2u);  // the read after the full one

    QueueRecord(1, 32, "k", 0, {{2, 1}});
    // A good read reporting 7 dropped samples adds to the earlier 500, giving 507.
    simgpu_prof_pc_overflow(0, 7);  // dropped by the hardware, reported by a good read
    engine_.stop();
    EXPECT_EQ(engine_.lostSamples(), 507u);
    EXPECT_EQ(TakeSamples().size(), 1u);
}

// With -1 every GetData answers out of memory. stop() must still return: it makes exactly one such
// call and disables.
TEST_F(PcSampling, FinalReadThatKeepsFindingTheBufferFullStillEnds) {
    Start();
    engine_.onScopeStart("s");
    simgpu_fail_next("cuptiPCSamplingGetData", -1, CUPTI_ERROR_OUT_OF_MEMORY);
    engine_.stop();  // returns
    simgpu_clear_failures();
    EXPECT_EQ(Calls("cuptiPCSamplingGetData()=8"), 1u);
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

// Drains read without source correlation. File id and line stay 0 even though a source line
// exists, and no correlation call is made. Before any scope and after shutdown a drain touches no
// CUPTI entry.
TEST_F(PcSampling, DrainReadsWhatRemainsWithoutSourceOnlyWhileStarted) {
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
    auto rows = TakeSamples();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source_file_id, 0u);
    EXPECT_EQ(rows[0].source_line, 0u);
    EXPECT_EQ(rows[1].pc_offset, 4u);
    EXPECT_EQ(Calls("cuptiGetSassToSourceCorrelation"), 0u);
    EXPECT_EQ(simgpu_prof_pending_pc_records(), 0u);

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
        // An engine marked as refused for privileges must never also report itself operational.
        EXPECT_FALSE(e.isOperational() && c.privileges);
        EXPECT_EQ(Calls("cuptiPCSamplingEnable"), c.enableCallsAfterSecondScope);
        if (c.privileges) {
            // When enabling is given up, CUPTI must not be left writing into buffers the engine
            // may free.
            EXPECT_FALSE(simgpu_prof_pc_enabled());  // nothing left writing into our buffers
        }
        e.stop();
        e.shutdown();
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

// With zero stall reasons, configuration still happens once. A record with samples under index 2
// then yields no row, since no reason is known.
TEST_F(PcSampling, NoStallReasonsStillConfiguresAndYieldsNoRecords) {
    simgpu_prof_set_stall_reasons(0, nullptr, nullptr);
    Start();
    engine_.onScopeStart("s");
    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute"), 1u);
    QueueRecord(1, 0, "k", 1, {{2, 5}});
    engine_.stop();
    EXPECT_TRUE(TakeSamples().empty());
}

// Buffers for a stall-reason count no memory can hold: the scope goes on, and
// the next scope tries again.
TEST_F(PcSampling, BuffersThatCannotBeAllocatedLeaveTheScopeAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers end the process on a failed allocation instead of throwing";
#endif
    // SIZE_MAX / 16 stall reasons makes the buffer allocation fail. The scope must return without
    // setting any attribute. After the reset the count is back to normal, and scope b enables with
    // one successful attribute-7 call.
    simgpu_prof_report_stall_reason_count(SIZE_MAX / 16);
    Start();
    engine_.onScopeStart("a");  // returns
    engine_.onScopeStop("a");
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute"), 0u);
    simgpu_prof_reset();
    engine_.onScopeStart("b");
    EXPECT_TRUE(simgpu_prof_pc_enabled());
    EXPECT_EQ(Calls("cuptiPCSamplingSetConfigurationAttribute(7)=0"), 1u);
    engine_.shutdown();
}

// A privilege refusal on stop's final read marks the engine as refused and not operational.
TEST_F(PcSampling, FinalReadRefusedForPrivilegesMarksTheEngine) {
    Start();
    engine_.onScopeStart("s");
    simgpu_fail_next("cuptiPCSamplingGetData", 1, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
    engine_.stop();
    EXPECT_TRUE(engine_.hasInsufficientPrivileges());
    EXPECT_FALSE(engine_.isOperational());
}

// The monitor enables on device 0's context, but stop runs while device 1's primary context is
// current. The final read is skipped, not retried, yet Disable still runs once and the queued
// record arrives through it.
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
    // Disabling hands over what CUPTI still held.
    EXPECT_EQ(TakeSamples().size(), 1u);
    // Restores the fixture's context before releasing device 1's primary context, so later tests
    // start on ctx_.
    ASSERT_EQ(nvidia::DrvCtxSetCurrent(ctx_), CUDA_SUCCESS);
    (void)nvidia::DrvDevicePrimaryCtxRelease(dev1);
}

// The final read fails with an unknown error. The record still reaches the rows through Disable,
// and nothing stays pending.
TEST_F(PcSampling, PcsLeftAtDisableAreKept) {
    Start();
    engine_.onScopeStart("s");
    simgpu_fail_next("cuptiPCSamplingGetData", 1, CUPTI_ERROR_UNKNOWN);  // the final read fails
    QueueRecord(1, 0, "k", 1, {{2, 5}});
    engine_.stop();
    EXPECT_EQ(TakeSamples().size(), 1u);
    EXPECT_EQ(simgpu_prof_pending_pc_records(), 0u);
    engine_.shutdown();
}

// After a stop, a new scope enables and configures again. The stall-reason count is queried only
// once and there is no second probe: two GetData calls means the probe plus the first stop's final
// read.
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

// The destructor alone, with no shutdown, must switch sampling off.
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

// The collector drains in a loop while four threads open 25 scopes each, giving 100 records. The
// outer scope keeps sampling enabled throughout, so Enable is called once.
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
    // Still racing with the collector, which stops only after done is set.
    engine_.stop();  // races with the drain for the buffers
    done.store(true);
    collector.join();
    engine_.shutdown();
    EXPECT_EQ(Calls("cuptiPCSamplingEnable"), 1u);
    // Every queued record was read exactly once, by the drain or the final read.
    EXPECT_EQ(TakeSamples().size(), 100u);
    EXPECT_EQ(simgpu_prof_pending_pc_records(), 0u);
}

// The scopes of other threads meet the monitor switching sampling off and on:
// one thread at a time enables or disables, and CUPTI's output buffer is never
// one that was freed (the address sanitizer tells).
TEST_F(PcSampling, ScopesOnManyThreadsWhileSamplingStopsAndStarts) {
    // Four threads nest scopes while the main thread runs stop, shutdown, initialize and start 300
    // times. Only one thread at a time may enable or disable.
    Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> scopes;
    for (int t = 0; t < 4; ++t)
        scopes.emplace_back([&] {
            while (!done.load()) {
                engine_.onScopeStart("outer");
                engine_.onScopeStart("inner");
                engine_.onScopeStop("inner");
                engine_.onScopeStop("outer");
            }
        });
    // Each round releases and re-creates the engine's buffers while scopes may be enabling.
    for (int i = 0; i < 300; ++i) {
        engine_.stop();
        engine_.shutdown();
        ASSERT_TRUE(engine_.initialize(MonitorOptions{}, Context()));
        engine_.start();
    }
    done.store(true);
    for (auto& t : scopes) t.join();
    engine_.stop();
    engine_.shutdown();
    EXPECT_FALSE(simgpu_prof_pc_enabled());
}

// A scope still open when sampling stopped belongs to that run: its end does
// not take the count of a scope opened in the next run.
TEST_F(PcSampling, AScopeOfAnEarlierRunGivesNothingBackToTheNext) {
    // onScopeStart returns a run id (non-zero). The id from before the stop differs from the one
    // after the restart.
    Start();
    const uint64_t old_run = engine_.onScopeStart("left open");
    ASSERT_NE(old_run, 0u);
    engine_.stop();
    engine_.start();
    const uint64_t run = engine_.onScopeStart("next");
    EXPECT_NE(run, old_run);
    // Closing with the old run id must leave the new run's count alone. So the next start reports
    // RefCount=2, from "next" and "another".
    engine_.onScopeStop("left open", old_run);

    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    engine_.onScopeStart("another");
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_NE(out.find("[PC Sampling] already active (RefCount=2)"), std::string::npos) << out;
    engine_.stop();
    engine_.shutdown();
}

}  // namespace
}  // namespace mervo::enginetest
