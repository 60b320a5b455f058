// Runs one nvcc-built workload inside a monitored session.
// Usage: <program> <log base path> [report path]
#include <cuda_runtime_api.h>

#include <cstdio>

#include "mervo/mervo.h"
#include "workload.h"

int main(int argc, char** argv) {
  mervo::InitOptions o;
  o.app_name = "workload";
  o.log_path = argc > 1 ? argv[1] : "workload.log";
  o.system_sample_rate_ms = 20;
  o.sampling_auto_start = true;
  o.enable_memory_tracking = true;
  o.profiling_engine = mervo::ProfilingEngine::None;
  if (!mervo::init(o)) {
    std::fprintf(stderr, "workload: init failed\n");
    return 1;
  }
  int rc = 0;
  {
    mervo::ScopedMonitor scope("workload");
    rc = workload_run();
  }
  // Marks the end of the program's own calls in the call log; the session's
  // stop makes calls of its own after it.
  int devices = 0;
  cudaGetDeviceCount(&devices);
  mervo::shutdown();
  if (argc > 2 && !mervo::generateReportFromBase(o.log_path, argv[2])) {
    std::fprintf(stderr, "workload: no report\n");
    rc = 1;
  }
  std::printf("workload: %s\n", rc == 0 ? "ok" : "failed");
  return rc == 0 ? 0 : 1;
}
