// Kernels of internal linkage in a relocatable-device-code build (nvcc
// -rdc=true): nvcc names them "__nv_static_..._Z...". This file and
// static_kernels_more.cu each have a static kernel `scale` of the same
// signature, and one static kernel of their own.
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

static __global__ void scale(float* data, float factor) { data[blockIdx.x * blockDim.x + threadIdx.x] *= factor; }

static __global__ void JacobiMethod(const float* a, const double* b, float c, double* x, double* y, double* z) {
  x[threadIdx.x] = a[threadIdx.x] + b[threadIdx.x] * c + y[0] + z[0];
}

// In static_kernels_more.cu.
int RunMoreStaticKernels(float* data, int count);

extern "C" int workload_run(void) {
  constexpr int kCount = 256;
  float* f = nullptr;
  double* d = nullptr;
  WL_CHECK(1, cudaMalloc(&f, kCount * sizeof(float)) == cudaSuccess);
  WL_CHECK(2, cudaMalloc(&d, 3 * kCount * sizeof(double)) == cudaSuccess);
  scale<<<kCount / 128, 128>>>(f, 2.0f);
  WL_CHECK(3, cudaGetLastError() == cudaSuccess);
  JacobiMethod<<<1, kCount>>>(f, d, 0.5f, d + kCount, d + 2 * kCount, d);
  WL_CHECK(4, cudaGetLastError() == cudaSuccess);
  WL_CHECK(5, RunMoreStaticKernels(f, kCount) == 0);
  WL_CHECK(6, cudaDeviceSynchronize() == cudaSuccess);
  WL_CHECK(7, cudaFree(d) == cudaSuccess);
  WL_CHECK(8, cudaFree(f) == cudaSuccess);
  return 0;
}
