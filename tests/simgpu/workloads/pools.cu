// Stream-ordered allocation as a training program's allocator uses it: the
// device's default pool with a release threshold, a pool of its own made the
// device's current one, allocations and frees in two streams, a trim, and the
// pool's usage read back.
#include <cstdint>
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void fill(float* data, float value) { data[blockIdx.x * blockDim.x + threadIdx.x] = value; }

uint64_t Attr(cudaMemPool_t pool, cudaMemPoolAttr attr) {
  uint64_t v = ~0ull;
  return cudaMemPoolGetAttribute(pool, attr, &v) == cudaSuccess ? v : ~0ull;
}

}  // namespace

extern "C" int workload_run(void) {
  int supported = 0;
  WL_CHECK(1, cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, 0) == cudaSuccess && supported == 1);
  cudaMemPool_t defaultPool = nullptr, current = nullptr;
  WL_CHECK(2, cudaDeviceGetDefaultMemPool(&defaultPool, 0) == cudaSuccess && defaultPool);
  WL_CHECK(3, cudaDeviceGetMemPool(&current, 0) == cudaSuccess && current == defaultPool);
  uint64_t keep = 64ull << 20;
  WL_CHECK(4, cudaMemPoolSetAttribute(defaultPool, cudaMemPoolAttrReleaseThreshold, &keep) == cudaSuccess);
  WL_CHECK(5, Attr(defaultPool, cudaMemPoolAttrReleaseThreshold) == keep);

  cudaStream_t a = nullptr, b = nullptr;
  WL_CHECK(6, cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking) == cudaSuccess);
  WL_CHECK(7, cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking) == cudaSuccess);
  float *x = nullptr, *y = nullptr;
  WL_CHECK(8, cudaMallocAsync(&x, 1 << 20, a) == cudaSuccess);
  WL_CHECK(9, cudaMallocAsync(reinterpret_cast<void**>(&y), 3000, b) == cudaSuccess);
  fill<<<(1 << 18) / 256, 256, 0, a>>>(x, 1.0f);
  fill<<<3, 250, 0, b>>>(y, 2.0f);
  WL_CHECK(10, Attr(defaultPool, cudaMemPoolAttrUsedMemCurrent) >= (1 << 20) + 3000);
  WL_CHECK(11, Attr(defaultPool, cudaMemPoolAttrReservedMemCurrent) >= Attr(defaultPool, cudaMemPoolAttrUsedMemCurrent));
  WL_CHECK(12, cudaFreeAsync(x, a) == cudaSuccess);
  WL_CHECK(13, cudaFreeAsync(y, b) == cudaSuccess);
  WL_CHECK(14, cudaStreamSynchronize(a) == cudaSuccess && cudaStreamSynchronize(b) == cudaSuccess);
  // Freed, but kept for reuse below the release threshold; a trim gives it back.
  WL_CHECK(15, Attr(defaultPool, cudaMemPoolAttrUsedMemCurrent) == 0);
  WL_CHECK(16, Attr(defaultPool, cudaMemPoolAttrReservedMemCurrent) > 0);
  WL_CHECK(17, cudaMemPoolTrimTo(defaultPool, 0) == cudaSuccess);
  WL_CHECK(18, Attr(defaultPool, cudaMemPoolAttrReservedMemCurrent) == 0);
  WL_CHECK(19, Attr(defaultPool, cudaMemPoolAttrUsedMemHigh) >= (1 << 20) + 3000);
  uint64_t zero = 0;
  WL_CHECK(20, cudaMemPoolSetAttribute(defaultPool, cudaMemPoolAttrUsedMemHigh, &zero) == cudaSuccess);
  WL_CHECK(21, Attr(defaultPool, cudaMemPoolAttrUsedMemHigh) == 0);
  WL_CHECK(22, cudaMemPoolSetAttribute(defaultPool, cudaMemPoolAttrUsedMemCurrent, &zero) == cudaErrorInvalidValue);

  // A pool of the program's own: used explicitly, then as the device's current pool.
  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  cudaMemPool_t own = nullptr;
  WL_CHECK(23, cudaMemPoolCreate(&own, &props) == cudaSuccess && own && own != defaultPool);
  int follow = 0;
  WL_CHECK(24, cudaMemPoolGetAttribute(own, cudaMemPoolReuseFollowEventDependencies, &follow) == cudaSuccess &&
                   follow == 1);
  float* z = nullptr;
  WL_CHECK(25, cudaMallocFromPoolAsync(reinterpret_cast<void**>(&z), 8192, own, a) == cudaSuccess);
  WL_CHECK(26, cudaMemsetAsync(z, 0, 8192, a) == cudaSuccess);
  WL_CHECK(27, cudaDeviceSetMemPool(0, own) == cudaSuccess);
  WL_CHECK(28, cudaDeviceGetMemPool(&current, 0) == cudaSuccess && current == own);
  float* w = nullptr;
  WL_CHECK(29, cudaMallocAsync(&w, 512, b) == cudaSuccess);
  WL_CHECK(30, Attr(own, cudaMemPoolAttrUsedMemCurrent) == 8192 + 512);
  WL_CHECK(31, Attr(defaultPool, cudaMemPoolAttrUsedMemCurrent) == 0);
  WL_CHECK(32, cudaFreeAsync(z, b) == cudaSuccess);
  WL_CHECK(33, cudaFree(w) == cudaSuccess);  // stream-ordered memory may be freed at once too
  WL_CHECK(34, cudaDeviceSynchronize() == cudaSuccess);
  WL_CHECK(35, cudaMemPoolDestroy(own) == cudaSuccess);
  WL_CHECK(36, cudaDeviceGetMemPool(&current, 0) == cudaSuccess && current == defaultPool);
  WL_CHECK(37, cudaMemPoolDestroy(defaultPool) == cudaErrorInvalidValue);
  WL_CHECK(38, cudaFreeAsync(z, a) == cudaErrorInvalidValue);  // freed already

  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  return 0;
}
