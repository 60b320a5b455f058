// Zero-copy: mapped page-locked memory the kernels reach through their
// device addresses, and a registered host buffer copied with unified addressing.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void fill(int* out, int value) { out[blockIdx.x * blockDim.x + threadIdx.x] = value; }

}  // namespace

extern "C" int workload_run(void) {
  constexpr int n = 1 << 14;
  constexpr size_t bytes = n * sizeof(int);
  WL_CHECK(1, cudaSetDeviceFlags(cudaDeviceMapHost) == cudaSuccess);
  cudaDeviceProp prop{};
  WL_CHECK(2, cudaGetDeviceProperties(&prop, 0) == cudaSuccess && prop.canMapHostMemory == 1);

  int* mapped = nullptr;
  WL_CHECK(3, cudaHostAlloc(&mapped, bytes, cudaHostAllocMapped | cudaHostAllocPortable) == cudaSuccess);
  int* devView = nullptr;
  WL_CHECK(4, cudaHostGetDevicePointer(reinterpret_cast<void**>(&devView), mapped, 0) == cudaSuccess);
  fill<<<n / 256, 256>>>(devView, 7);
  WL_CHECK(5, cudaDeviceSynchronize() == cudaSuccess);

  std::vector<int> registered(n, 3);
  WL_CHECK(6, cudaHostRegister(registered.data(), bytes, cudaHostRegisterMapped) == cudaSuccess);
  WL_CHECK(7, cudaHostRegister(registered.data(), bytes, 0) == cudaErrorHostMemoryAlreadyRegistered);
  cudaGetLastError();
  int* regView = nullptr;
  WL_CHECK(8, cudaHostGetDevicePointer(reinterpret_cast<void**>(&regView), registered.data(), 0) == cudaSuccess);
  fill<<<n / 128, 128>>>(regView, 9);
  int* dev = nullptr;
  WL_CHECK(9, cudaMalloc(&dev, bytes) == cudaSuccess);
  WL_CHECK(10, cudaMemcpy(dev, registered.data(), bytes, cudaMemcpyDefault) == cudaSuccess);
  WL_CHECK(11, cudaMemcpy(mapped, dev, bytes, cudaMemcpyDefault) == cudaSuccess);
  WL_CHECK(12, cudaHostUnregister(registered.data()) == cudaSuccess);
  WL_CHECK(13, cudaHostUnregister(registered.data()) == cudaErrorHostMemoryNotRegistered);
  cudaGetLastError();
  void* pinned = nullptr;
  WL_CHECK(14, cudaMallocHost(&pinned, 4096) == cudaSuccess);
  WL_CHECK(15, cudaMemcpy(pinned, dev, 4096, cudaMemcpyDeviceToHost) == cudaSuccess);
  WL_CHECK(16, cudaFreeHost(pinned) == cudaSuccess);
  WL_CHECK(17, cudaFreeHost(mapped) == cudaSuccess);
  WL_CHECK(18, cudaFree(dev) == cudaSuccess);
  return 0;
}
