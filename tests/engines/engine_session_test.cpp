// Whole sessions with each engine on the simulated GPU: what reaches the log,
// and that a device refusing every profiling call leaves the session intact.

#include <cuda_runtime_api.h>
#include <cupti.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "child_run.h"
#include "core/options.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"
#include "simgpu_profiling_control.h"

namespace mervo {
namespace {

class EngineSession : public testing::SessionDir, public ::testing::WithParamInterface<ProfilingEngine> {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_prof_reset();
        // The program's context, which the engine starts on.
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_prof_reset();
        simgpu_reset();
    }
    InitOptions GpuOptions() const {
        InitOptions o = Options();
        o.backend = BackendKind::Auto;
        o.profiling_engine = GetParam();
        return o;
    }
    // Rows of every profile-sample batch, with the column named `column` of each.
    std::vector<int64_t> ProfileColumn(const std::string& column, const std::string& name = "run") const {
        std::vector<int64_t> out;
        for (const char* ch : {"device", "scope", "system"}) {
            for (auto& line : Lines(name, ch, "profile_sample_batch")) {
                const auto& cols = line["columns"];
                size_t at = cols.size();
                for (size_t i = 0; i < cols.size(); ++i)
                    if (cols[i].get_string() == column) at = i;
                for (size_t r = 0; r < line["rows"].size(); ++r) out.push_back(line["rows"][r][at].as_int(-1));
            }
        }
        return out;
    }
};

TEST_P(EngineSession, ScopeSamplesReachTheLog) {
    const uint64_t id = 1001, value = 99;
    simgpu_prof_sass_add_record(7, "sass_kernel", 0x20, &id, &value, 1);
    ASSERT_TRUE(init(GpuOptions()));
    {
        ScopedMonitor scope("work");
        // Sampled while the scope runs (the first scope's probe read is not kept).
        const uint32_t stall = 2, samples = 4;
        simgpu_prof_add_pc_record(7, 0x10, "pc_kernel", 1, 1, &stall, &samples);
    }
    shutdown();
    EXPECT_FALSE(simgpu_prof_pc_enabled());
    EXPECT_FALSE(simgpu_prof_sass_enabled());

    const bool pc = GetParam() == ProfilingEngine::PcSampling;  // the pair drops PC scopes next to SASS
    const bool sass = GetParam() != ProfilingEngine::PcSampling;
    const auto kinds = ProfileColumn("sample_kind");
    std::vector<int64_t> want;
    if (pc) want.push_back(0);
    if (sass) want.push_back(1);
    EXPECT_EQ(kinds, want);
    const auto values = ProfileColumn("metric_value");
    if (sass) {
        EXPECT_NE(std::find(values.begin(), values.end(), 99), values.end());
    }

    const auto config = Lines("run", "device", "sass_config");
    ASSERT_EQ(config.size(), sass ? 1u : 0u);
    if (sass) {
        EXPECT_EQ(config[0]["configured_metrics"].size(), 4u);  // the simulated device is sm_90
        EXPECT_EQ(config[0]["skipped_metrics"].size(), 2u);
    }
}

TEST_P(EngineSession, DeviceRefusingEveryProfilingCallLeavesTheSessionIntact) {
    for (const char* entry : {"cuptiPCSamplingEnable", "cuptiPCSamplingGetData", "cuptiProfilerInitialize",
                              "cuptiSassMetricsEnable", "cuptiSassMetricsGetProperties"})
        simgpu_fail_next(entry, -1, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
    const uint32_t stall = 2, samples = 4;
    simgpu_prof_add_pc_record(7, 0x10, "pc_kernel", 1, 1, &stall, &samples);
    InitOptions o = GpuOptions();
    ASSERT_TRUE(init(o));
    { ScopedMonitor scope("work"); }
    { ScopedMonitor scope("again"); }
    shutdown();
    simgpu_clear_failures();
    EXPECT_TRUE(ProfileColumn("sample_kind").empty());
    EXPECT_TRUE(Lines("run", "device", "sass_config").empty());
    EXPECT_EQ(Lines("run", "scope", "shutdown").size(), 1u);
}

// CUPTI refusing an engine for lack of privileges (the commonest reason on a
// real machine) is said once on standard error with debug output off, and the
// "shutdown" line names the engine left in effect.
TEST_P(EngineSession, AnEngineRefusedForPrivilegesIsToldAndShutdownNamesWhatRan) {
    constexpr const char* kPcTold = "[MERVO] PC sampling is off for this session: CUPTI refused it";
    constexpr const char* kSassTold = "[MERVO] SASS metrics is off for this session: CUPTI refused it";
    struct Case {
        const char* name;
        std::vector<const char*> refused;  // entry points answering CUPTI_ERROR_INSUFFICIENT_PRIVILEGES
        std::vector<const char*> told;
        const char* left;  // the shutdown line's engine, "" for none
    };
    std::vector<Case> cases = {{"granted", {}, {}, ""}};
    switch (GetParam()) {
        case ProfilingEngine::PcSampling:
            cases.push_back({"pc", {"cuptiPCSamplingEnable"}, {kPcTold}, "nvidia.none"});
            break;
        case ProfilingEngine::SassMetrics:
            cases.push_back({"sass", {"cuptiSassMetricsEnable"}, {kSassTold}, "nvidia.none"});
            break;
        default:  // the pair: PC sampling goes on without SASS metrics
            cases.push_back({"sass", {"cuptiSassMetricsEnable"}, {kSassTold}, "nvidia.pc_sampling"});
            cases.push_back(
                {"both", {"cuptiSassMetricsEnable", "cuptiPCSamplingEnable"}, {kSassTold, kPcTold}, "nvidia.none"});
    }
    if (const char* which = testing::ChildCase()) {
        for (const Case& c : cases) {
            if (std::string(c.name) != which) continue;
            for (const char* entry : c.refused) simgpu_fail_next(entry, -1, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
            InitOptions o = GpuOptions();
            o.log_path = std::getenv("MERVO_TEST_LOG");
            ASSERT_TRUE(init(o));
            { ScopedMonitor scope("work"); }
            { ScopedMonitor scope("again"); }
            shutdown();
        }
        return;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ChildOutcome child =
            testing::RunTestInChild(c.name, dir_ + "/err.txt", {{"MERVO_TEST_LOG", dir_ + "/" + c.name + ".log"}});
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        for (const char* told : c.told) EXPECT_EQ(testing::CountOf(child.err, told), 1u) << child.err;
        EXPECT_EQ(testing::CountOf(child.err, "\n"), c.told.size()) << child.err;  // one line for each
        EXPECT_EQ(testing::CountOf(child.err, "choose profiling_engine None for monitoring only"), c.told.size());
        const auto starts = Lines(c.name, "system", "job_start");
        const auto downs = Lines(c.name, "system", "shutdown");
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(downs.size(), 1u);
        if (*c.left == '\0') {
            EXPECT_FALSE(downs[0].contains("profiling_engine"));
        } else {
            EXPECT_EQ(downs[0]["profiling_engine"].get_string(), c.left);
            EXPECT_NE(starts[0]["profiling_engine"].get_string(), c.left);  // as it was at the start
        }
    }
}

TEST_P(EngineSession, WithoutAnyDeviceTheEngineIsNeverStartedAndStaysSilent) {
    simgpu_set_device_count(0);  // no context at backend start
    simgpu_call_log_clear();
    bool started = false;
    // A fresh thread: no context left current by an earlier test.
    std::thread([&] {
        started = init(GpuOptions());
        { ScopedMonitor scope("work"); }
        shutdown();
    }).join();
    ASSERT_TRUE(started);
    for (const char* api : {"cuptiPCSampling", "cuptiSassMetrics", "cuptiProfilerInitialize", "cuptiActivityEnable(30)"})
        EXPECT_EQ(simgpu_call_log_count(api), 0u) << api;
    EXPECT_EQ(Lines("run", "scope", "shutdown").size(), 1u);
}

// A program that opens a scope per step: every PC record CUPTI held when the
// monitor stops becomes a row, however many scopes there were.
class PcSamplingSession : public EngineSession {};

TEST_P(PcSamplingSession, EveryRecordCuptiHeldIsWrittenWhateverTheScopes) {
    for (int scopes : {1, 2, 10}) {
        SCOPED_TRACE(scopes);
        simgpu_prof_reset();
        const std::string name = "steps" + std::to_string(scopes);
        InitOptions o = GpuOptions();
        o.log_path = dir_ + "/" + name + ".log";
        ASSERT_TRUE(init(o));
        size_t held = 0;
        for (int i = 0; i < scopes; ++i) {
            ScopedMonitor scope("step");
            for (uint32_t pc = 0; pc < 3; ++pc, ++held) {
                const uint32_t stall = 2, samples = 1;
                simgpu_prof_add_pc_record(7, pc * 16, "step_kernel", 0, 1, &stall, &samples);
            }
        }
        shutdown();
        EXPECT_EQ(ProfileColumn("sample_kind", name).size(), held);
        EXPECT_EQ(simgpu_prof_pending_pc_records(), 0u);
        EXPECT_FALSE(simgpu_prof_pc_enabled());
    }
}

INSTANTIATE_TEST_SUITE_P(PcEngines, PcSamplingSession, ::testing::Values(ProfilingEngine::PcSampling),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

INSTANTIATE_TEST_SUITE_P(Engines, EngineSession,
                         ::testing::Values(ProfilingEngine::PcSampling, ProfilingEngine::SassMetrics,
                                           ProfilingEngine::PcSamplingWithSass),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

}  // namespace
}  // namespace mervo
