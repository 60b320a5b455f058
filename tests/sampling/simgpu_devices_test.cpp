// The NVML and CUDA collectors against the simulated GPU's libraries.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backends/nvidia/collectors/cuda_collector.h"
#include "backends/nvidia/collectors/nvml_collector.h"
#include "sampling/collectors.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

// The simulated GPU is reset both before and after each test, so device counts, values, the init
// result and queued failures never carry over to the next test.
class SimDevices : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_nvml_set_init_result(0);
        simgpu_clear_failures();
    }
    void TearDown() override { SetUp(); }
};

// Each set must succeed. An ASSERT failing inside this void helper returns only from the helper,
// not from the test.
void SetNvml(int dev, std::initializer_list<std::pair<const char*, uint64_t>> values) {
    for (auto [k, v] : values) ASSERT_EQ(simgpu_nvml_set(dev, k, v), 0) << k;
}

TEST_F(SimDevices, TwoGpusWithEveryFieldAndOneFailingQuery) {
    simgpu_set_device_count(2);
    for (int d = 0; d < 2; ++d) {
        // Memory comes out in MiB rounded down: one byte short of 8 GiB gives 8191, and 5 MiB plus
        // 7 bytes gives 5. Energy 12,345 comes back ×1000, and pcie 100 comes back ×1024 as
        // 102,400. An event-reason mask of 0x24 on device 0 sets both throttle flags, while 0x1 on
        // device 1 sets neither.
        SetNvml(d, {{"memory_total", 8589934591ull}, {"memory_free", 3ull << 20}, {"memory_used", (5ull << 20) + 7},
                    {"util_gpu", 55}, {"util_mem", 33}, {"temperature", 61}, {"power", 250000},
                    {"clock_graphics", 1500}, {"clock_sm", 1400}, {"clock_mem", 9000},
                    {"clocks_event_reasons", d == 0 ? 0x24ull : 0x1ull}, {"fan_speed", 40}, {"energy", 12345},
                    {"ecc_corrected", 2}, {"ecc_uncorrected", 1}, {"pcie_rx", 100}, {"pcie_tx", 3000000},
                    {"pci_bus", 10u + static_cast<uint64_t>(d)}});
    }
    ASSERT_EQ(simgpu_nvml_set_string(1, "name", "Second GPU"), 0);
    ASSERT_EQ(simgpu_nvml_set_string(1, "uuid", "GPU-1234"), 0);
    // Makes the fan-speed query of device 1 fail. Only its fan_speed_pct should stay 0, while
    // every other field is still filled.
    simgpu_fail_next("nvmlDeviceGetFanSpeed_v2@1", -1, 3);

    nvidia::NvmlCollector c;
    const auto s = c.sampleAll();
    ASSERT_EQ(s.size(), 2u);
    for (int d = 0; d < 2; ++d) {
        const DeviceSample& x = s[static_cast<size_t>(d)];
        SCOPED_TRACE(d);
        EXPECT_EQ(x.id, d);
        EXPECT_EQ(x.vendor, "NVIDIA");
        EXPECT_EQ(x.pci_bus, 10 + d);
        EXPECT_EQ(x.total_mib, 8191u);
        EXPECT_EQ(x.free_mib, 3u);
        EXPECT_EQ(x.used_mib, 5u);
        EXPECT_EQ(x.util_gpu_pct, 55u);
        EXPECT_EQ(x.util_mem_pct, 33u);
        EXPECT_EQ(x.temp_c, 61u);
        // The junction temperature repeats the main temperature of 61, while the memory
        // temperature and voltage are left at 0.
        EXPECT_EQ(x.temp_junction_c, 61u);
        EXPECT_EQ(x.temp_mem_c, 0u);
        EXPECT_EQ(x.voltage_mv, 0u);
        EXPECT_EQ(x.power_mw, 250000u);
        EXPECT_EQ(x.clk_gfx_mhz, 1500u);
        EXPECT_EQ(x.clk_sm_mhz, 1400u);
        EXPECT_EQ(x.clk_mem_mhz, 9000u);
        EXPECT_EQ(x.energy_uj, 12345000u);
        EXPECT_EQ(x.ecc_corrected, 2u);
        EXPECT_EQ(x.ecc_uncorrected, 1u);
        EXPECT_EQ(x.pcie_rx_bw_bps, 102400u);
        EXPECT_EQ(x.pcie_tx_bw_bps, 3000000ull * 1024);  // wider than 32 bits
    }
    EXPECT_TRUE(s[0].throttle_pwr);
    EXPECT_TRUE(s[0].throttle_therm);
    EXPECT_FALSE(s[1].throttle_pwr);
    EXPECT_FALSE(s[1].throttle_therm);
    EXPECT_EQ(s[0].fan_speed_pct, 40u);
    EXPECT_EQ(s[1].fan_speed_pct, 0u);  // its query failed; the rest is filled
    EXPECT_EQ(s[1].name, "Second GPU");
    EXPECT_EQ(s[1].uuid, "GPU-1234");
}

// The handle lookup fails for device 1, so the samples hold only ids 0 and 2, each keeping its own
// index as id.
TEST_F(SimDevices, DeviceWithoutHandleIsSkippedAndCountersDoNotMix) {
    simgpu_set_device_count(3);
    simgpu_fail_next("nvmlDeviceGetHandleByIndex_v2@1", -1, 2);
    // Two devices report running counters: each rate comes from its own previous reading.
    SetNvml(0, {{"power", 5000000}});
    SetNvml(2, {{"power", 9000000}});
    nvidia::NvmlCollector c;
    auto first = c.sampleAll();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, 0);
    EXPECT_EQ(first[1].id, 2);
    EXPECT_EQ(first[0].power_mw, 0u);  // no previous reading yet
    EXPECT_EQ(first[1].power_mw, 0u);
    SetNvml(0, {{"power", 5010000}});
    SetNvml(2, {{"power", 9010000}});
    // The sleep keeps the time between readings above the one-millisecond floor; under that floor,
    // PowerFromReading gives 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto second = c.sampleAll();
    ASSERT_EQ(second.size(), 2u);
    // Both grew by 10,000 over at least 2 ms: a rate above 0 and at most 5,000,000 mW.
    for (const auto& x : second) {
        EXPECT_GT(x.power_mw, 0u) << x.id;
        EXPECT_LE(x.power_mw, 5000000u) << x.id;
    }
}

// A non-zero init result still yields a device collector, but every call to it returns nothing.
// IsAvailable reports the failure, and rfind at position 0 checks the prefix of its message.
TEST_F(SimDevices, NvmlThatFailsToInitialiseGivesAnEmptyCollector) {
    simgpu_nvml_set_init_result(9);
    BackendCollectors r = CreateBackendCollectors(BackendKind::Nvidia, nullptr);
    ASSERT_NE(r.device_collector, nullptr);
    EXPECT_TRUE(r.device_collector->sampleAll().empty());
    EXPECT_TRUE(r.device_collector->sampleAll().empty());
    std::string error;
    EXPECT_FALSE(nvidia::NvmlCollector::IsAvailable(&error));
    EXPECT_EQ(error.rfind("nvmlInit_v2 failed: ", 0), 0u) << error;
}

// Device 1 gets the same sixteen UUID bytes used in the FormatUuid test, so its uuid text is the
// same. The warp size reads 32 even though it is never set, and the architecture stays empty.
TEST_F(SimDevices, StaticDevicesFromCudaProperties) {
    simgpu_set_device_count(2);
    const unsigned char uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_EQ(simgpu_device_set_uuid(1, uuid), 0);
    ASSERT_EQ(simgpu_device_set_name(1, "Sim B"), 0);
    ASSERT_EQ(simgpu_device_set_compute_capability(1, 8, 6), 0);
    ASSERT_EQ(simgpu_device_set_prop(1, "sharedMemPerBlock", 49152), 0);
    ASSERT_EQ(simgpu_device_set_prop(1, "l2CacheSize", 4194304), 0);
    ASSERT_EQ(simgpu_device_set_prop(1, "regsPerBlock", 65536), 0);
    ASSERT_EQ(simgpu_device_set_prop(1, "multiProcessorCount", 84), 0);

    NvidiaStaticInfoCollector wrapper;
    auto all = wrapper.sampleStaticInfo();
    ASSERT_EQ(all.size(), 2u);
    const GpuStaticDeviceInfo& b = all[1];
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.name, "Sim B");
    EXPECT_EQ(b.uuid, "GPU-00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(b.vendor, "NVIDIA");
    EXPECT_EQ(b.architecture, "");
    EXPECT_EQ(b.compute_major, 8);
    EXPECT_EQ(b.compute_minor, 6);
    EXPECT_EQ(b.shared_mem_per_block_bytes, 49152);
    EXPECT_EQ(b.l2_cache_size_bytes, 4194304);
    EXPECT_EQ(b.regs_per_block, 65536);
    EXPECT_EQ(b.multi_processor_count, 84);
    EXPECT_EQ(b.warp_size, 32);

    // When device 0's properties fail, CudaCollector leaves that device out rather than returning
    // an empty list.
    ASSERT_EQ(simgpu_device_fail_properties(0, 101), 0);
    auto rest = nvidia::CudaCollector().sampleAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id, 1);

    // When the device count query fails, no devices are listed at all.
    simgpu_fail_next("cudaGetDeviceCount", 1, 100);
    EXPECT_TRUE(nvidia::CudaCollector().sampleAll().empty());
}

}  // namespace
}  // namespace mervo
