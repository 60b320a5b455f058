// A whole session run by the product on the simulated GPU, then reported.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "mervo/mervo.h"
#include "report_test_util.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

using namespace mervo::report::testing;

TEST(ProductSession, ReportNamesEverythingTheSessionWrote) {
  for (const char* n : {"MERVO_CONFIG_FILE", "MERVO_BACKEND_URL", "MERVO_REMOTE_CONFIG", "MERVO_API_KEY",
                        "MERVO_CONFIG_NAME", "MERVO_API_PATH", "MERVO_REMOTE_UPLOAD", "MERVO_PROFILING_ENGINE"})
    unsetenv(n);
  simgpu_reset();
  simgpu_set_device_count(2);
  simgpu_device_set_name(0, "Sim GPU Zero");
  simgpu_device_set_compute_capability(0, 9, 0);
  simgpu_device_set_prop(0, "multiProcessorCount", 132);
  simgpu_nvml_set(0, "util_gpu", 70);
  simgpu_nvml_set(1, "util_gpu", 10);
  simgpu_nvml_set(0, "power", 100000);
  simgpu_nvml_set(1, "power", 50000);

  TempDir dir;
  InitOptions o;
  o.app_name = "trainer";
  o.log_path = dir.file("run.log");
  o.backend = BackendKind::Auto;
  o.profiling_engine = ProfilingEngine::None;
  o.system_sample_rate_ms = 2;
  ASSERT_TRUE(init(o));
  systemStart("sampling");
  {
    ScopedMonitor epoch("epoch");
    for (int i = 0; i < 3; ++i) {
      ScopedMonitor step("train_step");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  systemStop("sampling");
  shutdown();
  simgpu_reset();

  const std::string out = dir.file("report.txt");
  ASSERT_TRUE(generateReport(out));
  const std::string text = readFile(out);
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          trainer");
  EXPECT_NE(lineWith(text, "  Session ID:"), "");
  EXPECT_NE(lineWith(text, "  Duration:"), "");
  EXPECT_EQ(lineWith(text, "  GPU Device:"), "  GPU Device:           Sim GPU Zero");
  EXPECT_EQ(lineWith(text, "    Compute:"), "    Compute:            9.0");
  EXPECT_EQ(lineWith(text, "    SMs:"), "    SMs:                132");
  const std::string timing = section(text, "Scope Summary");
  EXPECT_NE(timing.find("  epoch                              1"), std::string::npos) << timing;
  EXPECT_NE(timing.find("  train_step                         3"), std::string::npos) << timing;
  EXPECT_EQ(lineWith(text, "    Utilization:").rfind("    Utilization:        avg 40.0%  peak 70%  min 10%", 0), 0u)
      << text;
  EXPECT_NE(lineWith(text, "  Host Metrics:"), "");
  for (const char* fallback : {"unknown", "kernel_", "scope_", "Unknown("})
    EXPECT_EQ(text.find(fallback), std::string::npos) << fallback << "\n" << text;
}

}  // namespace
}  // namespace mervo
