// Cooperative launch: a grid that synchronises as a whole, sized from the
// occupancy calculator to fill the device, launched through the runtime and
// the driver; one block more than can be resident is refused.
#include <cstdio>

#include <cooperative_groups.h>
#include <cuda.h>
#include <cuda_runtime.h>

#include "workload.h"

namespace cg = cooperative_groups;

namespace {

__global__ void sum_then_scale(float* data, float* total) {
  cg::grid_group grid = cg::this_grid();
  atomicAdd(total, data[grid.thread_rank()]);
  grid.sync();
  data[grid.thread_rank()] /= *total;
}

constexpr int kBlock = 256;

}  // namespace

extern "C" int workload_run(void) {
  int coop = 0, sms = 0, perSM = 0;
  WL_CHECK(1, cudaDeviceGetAttribute(&coop, cudaDevAttrCooperativeLaunch, 0) == cudaSuccess && coop == 1);
  WL_CHECK(2, cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0) == cudaSuccess && sms > 0);
  WL_CHECK(3, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&perSM, sum_then_scale, kBlock, 0) == cudaSuccess &&
                  perSM > 0);
  const unsigned fits = static_cast<unsigned>(perSM * sms);
  float *data = nullptr, *total = nullptr;
  WL_CHECK(4, cudaMalloc(&data, size_t(fits + 1) * kBlock * sizeof(float)) == cudaSuccess);
  WL_CHECK(5, cudaMalloc(&total, sizeof(float)) == cudaSuccess);
  void* args[] = {&data, &total};

  WL_CHECK(6, cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(sum_then_scale), dim3(fits), dim3(kBlock),
                                          args, 0, nullptr) == cudaSuccess);
  WL_CHECK(7, cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(sum_then_scale), dim3(fits + 1),
                                          dim3(kBlock), args, 0, nullptr) == cudaErrorCooperativeLaunchTooLarge);
  WL_CHECK(8, cudaGetLastError() == cudaErrorCooperativeLaunchTooLarge);
  cudaStream_t s = nullptr;
  WL_CHECK(9, cudaStreamCreate(&s) == cudaSuccess);
  WL_CHECK(10, cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(sum_then_scale), dim3(sms), dim3(kBlock),
                                           args, 0, s) == cudaSuccess);

  // The driver's form, with the function the runtime registered.
  CUfunction f = nullptr;
  WL_CHECK(11, cudaGetFuncBySymbol(reinterpret_cast<cudaFunction_t*>(&f),
                                   reinterpret_cast<const void*>(sum_then_scale)) == cudaSuccess);
  WL_CHECK(12, cuLaunchCooperativeKernel(f, fits, 1, 1, kBlock, 1, 1, 0, s, args) == CUDA_SUCCESS);
  WL_CHECK(13, cuLaunchCooperativeKernel(f, fits + 1, 1, 1, kBlock, 1, 1, 0, s, args) ==
                   CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE);
  WL_CHECK(14, cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(15, cudaDeviceSynchronize() == cudaSuccess);

  cudaStreamDestroy(s);
  cudaFree(data);
  cudaFree(total);
  return 0;
}
