// Graph memory nodes, as the graphMemoryNodes sample uses them: a captured
// cudaMallocAsync / copies / cudaFreeAsync, launched again and again (each
// launch allocates and frees); nodes added one by one; an allocation a graph
// leaves live, which a relaunch refuses until it is freed, unless the graph
// frees it itself on launch.
#include <cstdio>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void bump(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

constexpr int kCount = 1 << 14;
constexpr size_t kBytes = kCount * sizeof(int);

}  // namespace

extern "C" int workload_run(void) {
  std::vector<int> in(kCount), out(kCount, -1);
  for (int i = 0; i < kCount; ++i) in[i] = i * 3;
  cudaStream_t s = nullptr;
  WL_CHECK(1, cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) == cudaSuccess);

  // Captured: the allocation exists only while a launch runs.
  int* scratch = nullptr;
  WL_CHECK(2, cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal) == cudaSuccess);
  WL_CHECK(3, cudaMallocAsync(reinterpret_cast<void**>(&scratch), kBytes, s) == cudaSuccess && scratch);
  WL_CHECK(4, cudaMemcpyAsync(scratch, in.data(), kBytes, cudaMemcpyHostToDevice, s) == cudaSuccess);
  bump<<<kCount / 256, 256, 0, s>>>(scratch);
  WL_CHECK(5, cudaMemcpyAsync(out.data(), scratch, kBytes, cudaMemcpyDeviceToHost, s) == cudaSuccess);
  WL_CHECK(6, cudaFreeAsync(scratch, s) == cudaSuccess);
  cudaGraph_t captured = nullptr;
  WL_CHECK(7, cudaStreamEndCapture(s, &captured) == cudaSuccess && captured);
  cudaGraphExec_t capturedExec = nullptr;
  WL_CHECK(8, cudaGraphInstantiate(&capturedExec, captured, 0) == cudaSuccess);
  for (int i = 0; i < 4; ++i) WL_CHECK(9, cudaGraphLaunch(capturedExec, s) == cudaSuccess);
  WL_CHECK(10, cudaStreamSynchronize(s) == cudaSuccess);
  // Kernels do not run on the simulated GPU: the data comes back as it went.
  WL_CHECK(11, out == in);
  // Freed by its own graph: not to be freed outside it.
  WL_CHECK(12, cudaFree(scratch) == cudaErrorInvalidValue);

  // Node by node: allocation, set, free.
  cudaGraph_t built = nullptr;
  WL_CHECK(13, cudaGraphCreate(&built, 0) == cudaSuccess);
  cudaMemAllocNodeParams ap{};
  ap.poolProps.allocType = cudaMemAllocationTypePinned;
  ap.poolProps.location.type = cudaMemLocationTypeDevice;
  ap.poolProps.location.id = 0;
  ap.bytesize = kBytes;
  cudaGraphNode_t allocNode = nullptr, setNode = nullptr, freeNode = nullptr;
  WL_CHECK(14, cudaGraphAddMemAllocNode(&allocNode, built, nullptr, 0, &ap) == cudaSuccess && ap.dptr);
  cudaMemsetParams ms{};
  ms.dst = ap.dptr;
  ms.value = 7;
  ms.elementSize = 4;
  ms.width = kCount;
  ms.height = 1;
  WL_CHECK(15, cudaGraphAddMemsetNode(&setNode, built, &allocNode, 1, &ms) == cudaSuccess);
  WL_CHECK(16, cudaGraphAddMemFreeNode(&freeNode, built, &setNode, 1, ap.dptr) == cudaSuccess);
  cudaGraphNode_t again = nullptr;
  WL_CHECK(17, cudaGraphAddMemFreeNode(&again, built, &freeNode, 1, ap.dptr) == cudaErrorInvalidValue);
  WL_CHECK(18, cudaGraphAddMemFreeNode(&again, built, nullptr, 0, in.data()) == cudaErrorInvalidValue);
  cudaGraphExec_t builtExec = nullptr;
  WL_CHECK(19, cudaGraphInstantiate(&builtExec, built, 0) == cudaSuccess);
  for (int i = 0; i < 2; ++i) WL_CHECK(20, cudaGraphLaunch(builtExec, s) == cudaSuccess);

  // Left live by its graph: usable after the launch, freed by the program,
  // and a relaunch before that fails.
  cudaGraph_t keeps = nullptr;
  WL_CHECK(21, cudaGraphCreate(&keeps, 0) == cudaSuccess);
  ap.dptr = nullptr;
  WL_CHECK(22, cudaGraphAddMemAllocNode(&allocNode, keeps, nullptr, 0, &ap) == cudaSuccess && ap.dptr);
  cudaGraphExec_t keepsExec = nullptr, autoFreeExec = nullptr;
  WL_CHECK(23, cudaGraphInstantiate(&keepsExec, keeps, 0) == cudaSuccess);
  WL_CHECK(24, cudaGraphLaunch(keepsExec, s) == cudaSuccess);
  WL_CHECK(25, cudaMemcpyAsync(ap.dptr, in.data(), kBytes, cudaMemcpyHostToDevice, s) == cudaSuccess);
  WL_CHECK(26, cudaGraphLaunch(keepsExec, s) == cudaErrorInvalidValue);
  WL_CHECK(27, cudaFreeAsync(ap.dptr, s) == cudaSuccess);
  WL_CHECK(28, cudaFreeAsync(ap.dptr, s) == cudaErrorInvalidValue);
  WL_CHECK(29, cudaGraphLaunch(keepsExec, s) == cudaSuccess);
  WL_CHECK(30, cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(31, cudaGraphExecDestroy(keepsExec) == cudaSuccess);
  // The same graph, instantiated to free on launch what the last launch left.
  WL_CHECK(32, cudaGraphInstantiate(&autoFreeExec, keeps, cudaGraphInstantiateFlagAutoFreeOnLaunch) == cudaSuccess);
  for (int i = 0; i < 2; ++i) WL_CHECK(33, cudaGraphLaunch(autoFreeExec, s) == cudaSuccess);
  WL_CHECK(34, cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(35, cudaFree(ap.dptr) == cudaSuccess);

  WL_CHECK(36, cudaGraphExecDestroy(autoFreeExec) == cudaSuccess && cudaGraphExecDestroy(builtExec) == cudaSuccess &&
                   cudaGraphExecDestroy(capturedExec) == cudaSuccess);
  WL_CHECK(37, cudaGraphDestroy(keeps) == cudaSuccess && cudaGraphDestroy(built) == cudaSuccess &&
                   cudaGraphDestroy(captured) == cudaSuccess);
  WL_CHECK(38, cudaStreamDestroy(s) == cudaSuccess);
  return 0;
}
