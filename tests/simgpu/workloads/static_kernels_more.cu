// The second file of the static_kernels workload: a static `scale` of the
// same name and signature as the first file's, and a kernel of its own in an
// unnamed namespace.
#include <cuda_runtime.h>

static __global__ void scale(float* data, float factor) { data[blockIdx.x * blockDim.x + threadIdx.x] += factor; }

namespace {
__global__ void clampBelow(float* data, float limit) {
  float& v = data[blockIdx.x * blockDim.x + threadIdx.x];
  if (v > limit) v = limit;
}
}  // namespace

int RunMoreStaticKernels(float* data, int count) {
  scale<<<count / 64, 64>>>(data, 1.0f);
  scale<<<count / 64, 64>>>(data, 1.0f);
  clampBelow<<<count / 32, 32>>>(data, 10.0f);
  return cudaGetLastError() == cudaSuccess ? 0 : 1;
}
