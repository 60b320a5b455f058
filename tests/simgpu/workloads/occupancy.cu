// The occupancy calculator entry points a program sizes its launches with,
// and a kernel that opts into more dynamic shared memory.
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void saxpy(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void tile(float* out) {
  extern __shared__ float buf[];
  buf[threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

struct FloatPerThread {
  __host__ __device__ size_t operator()(int block) const { return size_t(block) * sizeof(float); }
};

}  // namespace

extern "C" int workload_run(void) {
  constexpr int n = 1 << 20;
  float *x = nullptr, *y = nullptr;
  WL_CHECK(1, cudaMalloc(&x, n * sizeof(float)) == cudaSuccess);
  WL_CHECK(2, cudaMalloc(&y, n * sizeof(float)) == cudaSuccess);
  int minGrid = 0, block = 0;
  WL_CHECK(3, cudaOccupancyMaxPotentialBlockSize(&minGrid, &block, saxpy, 0, 0) == cudaSuccess);
  WL_CHECK(4, block > 0 && block <= 1024 && block % 32 == 0 && minGrid > 0);
  int perSm = 0;
  WL_CHECK(5, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&perSm, saxpy, block, 0) == cudaSuccess);
  cudaDeviceProp prop{};
  WL_CHECK(6, cudaGetDeviceProperties(&prop, 0) == cudaSuccess);
  WL_CHECK(7, perSm * block == prop.maxThreadsPerMultiProcessor && minGrid == perSm * prop.multiProcessorCount);
  saxpy<<<(n + block - 1) / block, block>>>(2.0f, x, y, n);

  constexpr int kShared = 64 * 1024;
  WL_CHECK(8, cudaFuncSetAttribute(tile, cudaFuncAttributeMaxDynamicSharedMemorySize, kShared) == cudaSuccess);
  cudaFuncAttributes attr{};
  WL_CHECK(9, cudaFuncGetAttributes(&attr, tile) == cudaSuccess && attr.maxDynamicSharedSizeBytes == kShared);
  int tiles = 0;
  WL_CHECK(10, cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&tiles, tile, 256, kShared,
                                                                      cudaOccupancyDefault) == cudaSuccess);
  WL_CHECK(11, tiles >= 1 && tiles <= prop.sharedMemPerMultiprocessor / kShared);
  int blockForSmem = 0;
  WL_CHECK(12, cudaOccupancyMaxPotentialBlockSizeVariableSMem(&minGrid, &blockForSmem, tile,
                                                              FloatPerThread()) ==
                   cudaSuccess);
  WL_CHECK(13, blockForSmem > 0);
  tile<<<n / 256, 256, kShared>>>(y);
  WL_CHECK(14, cudaGetLastError() == cudaSuccess);
  WL_CHECK(15, cudaDeviceSynchronize() == cudaSuccess);
  cudaFree(x);
  cudaFree(y);
  return 0;
}
