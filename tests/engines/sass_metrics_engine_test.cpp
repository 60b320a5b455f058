// SASS metrics engine on the simulated GPU: which metrics it configures, how
// enabling fails, and the samples one scope end collects.

#include "backends/nvidia/engine/sass_metrics_engine.h"

#include <cupti_pcsampling.h>

#include <algorithm>

#include "engines/engine_fixture.h"

namespace mervo::enginetest {
namespace {

// kAll copies the engine's full metric list. kPerOp holds the two per-operation metrics that the
// cases below expect to be skipped on sm_86.
const std::vector<std::string> kAll = kSassMetrics;
const std::vector<std::string> kPerOp = {"smsp__sass_sectors_mem_global_op_ld_ideal",
                                         "smsp__sass_sectors_mem_global_op_st_ideal"};

// Fixture that creates SassMetricsEngine instances per test and checks them through the
// simulator's per-device configuration count and enable flags.
class SassMetrics : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The capability cache is per device and per process: one device per capability.
        simgpu_set_device_count(4);
        simgpu_device_set_compute_capability(1, 8, 6);
        simgpu_device_set_compute_capability(2, 12, 0);
        simgpu_device_fail_properties(3, 100);
    }
    // Device 0 is sm_90 (gated); the current context stays device 0's.
    void Start(SassMetricsEngine& e, uint32_t device = 2, const std::string& chip = "GH100") {
        ASSERT_TRUE(e.initialize(MonitorOptions{}, Context(device, chip)));
        e.start();
    }
    // Names from metricNames are sorted so the comparison does not depend on the order the engine
    // keeps them in.
    static std::vector<std::string> Configured(const SassMetricsEngine& e) {
        std::vector<std::string> out;
        for (auto& [id, name] : e.metricNames()) out.push_back(name);
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Candidates depend on capability: sm_86 keeps the first four metrics and skips the per-operation
// pair, while sm_120 and an unknown capability try every metric. A metric the chip withdraws moves
// from the configured list to the front of the skipped list.
TEST_F(SassMetrics, CandidatesFollowComputeCapabilityAndWhatTheChipOffers) {
    struct Case {
        uint32_t device;
        const char* withdrawn;  // a metric the chip does not offer, or null
        std::vector<std::string> configured, skipped;
    };
    // Erasing index 2 removes smsp__sass_sectors_mem_global, the metric the withdrawn cases take
    // away.
    const std::vector<std::string> firstFour(kAll.begin(), kAll.begin() + 4);
    std::vector<std::string> fourMinusMem = firstFour;
    fourMinusMem.erase(fourMinusMem.begin() + 2);
    std::vector<std::string> allMinusMem = kAll;
    allMinusMem.erase(allMinusMem.begin() + 2);
    const Case cases[] = {
        {1, nullptr, firstFour, kPerOp},  // sm_86
        {2, nullptr, kAll, {}},           // sm_120
        {3, nullptr, kAll, {}},           // capability unknown: everything is tried
        {1, "smsp__sass_sectors_mem_global", fourMinusMem,
         {"smsp__sass_sectors_mem_global", kPerOp[0], kPerOp[1]}},
        {2, "smsp__sass_sectors_mem_global", allMinusMem, {"smsp__sass_sectors_mem_global"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        simgpu_prof_reset();
        if (c.withdrawn) simgpu_prof_sass_set_metric(c.withdrawn, 0);
        SassMetricsEngine e;
        Start(e, c.device);
        EXPECT_TRUE(e.isOperational());
        EXPECT_EQ(Configured(e), Sorted(c.configured));
        EXPECT_EQ(e.skippedMetrics(), c.skipped);
        // The device's configuration count equals the number of configured metrics. After shutdown
        // it reads -1: no configuration remains.
        EXPECT_EQ(simgpu_prof_sass_config_count(c.device), static_cast<long>(c.configured.size()));
        EXPECT_TRUE(simgpu_prof_sass_enabled());
        EXPECT_TRUE(simgpu_prof_sass_lazy_patching());
        e.shutdown();
        EXPECT_FALSE(simgpu_prof_sass_enabled());
        EXPECT_EQ(simgpu_prof_sass_config_count(c.device), -1);
    }
}

// On sm_86 the gate logs the capability against sm_120, and enabling still succeeds with the
// reduced set.
TEST_F(SassMetrics, GateLineNamesTheCapability) {
    SassMetricsEngine e;
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    Start(e, 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_NE(out.find("[SassMetricsEngine] GPU compute capability sm_86 (< sm_120)"), std::string::npos);
    EXPECT_NE(out.find("[SassMetricsEngine] SASS Metrics Enabled"), std::string::npos);
}

// Each case fails one call during start. The engine must end not operational, with nothing enabled
// and no configuration left, and mark itself refused for privileges only on answer 35. A later
// scope end must make no SASS call.
TEST_F(SassMetrics, EnablingFailures) {
    struct Case {
        const char* entry;
        int result;
        bool operational, privileges, configLeft;
    };
    const Case cases[] = {
        {"cuptiProfilerInitialize", 35, false, true, false},
        {"cuptiProfilerInitialize", 27, false, false, false},
        {"cuptiSassMetricsSetConfig", 27, false, false, false},
        {"cuptiSassMetricsSetConfig", 7, false, false, false},  // enable then finds no configuration
        {"cuptiSassMetricsEnable", 35, false, true, false},     // configuration removed again
        {"cuptiSassMetricsEnable", 27, false, false, false},
        {"cuptiGetDeviceId", 27, false, false, false},  // chip name cannot be derived
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + "=" + std::to_string(c.result));
        simgpu_prof_reset();
        simgpu_fail_next(c.entry, 1, c.result);
        SassMetricsEngine e;
        // The cuptiGetDeviceId case passes an empty chip name so that the failing derivation
        // actually runs.
        Start(e, 2, std::string(c.entry) == "cuptiGetDeviceId" ? "" : "GH100");
        simgpu_clear_failures();
        EXPECT_EQ(e.isOperational(), c.operational);
        EXPECT_EQ(e.hasInsufficientPrivileges(), c.privileges);
        EXPECT_EQ(simgpu_prof_sass_config_count(2) >= 0, c.configLeft);
        EXPECT_FALSE(simgpu_prof_sass_enabled());
        simgpu_call_log_clear();
        e.onScopeStop("s");
        EXPECT_EQ(Calls("cuptiSassMetrics"), 0u);
    }
}

// With every metric withdrawn, all of kAll is skipped, SetConfig is never called and the engine is
// not operational.
TEST_F(SassMetrics, NoMetricLeftConfiguresNothing) {
    simgpu_prof_sass_clear_metrics();
    SassMetricsEngine e;
    Start(e);
    EXPECT_FALSE(e.isOperational());
    EXPECT_EQ(e.skippedMetrics(), kAll);
    EXPECT_EQ(Calls("cuptiSassMetricsSetConfig"), 0u);
}

// Device 0 gets a configuration directly through CUPTI before the engine starts. The engine uses
// it and disables at shutdown but never unsets it, so one entry remains. A second shutdown makes
// no call.
TEST_F(SassMetrics, ConfigurationAlreadyPresentIsUsedButNotRemoved) {
    // Someone else configured the device: our set answers 7, enabling goes ahead.
    CUpti_SassMetrics_Config other{1001, 0};
    CUpti_SassMetricsSetConfig_Params p{};
    p.structSize = CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE;
    p.numOfMetricConfig = 1;
    p.pConfigs = &other;
    p.deviceIndex = 0;
    ASSERT_EQ(cuptiSassMetricsSetConfig(&p), CUPTI_SUCCESS);
    SassMetricsEngine e;
    Start(e, 0);
    EXPECT_TRUE(e.isOperational());
    e.shutdown();
    EXPECT_EQ(Calls("cuptiSassMetricsDisable"), 1u);
    EXPECT_EQ(Calls("cuptiSassMetricsUnsetConfig"), 0u);
    EXPECT_EQ(simgpu_prof_sass_config_count(0), 1);
    simgpu_call_log_clear();
    e.shutdown();
    EXPECT_TRUE(CallLog().empty());
}

TEST_F(SassMetrics, EmptyChipNameIsDerivedFromTheContext) {
    simgpu_device_set_chip_name(0, "AD102");
    SassMetricsEngine e;
    // Device index 7 is ignored: cuptiGetDeviceId yields device 0. Its chip name is then read, and
    // the sm_90 gate configures 4 metrics there.
    Start(e, 7, "");  // the device index comes from the context too
    EXPECT_TRUE(e.isOperational());
    EXPECT_EQ(Calls("cuptiGetDeviceId"), 1u);
    EXPECT_EQ(Calls("cuptiDeviceGetChipName(0)"), 1u);
    EXPECT_EQ(simgpu_prof_sass_config_count(0), 4);  // device 0 is sm_90
}

// Three instances per record across five records gives 15 samples, grouped by record (i / 3). The
// record's own id count does not change this.
TEST_F(SassMetrics, ScopeEndCollectsOneSamplePerRecordAndInstance) {
    AddCubin(0x11);
    simgpu_prof_set_source_line("kern", 0x30, "k.cu", "/src", 21);
    simgpu_prof_set_source_line("flat", 0x8, "f.cu", "", 5);
    simgpu_prof_set_source_line("nofile", 0x8, nullptr, "/dir", 9);
    const std::string longDir(250, 'd');
    simgpu_prof_set_source_line("long", 0x0, "file.cu", longDir.c_str(), 1);
    SassMetricsEngine e;
    Start(e);
    simgpu_prof_sass_set_instances(3);
    const uint64_t ids[] = {1001, 1002, 4242};
    const uint64_t v1[] = {10, 20, 30};
    const uint64_t v2[] = {1, 2, 3};
    simgpu_prof_sass_add_record(0x11, "kern", 0x30, ids, v1, 3);
    simgpu_prof_sass_add_record(0x11, "flat", 0x8, ids, v2, 3);
    simgpu_prof_sass_add_record(0x11, "nofile", 0x8, ids, v2, 1);
    simgpu_prof_sass_add_record(0x99, nullptr, 0x4, ids, v2, 1);  // cubin never captured
    simgpu_prof_sass_add_record(0x11, "long", 0x0, ids, v2, 1);

    const auto samples = e.CollectSamples();
    ASSERT_EQ(samples.size(), 15u);
    // 250 'd' characters plus "/file.cu" makes 258 characters, which the source string keeps only
    // to 255.
    const std::string longSource = (longDir + "/file.cu").substr(0, 255);
    struct Want {
        std::string key, source;
        uint32_t line;
    };
    const Want want[] = {{"kern@/src/k.cu", "/src/k.cu", 21},
                         {"flat@f.cu", "f.cu", 5},
                         {"nofile@", "", 0},
                         {"unknown@", "", 0},
                         {"long@" + longSource, longSource, 1}};
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const ProfileSampleInput& s = samples[i];
        EXPECT_EQ(s.function_name, want[i / 3].key);
        EXPECT_EQ(s.source_file, want[i / 3].source);
        EXPECT_EQ(s.source_line, want[i / 3].line);
        EXPECT_EQ(s.sample_kind, 1);
        EXPECT_EQ(s.corr_id, 0u);
        EXPECT_EQ(s.device_id, 2u);
        EXPECT_EQ(s.timestamp_ns, samples[0].timestamp_ns);
    }
    EXPECT_EQ(samples[0].metric_name, "smsp__sass_inst_executed");
    EXPECT_EQ(samples[1].metric_name, "smsp__sass_thread_inst_executed");
    // An id not in the configured list is named "metric_" followed by the id. Instance 2 of the
    // first record carries v1[2] = 30.
    EXPECT_EQ(samples[2].metric_name, "metric_4242");
    EXPECT_EQ(samples[2].metric_value, 30u);
    EXPECT_EQ(samples[0].pc_offset, 0x30u);
    // Index 5 is the second record's third instance, so the value is v2[2] = 3.
    EXPECT_EQ(samples[5].metric_value, 3u);
    // One correlation call for each captured-cubin record: 4 of the 5. The second collect is empty
    // because the first one flushed the data.
    EXPECT_EQ(Calls("cuptiGetSassToSourceCorrelation"), 4u);  // not for the unknown cubin
    EXPECT_TRUE(e.CollectSamples().empty());                 // flushed
}

// A failed flush or data-properties read yields no samples and keeps the engine operational. A
// failed source correlation still yields the sample, keyed "k@" with no source. Zero instances
// yield nothing.
TEST_F(SassMetrics, FailedReadsPushNothingAndTheNextScopeTriesAgain) {
    SassMetricsEngine e;
    Start(e);
    const uint64_t id = 1001, v = 7;
    simgpu_prof_sass_add_record(1, "k", 0, &id, &v, 1);
    for (const char* entry : {"cuptiSassMetricsFlushData", "cuptiSassMetricsGetDataProperties"}) {
        simgpu_fail_next(entry, 1, 27);
        EXPECT_TRUE(e.CollectSamples().empty()) << entry;
        EXPECT_TRUE(e.isOperational());
    }
    simgpu_fail_next("cuptiGetSassToSourceCorrelation", 1, 27);
    AddCubin(1);
    const auto samples = e.CollectSamples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].function_name, "k@");
    simgpu_prof_sass_set_instances(0);
    simgpu_prof_sass_add_record(1, "k", 0, &id, &v, 1);
    EXPECT_TRUE(e.CollectSamples().empty());  // zero instances: no samples
}

// A kernel still running at the scope's end has its values only once it has
// finished: the engine synchronises the device first, as its own call.
TEST_F(SassMetrics, ScopeEndWaitsForRunningKernels) {
    // The record only has its value once the kernel finishes, so the device synchronise must
    // appear in the call log before the first flush.
    SassMetricsEngine e;
    Start(e);
    const uint64_t id = 1001, v = 9;
    simgpu_prof_sass_add_running_record(1, "k", 0, &id, &v, 1);
    simgpu_call_log_clear();
    e.onScopeStop("s");
    const auto rows = TakeSamples();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].metric_value, 9u);
    const auto log = CallLog();
    const auto sync = std::find_if(log.begin(), log.end(), [](const std::string& c) {
        return c.rfind("cudaDeviceSynchronize", 0) == 0;
    });
    const auto flush = std::find_if(log.begin(), log.end(), [](const std::string& c) {
        return c.rfind("cuptiSassMetricsFlushData", 0) == 0;
    });
    ASSERT_NE(sync, log.end());
    EXPECT_LT(sync, flush);
    e.shutdown();
}

// Records carry a 32-bit cubinCrc; the cubin was stored under the 64-bit value
// cuptiGetCubinCrc gave, as the backend does.
TEST_F(SassMetrics, RecordsFindTheirCapturedCubinByTheHeadersCrcWidth) {
    // The cubin is stored in the fixture's map under the 64-bit CRC from cuptiGetCubinCrc, locked
    // the same way the fixture locks it.
    const std::vector<uint8_t> bytes(200, 0x5a);
    CUpti_GetCubinCrcParams crc{};
    crc.size = CUpti_GetCubinCrcParamsSize;
    crc.cubin = bytes.data();
    crc.cubinSize = bytes.size();
    ASSERT_EQ(cuptiGetCubinCrc(&crc), CUPTI_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(cubinMutex_);
        cubins_[crc.cubinCrc] = CubinInfo{bytes, crc.cubinCrc};
    }
    // Records carry only the low 32 bits (0x12345678 here), and the lookup must still find the
    // cubin stored under the full value.
    const uint64_t wide = 0xABCD000012345678ull;  // a key wider than 32 bits matches by its low half
    AddCubin(wide);
    simgpu_prof_set_source_line("captured", 0x10, "c.cu", "/src", 3);
    simgpu_prof_set_source_line("wide", 0x20, "w.cu", "/src", 4);
    SassMetricsEngine e;
    Start(e);
    const uint64_t id = 1001, v = 1;
    simgpu_prof_sass_add_record(static_cast<uint32_t>(crc.cubinCrc), "captured", 0x10, &id, &v, 1);
    simgpu_prof_sass_add_record(static_cast<uint32_t>(wide), "wide", 0x20, &id, &v, 1);
    const auto samples = e.CollectSamples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].function_name, "captured@/src/c.cu");
    EXPECT_EQ(samples[0].source_line, 3u);
    EXPECT_EQ(samples[1].function_name, "wide@/src/w.cu");
    e.shutdown();
}

// The same engine is started twice on sm_86. Each start must report only kPerOp as skipped,
// without the first round's list added on.
TEST_F(SassMetrics, EveryStartListsOnlyItsOwnSkippedMetrics) {
    SassMetricsEngine e;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Start(e, 1);  // sm_86: the two per-operation metrics are skipped
        EXPECT_EQ(e.skippedMetrics(), kPerOp);
        e.shutdown();
    }
}

}  // namespace
}  // namespace mervo::enginetest
