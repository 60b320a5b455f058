// Details of memory programs rely on: allocations aligned for vector loads,
// managed memory attached to a stream and freed, and the link between two
// devices asked about before peer copies.
#include <cstdint>
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void bump(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 256 == 0; }

}  // namespace

extern "C" int workload_run(void) {
  // Odd sizes, one after the other: each start is still 256-byte aligned.
  void* odd[3] = {};
  const size_t sizes[3] = {1, 300, 4097};
  for (int i = 0; i < 3; ++i) WL_CHECK(1, cudaMalloc(&odd[i], sizes[i]) == cudaSuccess && Aligned(odd[i]));
  size_t pitch = 0;
  void* pitched = nullptr;
  WL_CHECK(2, cudaMallocPitch(&pitched, &pitch, 100, 3) == cudaSuccess && Aligned(pitched));

  int* managed = nullptr;
  WL_CHECK(3, cudaMallocManaged(&managed, 1024 * sizeof(int), cudaMemAttachHost) == cudaSuccess && Aligned(managed));
  cudaStream_t s = nullptr;
  WL_CHECK(4, cudaStreamCreate(&s) == cudaSuccess);
  WL_CHECK(5, cudaStreamAttachMemAsync(s, managed, 0, cudaMemAttachSingle) == cudaSuccess);
  WL_CHECK(6, cudaStreamAttachMemAsync(s, managed + 1, 0, cudaMemAttachSingle) == cudaErrorInvalidValue);
  WL_CHECK(7, cudaStreamAttachMemAsync(s, odd[1], 0, cudaMemAttachGlobal) == cudaErrorInvalidValue);
  // Hints and a prefetch, as managed-memory programs give them before their kernels.
  cudaMemLocation dev0{cudaMemLocationTypeDevice, 0}, host{cudaMemLocationTypeHost, 0};
  WL_CHECK(24, cudaMemAdvise(managed, 1024 * sizeof(int), cudaMemAdviseSetPreferredLocation, dev0) == cudaSuccess);
  WL_CHECK(25, cudaMemAdvise(managed, 512, cudaMemAdviseSetAccessedBy, host) == cudaSuccess);
  WL_CHECK(26, cudaMemAdvise(odd[2], 16, cudaMemAdviseSetReadMostly, dev0) == cudaErrorInvalidValue);
  WL_CHECK(27, cudaMemPrefetchAsync(managed, 1024 * sizeof(int), dev0, 0, s) == cudaSuccess);
  WL_CHECK(28, cudaMemPrefetchAsync(managed, 8192, dev0, 0, s) == cudaErrorInvalidValue);  // past its end
  bump<<<8, 128, 0, s>>>(managed);
  WL_CHECK(8, cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(9, cudaStreamAttachMemAsync(s, managed, 1024 * sizeof(int), cudaMemAttachGlobal) == cudaSuccess);

  int access = -1, atomics = -1, rank = -1;
  WL_CHECK(10, cudaDeviceGetP2PAttribute(&access, cudaDevP2PAttrAccessSupported, 0, 1) == cudaSuccess && access == 1);
  WL_CHECK(11, cudaDeviceGetP2PAttribute(&atomics, cudaDevP2PAttrNativeAtomicSupported, 1, 0) == cudaSuccess);
  WL_CHECK(12, cudaDeviceGetP2PAttribute(&rank, cudaDevP2PAttrPerformanceRank, 0, 1) == cudaSuccess && rank >= 0);
  WL_CHECK(13, cudaDeviceGetP2PAttribute(&rank, cudaDevP2PAttrAccessSupported, 0, 0) == cudaErrorInvalidDevice);
  WL_CHECK(14, cudaDeviceGetP2PAttribute(&rank, cudaDevP2PAttrAccessSupported, 0, 2) == cudaErrorInvalidDevice);
  if (access == 1) {
    WL_CHECK(15, cudaSetDevice(1) == cudaSuccess);
    void* peer = nullptr;
    WL_CHECK(16, cudaMalloc(&peer, 4097) == cudaSuccess && Aligned(peer));
    WL_CHECK(17, cudaMemcpyPeer(peer, 1, odd[2], 0, 4097) == cudaSuccess);
    WL_CHECK(18, cudaFree(peer) == cudaSuccess);
    WL_CHECK(19, cudaSetDevice(0) == cudaSuccess);
  }

  WL_CHECK(20, cudaFree(managed) == cudaSuccess);
  WL_CHECK(21, cudaFree(pitched) == cudaSuccess);
  for (void* p : odd) WL_CHECK(22, cudaFree(p) == cudaSuccess);
  WL_CHECK(23, cudaStreamDestroy(s) == cudaSuccess);
  return 0;
}
