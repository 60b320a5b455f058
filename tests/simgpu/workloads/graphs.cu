// Graphs: work captured from a stream and a graph built node by node, each
// instantiated once and launched several times.
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void scale(float* data, float factor) { data[blockIdx.x * blockDim.x + threadIdx.x] *= factor; }
__global__ void shift(float* data, float by) { data[blockIdx.x * blockDim.x + threadIdx.x] += by; }

constexpr int kCount = 1 << 12;
constexpr size_t kBytes = kCount * sizeof(float);

}  // namespace

extern "C" int workload_run(void) {
  float *a = nullptr, *b = nullptr;
  WL_CHECK(1, cudaMalloc(&a, kBytes) == cudaSuccess);
  WL_CHECK(2, cudaMalloc(&b, kBytes) == cudaSuccess);
  cudaStream_t s = nullptr;
  WL_CHECK(3, cudaStreamCreate(&s) == cudaSuccess);

  // Captured: nothing runs until the graph is launched.
  WL_CHECK(4, cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal) == cudaSuccess);
  WL_CHECK(5, cudaMemsetAsync(a, 0, kBytes, s) == cudaSuccess);
  scale<<<kCount / 128, 128, 0, s>>>(a, 2.0f);
  WL_CHECK(6, cudaMemcpyAsync(b, a, kBytes, cudaMemcpyDeviceToDevice, s) == cudaSuccess);
  shift<<<kCount / 256, 256, 0, s>>>(b, 1.0f);
  cudaGraph_t captured = nullptr;
  WL_CHECK(7, cudaStreamEndCapture(s, &captured) == cudaSuccess && captured);
  cudaGraphExec_t capturedExec = nullptr;
  WL_CHECK(8, cudaGraphInstantiate(&capturedExec, captured, 0) == cudaSuccess);
  for (int i = 0; i < 3; ++i) WL_CHECK(9, cudaGraphLaunch(capturedExec, s) == cudaSuccess);
  WL_CHECK(10, cudaStreamSynchronize(s) == cudaSuccess);

  // Built node by node: a set, then a kernel after it.
  cudaGraph_t built = nullptr;
  WL_CHECK(11, cudaGraphCreate(&built, 0) == cudaSuccess);
  cudaMemsetParams ms{};
  ms.dst = b;
  ms.value = 0;
  ms.elementSize = 4;
  ms.width = kCount;
  ms.height = 1;
  cudaGraphNode_t setNode = nullptr, kernelNode = nullptr;
  WL_CHECK(12, cudaGraphAddMemsetNode(&setNode, built, nullptr, 0, &ms) == cudaSuccess);
  float by = 3.0f;
  void* args[] = {&b, &by};
  cudaKernelNodeParams kp{};
  kp.func = reinterpret_cast<void*>(shift);
  kp.gridDim = dim3(kCount / 64);
  kp.blockDim = dim3(64);
  kp.kernelParams = args;
  WL_CHECK(13, cudaGraphAddKernelNode(&kernelNode, built, &setNode, 1, &kp) == cudaSuccess);
  cudaGraphExec_t builtExec = nullptr;
  WL_CHECK(14, cudaGraphInstantiate(&builtExec, built, 0) == cudaSuccess);
  for (int i = 0; i < 2; ++i) WL_CHECK(15, cudaGraphLaunch(builtExec, s) == cudaSuccess);
  WL_CHECK(16, cudaDeviceSynchronize() == cudaSuccess);

  cudaGraphExecDestroy(capturedExec);
  cudaGraphExecDestroy(builtExec);
  cudaGraphDestroy(captured);
  cudaGraphDestroy(built);
  cudaStreamDestroy(s);
  cudaFree(a);
  cudaFree(b);
  return 0;
}
