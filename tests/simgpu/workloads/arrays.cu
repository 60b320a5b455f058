// CUDA arrays as image programs use them: a 2D array of float4 texels and a
// 3D array of bytes, filled from host and device memory, copied between
// arrays and read back, by rectangles and by the one-dimensional forms; and
// pitched 3D memory set and copied to and from the 3D array. (Texture and
// surface objects over them are not part of it.)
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

  // Three dimensions: pitched memory set and copied into the volume, a box of
  // it copied out again, and a box moved within pitched memory.
  cudaPitchedPtr box{};
  WL_CHECK(27, cudaMalloc3D(&box, make_cudaExtent(16, 8, 4)) == cudaSuccess && box.pitch >= 16 && box.ysize == 8);
  WL_CHECK(28, cudaMemset3D(box, 7, make_cudaExtent(16, 8, 4)) == cudaSuccess);
  cudaMemcpy3DParms in{};
  in.srcPtr = box;
  in.dstArray = volume;
  in.extent = make_cudaExtent(16, 8, 4);
  in.kind = cudaMemcpyDeviceToDevice;
  WL_CHECK(29, cudaMemcpy3D(&in) == cudaSuccess);
  std::vector<unsigned char> part(4 * 2 * 2);
  cudaMemcpy3DParms out{};
  out.srcArray = volume;
  out.srcPos = make_cudaPos(2, 3, 1);
  out.dstPtr = make_cudaPitchedPtr(part.data(), 4, 4, 2);
  out.extent = make_cudaExtent(4, 2, 2);
  out.kind = cudaMemcpyDeviceToHost;
  WL_CHECK(30, cudaMemcpy3DAsync(&out, s) == cudaSuccess && cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(31, part[0] == 7 && part[15] == 7);
  cudaMemcpy3DParms within{};
  within.srcPtr = box;
  within.dstPtr = box;
  within.dstPos = make_cudaPos(8, 0, 2);
  within.extent = make_cudaExtent(8, 8, 2);
  within.kind = cudaMemcpyDeviceToDevice;
  WL_CHECK(32, cudaMemcpy3D(&within) == cudaSuccess);
  within.extent = make_cudaExtent(box.pitch, 8, 1);  // rows wider than the pitch left of them
  WL_CHECK(33, cudaMemcpy3D(&within) == cudaErrorInvalidPitchValue);
  out.srcPos = make_cudaPos(2, 3, 3);  // past the volume's last layer
  WL_CHECK(35, cudaMemcpy3D(&out) == cudaErrorInvalidValue);
  WL_CHECK(34, cudaFree(box.ptr) == cudaSuccess);

  WL_CHECK(24, cudaFreeArray(image) == cudaSuccess && cudaFreeArray(copy) == cudaSuccess);
  WL_CHECK(25, cudaFreeArray(volume) == cudaSuccess);
  WL_CHECK(26, cudaFreeArray(volume) == cudaErrorInvalidValue);
  cudaFree(linear);
  cudaStreamDestroy(s);
  return 0;
}
