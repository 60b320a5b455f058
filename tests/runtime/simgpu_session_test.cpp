// Whole sessions on the simulated GPU: devices in "job_start", device and host
// metric batches from the sampler, and the closing lines.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

// Runs whole monitoring sessions against a simulated GPU of two devices and checks what they write
// to the "device" and "system" logs. SetUp gives device 0 a utilization of 71 and device 1 a
// utilization of 12. It also makes the simulated temperature query fail, and TearDown resets the
// simulator so no setting reaches the next test. GpuOptions picks the Auto backend with no
// profiling engine. WaitForPasses paces a test by counting utilization queries in the simulator's
// call log.
class SimSession : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_set_device_count(2);
        simgpu_nvml_set(0, "util_gpu", 71);
        simgpu_nvml_set(1, "util_gpu", 12);
        simgpu_fail_next("nvmlDeviceGetTemperatureV@1", -1, 3);
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
    InitOptions GpuOptions(const std::string& name = "run") const {
        InitOptions o = Options(name);
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        return o;
    }
    // Waits (bounded) until the sampler thread has made `passes` passes over both devices.
    static void WaitForPasses(size_t before, size_t passes) {
        // Each sampler pass queries utilization once per device, so the target is before plus two
        // per pass. The loop gives up after about 10000 one-millisecond sleeps without failing,
        // leaving a short count to the row assertions.
        for (int i = 0; i < 10000 && simgpu_call_log_count("nvmlDeviceGetUtilizationRates") < before + 2 * passes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST_F(SimSession, DevicesInJobStartAndMetricBatches) {
    InitOptions o = GpuOptions();
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 2;
    simgpu_call_log_clear();
    ASSERT_TRUE(init(o));
    ASSERT_NE(runtime()->device_collector, nullptr);
    EXPECT_TRUE(runtime()->sampler.isRunning());
    // The call log was cleared before init, so this waits for 4 + 2 × 6 = 16 utilization queries.
    // Six passes over two devices are what make the later bound of at least 12 rows hold.
    WaitForPasses(4, 6);  // job_start and system_start sampled both devices once each
    const std::string sid = runtime()->session_id;
    shutdown();

    const auto job = Lines("run", "device", "job_start");
    ASSERT_EQ(job.size(), 1u);
    const auto& devices = job[0]["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[size_t{0}]["util_gpu_pct"].as_int(-1), 71);
    EXPECT_EQ(devices[size_t{1}]["util_gpu_pct"].as_int(-1), 12);
    // Device 1's temperature is the query SetUp set to fail, and it appears as 0 rather than being
    // left out.
    EXPECT_EQ(devices[size_t{1}]["temp_c"].as_int(-1), 0);  // the failing query
    EXPECT_EQ(devices[size_t{0}]["vendor"].get_string(), "NVIDIA");
    const auto& statics = job[0]["gpu_static_devices"];
    ASSERT_EQ(statics.size(), 2u);
    EXPECT_EQ(job[0]["cuda_static_devices"].size(), 2u);
    EXPECT_EQ(statics[size_t{1}]["id"].as_int(-1), 1);
    EXPECT_EQ(statics[size_t{0}]["uuid"].get_string().rfind("GPU-", 0), 0u);
    EXPECT_EQ(job[0]["session_kind"].get_string(), "monitor");

    const auto start = Lines("run", "system", "system_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["devices"].size(), 2u);
    const auto stop = Lines("run", "system", "system_stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["name"].get_string(), "sampling_end");

    const auto batches = Lines("run", "system", "device_metric_batch");
    ASSERT_GE(batches.size(), 1u);
    int64_t id = 0;
    size_t rows = 0;
    for (const auto& b : batches) {
        // Batch ids must start at 1 and rise by one with each batch.
        EXPECT_EQ(b["batch_id"].as_int(0), ++id);
        EXPECT_EQ(b["session_id"].get_string(), sid);
        for (const auto& r : b["rows"].get_array()) {
            // Column 1 of a row is the device index and column 2 its utilization. Each value must
            // match the one set for that device in SetUp.
            const int64_t dev = r[size_t{1}].as_int(-1);
            EXPECT_EQ(r[size_t{2}].as_int(-1), dev == 0 ? 71 : 12);
            ++rows;
        }
    }
    EXPECT_GE(rows, 12u);
    // Two devices give two rows per pass, so an odd total would mean a pass was split across
    // batches.
    EXPECT_EQ(rows % 2, 0u);  // a pass's rows stay together
    EXPECT_FALSE(Lines("run", "system", "host_metric_batch").empty());
}

TEST_F(SimSession, SystemStopAtReinitFollowsTheEndingSessionsOwnChoice) {
    InitOptions a = GpuOptions("a");
    a.sampling_auto_start = true;
    ASSERT_TRUE(init(a));
    InitOptions b = GpuOptions("b");  // no automatic sampling
    ASSERT_TRUE(init(b));
    InitOptions c = GpuOptions("c");
    c.sampling_auto_start = true;
    // Starting c ends b. b's system_stop count stays empty because b never started sampling, while
    // a and c each get one.
    ASSERT_TRUE(init(c));  // ends b, which never started sampling
    shutdown();
    EXPECT_EQ(Lines("a", "system", "system_stop").size(), 1u);
    EXPECT_TRUE(Lines("b", "system", "system_stop").empty());
    EXPECT_EQ(Lines("c", "system", "system_stop").size(), 1u);
}

TEST_F(SimSession, NvmlMissingGivesNoDeviceRowsAndNoCrash) {
    // The simulator's NVML init is made to return a nonzero result. It is set back to 0 before
    // shutdown's output is read.
    simgpu_nvml_set_init_result(12);
    InitOptions o = GpuOptions();
    o.system_sample_rate_ms = 1;
    ASSERT_TRUE(init(o));
    systemStart("s");
    EXPECT_TRUE(runtime()->sampler.isRunning());  // the collector exists, it just has no devices
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    systemStop("s");
    shutdown();
    simgpu_nvml_set_init_result(0);
    EXPECT_TRUE(Lines("run", "device", "job_start")[0]["devices"].empty());
    // The static device list still holds both devices while the live device list is empty.
    EXPECT_EQ(Lines("run", "device", "job_start")[0]["gpu_static_devices"].size(), 2u);
    EXPECT_TRUE(Lines("run", "system", "device_metric_batch").empty());
    EXPECT_EQ(Lines("run", "system", "system_stop").size(), 1u);
}

}  // namespace
}  // namespace mervo
