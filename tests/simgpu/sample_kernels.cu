// A small nvcc-built workload for the simulated GPU: two kernels launched with
// <<<...>>>, a copy each way and a synchronisation.
#include <cstdio>

#include <cuda_runtime.h>

namespace sample {

__global__ void scale(float* data, float factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}

template <int N>
__global__ void fill(int* out) {
  out[threadIdx.x] = N;
}

// At most 128 threads a block: larger launches are refused.
__global__ void __launch_bounds__(128) bounded(float* data) { data[threadIdx.x] += 1.0f; }

// Variables a driver look-up finds by name.
__device__ int counts[5];
__constant__ double coefficients[3];

}  // namespace sample

extern "C" int simgpu_sample_launch(int n) {
  float* d = nullptr;
  int* o = nullptr;
  if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) return 1;
  if (cudaMalloc(&o, 64 * sizeof(int)) != cudaSuccess) return 2;
  float host[256] = {};
  if (cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice) != cudaSuccess) return 3;
  sample::scale<<<(n + 127) / 128, 128>>>(d, 2.0f, n);
  sample::fill<7><<<1, 64, 256>>>(o);
  sample::scale<<<dim3(2, 3, 1), dim3(32, 4, 1)>>>(d, 0.5f, n);
  if (cudaGetLastError() != cudaSuccess) return 4;
  if (cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost) != cudaSuccess) return 5;
  if (cudaDeviceSynchronize() != cudaSuccess) return 6;
  cudaFree(d);
  cudaFree(o);
  return 0;
}

// The error of one launch of the bounded kernel in blocks of `threads`.
extern "C" int simgpu_sample_launch_bounded(unsigned threads) {
  sample::bounded<<<1, threads>>>(nullptr);
  return static_cast<int>(cudaGetLastError());
}

#ifdef SIMGPU_SAMPLE_MAIN
int main() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
    std::printf("sample program: no device\n");
    return 1;
  }
  int rc = simgpu_sample_launch(256);
  if (rc != 0) {
    std::printf("sample program: failed at step %d\n", rc);
    return 1;
  }
  std::printf("sample program: 3 launches ok\n");
  return 0;
}
#endif
