// The product's platform access against the real toolkit libraries on a
// machine without a driver and without NVML: every call fails cleanly and the
// program runs to the end.
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/collectors/nvml_loader.h"
#include "mervo/mervo.h"

namespace {

// The NVML loader finds no library, so every entry point reports NVML_ERROR_LIBRARY_NOT_FOUND,
// including Init, which the calls after it do not depend on.
TEST(RealLibraryPath, NvmlMissingGivesLibraryNotFound) {
  namespace nv = mervo::nvml;
  EXPECT_EQ(nv::Init(), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_FALSE(nv::LibraryAvailable());
  unsigned count = 7;
  EXPECT_EQ(nv::DeviceGetCount(&count), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_EQ(count, 7u);
  // With no library loaded there is no error-string table, so even the success code maps to a null
  // pointer rather than text.
  EXPECT_EQ(nv::ErrorString(nv::NVML_SUCCESS), nullptr);
  EXPECT_EQ(nv::Shutdown(), nv::NVML_ERROR_LIBRARY_NOT_FOUND);
  // The loader hands back no handle when the library cannot be opened.
  EXPECT_EQ(mervo::nvidia::LoadNvml(), nullptr);
}

TEST(RealLibraryPath, DriverCallsFailWithoutADriver) {
  using namespace mervo::nvidia;
  CUcontext ctx = nullptr;
  // Only a non-success result is required here, not a particular code, since the exact error
  // without a driver is the toolkit's choice.
  EXPECT_NE(DrvCtxGetCurrent(&ctx), CUDA_SUCCESS);
  CUdevice dev = 0;
  EXPECT_NE(DrvDeviceGet(&dev, 0), CUDA_SUCCESS);
  int n = 0;
  EXPECT_NE(cudaGetDeviceCount(&n), cudaSuccess);
}

TEST(RealLibraryPath, CuptiCallsReturnWithoutADriver) {
  CUpti_SubscriberHandle sub = nullptr;
  // Subscribing may succeed even with no driver, so the follow-up calls run only in that case;
  // their results, apart from unsubscribe, are not checked because the test only needs them to
  // return.
  CUptiResult r = cuptiSubscribe(&sub, [](void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}, nullptr);
  if (r == CUPTI_SUCCESS) {
    cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RESOURCE);
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    cuptiActivityFlushAll(1);
    cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    EXPECT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
  }
  uint64_t ts = 0;
  // The timestamp result is ignored; SUCCEED records a pass once every call above has returned
  // without crashing.
  cuptiGetTimestamp(&ts);
  SUCCEED();
}

}  // namespace

namespace {

// A whole session through the public interface on the real libraries: no
// device, no driver, no NVML. It must run to the end and leave its log files.
TEST(RealLibraryPath, SessionRunsToTheEndWithoutADriver) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array rather
  // than a string literal.
  char dir[] = "/tmp/mervo-real-lib-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/real.log";
  struct Case {
    mervo::ProfilingEngine engine;
    bool debug;
  };
  // Each case is a full init, work, shutdown cycle on the same log path, covering no profiling
  // engine, PC sampling with debug output, and PC sampling with SASS.
  for (Case c : {Case{mervo::ProfilingEngine::None, false}, Case{mervo::ProfilingEngine::PcSampling, true},
                 Case{mervo::ProfilingEngine::PcSamplingWithSass, false}}) {
    SCOPED_TRACE(static_cast<int>(c.engine));
    mervo::InitOptions o;
    o.app_name = "real_lib";
    o.log_path = base;
    o.profiling_engine = c.engine;
    o.enable_debug_output = c.debug;
    // The 20 ms sleep below spans four 5 ms sample periods.
    o.system_sample_rate_ms = 5;
    o.sampling_auto_start = true;
    o.enable_memory_tracking = true;
    o.enable_cuda_graphs_tracking = true;
    ASSERT_TRUE(mervo::init(o));
    {
      mervo::ScopedMonitor scope("work", "tag");
      mervo::pushExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 42);
      void* p = nullptr;
      // Without a driver the runtime cannot allocate, and the monitored scope must still close
      // normally afterwards.
      EXPECT_NE(cudaMalloc(&p, 1024), cudaSuccess);
      EXPECT_NE(cudaDeviceSynchronize(), cudaSuccess);
      mervo::popExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
      mervo::systemStart("phase");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      mervo::systemStop("phase");
    }
    mervo::shutdown();
  }
  mervo::shutdown();  // a second shutdown is harmless
  // The scope log's name comes from the base path: real.log becomes real.scope.log in the same
  // directory.
  std::ifstream scope(std::string(dir) + "/real.scope.log");
  EXPECT_TRUE(scope.good());
  // A report can still be written after the last shutdown, from what the sessions left behind.
  EXPECT_TRUE(mervo::generateReport(std::string(dir) + "/report.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace
