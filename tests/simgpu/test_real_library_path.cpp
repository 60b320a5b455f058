// The product's platform access against the real toolkit libraries on a
// machine without a driver and without NVML: every call fails cleanly and the
// program runs to the end.
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <gtest/gtest.h>

#include <thread>

#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/nvml_loader.h"

namespace {

TEST(RealLibraryPath, NvmlMissingGivesLibraryNotFound) {
  namespace nv = mervo::nvml;
  EXPECT_EQ(nv::Init(), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_FALSE(nv::LibraryAvailable());
  unsigned count = 7;
  EXPECT_EQ(nv::DeviceGetCount(&count), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(nv::ErrorString(nv::NVML_SUCCESS), nullptr);
  EXPECT_EQ(nv::Shutdown(), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_EQ(mervo::nvidia::LoadNvml(), nullptr);
}

TEST(RealLibraryPath, DriverCallsFailWithoutADriver) {
  using namespace mervo::nvidia;
  CUcontext ctx = nullptr;
  EXPECT_NE(DrvCtxGetCurrent(&ctx), CUDA_SUCCESS);
  CUdevice dev = 0;
  EXPECT_NE(DrvDeviceGet(&dev, 0), CUDA_SUCCESS);
  int n = 0;
  EXPECT_NE(cudaGetDeviceCount(&n), cudaSuccess);
}

TEST(RealLibraryPath, CuptiCallsReturnWithoutADriver) {
  CUpti_SubscriberHandle sub = nullptr;
  CUptiResult r = cuptiSubscribe(&sub, [](void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}, nullptr);
  if (r == CUPTI_SUCCESS) {
    cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RESOURCE);
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    cuptiActivityFlushAll(1);
    cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    EXPECT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
  }
  uint64_t ts = 0;
  cuptiGetTimestamp(&ts);
  SUCCEED();
}

}  // namespace
