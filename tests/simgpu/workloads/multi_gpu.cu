// Two devices, one host thread each, then peer access and copies between
// the devices' memory: explicit peer copies and unified-address copies.
#include <cstdio>
#include <thread>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void iota(int* out, int base) { out[blockIdx.x * blockDim.x + threadIdx.x] = base + threadIdx.x; }

constexpr int kCount = 1 << 12;
constexpr size_t kBytes = kCount * sizeof(int);

int OnDevice(int device, int** out) {
  WL_CHECK(101, cudaSetDevice(device) == cudaSuccess);
  WL_CHECK(102, cudaMalloc(out, kBytes) == cudaSuccess);
  WL_CHECK(103, cudaMemset(*out, 0, kBytes) == cudaSuccess);
  iota<<<kCount / 64, 64>>>(*out, device * 1000);
  WL_CHECK(104, cudaGetLastError() == cudaSuccess);
  WL_CHECK(105, cudaDeviceSynchronize() == cudaSuccess);
  return 0;
}

}  // namespace

extern "C" int workload_run(void) {
  int count = 0;
  WL_CHECK(1, cudaGetDeviceCount(&count) == cudaSuccess && count == 2);
  int* mem[2] = {};
  int rc[2] = {};
  std::thread t0([&] { rc[0] = OnDevice(0, &mem[0]); });
  std::thread t1([&] { rc[1] = OnDevice(1, &mem[1]); });
  t0.join();
  t1.join();
  WL_CHECK(2, rc[0] == 0 && rc[1] == 0);

  int can = 0;
  WL_CHECK(3, cudaDeviceCanAccessPeer(&can, 0, 1) == cudaSuccess && can == 1);
  WL_CHECK(4, cudaDeviceCanAccessPeer(&can, 1, 1) == cudaSuccess && can == 0);
  WL_CHECK(5, cudaSetDevice(0) == cudaSuccess);
  WL_CHECK(6, cudaDeviceEnablePeerAccess(1, 0) == cudaSuccess);
  WL_CHECK(7, cudaDeviceEnablePeerAccess(1, 0) == cudaErrorPeerAccessAlreadyEnabled);
  WL_CHECK(8, cudaDeviceEnablePeerAccess(0, 0) == cudaErrorInvalidDevice);
  cudaGetLastError();
  WL_CHECK(9, cudaMemcpyPeer(mem[0], 0, mem[1], 1, kBytes) == cudaSuccess);
  WL_CHECK(10, cudaMemcpy(mem[1], mem[0], kBytes / 2, cudaMemcpyDefault) == cudaSuccess);
  cudaStream_t s = nullptr;
  WL_CHECK(11, cudaStreamCreate(&s) == cudaSuccess);
  WL_CHECK(12, cudaMemcpyPeerAsync(mem[1], 1, mem[0], 0, kBytes / 4, s) == cudaSuccess);
  WL_CHECK(13, cudaMemcpyAsync(mem[0], mem[1], kBytes / 8, cudaMemcpyDefault, s) == cudaSuccess);
  WL_CHECK(14, cudaStreamSynchronize(s) == cudaSuccess);
  int host[16] = {};
  WL_CHECK(15, cudaMemcpy(host, mem[1], sizeof host, cudaMemcpyDefault) == cudaSuccess);
  WL_CHECK(16, cudaDeviceDisablePeerAccess(1) == cudaSuccess);
  WL_CHECK(17, cudaDeviceDisablePeerAccess(1) == cudaErrorPeerAccessNotEnabled);
  cudaGetLastError();
  cudaStreamDestroy(s);
  cudaFree(mem[0]);
  WL_CHECK(18, cudaSetDevice(1) == cudaSuccess);
  cudaFree(mem[1]);
  return 0;
}
