// A whole session run by the product on the simulated GPU, then reported.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/monitor.h"
#include "core/runtime.h"
#include "mervo/mervo.h"
#include "report_test_util.h"
#include "simgpu_control.h"
#include "simgpu_profiling_control.h"

namespace mervo {
namespace {

using namespace mervo::report::testing;

// Empty host functions: only their addresses matter, as the keys registered with the simulated GPU
// below.
void StepKernel() {}
void GemmKernel() {}

TEST(ProductSession, ReportNamesEverythingTheSessionWrote) {
  // Unsets these variables before init so the session rests only on the InitOptions given here.
  for (const char* n : {"MERVO_CONFIG_FILE", "MERVO_BACKEND_URL", "MERVO_REMOTE_CONFIG", "MERVO_API_KEY",
                        "MERVO_CONFIG_NAME", "MERVO_API_PATH", "MERVO_REMOTE_UPLOAD", "MERVO_PROFILING_ENGINE"})
    unsetenv(n);
  // Two simulated devices. Device 0's name, capability 9.0 and 132 SMs are checked in the report.
  // Utilization of 70 and 10 gives avg 40.0%, peak 70% and min 10%.
  simgpu_reset();
  simgpu_set_device_count(2);
  simgpu_device_set_name(0, "Sim GPU Zero");
  simgpu_device_set_compute_capability(0, 9, 0);
  simgpu_device_set_prop(0, "multiProcessorCount", 132);
  simgpu_nvml_set(0, "util_gpu", 70);
  simgpu_nvml_set(1, "util_gpu", 10);
  simgpu_nvml_set(0, "power", 100000);
  simgpu_nvml_set(1, "power", 50000);
  // A kernel in an unnamed namespace, as nvcc names them.
  simgpu_register_kernel(reinterpret_cast<const void*>(&StepKernel), "_ZN12_GLOBAL__N_110stepKernelEPfi");
  // A template instance, which the report shortens to "ns::gemm<...>".
  simgpu_register_kernel(reinterpret_cast<const void*>(&GemmKernel), "_ZN2ns4gemmIfLi4EEEvPKT_PS1_i");
  // stepKernel runs 1 ms and gemm 4 ms. Three step launches give 3.00 ms under epoch, and the lone
  // gemm, launched outside any scope, gives 4.00 ms under global. Gemm ranks first by total time,
  // with 4 kernels in all and 2 unique.
  simgpu_set_kernel_duration("stepKernel", 1000000, 0);
  simgpu_set_kernel_duration("gemm", 4000000, 0);

  TempDir dir;
  InitOptions o;
  o.app_name = "trainer";
  o.log_path = dir.file("run.log");
  o.backend = BackendKind::Auto;
  o.profiling_engine = ProfilingEngine::None;
  o.system_sample_rate_ms = 2;
  ASSERT_TRUE(init(o));
  // Clears the call log so the utilization-call count waited on below starts after init.
  simgpu_call_log_clear();
  systemStart("sampling");
  {
    ScopedMonitor epoch("epoch");
    for (int i = 0; i < 3; ++i) {
      ScopedMonitor step("train_step");
      ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&StepKernel), dim3(64), dim3(256), nullptr, 0, nullptr),
                cudaSuccess);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A 1 MiB host-to-device copy, reported as one HtoD transfer of 1.0 MB.
    std::vector<char> host(1 << 20);
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, host.size()), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    (void)cudaFree(device);
  }
  // A 2-D grid, which the report prints with its z as (128,2,1).
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&GemmKernel), dim3(128, 2), dim3(128), nullptr, 0, nullptr),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  {
    // Samples of one function under the keys the engines use: with its
    // source file, with an empty one, and bare.
    const std::string fn = "void ns::gemm<float, 4>(float const*, float*, int)";
    // Builds one profile sample; every sample carries source file "gemm.cu" whatever its key.
    auto sample = [](std::string key, std::string metric, uint64_t value, uint32_t stall, uint8_t kind) {
      ProfileSampleInput in;
      in.function_name = std::move(key);
      in.metric_name = std::move(metric);
      in.metric_value = value;
      in.stall_reason = stall;
      in.sample_kind = kind;
      in.source_file = "gemm.cu";
      return in;
    };
    ScopedMonitor profiled("profiled");
    // All three key forms must fold into one function. Stalls add to 30 + 10 = 40 samples, with
    // Long Scoreboard at 30 / 40 = 75.0%, and 3200 thread over 100 warp instructions gives 32.0 /
    // 32 (100.0%).
    Monitor::PushProfileSamples({sample(fn + "@gemm.cu", "smsp__pcsamp_warps_issue_stalled_long_scoreboard", 30, 3, 0),
                                 sample(fn + "@", "smsp__pcsamp_warps_issue_stalled_math_pipe_throttle", 10, 4, 0),
                                 sample(fn, "smsp__sass_inst_executed", 100, 0, 1),
                                 sample(fn, "smsp__sass_thread_inst_executed", 3200, 0, 1)});
  }
  // A few sampling passes over both devices (bounded wait, no timing assert).
  for (int i = 0; i < 10000 && simgpu_call_log_count("nvmlDeviceGetUtilizationRates") < 12; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sampling stops and the session shuts down before the report is generated, so it reads the
  // finished logs.
  systemStop("sampling");
  shutdown();
  simgpu_reset();

  const std::string out = dir.file("report.txt");
  // Only the output path is given; the report is for the session that init started above.
  ASSERT_TRUE(generateReport(out));
  const std::string text = readFile(out);
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          trainer");
  EXPECT_NE(lineWith(text, "  Session ID:"), "");
  EXPECT_NE(lineWith(text, "  Duration:"), "");
  EXPECT_EQ(lineWith(text, "  GPU Device:"), "  GPU Device:           Sim GPU Zero");
  EXPECT_EQ(lineWith(text, "    Compute:"), "    Compute:            9.0");
  EXPECT_EQ(lineWith(text, "    SMs:"), "    SMs:                132");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        4");
  EXPECT_EQ(lineWith(text, "  Unique Kernels:"), "  Unique Kernels:       2");
  const std::string top = section(text, "Top 10 Kernels by Total GPU Time");
  EXPECT_NE(top.find("  1   ns::gemm<...>"), std::string::npos) << top;
  EXPECT_NE(top.find("  2   (anonymous namespace)::stepKernel "), std::string::npos) << top;
  EXPECT_NE(text.find("\n  (anonymous namespace)::stepKernel\n  ==="), std::string::npos) << text;
  EXPECT_NE(lineWith(text, "    Grid:               (64,1,1)"), "");
  EXPECT_NE(lineWith(text, "    Grid:               (128,2,1)"), "");
  EXPECT_EQ(lineWith(text, "  HtoD").rfind("  HtoD               1          1.0 MB", 0), 0u) << text;
  const std::string timing = section(text, "Scope Summary");
  EXPECT_NE(timing.find("  epoch                                3       3.00 ms"), std::string::npos) << timing;
  EXPECT_NE(timing.find("  global                               1       4.00 ms"), std::string::npos) << timing;
  // Besides the time summary, the scope section lists counts per scope: epoch once and train_step
  // three times.
  EXPECT_NE(timing.find("  epoch                              1"), std::string::npos) << timing;
  EXPECT_NE(timing.find("  train_step                         3"), std::string::npos) << timing;
  EXPECT_EQ(lineWith(text, "    Utilization:").rfind("    Utilization:        avg 40.0%  peak 70%  min 10%", 0), 0u)
      << text;
  EXPECT_NE(lineWith(text, "  Host Metrics:"), "");
  const std::string profile = section(text, "Profile / SASS Analysis");
  EXPECT_EQ(profile.rfind("\n  ns::gemm<...>  (40 stall samples)\n", 0), 0u) << profile;
  EXPECT_NE(profile.find("      Long Scoreboard                   30   75.0%"), std::string::npos) << profile;
  EXPECT_NE(profile.find("      Warp Efficiency:                 32.0 / 32 (100.0%)"), std::string::npos) << profile;
  // None of these fallback texts may appear, so every kernel, scope and stall reason in the
  // session got its real name.
  for (const char* fallback : {"unknown", "kernel_", "scope_", "Unknown("})
    EXPECT_EQ(text.find(fallback), std::string::npos) << fallback << "\n" << text;
}

// Samples from the profiling engines name their functions in the report.
TEST(ProductSession, EngineSamplesNameTheirFunctions) {
  // Each engine runs in its own session and directory, with the simulator state reset before and
  // after.
  for (ProfilingEngine engine : {ProfilingEngine::PcSampling, ProfilingEngine::SassMetrics}) {
    SCOPED_TRACE(static_cast<int>(engine));
    simgpu_reset();
    simgpu_prof_reset();
    const uint64_t metric = 1001, value = 99;
    // A SASS record for function id 7 is queued before init, and a PC-sampling record is added
    // inside the scope. Only the one for the engine in use is expected to name the profiled
    // function.
    simgpu_prof_sass_add_record(7, "sass_kernel", 0x20, &metric, &value, 1);
    TempDir dir;
    InitOptions o;
    o.app_name = "profiled";
    o.log_path = dir.file("run.log");
    o.backend = BackendKind::Auto;
    o.profiling_engine = engine;
    ASSERT_TRUE(init(o));
    {
      ScopedMonitor scope("work");
      const uint32_t stall = 2, samples = 4;
      simgpu_prof_add_pc_record(7, 0x10, "pc_kernel", 1, 1, &stall, &samples);
    }
    shutdown();
    simgpu_prof_reset();
    simgpu_reset();

    const std::string out = dir.file("report.txt");
    ASSERT_TRUE(generateReport(out));
    const std::string profile = section(readFile(out), "Profile / SASS Analysis");
    // The profile section must begin with the name of the function that engine reported.
    const char* name = engine == ProfilingEngine::PcSampling ? "\n  pc_kernel" : "\n  sass_kernel";
    EXPECT_EQ(profile.rfind(name, 0), 0u) << profile;
    EXPECT_EQ(profile.find("(unknown)"), std::string::npos) << profile;
  }
}

}  // namespace
}  // namespace mervo
