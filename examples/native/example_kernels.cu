// Kernels of the example workload, built by nvcc into a small shared library.
#include <cuda_runtime.h>

namespace {

__global__ void saxpy(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void reduce_rows(const float* in, float* out, int cols) {
  extern __shared__ float partial[];
  float s = 0.0f;
  for (int c = threadIdx.x; c < cols; c += blockDim.x) s += in[blockIdx.x * cols + c];
  partial[threadIdx.x] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    float t = 0.0f;
    for (int k = 0; k < blockDim.x; ++k) t += partial[k];
    out[blockIdx.x] = t;
  }
}

}  // namespace

// Launches `iterations` rounds of both kernels on n elements; 0 on success.
extern "C" int example_run_kernels(int n, int iterations) {
  float *x = nullptr, *y = nullptr, *rows = nullptr;
  if (cudaMalloc(&x, n * sizeof(float)) != cudaSuccess) return 1;
  if (cudaMalloc(&y, n * sizeof(float)) != cudaSuccess) return 2;
  if (cudaMalloc(&rows, 64 * sizeof(float)) != cudaSuccess) return 3;
  int rc = 0;
  for (int it = 0; it < iterations && rc == 0; ++it) {
    saxpy<<<(n + 255) / 256, 256>>>(2.0f, x, y, n);
    reduce_rows<<<64, 128, 128 * sizeof(float)>>>(y, rows, n / 64);
    if (cudaGetLastError() != cudaSuccess) rc = 4;
  }
  if (rc == 0 && cudaDeviceSynchronize() != cudaSuccess) rc = 5;
  cudaFree(rows);
  cudaFree(y);
  cudaFree(x);
  return rc;
}
