// CUDA arrays as image programs use them: a 2D array of float4 texels and a
// 3D array of bytes, filled from host and device memory, copied between
// arrays and read back, by rectangles and by the one-dimensional forms.
// (Texture and surface objects over them are not part of it.)
#include <cstdio>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "workload.h"

// The one-dimensional array copies are deprecated, and still in programs.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr size_t kW = 64, kH = 32;

}  // namespace

extern "C" int workload_run(void) {
  const cudaChannelFormatDesc texel = cudaCreateChannelDesc(32, 32, 32, 32, cudaChannelFormatKindFloat);
  const cudaChannelFormatDesc byte = cudaCreateChannelDesc<unsigned char>();
  WL_CHECK(1, texel.x == 32 && texel.w == 32 && texel.f == cudaChannelFormatKindFloat && byte.x == 8 && byte.y == 0);
  cudaArray_t image = nullptr, copy = nullptr, volume = nullptr;
  WL_CHECK(2, cudaMallocArray(&image, &texel, kW, kH) == cudaSuccess);
  WL_CHECK(3, cudaMallocArray(&copy, &texel, kW, kH, cudaArraySurfaceLoadStore) == cudaSuccess);
  WL_CHECK(4, cudaMalloc3DArray(&volume, &byte, make_cudaExtent(16, 8, 4)) == cudaSuccess);
  cudaChannelFormatDesc got{};
  cudaExtent extent{};
  unsigned flags = 99;
  WL_CHECK(5, cudaArrayGetInfo(&got, &extent, &flags, copy) == cudaSuccess && got.x == 32 && extent.width == kW &&
                  extent.height == kH && extent.depth == 0 && flags == cudaArraySurfaceLoadStore);
  // Three channels, or an unknown flag, make no array.
  cudaArray_t bad = nullptr;
  const cudaChannelFormatDesc rgb = cudaCreateChannelDesc(8, 8, 8, 0, cudaChannelFormatKindUnsigned);
  WL_CHECK(6, cudaMallocArray(&bad, &rgb, kW, kH) == cudaErrorInvalidChannelDescriptor);
  WL_CHECK(7, cudaMallocArray(&bad, &texel, kW, kH, 0x80) == cudaErrorInvalidValue);
  WL_CHECK(8, cudaGetLastError() == cudaErrorInvalidValue);

  const size_t rowBytes = kW * sizeof(float4);
  std::vector<float4> host(kW * kH), back(kW * kH);
  for (size_t i = 0; i < host.size(); ++i) host[i] = make_float4(float(i), 1, 2, 3);
  WL_CHECK(9, cudaMemcpy2DToArray(image, 0, 0, host.data(), rowBytes, rowBytes, kH, cudaMemcpyHostToDevice) ==
                  cudaSuccess);
  WL_CHECK(10, cudaMemcpy2DArrayToArray(copy, 0, 0, image, 0, 0, rowBytes, kH) == cudaSuccess);
  WL_CHECK(11, cudaMemcpy2DFromArray(back.data(), rowBytes, copy, 0, 0, rowBytes, kH, cudaMemcpyDeviceToHost) ==
                   cudaSuccess);
  WL_CHECK(12, std::memcmp(host.data(), back.data(), rowBytes * kH) == 0);

  // Through device memory, on a stream; a part of the image.
  void* linear = nullptr;
  size_t pitch = 0;
  WL_CHECK(13, cudaMallocPitch(&linear, &pitch, rowBytes, kH) == cudaSuccess);
  cudaStream_t s = nullptr;
  WL_CHECK(14, cudaStreamCreate(&s) == cudaSuccess);
  WL_CHECK(15, cudaMemcpy2DFromArrayAsync(linear, pitch, image, 16 * sizeof(float4), 4, 32 * sizeof(float4), 8,
                                          cudaMemcpyDeviceToDevice, s) == cudaSuccess);
  WL_CHECK(16, cudaMemcpy2DToArrayAsync(copy, 0, 0, linear, pitch, 32 * sizeof(float4), 8, cudaMemcpyDefault, s) ==
                   cudaSuccess);
  WL_CHECK(17, cudaStreamSynchronize(s) == cudaSuccess);
  // A rectangle outside the array, and a direction an array cannot have.
  WL_CHECK(18, cudaMemcpy2DToArray(image, 8, 0, host.data(), rowBytes, rowBytes, kH, cudaMemcpyHostToDevice) ==
                   cudaErrorInvalidValue);
  WL_CHECK(19, cudaMemcpy2DFromArray(back.data(), rowBytes, image, 0, 0, rowBytes, kH, cudaMemcpyHostToHost) ==
                   cudaErrorInvalidMemcpyDirection);

  // The one-dimensional forms run on through the rows.
  std::vector<unsigned char> bytes(16 * 8 * 4), bytesBack(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  WL_CHECK(20, cudaMemcpyToArray(volume, 0, 0, bytes.data(), bytes.size(), cudaMemcpyHostToDevice) == cudaSuccess);
  WL_CHECK(21, cudaMemcpyFromArray(bytesBack.data(), volume, 4, 1, 100, cudaMemcpyDeviceToHost) == cudaSuccess);
  WL_CHECK(22, std::memcmp(bytesBack.data(), bytes.data() + 16 + 4, 100) == 0);
  WL_CHECK(23, cudaMemcpyToArray(volume, 0, 31, bytes.data(), 17, cudaMemcpyHostToDevice) == cudaErrorInvalidValue);

  WL_CHECK(24, cudaFreeArray(image) == cudaSuccess && cudaFreeArray(copy) == cudaSuccess);
  WL_CHECK(25, cudaFreeArray(volume) == cudaSuccess);
  WL_CHECK(26, cudaFreeArray(volume) == cudaErrorInvalidValue);
  cudaFree(linear);
  cudaStreamDestroy(s);
  return 0;
}
