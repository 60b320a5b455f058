// Streams and events: kernels on two streams ordered by an event, copies
// each way through page-locked memory, sets, and every kind of
// synchronisation; device flags and profiler control around them.
#include <cstdio>

#include <cuda_profiler_api.h>
#include <cuda_runtime.h>

#include "workload.h"

namespace {

__constant__ float kBias[4];

__global__ void scale(float* data, float factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = data[i] * factor + kBias[i % 4];
}

__global__ void add(const float* a, float* b, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) b[i] += a[i];
}

}  // namespace

extern "C" int workload_run(void) {
  constexpr int n = 1 << 16;
  constexpr size_t bytes = n * sizeof(float);
  WL_CHECK(1, cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync) == cudaSuccess);
  unsigned flags = 0;
  WL_CHECK(2, cudaGetDeviceFlags(&flags) == cudaSuccess && (flags & cudaDeviceScheduleBlockingSync));
  WL_CHECK(3, cudaProfilerStart() == cudaSuccess);
  const float bias[4] = {0.5f, 1.0f, 1.5f, 2.0f};
  WL_CHECK(30, cudaMemcpyToSymbol(kBias, bias, sizeof bias) == cudaSuccess);
  float back[4] = {};
  WL_CHECK(31, cudaMemcpyFromSymbol(back, kBias, sizeof back) == cudaSuccess && back[3] == 2.0f);

  float *host = nullptr, *a = nullptr, *b = nullptr;
  WL_CHECK(4, cudaMallocHost(&host, bytes) == cudaSuccess);
  WL_CHECK(5, cudaMalloc(&a, bytes) == cudaSuccess);
  WL_CHECK(6, cudaMalloc(&b, bytes) == cudaSuccess);
  cudaStream_t s1 = nullptr, s2 = nullptr;
  cudaEvent_t copied = nullptr, done = nullptr;
  int least = 0, greatest = 0;
  WL_CHECK(32, cudaDeviceGetStreamPriorityRange(&least, &greatest) == cudaSuccess);
  WL_CHECK(7, cudaStreamCreateWithPriority(&s1, cudaStreamDefault, greatest) == cudaSuccess);
  WL_CHECK(8, cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking) == cudaSuccess);
  WL_CHECK(9, cudaEventCreate(&copied) == cudaSuccess);
  WL_CHECK(10, cudaEventCreateWithFlags(&done, cudaEventDisableTiming) == cudaSuccess);

  for (int i = 0; i < n; ++i) host[i] = 1.0f;
  WL_CHECK(11, cudaMemcpyAsync(a, host, bytes, cudaMemcpyHostToDevice, s1) == cudaSuccess);
  WL_CHECK(12, cudaMemsetAsync(b, 0, bytes, s2) == cudaSuccess);
  WL_CHECK(13, cudaEventRecord(copied, s1) == cudaSuccess);
  scale<<<n / 256, 256, 0, s1>>>(a, 2.0f, n);
  WL_CHECK(14, cudaStreamWaitEvent(s2, copied, 0) == cudaSuccess);
  add<<<n / 128, 128, 0, s2>>>(a, b, n);
  WL_CHECK(15, cudaEventRecordWithFlags(done, s2, cudaEventRecordDefault) == cudaSuccess);
  WL_CHECK(16, cudaGetLastError() == cudaSuccess);
  WL_CHECK(17, cudaEventSynchronize(done) == cudaSuccess);
  WL_CHECK(18, cudaMemcpyAsync(host, b, bytes, cudaMemcpyDeviceToHost, s2) == cudaSuccess);
  WL_CHECK(19, cudaStreamSynchronize(s2) == cudaSuccess);
  WL_CHECK(20, cudaStreamSynchronize(s1) == cudaSuccess);
  WL_CHECK(21, cudaMemset(a, 0, bytes / 2) == cudaSuccess);
  WL_CHECK(22, cudaMemcpy(b, a, bytes, cudaMemcpyDeviceToDevice) == cudaSuccess);
  scale<<<dim3(8, 4, 1), dim3(32, 8, 1)>>>(b, 0.5f, n);
  WL_CHECK(23, cudaDeviceSynchronize() == cudaSuccess);
  WL_CHECK(24, cudaProfilerStop() == cudaSuccess);

  cudaEventDestroy(copied);
  cudaEventDestroy(done);
  cudaStreamDestroy(s1);
  cudaStreamDestroy(s2);
  cudaFree(a);
  cudaFree(b);
  cudaFreeHost(host);
  return 0;
}
