// Cost of the product's platform access (the NVML loader and the driver
// entry-point wrappers) beside a direct call through a resolved pointer, and
// the cost of the simulator's own call bookkeeping beside a plain C call.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/collectors/nvml_loader.h"
#include "simgpu_control.h"

namespace {

namespace nv = mervo::nvml;

nv::nvmlDevice_t Device0() {
  static nv::nvmlDevice_t dev = [] {
    nv::nvmlDevice_t d = nullptr;
    nv::Init();
    nv::DeviceGetHandleByIndex(0, &d);
    return d;
  }();
  return dev;
}

void BM_NvmlPowerThroughLoader(benchmark::State& state) {
  if (!nv::LibraryAvailable() && nv::Init() != nv::NVML_SUCCESS) state.SkipWithError("run on the simulated GPU");
  auto dev = Device0();
  unsigned p = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nv::DeviceGetPowerUsage(dev, &p));
}
BENCHMARK(BM_NvmlPowerThroughLoader);

void BM_NvmlPowerDirectPointer(benchmark::State& state) {
  const auto* api = mervo::nvidia::LoadNvml();
  if (!api) {
    state.SkipWithError("run on the simulated GPU");
    return;
  }
  auto dev = Device0();
  unsigned p = 0;
  for (auto _ : state) benchmark::DoNotOptimize(api->nvmlDeviceGetPowerUsage(dev, &p));
}
BENCHMARK(BM_NvmlPowerDirectPointer);

void BM_DriverCtxGetCurrentWrapper(benchmark::State& state) {
  CUcontext ctx = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(mervo::nvidia::DrvCtxGetCurrent(&ctx));
}
BENCHMARK(BM_DriverCtxGetCurrentWrapper);

void BM_DriverCtxGetCurrentDirectPointer(benchmark::State& state) {
  auto fn = reinterpret_cast<CUresult (*)(CUcontext*)>(mervo::nvidia::GetDriverEntryPoint("cuCtxGetCurrent"));
  if (!fn) {
    state.SkipWithError("run on the simulated GPU");
    return;
  }
  CUcontext ctx = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(fn(&ctx));
}
BENCHMARK(BM_DriverCtxGetCurrentDirectPointer);

// The simulator's bookkeeping per entry point (log entry, failure rules).
void BM_SimulatedEntryPoint(benchmark::State& state) {
  CUcontext ctx = nullptr;
  simgpu_call_log_clear();
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mervo::nvidia::DrvCtxGetCurrent(&ctx));
    if (++n == 100000) {  // keep the log from reaching its cap mid-run
      state.PauseTiming();
      simgpu_call_log_clear();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SimulatedEntryPoint);

__attribute__((noinline)) int PlainCall(void** out) {
  *out = nullptr;
  return 0;
}

void BM_PlainCallBaseline(benchmark::State& state) {
  void* p = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(PlainCall(&p));
}
BENCHMARK(BM_PlainCallBaseline);

}  // namespace

BENCHMARK_MAIN();
