// The simulator's NVML table, read through the product's NVML loader.
#include <gtest/gtest.h>

#include <cstring>

#include "backends/nvidia/collectors/nvml_loader.h"
#include "simgpu_control.h"

namespace nv = mervo::nvml;

namespace {

// Fixture: every test first resets the simulator, then initialises NVML through the loader. A
// failed Init stops the test before its body runs, and TearDown shuts NVML down after each test.
class NvmlContract : public ::testing::Test {
 protected:
  void SetUp() override {
    simgpu_reset();
    ASSERT_EQ(nv::Init(), nv::NVML_SUCCESS);
  }
  void TearDown() override { nv::Shutdown(); }
  // Looks a device up by index. A failed lookup is recorded as a test failure, but the test goes
  // on with the handle as returned, which starts out null.
  nv::nvmlDevice_t Handle(unsigned i) {
    nv::nvmlDevice_t h = nullptr;
    EXPECT_EQ(nv::DeviceGetHandleByIndex(i, &h), nv::NVML_SUCCESS);
    return h;
  }
};

// Values written into the simulator's table for device 1 come back unchanged through the loader
// calls that read them, e.g. memory_total 8589934591 reaches mem.total and power 250000 reaches
// DeviceGetPowerUsage.
TEST_F(NvmlContract, TableValuesReachEveryQuery) {
  simgpu_set_device_count(2);
  // This value is wider than 32 bits, so a reading narrowed to unsigned would not match mem.total
  // below.
  simgpu_nvml_set(1, "memory_total", 8589934591ull);
  simgpu_nvml_set(1, "power", 250000);
  simgpu_nvml_set(1, "temperature", 61);
  simgpu_nvml_set(1, "clock_sm", 1410);
  simgpu_nvml_set(1, "clocks_event_reasons", 0x24);
  simgpu_nvml_set(1, "nvlink_rx", 3);
  simgpu_nvml_set(1, "pcie_rx", 700);
  simgpu_nvml_set_string(1, "name", "Sim NVML");
  // An unknown key is refused with -1.
  EXPECT_EQ(simgpu_nvml_set(1, "bogus", 1), -1);

  unsigned count = 0;
  ASSERT_EQ(nv::DeviceGetCount(&count), nv::NVML_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Reads device 1, the device whose entries were set above.
  auto h = Handle(1);
  char name[64] = {};
  ASSERT_EQ(nv::DeviceGetName(h, name, sizeof name), nv::NVML_SUCCESS);
  EXPECT_STREQ(name, "Sim NVML");
  char uuid[80] = {};
  ASSERT_EQ(nv::DeviceGetUUID(h, uuid, sizeof uuid), nv::NVML_SUCCESS);
  // The UUID is not set in the table, so only its prefix is checked.
  EXPECT_EQ(std::strncmp(uuid, "GPU-", 4), 0);
  nv::nvmlMemory_t mem{};
  ASSERT_EQ(nv::DeviceGetMemoryInfo(h, &mem), nv::NVML_SUCCESS);
  EXPECT_EQ(mem.total, 8589934591ull);
  unsigned power = 0, clock = 0, pcie = 0;
  ASSERT_EQ(nv::DeviceGetPowerUsage(h, &power), nv::NVML_SUCCESS);
  EXPECT_EQ(power, 250000u);
  ASSERT_EQ(nv::DeviceGetClockInfo(h, nv::NVML_CLOCK_SM, &clock), nv::NVML_SUCCESS);
  EXPECT_EQ(clock, 1410u);
  ASSERT_EQ(nv::DeviceGetPcieThroughput(h, nv::NVML_PCIE_UTIL_RX_BYTES, &pcie), nv::NVML_SUCCESS);
  EXPECT_EQ(pcie, 700u);
  unsigned long long reasons = 0;
  ASSERT_EQ(nv::DeviceGetCurrentClocksEventReasons(h, &reasons), nv::NVML_SUCCESS);
  EXPECT_EQ(reasons, 0x24u);
  // The struct is versioned. The version is set from the loader's constant, and that constant is
  // pinned to a fixed value, so a change to it fails here.
  nv::nvmlTemperature_t t{};
  t.version = nv::kNvmlTemperatureV1;
  ASSERT_EQ(t.version, 16777228u);
  t.sensorType = nv::NVML_TEMPERATURE_GPU;
  ASSERT_EQ(nv::DeviceGetTemperatureV(h, &t), nv::NVML_SUCCESS);
  EXPECT_EQ(t.temperature, 61);
  // Any other version number makes the same call fail.
  t.version = 1;
  EXPECT_NE(nv::DeviceGetTemperatureV(h, &t), nv::NVML_SUCCESS);
}

// The batch call succeeds as a whole, while each field carries its own return code. Only TX was
// given NOT_SUPPORTED, so v[0] still yields 10 and v[1] fails.
TEST_F(NvmlContract, FieldValuesCarryTheirOwnResults) {
  simgpu_nvml_set(0, "nvlink_rx", 10);
  simgpu_nvml_set(0, "nvlink_tx", 20);
  // Overrides the result of the TX field only, on device 0. Its stored value of 20 is therefore
  // never checked.
  simgpu_nvml_set_field_result(0, nv::kNvmlFiDevNvlinkThroughputDataTx, nv::NVML_ERROR_NOT_SUPPORTED);
  nv::nvmlFieldValue_t v[2] = {};
  v[0].fieldId = nv::kNvmlFiDevNvlinkThroughputDataRx;
  v[1].fieldId = nv::kNvmlFiDevNvlinkThroughputDataTx;
  ASSERT_EQ(nv::DeviceGetFieldValues(Handle(0), 2, v), nv::NVML_SUCCESS);
  EXPECT_EQ(v[0].nvmlReturn, nv::NVML_SUCCESS);
  EXPECT_EQ(v[0].value.ullVal, 10u);
  EXPECT_EQ(v[1].nvmlReturn, nv::NVML_ERROR_NOT_SUPPORTED);
}

// A target written as name@device limits a failure to that device, and a count of -1 fails every
// call (here two in a row). A plain name with count 1 fails once, on whichever device calls first.
TEST_F(NvmlContract, FailuresCanTargetOneCallOrOneDevice) {
  simgpu_set_device_count(2);
  simgpu_fail_next("nvmlDeviceGetFanSpeed_v2@1", -1, nv::NVML_ERROR_NOT_SUPPORTED);
  simgpu_fail_next("nvmlDeviceGetPowerUsage", 1, nv::NVML_ERROR_GPU_IS_LOST);
  unsigned speed = 0, power = 0;
  // Device 0 is outside the @1 target, so its fan-speed call succeeds.
  EXPECT_EQ(nv::DeviceGetFanSpeed(Handle(0), 0, &speed), nv::NVML_SUCCESS);
  EXPECT_EQ(nv::DeviceGetFanSpeed(Handle(1), 0, &speed), nv::NVML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(nv::DeviceGetFanSpeed(Handle(1), 0, &speed), nv::NVML_ERROR_NOT_SUPPORTED);
  // The first power call uses up the one-shot failure, so the second one succeeds.
  EXPECT_EQ(nv::DeviceGetPowerUsage(Handle(1), &power), nv::NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nv::DeviceGetPowerUsage(Handle(1), &power), nv::NVML_SUCCESS);
  // A null output pointer gives INVALID_ARGUMENT.
  EXPECT_EQ(nv::DeviceGetHandleByIndex(2, nullptr), nv::NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(nv::ErrorString(nv::NVML_ERROR_NOT_SUPPORTED), "Not Supported");
}

// Uses no fixture, so Init can be made to fail. Later device calls must then report UNINITIALIZED.
TEST(NvmlInit, InitFailureAndCallsBeforeInit) {
  simgpu_reset();
  simgpu_nvml_set_init_result(nv::NVML_ERROR_DRIVER_NOT_LOADED);
  EXPECT_EQ(nv::Init(), nv::NVML_ERROR_DRIVER_NOT_LOADED);
  unsigned count = 0;
  EXPECT_EQ(nv::DeviceGetCount(&count), nv::NVML_ERROR_UNINITIALIZED);
  // Init is set to succeed again, and the library still reports itself available after the failed
  // Init.
  simgpu_nvml_set_init_result(0);
  EXPECT_TRUE(nv::LibraryAvailable());
}

// LoadNvml returns a table of function pointers, and a second call returns the same pointer. The
// table's entries reach the same simulator, which reports one device after a reset.
TEST(NvmlInit, TableFormReachesTheSameLibrary) {
  simgpu_reset();
  const auto* api = mervo::nvidia::LoadNvml();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, mervo::nvidia::LoadNvml());
  ASSERT_NE(api->nvmlInit_v2, nullptr);
  ASSERT_NE(api->nvmlDeviceGetPcieThroughput, nullptr);
  ASSERT_EQ(api->nvmlInit_v2(), nv::NVML_SUCCESS);
  unsigned count = 0;
  EXPECT_EQ(api->nvmlDeviceGetCount_v2(&count), nv::NVML_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(api->nvmlShutdown(), nv::NVML_SUCCESS);
}

}  // namespace
